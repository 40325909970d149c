'use strict';
// A seeded local file server in each connection mode (local_server.js), for
// the method tests: the testing build of the addon, which TLS mode needs,
// and helpers that read results and errors compactly.
const addons = require('./addons');
const { startForMode, modes } = require('./local_server');

// Through the loader, which stops the addon's runtime before the process's
// exit-time clean-up (a process that loads the addon without it may abort
// at exit).
process.env.TAMSEL_NODE_ADDON = addons.testing;
const addon = require(addons.loader);

// Byte i of every seeded file.
const pattern = (offset, length) => Buffer.from(Array.from({ length }, (_, i) => (offset + i) % 251));

// { mode, server, connect, stop } with the model seeded (see the server
// program's --seed).
function startDisk(mode, seeds) {
  return startForMode(mode, addon, seeds.flatMap((seed) => ['--seed', seed]));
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

module.exports = { addon, pattern, modes, startDisk, resolve, rejection, thrown };
