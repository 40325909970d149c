'use strict';
// The process's one runtime across environments, and process exit: every
// case runs in a child process on the testing build, through the loader
// unless it says otherwise.
const test = require('node:test');
const assert = require('node:assert');
const { spawnSync } = require('node:child_process');
const addons = require('../testing/addons');
const { startServerForMode } = require('../testing/local_server');

// Runs `body` (the source of a function taking the addon) in a fresh process;
// the main thread loads the addon (through the loader, or the file `path`)
// unless `body` takes no parameter.
function run(body, extraEnv = {}, path = addons.loader) {
  const load = body.startsWith('()') ? 'undefined' : `require(${JSON.stringify(path)})`;
  const script = `const addon = ${load}; (${body})(addon);`;
  const env = { ...process.env, TAMSEL_NODE_ADDON: addons.testing, ...extraEnv };
  delete env.TAMSEL_LOG;
  return spawnSync(process.execPath, ['-e', script], { encoding: 'utf8', env, timeout: 60000 });
}

const WORKER = `
  const { workerData } = require('node:worker_threads');
  const addon = require(workerData.path || ${JSON.stringify(addons.loader)});
  if (workerData.busy) addon.testHooks.keepRuntimeBusy(2);
  if (workerData.exit) process.exit(workerData.exit);
  if (workerData.hang) setInterval(() => {}, 1000);`;

test('the main thread and two workers share one runtime; each worker gives its share back', () => {
  const child = run(`(addon) => {
    const { Worker } = require('node:worker_threads');
    const hooks = addon.testHooks;
    const before = hooks.runtimeStatus();
    if (before.shares !== 1 || !before.exists || before.workerThreads !== 3) throw new Error(JSON.stringify(before));
    const ended = (worker) => new Promise((resolve) => worker.on('exit', resolve));
    const normal = new Worker(${JSON.stringify(WORKER)}, { eval: true, workerData: {} });
    const exiting = new Worker(${JSON.stringify(WORKER)}, { eval: true, workerData: { exit: 4, busy: true } });
    const terminated = new Worker(${JSON.stringify(WORKER)}, { eval: true, workerData: { hang: true, busy: true } });
    setTimeout(() => terminated.terminate(), 200);
    Promise.all([ended(normal), ended(exiting), ended(terminated)]).then((codes) => {
      const after = hooks.runtimeStatus();
      console.log(JSON.stringify({ codes, after }));
    });
  }`, { TAMSEL_WORKER_THREADS: '3' });
  assert.strictEqual(child.signal, null, child.stderr);
  assert.strictEqual(child.status, 0, child.stderr);
  const { codes, after } = JSON.parse(child.stdout);
  assert.deepStrictEqual(codes.slice(0, 2), [0, 4]);
  assert.deepStrictEqual(after, { shares: 1, exists: true, stopped: false, workerThreads: 3, watchedParts: 0 });
});

// Without an exit handler these crash nearly every time: the TLS library's
// exit-time clean-up runs while the runtime's threads use it. The addon's
// own handler covers a direct load, the loader's is a second one.
const LOADS = { loader: addons.loader, direct: addons.testing };

test('process.exit() and an uncaught exception with runtime threads busy exit with their code', () => {
  const cases = [
    ['process.exit(3)', 3],
    ["throw new Error('uncaught on purpose')", 1],
    ['process.exitCode = 5', 5],  // the event loop empties: a normal exit
  ];
  for (const [load, path] of Object.entries(LOADS)) {
    for (const [ending, code] of cases) {
      for (let round = 0; round < 3; round++) {
        const child = run(`(addon) => {
          addon.testHooks.keepRuntimeBusy(8);
          setTimeout(() => { ${ending}; }, 20);
        }`, {}, path);
        assert.strictEqual(child.signal, null, `${load}, ${ending}: ${child.stderr}`);
        assert.strictEqual(child.status, code, `${load}, ${ending}: ${child.stderr}`);
      }
    }
  }
});

test('the main thread exits while workers keep the runtime busy', () => {
  for (const [load, path] of Object.entries(LOADS)) {
    for (const ending of ['process.exit(6)', "throw new Error('uncaught on purpose')"]) {
      const child = run(`(addon) => {
        const { Worker } = require('node:worker_threads');
        addon.testHooks.keepRuntimeBusy(2);
        const workers = [1, 2].map(() => new Worker(${JSON.stringify(WORKER)},
          { eval: true, workerData: { busy: true, hang: true, path: ${JSON.stringify(path)} } }));
        workers[1].on('online', () => setTimeout(() => { ${ending}; }, 100));
      }`, {}, path);
      assert.strictEqual(child.signal, null, `${load}, ${ending}: ${child.stderr}`);
      assert.strictEqual(child.status, ending.startsWith('throw') ? 1 : 6, `${load}, ${ending}: ${child.stderr}`);
    }
  }
});

test('a worker that loads the addon without the main thread frees the runtime when it ends', () => {
  const child = run(`() => {
    const { Worker } = require('node:worker_threads');
    const worker = new Worker(${JSON.stringify(WORKER)}, { eval: true, workerData: { busy: true, exit: 0 } });
    worker.on('exit', (code) => { process.exitCode = code; });
  }`);
  assert.strictEqual(child.signal, null, child.stderr);
  assert.strictEqual(child.status, 0, child.stderr);
});

