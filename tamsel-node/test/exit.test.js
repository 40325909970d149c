'use strict';
// How a process with connected clients ends, each case in a child process
// on the testing build through the loader: a pending call keeps Node alive
// until it settles, an idle client holds nothing, and process.exit() or an
// uncaught exception with TLS requests in flight end with their code.
const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const { spawnSync } = require('node:child_process');
const addons = require('../testing/addons');
const { startForMode } = require('../testing/local_server');

const ROUNDS = 5;

// Runs `body` (the source of an async function taking the addon and a
// connected client) in a fresh process; `setup` gives the configuration and
// the test CA. Bounded: a child that hangs is killed and fails the case.
function run(setup, body) {
  const pem = setup.mode === 'tls' ? fs.readFileSync(setup.server.caFile, 'utf8') : null;
  const script = `
    const addon = require(${JSON.stringify(addons.loader)});
    const pem = ${JSON.stringify(pem)};
    if (pem) addon.testHooks.setConnectSeams({ trustAnchors: [pem] });
    const config = ${JSON.stringify(setup.config)};
    const connect = ${setup.mode === 'direct'} ? addon.TamselClient.connectDirect(config) : addon.TamselClient.connect(config);
    connect.then((client) => (${body})(addon, client));`;
  const env = { ...process.env, TAMSEL_NODE_ADDON: addons.testing, AWS_EC2_METADATA_DISABLED: 'true' };
  delete env.TAMSEL_LOG;
  const started = process.hrtime.bigint();
  const child = spawnSync(process.execPath, ['-e', script], { encoding: 'utf8', env, timeout: 30000 });
  child.seconds = Number(process.hrtime.bigint() - started) / 1e9;
  return child;
}

function assertExit(child, code, what) {
  assert.strictEqual(child.signal, null, `${what}: killed by ${child.signal}; ${child.stderr}`);
  assert.strictEqual(child.status, code, `${what}: ${child.stderr}`);
}

test('the event loop lives exactly while a call is pending', async (t) => {
  const setup = await startForMode('insecure', require(addons.testing));
  t.after(() => setup.stop());

  // Nothing but the pending sync holds the loop: were it not referenced,
  // Node would leave before the promise settles and print nothing.
  const pending = run(setup, `async (addon, client) => {
    client.sync().then((value) => console.log('settled', value));
  }`);
  assertExit(pending, 0, 'pending sync');
  assert.strictEqual(pending.stdout, 'settled undefined\n');

  // The refresh, the gauges and the scheduler's loop hold nothing: the
  // process ends well before any of their timers (60 s and more).
  const idle = run(setup, `async (addon, client) => { console.log('connected'); }`);
  assertExit(idle, 0, 'idle client');
  assert.strictEqual(idle.stdout, 'connected\n');
  assert.ok(idle.seconds < 20, `took ${idle.seconds} s`);
});

test('process.exit() and an uncaught exception with TLS requests in flight end with their code', async (t) => {
  const setup = await startForMode('tls', require(addons.testing));
  t.after(() => setup.stop());
  const cases = [
    ['process.exit(7)', 7],
    ["throw new Error('uncaught on purpose')", 1],
  ];
  for (const [ending, code] of cases) {
    for (let round = 0; round < ROUNDS; round++) {
      const child = run(setup, `async (addon, client) => {
        // Requests keep the TLS connection busy until the process ends.
        const loop = () => { client.checkinAll().then(loop, loop); };
        for (let i = 0; i < 16; i++) loop();
        setTimeout(() => { ${ending}; }, 50);
      }`);
      assertExit(child, code, `${ending}, round ${round}`);
    }
  }
});
