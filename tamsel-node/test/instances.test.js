'use strict';
// Instances of TamselClient made by the class factory (through the testing
// build, which runs in its own process: the shipped and the testing build
// each carry the protocol's generated messages, and one process registers
// them once).
const test = require('node:test');
const assert = require('node:assert');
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
