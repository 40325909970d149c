'use strict';
// The method frames, through the testing build's hooks: each hook is a plain
// function whose `this` is the receiver, run exactly as a method would run.
// Settlement, the checks made before a promise exists, event-loop liveness
// and process exit with calls in flight.
const test = require('node:test');
const assert = require('node:assert');
const { spawnSync } = require('node:child_process');
const addons = require('../testing/addons');

const testing = require(addons.testing);
const hooks = testing.testHooks;

// Runs `body` (the source of an async function taking the addon) in a fresh
// process that loads the testing build through the loader.
function run(body, nodeArgs = [], extraEnv = {}) {
  const script = `const addon = require(${JSON.stringify(addons.loader)}); (${body})(addon);`;
  const env = { ...process.env, TAMSEL_NODE_ADDON: addons.testing, ...extraEnv };
  delete env.TAMSEL_LOG;
  return spawnSync(process.execPath, [...nodeArgs, '-e', script], { encoding: 'utf8', env, timeout: 30000 });
}

function assertExit(child, code, what) {
  assert.strictEqual(child.signal, null, `${what}: killed by ${child.signal}; ${child.stderr}`);
  assert.strictEqual(child.status, code, `${what}: ${child.stderr}`);
}

test('every call settles once: its value, a client error, a binding error or an unexpected failure', async () => {
  const client = hooks.newInstance();
  const cases = [
    ['frameNoop', [], { value: undefined }],
    ['frameDelay', [5], { value: 5 }],
    ['frameFail', ['NoSuchFile'], { message: 'NoSuchFile', code: 'GenericFailure' }],
    ['frameUnconvertible', [], { message: 'Result refused by a test hook', code: 'StringExpected' }],
    ['frameInvariant', [], { message: 'invariant broken on purpose by a test hook', code: 'GenericFailure' }],
    ['frameBadAlloc', [], { message: 'Panic in async function', code: 'GenericFailure' }],
  ];
  for (const [hook, args, expected] of cases) {
    const promise = hooks[hook].call(client, ...args);
    assert.ok(promise instanceof Promise, hook);
    let settled;
    try {
      settled = { value: await promise };
    } catch (err) {
      assert.ok(err instanceof Error, hook);
      settled = { message: err.message, code: err.code };
    }
    assert.deepStrictEqual(settled, expected, hook);
  }
  // The process lives on and the frame still works.
  assert.strictEqual(await hooks.frameNoop.call(client), undefined);
  assert.strictEqual(hooks.pendingCalls(), 0);
});

test('the receiver and the arguments are checked before any promise exists', () => {
  const client = hooks.newInstance();
  const unwrapMessage = 'Failed to unwrap exclusive reference of `TamselClient` type from napi value';
  const refused = [
    [{}, [], unwrapMessage, 'InvalidArg'],
    [hooks.wrapForeign({}), [], unwrapMessage, 'InvalidArg'],
    [Object.create(testing.TamselClient.prototype), [], unwrapMessage, 'InvalidArg'],
    [undefined, [], unwrapMessage, 'InvalidArg'],
    [client, [{ user: { uid: 1000 } }], 'Missing field `gid` on OperationOptions.user', 'InvalidArg'],
    [client, [{ user: { uid: 'root', gid: 0 } }], /on UnixUser\.uid on OperationOptions\.user$/, 'NumberExpected'],
  ];
  for (const [receiver, args, message, code] of refused) {
    assert.throws(() => hooks.frameNoop.call(receiver, ...args), (err) =>
      (message instanceof RegExp ? message.test(err.message) : err.message === message) && err.code === code);
  }
  assert.throws(() => hooks.frameDelay.call(client, 'soon'), { code: 'NumberExpected' });
  assert.strictEqual(hooks.pendingCalls(), 0, 'a refused call is not pending');
});

test('options that mean none, and extra arguments, are accepted', async () => {
  const client = hooks.newInstance();
  for (const args of [[], [undefined], [null], [{}], [{ user: undefined }], [5], [{ user: { uid: 1, gid: 2 } }, 'extra', 3]]) {
    assert.strictEqual(await hooks.frameNoop.call(client, ...args), undefined, JSON.stringify(args));
  }
});

test('calls resolve in the order in which their bodies finish', async () => {
  // The earlier call's body ends only once the later call has resolved, so
  // the order holds on any schedule.
  const client = hooks.newInstance();
  const order = [];
  const held = hooks.frameHeld.call(client, 1).then((gate) => order.push(`held ${gate}`));
  const free = hooks.frameDelay.call(client, 1).then((ms) => {
    order.push(`delay ${ms}`);
    hooks.openGate(1);
  });
  assert.strictEqual(hooks.pendingCalls(), 2);
  await Promise.all([held, free]);
  assert.deepStrictEqual(order, ['delay 1', 'held 1']);
  assert.strictEqual(hooks.pendingCalls(), 0);
});

