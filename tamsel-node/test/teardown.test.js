'use strict';
// Environment teardown with connected clients: a process that runs out of
// work, or whose thread calls process.exit(0), must exit 0 whether it loaded
// the addon file itself or went through the package's loader, whatever the
// order in which Node runs the clean-up hooks, the loader's exit handler and
// the clients' finalizers. Every case is a child process of the shipped
// build (testing/teardown_child.js); a child that does not end within the
// bound is killed and fails its case.
const test = require('node:test');
const assert = require('node:assert');
const net = require('node:net');
const { spawn } = require('node:child_process');
const addons = require('../testing/addons');
const { startLocalServer } = require('../testing/local_server');

const ROUNDS = 2;
const PARALLEL_CHILDREN = 4;
const EXIT_BOUND_MS = 20000;

const CHILD = require.resolve('../testing/teardown_child.js');

function runChild(spec) {
  return new Promise((resolve) => {
    // The loader loads the build its environment names. Freed memory goes
    // straight back to the allocator's lists instead of a thread cache, so
    // that a use after free corrupts them and shows far more often.
    const env = { ...process.env, TAMSEL_NODE_ADDON: addons.shipped, GLIBC_TUNABLES: 'glibc.malloc.tcache_count=0' };
    delete env.TAMSEL_LOG;
    const child = spawn(process.execPath, [CHILD, JSON.stringify(spec)], { env, stdio: ['ignore', 'ignore', 'pipe'] });
    let stderr = '';
    child.stderr.on('data', (chunk) => { stderr += chunk; });
    const bound = setTimeout(() => child.kill('SIGKILL'), EXIT_BOUND_MS);
    child.on('exit', (code, signal) => {
      clearTimeout(bound);
      resolve({ code, signal, stderr });
    });
  });
}

// A port nothing listens on: a listener bound and closed again.
function unusedAddress() {
  return new Promise((resolve) => {
    const listener = net.createServer().listen(0, '127.0.0.1', () => {
      const { port } = listener.address();
      listener.close(() => resolve(`127.0.0.1:${port}`));
    });
  });
}

test('a process with clients exits 0, the addon loaded directly or through the loader, on the main thread or a worker', async (t) => {
  const server = await startLocalServer();
  t.after(() => server.stop());
  const targets = { 'nothing listens': await unusedAddress(), 'the local file server': server.fileServers[0] };
  const paths = { direct: addons.shipped, loader: addons.loader };

  const cases = [];
  for (const [target, serverAddress] of Object.entries(targets)) {
    for (const [load, path] of Object.entries(paths)) {
      const add = (where, clients, call) => cases.push({ target, load, where, clients, call, path, serverAddress });
      for (const clients of [1, 2, 5]) {
        for (const call of ['none', 'getAttributes', 'sync then listDelegations']) add('main', clients, call);
      }
      // A new client still in the settlement queue when process.exit() ends
      // the environment.
      add('main', 1, 'exit with a client unsettled');
      // Only the worker loads the addon, so its teardown is the last; or the
      // main thread and a worker both hold clients.
      for (const where of ['worker', 'main and worker']) {
        add(where, 2, 'getAttributes');
        add(where, 1, 'exit with a client unsettled');
      }
    }
  }

  const failures = [];
  const queue = [];
  for (let round = 0; round < ROUNDS; round++) queue.push(...cases);
  const runNext = async () => {
    for (let spec = queue.shift(); spec !== undefined; spec = queue.shift()) {
      const ended = await runChild(spec);
      if (ended.code !== 0 || ended.signal !== null) {
        const { path: _path, serverAddress: _address, ...what } = spec;
        failures.push(`${JSON.stringify(what)}: ${ended.signal === 'SIGKILL' ? 'did not exit' : `code ${ended.code}, signal ${ended.signal}`}; ${ended.stderr.slice(-300)}`);
      }
    }
  };
  await Promise.all(Array.from({ length: PARALLEL_CHILDREN }, runNext));
  assert.deepStrictEqual(failures, []);
});
