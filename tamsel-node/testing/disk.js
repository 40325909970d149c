'use strict';
// A seeded local file server and clients connected to it in each mode the
// local servers offer without a test CA: `connectDirect`, and `connect`
// through the local mount server over plain TCP. For the method tests.
const { startLocalServer } = require('./local_server');
const { TamselClient } = require('../index.js');

// Byte i of every seeded file.
const pattern = (offset, length) => Buffer.from(Array.from({ length }, (_, i) => (offset + i) % 251));

const MODES = ['connectDirect', 'connect'];

// The mount server's file server takes only clients with a grant, so each
// mode has a server of its own.
async function startDisk(seeds, mode) {
  const args = mode === 'connectDirect' ? [] : ['--mount-server'];
  for (const seed of seeds) args.push('--seed', seed);
  return startLocalServer(args);
}

function connectClient(server, mode) {
  if (mode === 'connectDirect') return TamselClient.connectDirect({ serverAddress: server.fileServers[0] });
  return TamselClient.connect({
    region: 'aws-us-east-1', diskName: 'dsk-00000000000000ff', authToken: server.mountToken,
    insecure: true, serverAddress: server.mountServer,
  });
}

// The inode a slash path names, by lookups from the root (1).
async function resolve(client, path) {
  let inode = 1;
  for (const name of path.split('/').filter(Boolean)) {
    const found = await client.lookupInode(inode, name);
    if (found === null) throw new Error(`${path}: ${name} not found`);
    inode = found.inodeId;
  }
  return inode;
}

// The { message, code } a promise rejects with (fails when it resolves).
async function rejection(promise) {
  try {
    await promise;
  } catch (error) {
    return { message: error.message, code: error.code };
  }
  throw new Error('expected a rejection');
}

// The { message, code } a call throws (fails when it returns).
function thrown(call) {
  try {
    call();
  } catch (error) {
    return { message: error.message, code: error.code };
  }
  throw new Error('expected a throw');
}

module.exports = { pattern, MODES, startDisk, connectClient, resolve, rejection, thrown };