test('calls launched behind a body that keeps its worker start on other workers', () => {
  // The blocked body holds its worker until the calls behind it have
  // settled: a launcher that queued them behind it would hang until the
  // spawn's time-out. Two workers, whatever the machine.
  const child = run(`async (addon) => {
    const hooks = addon.testHooks;
    const client = hooks.newInstance();
    const blocked = hooks.frameBlocked.call(client, 7);
    console.log(JSON.stringify(await Promise.all([hooks.frameNoop.call(client), hooks.frameDelay.call(client, 1)])));
    hooks.openGate(7);
    console.log(await blocked, hooks.pendingCalls());
  }`, [], { TAMSEL_WORKER_THREADS: '2' });
  assertExit(child, 0, 'blocked body');
  assert.strictEqual(child.stdout, '[null,1]\n7 0\n');
});

// 64 chains of calls of three kinds, each call's value checked: frameHeld on
// an open gate resolves at once to its gate, so its value names the call.
const SETTLE_CHAINS = `
  const hooks = addon.testHooks;
  const client = hooks.newInstance();
  const chain = async (c) => {
    const wrong = [];
    for (let i = 0; i < 150; i++) {
      const gate = 100000 + c * 1000 + i;
      hooks.openGate(gate);
      let value;
      if (i % 3 === 0) value = await hooks.frameHeld.call(client, gate);
      if (i % 3 === 1) value = (await hooks.frameNoop.call(client)) === undefined ? gate : 'not undefined';
      if (i % 3 === 2) value = await hooks.frameFail.call(client, 'NoSuchFile').then(() => 'resolved', (err) => err.message === 'NoSuchFile' ? gate : err.message);
      if (value !== gate) wrong.push([gate, value]);
    }
    return wrong;
  };
  const settle = async () => ({
    wrong: (await Promise.all(Array.from({ length: 64 }, (_, c) => chain(c)))).flat(),
    pending: hooks.pendingCalls(),
  });`;

test('thousands of calls in flight in several environments each settle once, with their own value', () => {
  const worker = `
    const { parentPort } = require('node:worker_threads');
    const addon = require(${JSON.stringify(addons.loader)});
    ${SETTLE_CHAINS}
    settle().then((outcome) => parentPort.postMessage(outcome));`;
  const child = run(`async (addon) => {
    const { Worker } = require('node:worker_threads');
    ${SETTLE_CHAINS}
    const inWorker = () => new Promise((resolve, reject) => {
      const w = new Worker(${JSON.stringify(worker)}, { eval: true });
      w.once('message', resolve);
      w.once('error', reject);
    });
    console.log(JSON.stringify(await Promise.all([settle(), inWorker(), inWorker()])));
  }`);
  assertExit(child, 0, 'calls in flight');
  const settled = { wrong: [], pending: 0 };
  assert.deepStrictEqual(JSON.parse(child.stdout), [settled, settled, settled]);
});

test('the class factory resolves to a new instance of the class it was called on', async () => {
  const instance = await hooks.frameFactory.call(testing.TamselClient);
  assert.ok(instance instanceof testing.TamselClient);
  assert.strictEqual(hooks.unwrap(instance), true);
  // Not a class: the completion cannot make an instance of it.
  await assert.rejects(hooks.frameFactory.call({}), (err) => typeof err.code === 'string');
});

test('the synchronous frame runs under the runtime, which is left again afterwards', () => {
  const client = hooks.newInstance();
  assert.strictEqual(hooks.frameSync.call(client), hooks.runtimeStatus().workerThreads);
  assert.strictEqual(hooks.runtimeScopeOutside(), false);
  assert.throws(() => hooks.frameSync.call({}), { code: 'InvalidArg' });
  assert.throws(() => hooks.frameSync.call(client, { user: {} }), { message: 'Missing field `uid` on OperationOptions.user' });
});

test('a pending call keeps its object alive; a refused call does not', () => {
  const child = run(`async (addon) => {
    const hooks = addon.testHooks;
    const collect = async () => {
      for (let i = 0; i < 3; i++) { await new Promise((r) => setImmediate(r)); gc(); }
    };
    let refused = hooks.newInstance();
    const refusedRef = new WeakRef(refused);
    try { hooks.frameNoop.call(refused, { user: { uid: 1 } }); } catch {}
    refused = null;
    let pending = hooks.newInstance();
    const pendingRef = new WeakRef(pending);
    const call = hooks.frameHeld.call(pending, 1);
    pending = null;
    await collect();
    const during = [refusedRef.deref() === undefined, pendingRef.deref() === undefined];
    hooks.openGate(1);
    await call;
    await collect();
    console.log(JSON.stringify({ during, after: pendingRef.deref() === undefined }));
  }`, ['--expose-gc']);
  assertExit(child, 0, 'gc');
  assert.deepStrictEqual(JSON.parse(child.stdout), { during: [true, false], after: true });
});

