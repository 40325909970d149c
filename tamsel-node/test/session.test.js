'use strict';
// sync, close and the methods that go to the service or the delegation
// manager directly, on a client connected to the local file server.
const test = require('node:test');
const assert = require('node:assert');
const { startLocalServer } = require('../testing/local_server');
const { TamselClient } = require('../index.js');

test('sync and close', async (t) => {
  const server = await startLocalServer();
  t.after(() => server.stop());
  const client = await TamselClient.connectDirect({ serverAddress: server.fileServers[0] });

  await t.test('sync with nothing queued resolves to undefined; extra arguments are ignored', async () => {
    assert.strictEqual(await client.sync(), undefined);
    assert.strictEqual(await client.sync(1, 2), undefined);
  });

  await t.test('close resolves to the count the service reports, twice, and leaves the client usable', async () => {
    assert.strictEqual(await client.close(), 0);
    assert.strictEqual(await client.close(), 0);
    assert.strictEqual(await client.sync(), undefined);
  });

  await t.test('the service and delegation-manager methods on a fresh connection', async () => {
    assert.strictEqual(await client.checkinAll(), 0);
    assert.deepStrictEqual(await client.listImmutableSubtrees(), []);
    // Only the client's own directory, delegated at mount.
    assert.deepStrictEqual(client.listDelegations().map((d) => d.state), ['Active']);
  });

  await t.test('a method called with another receiver throws before any promise exists', () => {
    // The host checks the receiver against the class first.
    assert.throws(() => client.sync.call({}), TypeError);
  });
});
