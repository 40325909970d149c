'use strict';
// The two connection constructors against the project's local file server
// (and its local mount server): what connects, and how bad configurations
// are refused.
const test = require('node:test');
const assert = require('node:assert');
const { startLocalServer } = require('../testing/local_server');
const { TamselClient } = require('../index.js');

test('connectDirect', async (t) => {
  const server = await startLocalServer();
  t.after(() => server.stop());

  await t.test('resolves to a client for an ip:port address and for a host name with a port', async () => {
    const byAddress = await TamselClient.connectDirect({ serverAddress: server.fileServers[0] });
    assert.ok(byAddress instanceof TamselClient);
    const port = server.fileServers[0].split(':')[1];
    const byName = await TamselClient.connectDirect({ serverAddress: `localhost:${port}`, fileSystemId: 7 });
    assert.ok(byName instanceof TamselClient);
  });

  await t.test('resolves without contacting anyone: connections are made on first use', async () => {
    // A port nothing listens on: a listener bound and closed again.
    const net = require('node:net');
    const unused = await new Promise((resolve) => {
      const listener = net.createServer().listen(0, '127.0.0.1', () => {
        const { port } = listener.address();
        listener.close(() => resolve(port));
      });
    });
    const client = await TamselClient.connectDirect({ serverAddress: `127.0.0.1:${unused}` });
    assert.ok(client instanceof TamselClient);
    assert.deepStrictEqual(await server.stats(), { mountConnections: 0, mountRequests: 0, fileAccepted: 0, fileOpen: 0 });
  });

  const refusals = [
    ['a host name that does not resolve', 'no-such-host.invalid:8100', /^Failed to resolve server address 'no-such-host.invalid:8100': /],
    ['an address without a port', '127.0.0.1', /^Failed to resolve server address '127.0.0.1': /],
  ];
  for (const [name, serverAddress, message] of refusals) {
    await t.test(`rejects ${name}`, async () => {
      await assert.rejects(TamselClient.connectDirect({ serverAddress }), (error) => {
        assert.strictEqual(error.code, 'InvalidArg');
        assert.match(error.message, message);
        return true;
      });
    });
  }
});

test('connect', async (t) => {
  const server = await startLocalServer(['--mount-server']);
  t.after(() => server.stop());
  const base = { region: 'aws-us-east-1', diskName: 'dsk-00000000000000ff', authToken: server.mountToken, insecure: true };

  await t.test('authenticates with the mount server named by serverAddress and resolves to a client', async () => {
    const client = await TamselClient.connect({ ...base, serverAddress: server.mountServer });
    assert.ok(client instanceof TamselClient);
  });

  await t.test('refuses an invalid disk name before the mount server is contacted', async () => {
    const before = await server.stats();
    await assert.rejects(TamselClient.connect({ ...base, serverAddress: server.mountServer, diskName: 'not a disk' }), {
      code: 'InvalidArg', message: 'Invalid disk name: not a disk',
    });
    assert.strictEqual((await server.stats()).mountConnections, before.mountConnections);
  });

  await t.test('serverAddress wins over a region text that names no region', async () => {
    const client = await TamselClient.connect({ ...base, region: 'nowhere', serverAddress: server.mountServer });
    assert.ok(client instanceof TamselClient);
  });

  await t.test('a serverAddress without a port is refused, naming the region text', async () => {
    await assert.rejects(TamselClient.connect({ ...base, serverAddress: '127.0.0.1' }), (error) => {
      assert.strictEqual(error.code, 'InvalidArg');
      assert.match(error.message, /^Invalid region 'aws-us-east-1': /);
      return true;
    });
  });

  await t.test('refuses a region that is neither form, naming the region text', async () => {
    await assert.rejects(TamselClient.connect({ ...base, region: 'nowhere' }), (error) => {
      assert.strictEqual(error.code, 'InvalidArg');
      assert.match(error.message, /^Invalid region 'nowhere': /);
      return true;
    });
  });

  await t.test('reports a refused authentication as GenericFailure', async () => {
    await assert.rejects(TamselClient.connect({ ...base, serverAddress: server.mountServer, authToken: 'wrong' }), (error) => {
      assert.strictEqual(error.code, 'GenericFailure');
      assert.match(error.message, /^Authentication failed: /);
      return true;
    });
  });
});

// The shipped addon trusts only the embedded authorities: a mount server with
// a certificate of the test CA fails verification, which no retry can heal,
// so connect settles at once instead of retrying for ever.
test('connect over TLS to a mount server the shipped addon cannot trust', async (t) => {
  const server = await startLocalServer(['--mount-server', '--tls']);
  t.after(() => server.stop());
  await assert.rejects(
    TamselClient.connect({ region: 'aws-us-east-1', diskName: 'dsk-00000000000000ff', authToken: server.mountToken,
      serverAddress: server.mountServer }),
    (error) => {
      assert.strictEqual(error.code, 'GenericFailure');
      assert.match(error.message, /^Authentication failed: /);
      assert.match(error.message, /verification: "self-signed certificate in certificate chain"/);
      return true;
    });
  const stats = await server.stats();
  assert.strictEqual(stats.mountConnections, 1);
  assert.strictEqual(stats.mountRequests, 0);
});
