'use strict';
// The data and delegation methods against a seeded local file server, in
// each connection mode.
const test = require('node:test');
const assert = require('node:assert');
const v8 = require('node:v8');
const vm = require('node:vm');
const { modes, pattern, startDisk, resolve, rejection, thrown } = require('../testing/disk');

const MiB = 1048576;
const BIG = MiB + 500000;
const SEEDS = [
  'dir /data',
  'file /data/small 100',
  `file /data/big ${BIG}`,
  'dir /work',
  'file /data/tagged 1',
  'dir /open',
  'file /open/file 10',
  'xattr /data/tagged 757365722e61 76616c7565',
  'xattr /data/tagged 757365722e656d707479',
  'xattr /data/tagged 757365722eff 31',
];

for (const mode of modes()) {
  test(`data and delegations over ${mode}`, async (t) => {
    const disk = await startDisk(mode, SEEDS);
    t.after(() => disk.stop());
    const client = await disk.connect();
    const data = await resolve(client, '/data');
    const small = await resolve(client, '/data/small');
    const big = await resolve(client, '/data/big');
    const work = await resolve(client, '/work');
    const tagged = await resolve(client, '/data/tagged');

    await t.test('readInode: the bytes of a range, zeros past the end, a new Buffer each time', async () => {
      const cases = [
        // offset, length, expected
        [0, 100, pattern(0, 100)],
        [10, 20, pattern(10, 20)],
        [0, 0, Buffer.alloc(0)],
        [50, 100, Buffer.concat([pattern(50, 50), Buffer.alloc(50)])],
        [1000, 10, Buffer.alloc(10)],
      ];
      for (const [offset, length, expected] of cases) {
        const bytes = await client.readInode(small, offset, length);
        assert.ok(Buffer.isBuffer(bytes), `${offset} ${length}`);
        assert.ok(bytes.equals(expected), `${offset} ${length}`);
      }
      const first = await client.readInode(small, 0, 100);
      first.fill(0);
      assert.ok((await client.readInode(small, 0, 100)).equals(pattern(0, 100)));
    });

    await t.test('readInode above 1 MiB: refused by the service unless the cache holds the whole range', async () => {
      assert.deepStrictEqual(await rejection(client.readInode(big, 0, BIG)), { message: 'InvalidArguments', code: 'GenericFailure' });
      // Large results, in pieces the service accepts, then whole from the cache.
      assert.ok((await client.readInode(big, 0, MiB)).equals(pattern(0, MiB)));
      assert.ok((await client.readInode(big, MiB, BIG - MiB)).equals(pattern(MiB, BIG - MiB)));
      const whole = await client.readInode(big, 0, BIG);
      assert.strictEqual(whole.length, BIG);
      assert.ok(whole.equals(pattern(0, BIG)));
    });

    await t.test('readInode: many reads at once each get their own bytes', async () => {
      const reads = Array.from({ length: 64 }, (_, i) => [i * 20000 + 7, 32768 + i]);
      const results = await Promise.all(reads.map(([offset, length]) => client.readInode(big, offset, length)));
      reads.forEach(([offset, length], i) => assert.ok(results[i].equals(pattern(offset, length)), `read ${i}`));
    });

    await t.test('readInode: failures of the operation reject', async () => {
      const cases = [
        [data, 0, 10, 'CannotReadNonFile'],
        [999999, 0, 10, 'NoSuchFile'],
        [small, 0, 4294967295, 'InvalidArguments'],
      ];
      for (const [inode, offset, length, message] of cases) {
        assert.deepStrictEqual(await rejection(client.readInode(inode, offset, length)), { message, code: 'GenericFailure' },
          `${inode} ${offset} ${length}`);
      }
    });

    await t.test('writeData under a delegation: read back at once with zeros around it, then from a second client', async () => {
      await client.checkout(work);
      const file = (await client.create(work, 'written', { inodeType: 'File', uid: 0, gid: 0, mode: 0o644 })).inodeId;
      const bytes = pattern(3, 40000);
      assert.strictEqual(await client.writeData(file, 100, bytes), undefined);
      // Not committed yet: what the write did not cover reads as zeros, and
      // the read ends at the size the write gave the file.
      assert.ok((await client.readInode(file, 0, 50000)).equals(Buffer.concat([Buffer.alloc(100), bytes])));
      await client.sync();
      const other = await disk.connect();
      const seen = await other.readInode(await resolve(other, '/work/written'), 0, 40100);
      assert.ok(seen.equals(Buffer.concat([Buffer.alloc(100), bytes])));
      await client.checkin(work);
    });

    await t.test('writeData writes the bytes the Buffer held at the call, even when its memory is transferred at once', async () => {
      await client.checkout(work);
      const file = (await client.create(work, 'transferred', { inodeType: 'File', uid: 0, gid: 0, mode: 0o644 })).inodeId;
      const buffer = Buffer.alloc(65536, 7);
      const written = client.writeData(file, 0, buffer);
      structuredClone(buffer.buffer, { transfer: [buffer.buffer] });
      assert.strictEqual(buffer.length, 0);
      await written;
      assert.ok((await client.readInode(file, 0, 65536)).equals(Buffer.alloc(65536, 7)));
      await client.checkin(work);
    });

    await t.test('readInode into memory of collected results: the holes of a range still read as zeros', async () => {
      // Large results' memory is reused once their Buffers are collected.
      v8.setFlagsFromString('--expose-gc');
      const gc = vm.runInNewContext('gc');
      await client.checkout(work);
      const file = (await client.create(work, 'holes', { inodeType: 'File', uid: 0, gid: 0, mode: 0o644 })).inodeId;
      const bytes = pattern(5, 1000);
      await client.writeData(file, 600000, bytes);
      for (let round = 0; round < 3; round++) {
        for (let i = 0; i < 4; i++) assert.strictEqual((await client.readInode(big, 0, MiB)).length, MiB);
        gc();
        await new Promise((done) => setImmediate(done));
        const read = await client.readInode(file, 0, MiB);
        assert.ok(read.equals(Buffer.concat([Buffer.alloc(600000), bytes])), `round ${round}`);
      }
      await client.checkin(work);
    });

    await t.test('readInode of nearly 4 GiB of a file not committed yet: zeros, without touching the memory', async () => {
      await client.checkout(work);
      const file = (await client.create(work, 'empty', { inodeType: 'File', uid: 0, gid: 0, mode: 0o644 })).inodeId;
      const zeros = await client.readInode(file, 0, 4294967295);
      assert.deepStrictEqual([zeros.length, zeros[0], zeros[4294967294]], [4294967295, 0, 0]);
      await client.checkin(work);
    });

    await t.test('writeData without a delegation, or of a value that is not a Buffer, is refused', async () => {
      assert.deepStrictEqual(await rejection(client.writeData(small, 0, Buffer.from('x'))), { message: 'ReadOnly', code: 'GenericFailure' });
      for (const value of ['text', [1, 2], undefined, {}]) {
        assert.deepStrictEqual(thrown(() => client.writeData(small, 0, value)),
          { message: 'Given napi value is not a buffer', code: 'InvalidArg' });
      }
    });

    await t.test('prefetch: resolves for nothing, for a tree and for a missing path; only an array of strings', async () => {
      assert.strictEqual(await client.prefetch([]), undefined);
      assert.strictEqual(await client.prefetch(['/data', '/missing']), undefined);
      assert.ok((await client.readInode(big, 0, BIG)).equals(pattern(0, BIG)));
      assert.deepStrictEqual(thrown(() => client.prefetch('/data')), { message: 'Given napi value is not an array', code: 'ArrayExpected' });
      assert.strictEqual(thrown(() => client.prefetch(['/data', 1])).code, 'StringExpected');
    });

    await t.test('checkout and checkin: the delegation is listed while held and given back', async () => {
      assert.deepStrictEqual(client.listDelegations().filter((d) => d.inodeId === work), []);
      assert.strictEqual(await client.checkout(work), undefined);
      assert.deepStrictEqual(client.listDelegations().filter((d) => d.inodeId === work), [{ inodeId: work, state: 'Active' }]);
      // Held already: nothing more to take, with or without options.
      assert.strictEqual(await client.checkout(work, {}), undefined);
      assert.strictEqual(await client.checkout(work, { force: false, user: { uid: 0, gid: 0 } }), undefined);
      assert.strictEqual(await client.checkin(work), undefined);
      assert.deepStrictEqual(client.listDelegations().filter((d) => d.inodeId === work), []);
    });

    await t.test('checkout: another client holding the inode conflicts unless forced; checkinAll counts', async () => {
      const other = await disk.connect();
      await other.checkout(work);
      assert.deepStrictEqual(await rejection(client.checkout(work)), { message: 'DelegationConflict', code: 'GenericFailure' });
      assert.strictEqual(await client.checkout(work, { force: true }), undefined);
      assert.strictEqual(await client.checkout(data), undefined);
      assert.strictEqual(await client.checkinAll(), 2);
      assert.strictEqual(await other.checkinAll(), 0);
    });

    await t.test('checkinAll commits what is queued first and forgets what it gave back', async () => {
      assert.strictEqual(await client.checkout(work), undefined);
      const made = (await client.create(work, 'before-checkin-all', { inodeType: 'File', uid: 0, gid: 0, mode: 0o644 })).inodeId;
      assert.strictEqual(await client.checkinAll(), 1);
      assert.deepStrictEqual(client.listDelegations().filter((d) => d.inodeId === work), []);
      // Refused at the call, not accepted and then refused by the server.
      assert.deepStrictEqual(await rejection(client.writeData(made, 0, Buffer.from('late'))), { message: 'ReadOnly', code: 'GenericFailure' });
      assert.strictEqual(await client.sync(), undefined);
      const other = await disk.connect();
      assert.strictEqual(await resolve(other, '/work/before-checkin-all'), made);
    });

    await t.test('getExtendedAttribute: a value, an empty value, a missing one, a name too long', async () => {
      const cases = [
        ['user.a', Buffer.from('value')],
        ['user.empty', Buffer.alloc(0)],
        ['user.missing', null],
      ];
      for (const [name, expected] of cases) {
        const value = await client.getExtendedAttribute(tagged, name);
        if (expected === null) assert.strictEqual(value, null, name);
        else assert.ok(Buffer.isBuffer(value) && value.equals(expected), name);
      }
      assert.deepStrictEqual(await rejection(client.getExtendedAttribute(tagged, 'u'.repeat(257))),
        { message: 'AttributeTooLong', code: 'GenericFailure' });
    });

    await t.test('listExtendedAttributes: names decoded with U+FFFD; none gives an empty array', async () => {
      assert.deepStrictEqual((await client.listExtendedAttributes(tagged)).sort(), ['user.\uFFFD', 'user.a', 'user.empty'].sort());
      assert.deepStrictEqual(await client.listExtendedAttributes(small), []);
    });

    await t.test('openFile and releaseFile: a read open, a write open that checks the file out', async () => {
      // Under /open, which no earlier step delegated.
      const small = await resolve(client, '/open/file');
      const reader = await client.openFile(small, 4);
      assert.deepStrictEqual(Object.keys(reader), ['fileHandle', 'needsCheckin']);
      assert.strictEqual(reader.needsCheckin, false);
      assert.strictEqual(await client.releaseFile(small, reader.fileHandle), undefined);
      assert.deepStrictEqual(await rejection(client.releaseFile(small, reader.fileHandle)), { message: 'BadFileHandle', code: 'GenericFailure' });
      const writer = await client.openFile(small, 2);
      assert.strictEqual(writer.needsCheckin, true);
      assert.deepStrictEqual(client.listDelegations().filter((d) => d.inodeId === small).map((d) => d.state), ['Active']);
      await client.releaseFile(small, writer.fileHandle);
      assert.deepStrictEqual(client.listDelegations().filter((d) => d.inodeId === small), []);
    });

    await t.test('setImmutable and setMutable mark and clear a subtree, ignoring a second argument', async () => {
      assert.strictEqual(await client.setImmutable(data, { user: 'not read' }), undefined);
      assert.deepStrictEqual(await client.listImmutableSubtrees(), [data]);
      assert.strictEqual(await client.setMutable(data), undefined);
      assert.deepStrictEqual(await client.listImmutableSubtrees(), []);
    });

    await t.test('bad arguments are thrown before any promise exists', () => {
      const cases = [
        [() => client.readInode('1', 0, 1), 'NumberExpected'],
        [() => client.readInode(small, 0), 'NumberExpected'],
        [() => client.readInode(small, 0n, 1), 'NumberExpected'],
        [() => client.checkout(work, { force: 'yes' }), 'BooleanExpected'],
        [() => client.checkin(), 'NumberExpected'],
      ];
      for (const [call, code] of cases) assert.strictEqual(thrown(call).code, code, call.toString());
      assert.match(thrown(() => client.checkout(work, { force: 1 })).message, / on CheckoutOptions\.force$/);
      // A null user is read as an object, and the host refuses it.
      assert.throws(() => client.readInode(small, 0, 1, { user: null }), TypeError);
    });
  });
}
