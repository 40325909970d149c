'use strict';
// A child process (and its worker) for the teardown tests: loads the addon
// from `path` (the .node file itself, or the package's loader), connects
// `clients` clients to `serverAddress`, makes the `call` on each and
// returns, leaving Node to end by itself ('exit with a client unsettled'
// instead ends the thread with process.exit(0) while a connection's client
// waits to be handed over). `where` puts the clients on the main thread, in a
// worker only, or in both. A call to an address where nothing listens may
// fail: only how the process ends counts.
//
//   node teardown_child.js '{"path":…,"clients":2,"call":"getAttributes","serverAddress":…,"where":"main"}'
const { Worker, isMainThread, workerData } = require('node:worker_threads');

async function run({ path, clients, call, serverAddress }) {
  const { TamselClient } = require(path);
  if (call === 'exit with a client unsettled') {
    // The connection resolves while the JavaScript thread is busy, so its
    // new client waits in the settlement queue when the environment ends.
    TamselClient.connectDirect({ serverAddress });
    Atomics.wait(new Int32Array(new SharedArrayBuffer(4)), 0, 0, 300);
    process.exit(0);
  }
  const made = [];
  for (let i = 0; i < clients; i++) made.push(await TamselClient.connectDirect({ serverAddress }));
  for (const client of made) {
    if (call === 'getAttributes') {
      // The second is answered from the cache when the first reached a server.
      for (let i = 0; i < 2; i++) await client.getAttributes(1).catch(() => {});
    } else if (call === 'sync then listDelegations') {
      await client.sync();
      client.listDelegations();
    }
  }
}

function fail(error) {
  console.error(error);
  process.exitCode = 9;
}

if (isMainThread) {
  const spec = JSON.parse(process.argv[2]);
  if (spec.where !== 'main') {
    new Worker(__filename, { workerData: spec }).on('exit', (code) => {
      if (code !== 0) process.exitCode = 8;
    });
  }
  if (spec.where !== 'worker') run(spec).catch(fail);
} else {
  run(workerData).catch(fail);
}
