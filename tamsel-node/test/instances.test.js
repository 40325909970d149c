'use strict';
// Instances of TamselClient made by the class factory (through the testing
// build, which runs in its own process: the shipped and the testing build
// each carry the protocol's generated messages, and one process registers
// them once).
const test = require('node:test');
const assert = require('node:assert');
const v8 = require('node:v8');
const vm = require('node:vm');
const addons = require('../testing/addons');

const testing = require(addons.testing);

test('the host itself refuses a receiver that is not an instance', () => {
  assert.throws(() => testing.TamselClient.prototype.sync.call({}), TypeError);
});

test('the class factory makes tagged instances; unwrap refuses anything else', () => {
  const hooks = testing.testHooks;
  const instance = hooks.newInstance();
  assert.ok(instance instanceof testing.TamselClient);
  assert.strictEqual(hooks.unwrap(instance), true);
  const message = 'Failed to unwrap exclusive reference of `TamselClient` type from napi value';
  // Another addon's wrapped object, a plain object, an object that only looks
  // like an instance, primitives.
  for (const value of [hooks.wrapForeign({}), {}, Object.create(testing.TamselClient.prototype), 5, null]) {
    assert.throws(() => hooks.unwrap(value), (err) => err.message === message && typeof err.code === 'string');
  }
});

test('unwrap tells instances apart, also once the one it last saw is collected', async () => {
  const hooks = testing.testHooks;
  v8.setFlagsFromString('--expose-gc');
  const gc = vm.runInNewContext('gc');
  const message = 'Failed to unwrap exclusive reference of `TamselClient` type from napi value';
  const refused = (value) =>
    assert.throws(() => hooks.unwrap(value), (err) => err.message === message && typeof err.code === 'string');

  let gone = hooks.newInstance();
  assert.strictEqual(hooks.unwrap(gone), true);
  gone = null;
  gc();
  await new Promise(setImmediate);
  gc();
  refused({});
  refused(Object.create(testing.TamselClient.prototype));

  const first = hooks.newInstance();
  const second = hooks.newInstance();
  for (const value of [first, second, {}, first, hooks.wrapForeign({}), second, second]) {
    if (value === first || value === second) {
      assert.strictEqual(hooks.unwrap(value), true);
      await hooks.frameNoop.call(value);
    } else {
      refused(value);
      assert.throws(() => hooks.frameNoop.call(value), (err) => err.message === message);
    }
  }
});
