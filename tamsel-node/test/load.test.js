'use strict';
const test = require('node:test');
const assert = require('node:assert');
const { spawnSync } = require('node:child_process');
const path = require('node:path');

const addon = require('..');

test('exports MAXIMUM_READ_SIZE as 1 MiB', () => {
  assert.strictEqual(addon.MAXIMUM_READ_SIZE, 1048576);
  const desc = Object.getOwnPropertyDescriptor(addon, 'MAXIMUM_READ_SIZE');
  assert.strictEqual(desc.writable, false);
});

test('a process that loads the addon exits cleanly', () => {
  const loader = path.join(__dirname, '..');
  const child = spawnSync(process.execPath, ['-e', `require(${JSON.stringify(loader)}); process.exit(0)`],
    { encoding: 'utf8', timeout: 30000 });
  assert.strictEqual(child.status, 0, child.stderr);
  assert.strictEqual(child.signal, null);
});
