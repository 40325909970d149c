'use strict';
// The name-space and attribute methods against a seeded local file server,
// in each connection mode.
const test = require('node:test');
const assert = require('node:assert');
const { modes, startDisk, resolve, rejection, thrown } = require('../testing/disk');

const SEEDS = [
  'dir /docs',
  'file /docs/small.txt 100',
  'symlink /docs/link small.txt',
  'dir /docs/sub',
  'file /docs/%FFname 3',
  'dir /made',
  'dir /moves',
  'dir /many',
  ...Array.from({ length: 10 }, (_, i) => `file /many/f${i} 1`),
];

const ATTRIBUTE_KEYS = ['inodeId', 'inodeType', 'size', 'uid', 'gid', 'mode', 'nlink', 'ctimeMs', 'atimeMs', 'mtimeMs',
  'btimeMs'];

for (const mode of modes()) {
  test(`name space and attributes over ${mode}`, async (t) => {
    const disk = await startDisk(mode, SEEDS);
    t.after(() => disk.stop());
    const client = await disk.connect();
    const docs = await resolve(client, '/docs');
    const small = await resolve(client, '/docs/small.txt');
    const link = await resolve(client, '/docs/link');

    await t.test('lookupInode: a found name carries the child, a missing one is null, a file parent fails', async () => {
      const found = await client.lookupInode(docs, 'small.txt');
      assert.deepStrictEqual(Object.keys(found), ['inodeId', 'attributes']);
      assert.strictEqual(found.inodeId, small);
      assert.deepStrictEqual(Object.keys(found.attributes), ATTRIBUTE_KEYS);
      assert.strictEqual(found.attributes.inodeId, small);
      assert.strictEqual(found.attributes.inodeType, 'File');
      assert.strictEqual(found.attributes.size, 100);
      assert.strictEqual(await client.lookupInode(docs, 'missing'), null);
      // The name's bytes go as they are: U+FFFD is not the byte 0xFF.
      assert.strictEqual(await client.lookupInode(docs, '\uFFFDname'), null);
      assert.deepStrictEqual(await rejection(client.lookupInode(small, 'x')), { message: 'NotDirectory', code: 'GenericFailure' });
    });

    await t.test('getAttributes: types and sizes, a snapshot object, unknown ids rejected', async () => {
      const root = await client.getAttributes(1);
      assert.strictEqual(root.inodeType, 'Directory');
      assert.strictEqual(root.mode & 0o777, 0o755);
      const symlink = await client.getAttributes(link);
      assert.strictEqual(symlink.inodeType, 'Symlink');
      assert.strictEqual(symlink.symlinkTarget, 'small.txt');
      const file = await client.getAttributes(small, { user: { uid: 0, gid: 0 } });
      assert.strictEqual(file.size, 100);
      file.size = 7;
      assert.strictEqual((await client.getAttributes(small)).size, 100);
      // Ids are non-negative safe integers: a fraction or -1 is thrown.
      assert.deepStrictEqual(thrown(() => client.getAttributes(1.9)),
        { message: 'inode id 1.9 is not an integer from 0 to 9007199254740991', code: 'InvalidArg' });
      assert.strictEqual(thrown(() => client.getAttributes(-1)).code, 'InvalidArg');
      assert.deepStrictEqual(await rejection(client.getAttributes(999999)), { message: 'NoSuchFile', code: 'GenericFailure' });
    });

    await t.test('create: result shapes for each type, parameters checked type first, then uid, then gid', async () => {
      const parent = await resolve(client, '/made');
      const file = await client.create(parent, 'file', { inodeType: 'File', uid: 65535, gid: 65535, mode: 0o7777 });
      assert.deepStrictEqual(Object.keys(file), ['inodeId', 'attributes']);
      assert.strictEqual(file.attributes.inodeId, file.inodeId);
      assert.deepStrictEqual([file.attributes.inodeType, file.attributes.uid, file.attributes.gid, file.attributes.mode & 0o7777],
        ['File', 65535, 65535, 0o7777]);
      const dir = await client.create(parent, 'dir', { inodeType: 'Directory', uid: 0, gid: 0, mode: 0o755 });
      assert.strictEqual(dir.attributes.inodeType, 'Directory');
      const link = await client.create(parent, 'link', { inodeType: 'Symlink', uid: 0, gid: 0, mode: 0o777, symlinkTarget: 'file' });
      assert.strictEqual(await client.readlink(link.inodeId), 'file');
      assert.strictEqual((await client.lookupInode(parent, 'file')).inodeId, file.inodeId);
      assert.deepStrictEqual(await rejection(client.create(parent, 'file', { inodeType: 'File', uid: 0, gid: 0, mode: 0o644 })),
        { message: 'FileExists', code: 'GenericFailure' });

      const refusals = [
        [{ inodeType: 'file', uid: 65536, gid: 65536, mode: 0 },
          "Unknown inode type: 'file'. Expected one of: File, Directory, Symlink, BlockDevice, CharacterDevice, Fifo, Socket"],
        [{ inodeType: 'File', uid: 65536, gid: 65536, mode: 0 }, 'uid 65536 exceeds maximum value 65535'],
        [{ inodeType: 'File', uid: 0, gid: 4294967296, mode: 0 }, 'gid 4294967296 exceeds maximum value 65535'],
        [{ inodeType: 'File', uid: 0, gid: 0, mode: 4096 }, 'mode 0o10000 exceeds maximum value 0o7777'],
      ];
      for (const [params, message] of refusals) {
        assert.deepStrictEqual(await rejection(client.create(parent, 'refused', params)), { message, code: 'InvalidArg' });
      }
      assert.strictEqual(await client.lookupInode(parent, 'refused'), null);
      assert.strictEqual(thrown(() => client.create(parent, 'x', { inodeType: 'File', uid: 0, gid: 0 })).message, 'Missing field `mode`');
    });

    await t.test('setattr: a user is required; the changed attributes come back', async () => {
      const made = await resolve(client, '/made');
      await client.checkout(made);
      const file = (await client.create(made, 'changed', { inodeType: 'File', uid: 1000, gid: 1000, mode: 0o644 })).inodeId;
      const before = await client.getAttributes(file);
      for (const options of [undefined, {}, null]) {
        assert.deepStrictEqual(await rejection(client.setattr(file, { size: 5 }, options)),
          { message: 'user is required for setattr', code: 'InvalidArg' });
      }
      assert.deepStrictEqual(await client.getAttributes(file), before);
      const owner = { user: { uid: 1000, gid: 1000 } };
      const changed = await client.setattr(file, { size: 5000, atimeMs: 1500, mode: 0o600 }, owner);
      assert.deepStrictEqual([changed.size, changed.atimeMs, changed.mode & 0o7777], [5000, 1500, 0o600]);
      assert.ok(changed.ctimeMs >= before.ctimeMs);
      assert.deepStrictEqual(await rejection(client.setattr(file, { uid: 65536 }, owner)),
        { message: 'uid 65536 exceeds maximum value 65535 on SetAttrAttributes.uid', code: 'InvalidArg' });
      await client.checkin(made);
    });

    await t.test('rename under a delegation; its failures reject', async () => {
      const made = await resolve(client, '/moves');
      await client.checkout(made);
      const moved = (await client.create(made, 'before', { inodeType: 'File', uid: 0, gid: 0, mode: 0o644 })).inodeId;
      assert.strictEqual(await client.rename(made, 'before', made, 'after'), undefined);
      assert.strictEqual(await client.lookupInode(made, 'before'), null);
      assert.strictEqual((await client.lookupInode(made, 'after')).inodeId, moved);
      const failures = [
        [() => client.rename(made, 'missing', made, 'x'), 'NoSuchFile'],
        [() => client.rename(docs, 'small.txt', docs, 'other'), 'ReadOnly'],
      ];
      for (const [call, message] of failures) {
        assert.deepStrictEqual(await rejection(call()), { message, code: 'GenericFailure' });
      }
      assert.strictEqual(thrown(() => client.rename(made, 'a', made)).code, 'StringExpected');
      assert.strictEqual(thrown(() => client.unlink(made, 7)).code, 'StringExpected');
      assert.strictEqual(thrown(() => client.unlink('1', 'a')).code, 'NumberExpected');
      await client.checkin(made);
    });

    await t.test('readlink: the target of a link; anything else is refused', async () => {
      assert.strictEqual(await client.readlink(link), 'small.txt');
      assert.deepStrictEqual(await rejection(client.readlink(small)), { message: 'InvalidArguments', code: 'GenericFailure' });
    });

    await t.test('checkAccess: mode bits against the caller, no caller passes', async () => {
      const stranger = { user: { uid: 1000, gid: 1000 } };
      const cases = [
        [small, 4, stranger, undefined],
        [small, 2, stranger, 'InsufficientPermissions'],
        [small, 7, undefined, undefined],
        [small, 2, { user: { uid: 0, gid: 0 } }, undefined],
        [docs, 1, stranger, undefined],
      ];
      for (const [inode, mask, options, error] of cases) {
        const promise = client.checkAccess(inode, mask, options);
        if (error === undefined) assert.strictEqual(await promise, undefined, `${inode} ${mask}`);
        else assert.deepStrictEqual(await rejection(promise), { message: error, code: 'GenericFailure' });
      }
    });

    await t.test('readDirectory pages through one snapshot; closeDirectory gives the handle back', async () => {
      const many = await resolve(client, '/many');
      const handle = await client.openDirectory(many);
      assert.strictEqual(typeof handle, 'number');
      const first = await client.readDirectory(many, handle, 4);
      assert.deepStrictEqual(first.entries.map((e) => e.name), ['f0', 'f1', 'f2', 'f3']);
      assert.deepStrictEqual(Object.keys(first.entries[0]), ['name', 'inodeId', 'inodeType']);
      assert.strictEqual(first.entries[0].inodeType, 'File');
      assert.strictEqual(first.entries[0].inodeId, await resolve(client, '/many/f0'));
      assert.strictEqual(first.nextCursor, '4');
      // null asks for the first page again.
      assert.deepStrictEqual(await client.readDirectory(many, handle, 4, null), first);
      const names = [];
      let cursor;
      do {
        const page = await client.readDirectory(many, handle, 3, cursor);
        names.push(...page.entries.map((e) => e.name));
        cursor = page.nextCursor;
      } while (cursor !== undefined);
      assert.deepStrictEqual(names, Array.from({ length: 10 }, (_, i) => `f${i}`));
      const last = await client.readDirectory(many, handle, 100, '8');
      assert.deepStrictEqual(last.entries.map((e) => e.name), ['f8', 'f9']);
      assert.ok(!('nextCursor' in last));
      assert.deepStrictEqual(await rejection(client.readDirectory(many, handle, 4, 'x')),
        { message: 'InvalidArguments', code: 'GenericFailure' });

      assert.strictEqual(client.closeDirectory(many, handle), undefined);
      assert.deepStrictEqual(thrown(() => client.closeDirectory(many, handle)), { message: 'BadFileHandle', code: 'GenericFailure' });
      assert.deepStrictEqual(await rejection(client.readDirectory(many, handle, 4)),
        { message: 'BadFileHandle', code: 'GenericFailure' });
    });

    await t.test('readDirectory: entry types, and names that are not UTF-8 decoded with U+FFFD', async () => {
      const handle = await client.openDirectory(docs, { user: { uid: 1000, gid: 1000 } });
      const page = await client.readDirectory(docs, handle, 100, undefined, { user: { uid: 1000, gid: 1000 } });
      const types = Object.fromEntries(page.entries.map((e) => [e.name, e.inodeType]));
      assert.deepStrictEqual(types, { '\uFFFDname': 'File', link: 'Symlink', 'small.txt': 'File', sub: 'Directory' });
      client.closeDirectory(docs, handle);
    });

    await t.test('invalidateCache drains the caches; setCacheExpiry takes whole seconds', async () => {
      await client.getAttributes(small);
      const stats = client.invalidateCache();
      assert.deepStrictEqual(Object.keys(stats), ['attribute', 'extendedAttribute', 'dirent', 'fileData', 'totalEvictedInodes']);
      assert.ok(stats.attribute >= 1 && stats.dirent >= 1, JSON.stringify(stats));
      assert.ok(stats.totalEvictedInodes >= 1);
      assert.deepStrictEqual(client.invalidateCache(), { attribute: 0, extendedAttribute: 0, dirent: 0, fileData: 0, totalEvictedInodes: 0 });
      // The methods still answer from the server afterwards.
      assert.strictEqual((await client.lookupInode(docs, 'small.txt')).inodeId, small);
      assert.strictEqual(client.setCacheExpiry(docs, 0), undefined);
      assert.strictEqual(client.setCacheExpiry(123456, 60), undefined);
    });

    await t.test('bad arguments are thrown before any promise exists', () => {
      const cases = [
        [() => client.getAttributes('1'), 'NumberExpected'],
        [() => client.getAttributes(), 'NumberExpected'],
        [() => client.lookupInode(1, 5), 'StringExpected'],
        [() => client.lookupInode(1, 'docs', { user: { uid: 1 } }), 'InvalidArg'],
        [() => client.lookupInode(1, 'docs', { user: { uid: 65536, gid: 0 } }), 'InvalidArg'],
        [() => client.checkAccess(1, '4'), 'NumberExpected'],
        [() => client.readDirectory(1, 1, 10, 5), 'StringExpected'],
        [() => client.closeDirectory(1, 'h'), 'NumberExpected'],
        [() => client.setCacheExpiry(1, null), 'NumberExpected'],
      ];
      for (const [call, code] of cases) assert.strictEqual(thrown(call).code, code, call.toString());
      assert.deepStrictEqual(thrown(() => client.lookupInode(1, 'docs', { user: { uid: 65536, gid: 0 } })),
        { message: 'uid 65536 exceeds maximum value 65535 on UnixUser.uid on OperationOptions.user', code: 'InvalidArg' });
    });
  });
}