test('a pending call keeps Node alive until it settles; an idle addon lets it exit', () => {
  const pending = run(`async (addon) => {
    const client = addon.testHooks.newInstance();
    addon.testHooks.frameDelay.call(client, 300).then((ms) => console.log('settled after', ms));
  }`);
  assertExit(pending, 0, 'pending call');
  assert.strictEqual(pending.stdout, 'settled after 300\n');

  // Settled, refused and failed calls leave nothing that holds the loop: a
  // hang here ends with the spawn's time-out signal.
  const idle = run(`async (addon) => {
    const hooks = addon.testHooks;
    const client = hooks.newInstance();
    try { hooks.frameNoop.call(client, { user: {} }); } catch {}
    await Promise.allSettled([hooks.frameNoop.call(client), hooks.frameInvariant.call(client),
      hooks.frameBadAlloc.call(client), hooks.frameDelay.call(client, 10)]);
    console.log('idle', hooks.pendingCalls());
  }`);
  assertExit(idle, 0, 'idle');
  assert.strictEqual(idle.stdout, 'idle 0\n');

  const loaded = run('async (addon) => { addon.testHooks.newInstance(); }');
  assertExit(loaded, 0, 'loaded only');
});

// Calls of every kind in flight, each settled call replaced by a new one, and
// the runtime's threads busy with TLS-library work.
const IN_FLIGHT = `
  const hooks = addon.testHooks;
  const client = hooks.newInstance();
  hooks.keepRuntimeBusy(2);
  const again = (make) => make().then(() => again(make), () => again(make));
  for (let i = 0; i < 16; i++) {
    again(() => hooks.frameNoop.call(client));
    again(() => hooks.frameDelay.call(client, i));
    again(() => hooks.frameInvariant.call(client));
  }
  for (let i = 0; i < 16; i++) hooks.frameDelay.call(client, 10000);`;

test('process.exit() and an uncaught exception with calls in flight exit with their code', () => {
  for (const [ending, code] of [['process.exit(3)', 3], ["throw new Error('uncaught on purpose')", 1]]) {
    for (let round = 0; round < 5; round++) {
      const child = run(`async (addon) => {
        ${IN_FLIGHT}
        setTimeout(() => { ${ending}; }, 30);
      }`);
      assertExit(child, code, `${ending}, round ${round}`);
    }
  }
});

test('a worker that ends with calls in flight leaves the main thread working', () => {
  const worker = `
    const { workerData } = require('node:worker_threads');
    const addon = require(${JSON.stringify(addons.loader)});
    ${IN_FLIGHT}
    setTimeout(() => { if (workerData.exit !== undefined) process.exit(workerData.exit); }, 30);`;
  for (let round = 0; round < 3; round++) {
    const child = run(`async (addon) => {
      const { Worker } = require('node:worker_threads');
      const hooks = addon.testHooks;
      const client = hooks.newInstance();
      const ended = (w) => new Promise((resolve) => w.on('exit', resolve));
      const exiting = new Worker(${JSON.stringify(worker)}, { eval: true, workerData: { exit: 7 } });
      const terminated = new Worker(${JSON.stringify(worker)}, { eval: true, workerData: {} });
      terminated.on('online', () => setTimeout(() => terminated.terminate(), 30));
      const codes = await Promise.all([ended(exiting), ended(terminated)]);
      console.log(JSON.stringify({ codes, value: await hooks.frameDelay.call(client, 2), pending: hooks.pendingCalls() }));
    }`);
    assertExit(child, 0, `round ${round}`);
    assert.deepStrictEqual(JSON.parse(child.stdout), { codes: [7, 1], value: 2, pending: 0 });
  }
});

test('a call made after the exit handler released the runtime throws', () => {
  const child = run(`async (addon) => {
    const hooks = addon.testHooks;
    const client = hooks.newInstance();
    process.on('exit', () => {
      try { hooks.frameNoop.call(client); } catch (err) { console.log(err.code, err.message); }
    });
  }`);
  assertExit(child, 0, 'late call');
  assert.strictEqual(child.stdout, 'GenericFailure The runtime of this process has been shut down\n');
});
