'use strict';
// The demo: starts the local file server, connects two clients to it, and
// does real file work on the disk: a directory checked out to the first
// client, files created, written, read, resized, renamed and listed there,
// then synced and read back by the second client.
const tamsel = require('../tamsel-node');
const { startLocalServer } = require('../tamsel-node/testing/local_server');

const ROOT = 1;
const me = { user: { uid: 0, gid: 0 } };

async function listNames(client, directory) {
  const handle = await client.openDirectory(directory, me);
  const names = [];
  let cursor;
  do {
    const page = await client.readDirectory(directory, handle, 100, cursor, me);
    for (const entry of page.entries) names.push(`${entry.name} (${entry.inodeType})`);
    cursor = page.nextCursor;
  } while (cursor !== undefined);
  client.closeDirectory(directory, handle);
  return names;
}

async function main() {
  const server = await startLocalServer();
  try {
    console.log(`local file server at ${server.fileServers[0]}`);
    const writer = await tamsel.TamselClient.connectDirect({ serverAddress: server.fileServers[0] });
    const reader = await tamsel.TamselClient.connectDirect({ serverAddress: server.fileServers[0] });
    console.log('two clients connected');

    // A project directory, created at the server, then checked out: changes
    // under it stay local to the writer until it syncs.
    const project = await writer.create(ROOT, 'project', { inodeType: 'Directory', uid: 0, gid: 0, mode: 0o755 }, me);
    await writer.checkout(project.inodeId);
    console.log(`created /project (inode ${project.inodeId}) and checked it out:`,
      writer.listDelegations().map((d) => `${d.inodeId} ${d.state}`).join(', '));

    const notes = await writer.create(project.inodeId, 'notes.txt', { inodeType: 'File', uid: 0, gid: 0, mode: 0o644 }, me);
    const text = Buffer.from('Tamsel keeps this line in its write-back cache until the next sync.\n');
    await writer.writeData(notes.inodeId, 0, text, me);
    const big = await writer.create(project.inodeId, 'data.bin', { inodeType: 'File', uid: 0, gid: 0, mode: 0o600 }, me);
    const block = Buffer.alloc(3 * 1024 * 1024);
    for (let i = 0; i < block.length; i++) block[i] = (i * 31) & 0xff;
    await writer.writeData(big.inodeId, 0, block, me);
    await writer.setattr(big.inodeId, { size: 2 * 1024 * 1024 }, me);
    await writer.rename(project.inodeId, 'notes.txt', project.inodeId, 'README.txt', me);
    await writer.create(project.inodeId, 'latest', { inodeType: 'Symlink', uid: 0, gid: 0, mode: 0o777, symlinkTarget: 'README.txt' }, me);
    console.log('written locally:', await listNames(writer, project.inodeId));
    console.log('the reader sees before the sync:', await listNames(reader, project.inodeId));

    await writer.sync();
    console.log('synced');

    reader.invalidateCache();
    console.log('the reader sees after the sync:', await listNames(reader, project.inodeId));
    const readme = await reader.lookupInode(project.inodeId, 'README.txt', me);
    const readBack = await reader.readInode(readme.inodeId, 0, readme.attributes.size, me);
    console.log(`README.txt (${readme.attributes.size} bytes): ${readBack.toString().trim()}`);
    const data = await reader.lookupInode(project.inodeId, 'data.bin', me);
    let same = data.attributes.size === 2 * 1024 * 1024;
    for (let offset = 0; same && offset < data.attributes.size; offset += tamsel.MAXIMUM_READ_SIZE) {
      const chunk = await reader.readInode(data.inodeId, offset, tamsel.MAXIMUM_READ_SIZE, me);
      same = chunk.equals(block.subarray(offset, offset + chunk.length));
    }
    console.log(`data.bin: ${data.attributes.size} bytes, ${same ? 'identical to what was written' : 'DIFFERENT'}`);
    console.log(`link "latest" → ${await reader.readlink((await reader.lookupInode(project.inodeId, 'latest', me)).inodeId, me)}`);

    await writer.unlink(project.inodeId, 'latest', me);
    await writer.checkin(project.inodeId);
    console.log('removed the link and checked /project back in');
    const returned = await writer.close();
    await reader.close();
    console.log(`closed: the server took back ${returned} delegations`);
    if (!same) process.exitCode = 1;
  } finally {
    await server.stop();
  }
}

main().catch((error) => {
  console.error(error);
  process.exitCode = 1;
});
