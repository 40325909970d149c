'use strict';
// The demo: starts the local file server, connects to it, and works on the
// disk through the client.
const tamsel = require('../tamsel-node');
const { startLocalServer } = require('../tamsel-node/testing/local_server');

async function main() {
  const server = await startLocalServer();
  try {
    console.log(`local file server at ${server.fileServers[0]}`);
    const client = await tamsel.TamselClient.connectDirect({ serverAddress: server.fileServers[0] });
    console.log('connected');
    await client.sync();
    console.log('synced: nothing was queued');
    const returned = await client.close();
    console.log(`closed: the server took back ${returned} delegations`);
  } finally {
    await server.stop();
  }
}

main().catch((error) => {
  console.error(error);
  process.exitCode = 1;
});
