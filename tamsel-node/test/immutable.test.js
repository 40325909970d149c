'use strict';
// Immutable subtrees another client marked or cleared, with two clients of
// one disk, and this client's own marks raced: a change inside a mark the
// service holds is refused at the call (a refused commit would end the
// connection and lose every change queued beside it), and a mark cleared
// elsewhere stops refusing.
const test = require('node:test');
const assert = require('node:assert');
const { modes, startDisk, resolve, rejection } = require('../testing/disk');

const FILE = { inodeType: 'File', uid: 0, gid: 0, mode: 0o644 };
// Taken from a client an earlier case left failed, so that each case stands alone.
const FORCE = { force: true };
const REFUSED = { message: 'ImmutableSubtreeConflict', code: 'GenericFailure' };

for (const mode of modes()) {
  test(`marks of another client over ${mode}`, async (t) => {
    const disk = await startDisk(mode, ['dir /work', 'dir /work/s', 'file /work/s/f 10']);
    t.after(() => disk.stop());
    const b = await disk.connect();
    const work = await resolve(b, '/work');
    const s = await resolve(b, '/work/s');
    const f = await resolve(b, '/work/s/f');
    // A second client for one case: closed after it (which gives back its
    // delegations, also when the case failed), so that a case stands alone.
    const withClient = async (body) => {
      const a = await disk.connect();
      try {
        await body(a);
      } finally {
        await a.close().catch(() => {});
        await b.setMutable(s);
      }
    };
    // What the disk holds, as `b` sees it afresh (its caches may hold whole
    // listings of both directories).
    const seen = async (parent, name) => {
      await b.invalidateCache();
      return (await b.lookupInode(parent, name)) !== null;
    };
    // A change inside `s` is refused, the one beside it commits, and the
    // connection goes on.
    const refusesInsideAndCommitsBeside = async (a, name) => {
      await a.checkout(work, FORCE);
      assert.strictEqual((await a.create(work, name, FILE)).inodeId > 0, true);
      assert.deepStrictEqual(await rejection(a.create(s, `${name}-x`, FILE)), REFUSED);
      assert.deepStrictEqual(await rejection(a.writeData(f, 0, Buffer.from('x'))), REFUSED);
      await a.sync();
      assert.strictEqual(await seen(work, name), true);
      assert.strictEqual(await seen(s, `${name}-x`), false);
      await a.checkin(work);
    };

    await t.test('a mark made before the client connects is known from the mount', async () => {
      await b.setImmutable(s);
      await withClient((a) => refusesInsideAndCommitsBeside(a, 'keep'));
    });

    await t.test('a mark made while the client is connected is learned when it checks out', async () => {
      await withClient(async (a) => {
        await a.lookupInode(work, 'keep');
        await b.setImmutable(s);
        await refusesInsideAndCommitsBeside(a, 'later');
      });
    });

    await t.test('a mark cleared by another client stops refusing', () => withClient(async (a) => {
      await a.checkout(work, FORCE);
      await a.setImmutable(s);
      assert.deepStrictEqual(await rejection(a.create(s, 'refused', FILE)), REFUSED);
      await b.setMutable(s);
      assert.strictEqual((await a.create(s, 'x', FILE)).inodeId > 0, true);
      await a.writeData(f, 0, Buffer.from('y'));
      await a.sync();
      assert.strictEqual(await seen(s, 'x'), true);
      await a.checkin(work);
      assert.ok((await b.readInode(f, 0, 1)).equals(Buffer.from('y')));
    }));

    await t.test('listImmutableSubtrees teaches the client what it answers', () => withClient(async (a) => {
      await a.checkout(work, FORCE);
      await a.setImmutable(s);
      await b.setMutable(s);
      assert.deepStrictEqual(await a.listImmutableSubtrees(), []);
      await a.invalidateCache();
      assert.strictEqual((await a.create(s, 'listed', FILE)).inodeId > 0, true);
      await a.sync();
      assert.strictEqual(await seen(s, 'listed'), true);
      await a.checkin(work);
    }));
  });
}

test('a mark and a clear of one directory raced end where the server does', async (t) => {
  const disk = await startDisk(modes()[0], ['dir /work', 'dir /work/x']);
  t.after(() => disk.stop());
  const a = await disk.connect();
  // Asks the server what it holds; `a` learns nothing from it.
  const b = await disk.connect();
  try {
    const work = await resolve(a, '/work');
    const x = await resolve(a, '/work/x');
    await a.checkout(work);
    const DIRECTORY = { inodeType: 'Directory', uid: 0, gid: 0, mode: 0o755 };
    for (let round = 0; round < 40; round++) {
      await Promise.all([a.setImmutable(x), a.setMutable(x)]);
      const marked = (await b.listImmutableSubtrees()).includes(x);
      const made = await a.create(x, `m${round}`, DIRECTORY).then(() => true, (error) => error.message);
      assert.strictEqual(made, marked ? 'ImmutableSubtreeConflict' : true, `round ${round}`);
      await a.sync();
      if (marked) await a.setMutable(x);
    }
  } finally {
    await a.close();
    await b.close();
  }
});