// Source that defines, in a thread of a child process, `addon` (through the
// loader), `parentPort` and `connectIn(mode)`: a client of `setups[mode]`
// (startServerForMode), made by the mode's constructor; `connect()` is
// connectIn('direct').
function connectPrelude(setups) {
  const modes = Object.fromEntries(Object.entries(setups).map(([mode, { config, trustAnchors }]) => [mode, { config, trustAnchors }]));
  return `
    const { parentPort } = require('node:worker_threads');
    const addon = require(${JSON.stringify(addons.loader)});
    const connectIn = (mode) => {
      const { config, trustAnchors } = ${JSON.stringify(modes)}[mode];
      if (trustAnchors) addon.testHooks.setConnectSeams({ trustAnchors });
      return mode === 'direct' ? addon.TamselClient.connectDirect(config) : addon.TamselClient.connect(config);
    };
    const connect = () => connectIn('direct');`;
}

async function startServers(t, modes) {
  const setups = {};
  for (const mode of modes) setups[mode] = await startServerForMode(mode);
  t.after(() => Promise.all(Object.values(setups).map(({ server }) => server.stop())));
  return setups;
}

// Logged when the last environment's end gave up waiting for a client's
// background work.
const GRACE_RAN_OUT = 'parts of clients still running';

// The first worker's life, then a second worker and the main thread each
// load the addon and connect, call and close; the host unloads the addon
// when the last environment holding it ends, so each of these loads follows
// an unload. The parts of every client must have ended by the time the main
// thread looks, and the logger is set up once. A worker whose client
// connected through the mount server (its refresh of the grant included)
// ends as one that connected directly does: the last environment's end
// never waits out its grace for a dropped client.
const LIFETIMES = {
  'only loads': '',
  'sets up logging': "addon.initLogging('debug');",
  'connects and closes': 'const client = await connect(); await client.getAttributes(1); await client.close();',
  'is terminated with calls in flight': `const client = await connect();
    const loop = () => { client.getAttributes(1).then(loop, loop); };
    for (let i = 0; i < 16; i++) loop();
    parentPort.postMessage('busy');
    await new Promise(() => {});`,
  'connects through the mount server and closes': `addon.initLogging('warn');
    const client = await connectIn('insecure'); await client.getAttributes(1); await client.close();`,
  'connects through the mount server over TLS and closes': `addon.initLogging('warn');
    const client = await connectIn('tls'); await client.getAttributes(1); await client.close();`,
  'connects through the mount server and is terminated holding its client': `addon.initLogging('warn');
    const client = await connectIn('insecure'); await client.getAttributes(1);
    parentPort.postMessage('holding');
    await new Promise(() => {});`,
};

test('a worker loads the addon and ends; then a second worker and the main thread load it and make a call', async (t) => {
  const prelude = connectPrelude(await startServers(t, ['direct', 'insecure', 'tls']));
  const call = 'const client = await connect(); await client.getAttributes(1); await client.close();';
  for (const [what, first] of Object.entries(LIFETIMES)) {
    const child = run(`() => {
      const { Worker } = require('node:worker_threads');
      const inWorker = (body) => new Promise((resolve) => {
        const worker = new Worker(${JSON.stringify(prelude)} + '(async () => {' + body + '})();', { eval: true });
        worker.on('message', () => worker.terminate());
        worker.on('error', (err) => console.error(err));
        worker.on('exit', resolve);
      });
      (async () => {
        const codes = [await inWorker(${JSON.stringify(first)}), await inWorker(${JSON.stringify(call)})];
        ${prelude}
        const parts = addon.testHooks.runtimeStatus().watchedParts;
        await eval('(async () => {' + ${JSON.stringify(call)} + '})()');
        console.log(JSON.stringify({ codes, parts }));
      })();
    }`, { TAMSEL_LOG_STYLE: 'never' });
    assert.strictEqual(child.signal, null, `${what}: ${child.stderr}`);
    assert.strictEqual(child.status, 0, `${what}: ${child.stderr}`);
    const { codes, parts } = JSON.parse(child.stdout);
    const terminated = what.includes('terminated');
    assert.deepStrictEqual(codes, [terminated ? 1 : 0, 0], `${what}: ${child.stderr}`);
    assert.strictEqual(parts, 0, `${what}: parts of the workers' clients still running`);
    assert.ok(!child.stderr.includes(GRACE_RAN_OUT), `${what}: ${child.stderr}`);
    assert.ok(child.stderr.split('\n').filter((line) => line.includes('Logging initialized')).length <= 1, child.stderr);
  }
});

test('process.exit() on a main thread that never loaded the addon waits for no worker\'s client', async (t) => {
  const setups = await startServers(t, ['insecure', 'tls']);
  const prelude = connectPrelude(setups);
  for (const mode of Object.keys(setups)) {
    const body = `addon.initLogging('warn');
      const client = await connectIn(${JSON.stringify(mode)}); await client.getAttributes(1);
      parentPort.postMessage('holding');
      setInterval(() => {}, 1000);`;
    const child = run(`() => {
      const { Worker } = require('node:worker_threads');
      const worker = new Worker(${JSON.stringify(prelude)} + '(async () => {' + ${JSON.stringify(body)} + '})();', { eval: true });
      worker.on('error', (err) => { console.error(err); process.exit(9); });
      worker.on('message', () => process.exit(0));
    }`, { TAMSEL_LOG_STYLE: 'never' });
    assert.strictEqual(child.signal, null, `${mode}: ${child.stderr}`);
    assert.strictEqual(child.status, 0, `${mode}: ${child.stderr}`);
    assert.ok(!child.stderr.includes(GRACE_RAN_OUT), `${mode}: ${child.stderr}`);
  }
});
