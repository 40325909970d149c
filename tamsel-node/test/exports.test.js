'use strict';
// The module's exports and the class TamselClient: names, property
// attributes, no JavaScript constructor, the class factory and its type tag.
const test = require('node:test');
const assert = require('node:assert');
const { spawnSync } = require('node:child_process');
const addons = require('../testing/addons');

const addon = require('..');
const { TamselClient } = addon;

const INSTANCE_METHODS = [
  'checkAccess', 'checkin', 'checkinAll', 'checkout', 'close', 'closeDirectory', 'create',
  'getAttributes', 'getExtendedAttribute', 'invalidateCache', 'listDelegations',
  'listExtendedAttributes', 'listImmutableSubtrees', 'lookupInode', 'openDirectory', 'openFile',
  'prefetch', 'readDirectory', 'readInode', 'readlink', 'releaseFile', 'rename', 'setCacheExpiry',
  'setImmutable', 'setMutable', 'setattr', 'sync', 'unlink', 'writeData',
];

test('the shipped module exports exactly TamselClient, MAXIMUM_READ_SIZE and initLogging', () => {
  const expected = ['TamselClient', 'MAXIMUM_READ_SIZE', 'initLogging'];
  assert.deepStrictEqual(Object.getOwnPropertyNames(addon), expected);
  assert.deepStrictEqual(Reflect.ownKeys(addon), expected, 'the loader removes the private entry');
  // Loaded without the loader, the module still has only these names.
  const raw = require(addons.shipped);
  assert.deepStrictEqual(Object.getOwnPropertyNames(raw), expected);
  assert.strictEqual(typeof addon.initLogging, 'function');
  assert.strictEqual(addon.initLogging.name, 'initLogging');
});

test('the shipped .node file exports only the two module entry points', (t) => {
  const nm = spawnSync('nm', ['-D', '--defined-only', addons.shipped], { encoding: 'utf8' });
  if (nm.error) return t.skip('nm is not installed');
  assert.strictEqual(nm.status, 0, nm.stderr);
  const symbols = nm.stdout.trim().split('\n').map((line) => line.split(/\s+/).pop()).sort();
  assert.deepStrictEqual(symbols, ['napi_register_module_v1', 'node_api_module_get_api_version_v1']);
});

test('MAXIMUM_READ_SIZE is 1 MiB and read-only', () => {
  assert.strictEqual(addon.MAXIMUM_READ_SIZE, 1048576);
  const desc = Object.getOwnPropertyDescriptor(addon, 'MAXIMUM_READ_SIZE');
  assert.deepStrictEqual([desc.writable, desc.enumerable], [false, true]);
});

test('the prototype has the 29 instance methods as enumerable, writable, configurable keys', () => {
  assert.deepStrictEqual(Object.keys(TamselClient.prototype), INSTANCE_METHODS);
  for (const name of INSTANCE_METHODS) {
    const desc = Object.getOwnPropertyDescriptor(TamselClient.prototype, name);
    assert.deepStrictEqual([desc.writable, desc.enumerable, desc.configurable, typeof desc.value],
      [true, true, true, 'function'], name);
  }
});

test('connect and connectDirect are static, not writable, enumerable or configurable', () => {
  for (const name of ['connect', 'connectDirect']) {
    const desc = Object.getOwnPropertyDescriptor(TamselClient, name);
    assert.deepStrictEqual([desc.writable, desc.enumerable, desc.configurable, typeof desc.value],
      [false, false, false, 'function'], name);
    const original = TamselClient[name];
    assert.throws(() => { TamselClient[name] = () => 'replaced'; }, TypeError);
    assert.strictEqual(TamselClient[name], original);
  }
  assert.ok(!Object.keys(TamselClient).includes('connect'));
});

test('new TamselClient() throws a plain Error without a code', () => {
  for (const make of [() => new TamselClient(), () => Reflect.construct(TamselClient, []),
    () => new (class Sub extends TamselClient {})()]) {
    assert.throws(make, (err) => err instanceof Error &&
      err.message === 'Class contains no `constructor`, can not new it!' && !('code' in err));
  }
});
