'use strict';
// The connection constructors on the testing build of the addon, whose seams
// stand in for DNS (region names reach the local mount server), trust the
// test CA (TLS mode) and fail a construction after a chosen step.
const test = require('node:test');
const assert = require('node:assert');
const v8 = require('node:v8');
const vm = require('node:vm');
const addons = require('../testing/addons');
const { startLocalServer, startForMode, modes, DISK_NAME } = require('../testing/local_server');

// Through the loader, which stops the addon's runtime before the process's
// exit-time clean-up.
process.env.TAMSEL_NODE_ADDON = addons.testing;
const addon = require(addons.loader);
const { TamselClient } = addon;
const hooks = addon.testHooks;

// Polls `check` on the event loop until it holds (bounded): what a failed
// construction stops ends on the runtime's threads, a little later.
async function eventually(check, what) {
  for (let round = 0; round < 2000; ++round) {
    if (await check()) return;
    await new Promise((resolve) => setTimeout(resolve, 5));
  }
  assert.fail(`${what} never happened`);
}

for (const mode of modes()) {
  test(`a client connected in ${mode} mode syncs, closes twice and keeps working`, async (t) => {
    const setup = await startForMode(mode, addon);
    t.after(() => setup.stop());
    const client = await setup.connect();
    assert.ok(client instanceof TamselClient);
    assert.strictEqual(await client.sync(), undefined);
    assert.strictEqual(await client.close(), 0);
    assert.strictEqual(await client.close(), 0);
    assert.strictEqual(await client.checkinAll(), 0);
    const stats = await setup.server.stats();
    assert.ok(stats.fileAccepted >= 1, JSON.stringify(stats));
    if (mode !== 'direct') assert.strictEqual(stats.mountRequests, 1);
  });
}

test('region and environment forms reach the mount server through the resolver', async (t) => {
  const server = await startLocalServer(['--mount-server']);
  t.after(async () => {
    hooks.setConnectSeams();
    await server.stop();
  });
  hooks.setConnectSeams({ resolvePort: Number(server.mountServer.split(':')[1]) });
  const base = { diskName: DISK_NAME, authToken: server.mountToken, insecure: true };

  for (const region of ['aws-us-east-1', 'prod.us-east-1.green']) {
    const client = await TamselClient.connect({ ...base, region });
    assert.ok(client instanceof TamselClient, region);
  }
  assert.strictEqual((await server.stats()).mountRequests, 2);

  await assert.rejects(TamselClient.connect({ ...base, region: 'nowhere' }), (error) => {
    assert.strictEqual(error.code, 'InvalidArg');
    // The environment parser's failure is the one shown.
    assert.match(error.message, /^Invalid region 'nowhere': ./);
    return true;
  });
});

test('a construction failed after authentication leaves no task and no connection behind', async (t) => {
  const steps = {
    insecure: ['authentication', 'caches', 'network', 'scheduler', 'file system'],
    direct: ['caches', 'network', 'scheduler', 'file system'],
  };
  for (const [mode, failing] of Object.entries(steps)) {
    const setup = await startForMode(mode, addon);
    try {
      for (const step of failing) {
        hooks.setConnectSeams({ failAfter: step });
        await assert.rejects(setup.connect(), {
          code: 'GenericFailure', message: `Construction failed on purpose after ${step}`,
        });
        await eventually(() => {
          const left = hooks.failedConstructionLeftovers();
          return left.step === step && !left.refresh && !left.network && !left.scheduler;
        }, `${mode}, ${step}: everything stopped (${JSON.stringify(hooks.failedConstructionLeftovers())})`);
        await eventually(async () => (await setup.server.stats()).fileOpen === 0, `${mode}, ${step}: connections closed`);
      }
      hooks.setConnectSeams();
      const stats = await setup.server.stats();
      if (mode === 'insecure') assert.strictEqual(stats.mountRequests, failing.length);
      // And the next construction is whole.
      const client = await setup.connect();
      assert.strictEqual(await client.sync(), undefined);
    } finally {
      hooks.setConnectSeams();
      await setup.server.stop();
    }
  }
});

// What a connected client reports to the JavaScript engine before its caches
// fill (CONNECTED_CLIENT_BYTES), and the longest an instance's calls go
// without looking at its estimate again (RESIDENT_ESTIMATE_INTERVAL).
const CONNECTED_CLIENT_BYTES = 448 * 1024;
const ESTIMATE_INTERVAL_MS = 10;
const FILE_BYTES = 4 * 1048576;

test('clients closed and dropped: each told the engine what it keeps, and once collected nothing of them runs', async () => {
  v8.setFlagsFromString('--expose-gc');
  const gc = vm.runInNewContext('gc');
  // Finalizers run after the collection, on the event loop.
  const collect = async () => {
    for (let i = 0; i < 3; i++) {
      gc();
      await new Promise(setImmediate);
    }
  };
  const CLIENTS = 8;
  for (const mode of modes()) {
    const setup = await startForMode(mode, addon, ['--seed', `file /f ${FILE_BYTES}`]);
    try {
      await collect();
      const before = { parts: hooks.runtimeStatus().watchedParts, external: hooks.externalMemory() };
      // In a function of its own, so that nothing of it outlives the call.
      await (async () => {
        const clients = [];
        for (let i = 0; i < CLIENTS; i++) {
          clients.push(await setup.connect());
          await clients[i].getAttributes(1);
        }
        const connected = hooks.externalMemory() - before.external;
        assert.ok(connected >= CLIENTS * CONNECTED_CLIENT_BYTES, `${mode}: ${connected} bytes reported`);
        // What one reads into its cache is told at one of its later calls.
        const { inodeId } = await clients[0].lookupInode(1, 'f');
        for (let offset = 0; offset < FILE_BYTES; offset += 1048576) await clients[0].readInode(inodeId, offset, 1048576);
        await new Promise((resolve) => setTimeout(resolve, 2 * ESTIMATE_INTERVAL_MS));
        await clients[0].getAttributes(1);
        const filled = hooks.externalMemory() - before.external;
        assert.ok(filled >= connected + FILE_BYTES, `${mode}: ${filled} bytes reported after the read`);
        for (const client of clients) await client.close();
      })();
      await collect();
      assert.strictEqual(hooks.externalMemory(), before.external, `${mode}: memory still reported`);
      // Their background work (the mount-server refresh included) ends on the
      // runtime's threads, a little after the finalizers dropped them.
      await eventually(() => hooks.runtimeStatus().watchedParts === before.parts,
        `${mode}: parts of dropped clients ended (${hooks.runtimeStatus().watchedParts} running)`);
      await eventually(async () => (await setup.server.stats()).fileOpen === 0, `${mode}: connections closed`);
    } finally {
      await setup.stop();
    }
  }
});
