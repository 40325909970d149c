'use strict';
// Logger set-up, once per process: each case runs in its own child process.
const test = require('node:test');
const assert = require('node:assert');
const { spawnSync } = require('node:child_process');
const addons = require('../testing/addons');

const INIT = 'Logging initialized with level';

// Runs `body` (the source of a function taking `addon`) in a fresh process on
// the testing build through the loader; returns its stderr.
function run(body, env = {}) {
  const script = `const addon = require(${JSON.stringify(addons.loader)}); (${body})(addon);`;
  const childEnv = { ...process.env, TAMSEL_NODE_ADDON: addons.testing, TAMSEL_LOG_STYLE: 'never', ...env };
  if (!('TAMSEL_LOG' in env)) delete childEnv.TAMSEL_LOG;
  const child = spawnSync(process.execPath, ['-e', script], { encoding: 'utf8', env: childEnv, timeout: 30000 });
  assert.strictEqual(child.status, 0, child.stderr);
  return child.stderr;
}

function count(text, needle) {
  return text.split('\n').filter((line) => line.includes(needle)).length;
}

test('debug then trace: the level stays debug and one initialisation line is logged', () => {
  const stderr = run((addon) => {
    if (addon.initLogging('debug') !== undefined) throw new Error('initLogging returned a value');
    addon.initLogging('trace');
    addon.testHooks.emitLog('debug', 'tamsel_client::probe', 'debug-record');
    addon.testHooks.emitLog('trace', 'tamsel_client::probe', 'trace-record');
  });
  assert.strictEqual(count(stderr, INIT), 1, stderr);
  assert.match(stderr, /tamsel_node::client Logging initialized with level debug/);
  assert.strictEqual(count(stderr, 'debug-record'), 1, stderr);
  assert.strictEqual(count(stderr, 'trace-record'), 0, stderr);
});

test('initLogging(5) throws StringExpected and a later "info" still installs', () => {
  const stderr = run((addon) => {
    try {
      addon.initLogging(5);
      throw new Error('no throw');
    } catch (err) {
      if (err.code !== 'StringExpected') throw err;
    }
    addon.initLogging('info');
  });
  assert.match(stderr, /Logging initialized with level info/);
});

test('no level, or null, means warn', () => {
  for (const call of ['addon.initLogging()', 'addon.initLogging(null)', 'addon.initLogging(undefined)']) {
    const stderr = run(`(addon) => {
      ${call};
      addon.testHooks.emitLog('warn', 'tamsel_client::probe', 'warn-record');
      addon.testHooks.emitLog('info', 'tamsel_client::probe', 'info-record');
    }`);
    assert.strictEqual(count(stderr, 'warn-record'), 1, call);
    assert.strictEqual(count(stderr, 'info-record'), 0, call);
    assert.strictEqual(count(stderr, INIT), 0, call);
  }
});

test('TAMSEL_LOG=off prints nothing, not even the initialisation line', () => {
  const stderr = run((addon) => {
    addon.initLogging('debug');
    addon.testHooks.emitLog('error', 'tamsel_client::probe', 'error-record');
  }, { TAMSEL_LOG: 'off' });
  assert.strictEqual(stderr, '');
});

test('TAMSEL_LOG overrides the level text and filters by target prefix', () => {
  const stderr = run((addon) => {
    addon.initLogging('error');
    const hooks = addon.testHooks;
    hooks.emitLog('trace', 'tamsel_client::cache::engine', 'cache-trace');
    hooks.emitLog('trace', 'tamsel_client::cachex', 'sibling-trace');
    hooks.emitLog('info', 'tamsel_client::operations', 'other-info');
    hooks.emitLog('warn', 'tamsel_client::operations', 'other-warn');
  }, { TAMSEL_LOG: 'warn,tamsel_client::cache=trace' });
  assert.strictEqual(count(stderr, 'cache-trace'), 1, stderr);
  assert.strictEqual(count(stderr, 'sibling-trace'), 0, stderr);
  assert.strictEqual(count(stderr, 'other-info'), 0, stderr);
  assert.strictEqual(count(stderr, 'other-warn'), 1, stderr);
  // The initialisation line is info on tamsel_node::client: filtered out.
  assert.strictEqual(count(stderr, INIT), 0, stderr);
});

test('nothing is printed before the set-up', () => {
  const stderr = run((addon) => {
    addon.testHooks.emitLog('error', 'tamsel_client::probe', 'early-record');
  });
  assert.strictEqual(stderr, '');
});

test('the set-up is shared by the main thread and workers', () => {
  const workerSource = `
    const addon = require(${JSON.stringify(addons.loader)});
    addon.initLogging('trace');
    addon.testHooks.emitLog('trace', 'tamsel_client::probe', 'worker-trace');
    addon.testHooks.emitLog('debug', 'tamsel_client::probe', 'worker-debug');`;
  const stderr = run(`(addon) => {
    const { Worker } = require('node:worker_threads');
    addon.initLogging('debug');
    const worker = new Worker(${JSON.stringify(workerSource)}, { eval: true });
    worker.on('exit', (code) => { if (code !== 0) process.exitCode = 10 + code; });
  }`);
  assert.strictEqual(count(stderr, INIT), 1, stderr);
  assert.strictEqual(count(stderr, 'worker-trace'), 0, stderr);
  assert.strictEqual(count(stderr, 'worker-debug'), 1, stderr);
});
