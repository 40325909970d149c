'use strict';
// Names no directory can hold, over-long symbolic-link targets and changes
// the server must refuse are refused at the call, before anything is cached
// or queued: under a delegation a queued one would be refused at the next
// sync, and a refused commit ends the connection.
const test = require('node:test');
const assert = require('node:assert');
const { modes, startDisk, resolve, rejection, thrown } = require('../testing/disk');

const FILE = { inodeType: 'File', uid: 0, gid: 0, mode: 0o644 };
const ROOT_USER = { user: { uid: 0, gid: 0 } };
const refused = (message) => ({ message, code: 'GenericFailure' });

test('bad names and refused changes reject at the call, and later changes still commit', async (t) => {
  const disk = await startDisk(modes()[0], ['dir /work', 'file /work/f 1']);
  t.after(() => disk.stop());
  const client = await disk.connect();
  const work = await resolve(client, '/work');
  await client.checkout(work);

  const names = ['', '.', '..', 'a/b', 'a\0b', 'x'.repeat(256), 'é'.repeat(128), 'x'.repeat(4 << 20)];
  const calls = {
    lookupInode: (name) => client.lookupInode(work, name),
    create: (name) => client.create(work, name, FILE),
    unlink: (name) => client.unlink(work, name),
    'rename (source)': (name) => client.rename(work, name, work, 'g'),
    'rename (destination)': (name) => client.rename(work, 'f', work, name),
  };
  for (const [method, call] of Object.entries(calls)) {
    for (const name of names) {
      assert.deepStrictEqual(await rejection(call(name)), refused('InvalidArguments'),
        `${method} of ${JSON.stringify(name.slice(0, 8))} (${Buffer.byteLength(name)} bytes)`);
    }
  }
  const link = { ...FILE, inodeType: 'Symlink', mode: 0o777, symlinkTarget: 't'.repeat(4097) };
  assert.deepStrictEqual(await rejection(client.create(work, 'link', link)), refused('InvalidArguments'));

  const plain = (await client.create(work, 'plain', FILE)).inodeId;
  assert.deepStrictEqual(await rejection(client.create(plain, 'x', FILE)), refused('NotDirectory'));
  assert.strictEqual(thrown(() => client.setattr(plain, { size: -1 }, ROOT_USER)).code, 'InvalidArg');

  // The longest of each passes, and the connection still commits.
  await client.create(work, 'x'.repeat(255), FILE);
  await client.create(work, 'link', { ...link, symlinkTarget: 't'.repeat(4096) });
  await client.setattr(plain, { size: 10 }, ROOT_USER);
  await client.sync();
  await client.checkin(work);
  assert.notStrictEqual(await client.lookupInode(work, 'x'.repeat(255)), null);
  assert.strictEqual((await client.readlink((await client.lookupInode(work, 'link')).inodeId)).length, 4096);
  assert.strictEqual((await client.getAttributes(plain)).size, 10);
});
