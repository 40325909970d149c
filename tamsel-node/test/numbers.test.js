'use strict';
// Every number the addon reads from JavaScript, in one table.
//
// N-API's integer readers turn NaN and the infinities into 0, cut fractions
// and wrap negative numbers: `setattr(f, { size: NaN })` would truncate a
// file, `readInode(f, 0, -1)` ask for 4 GiB. So each number is read as a
// double and checked against its range (binding/values.h), and a number
// outside it is thrown as InvalidArg, its message naming the number, before
// the call starts. The table below lists every method with every number it
// reads, arguments and fields of its objects alike; each is tried with the
// values of BAD, and afterwards the file, its directory and the connection
// are as they were. Two checks keep the table whole: every method of the
// class has an entry, and every number the binding's sources read has a
// row.
const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const path = require('node:path');
const { addon, modes, startDisk, resolve } = require('../testing/disk');

const { TamselClient } = addon;
const BINDING = path.join(__dirname, '..');

// Tried on every number; -1 only where the number gives it no meaning.
const BAD = [NaN, Infinity, -Infinity, -1, 1.5, 2 ** 53, 2 ** 64, -(2 ** 63)];
const SAFE = 2 ** 53 - 1;
const UINT32 = 2 ** 32 - 1;

// A number: the name its refusals start with, its largest value (the next
// integer is tried too), whether -1 means something, and where its refusal
// comes: thrown by the method, or (`rejects`) a rejection of the promise by
// a check made inside the call. `suffix` ends the message of a field.
const number = (name, max, more = {}) => ({ name, max, suffix: '', minusOne: false, rejects: false, ...more });
const INODE = number('inode id', SAFE);
const HANDLE = number('handle', SAFE);
const OFFSET = number('offset', SAFE);
const field = (shape, name, max, more = {}) => number(name, max, { suffix: ` on ${shape}.${name}`, ...more });
const user = (enclosing) => ({
  'user.uid': number('uid', 65535, { suffix: ` on UnixUser.uid on ${enclosing}.user` }),
  'user.gid': number('gid', 65535, { suffix: ` on UnixUser.gid on ${enclosing}.user` }),
});
// The optional options argument at `index`: its user's ids.
const options = (index, enclosing = 'OperationOptions') =>
  Object.fromEntries(Object.entries(user(enclosing)).map(([key, value]) => [`${index}.${key}`, value]));

const ROOT = { user: { uid: 0, gid: 0 } };
const FILE = { inodeType: 'File', uid: 0, gid: 0, mode: 0o644 };
const DEVICE = { inodeType: 'CharacterDevice', uid: 0, gid: 0, mode: 0o644, rdev: 5 };
const MAX_FILE_SIZE = 2 ** 48;

// method: { args(c): valid arguments, numbers: { 'index' or 'index.field':
// number } }. `c` holds the fixture: the directory `dir`, the file `f` in
// it, a handle `fileHandle` of f and a handle `directoryHandle` of dir.
const METHODS = {
  create: {
    args: (c) => [c.dir, 'made', { ...DEVICE }, ROOT],
    numbers: {
      0: INODE,
      // Checked with the type inside the call, named without a suffix.
      '2.uid': number('uid', 65535, { rejects: true }),
      '2.gid': number('gid', 65535, { rejects: true }),
      '2.mode': field('CreateInodeParams', 'mode', UINT32),
      '2.rdev': field('CreateInodeParams', 'rdev', SAFE),
      ...options(3),
    },
  },
  rename: { args: (c) => [c.dir, 'f', c.dir, 'g', ROOT], numbers: { 0: INODE, 2: INODE, ...options(4) } },
  unlink: { args: (c) => [c.dir, 'f', ROOT], numbers: { 0: INODE, ...options(2) } },
  setattr: {
    args: (c) => [c.f, {}, ROOT],
    numbers: {
      0: INODE,
      '1.mode': field('SetAttrAttributes', 'mode', 0xFFFF),
      '1.uid': field('SetAttrAttributes', 'uid', 65535, { rejects: true }),
      '1.gid': field('SetAttrAttributes', 'gid', 65535, { rejects: true }),
      '1.size': field('SetAttrAttributes', 'size', MAX_FILE_SIZE),
      '1.atimeMs': field('SetAttrAttributes', 'atimeMs', SAFE, { minusOne: 'now' }),
      '1.mtimeMs': field('SetAttrAttributes', 'mtimeMs', SAFE, { minusOne: 'now' }),
      '1.ctimeMs': field('SetAttrAttributes', 'ctimeMs', SAFE, { minusOne: 'the far future' }),
      ...options(2),
    },
  },
  readlink: { args: (c) => [c.f, ROOT], numbers: { 0: INODE, ...options(1) } },
  checkAccess: { args: (c) => [c.f, 4, ROOT], numbers: { 0: INODE, 1: number('mask', 7), ...options(2) } },
  lookupInode: { args: (c) => [c.dir, 'f', ROOT], numbers: { 0: INODE, ...options(2) } },
  getAttributes: { args: (c) => [c.f, ROOT], numbers: { 0: INODE, ...options(1) } },
  openDirectory: { args: (c) => [c.dir, ROOT], numbers: { 0: INODE, ...options(1) } },
  readDirectory: {
    args: (c) => [c.dir, c.directoryHandle, 10, undefined, ROOT],
    numbers: { 0: INODE, 1: HANDLE, 2: number('limit', SAFE), ...options(4) },
  },
  closeDirectory: { args: (c) => [c.dir, c.directoryHandle], numbers: { 0: INODE, 1: HANDLE } },
  invalidateCache: { args: () => [], numbers: {} },
  setCacheExpiry: { args: (c) => [c.dir, 60], numbers: { 0: INODE, 1: number('seconds', UINT32) } },
  readInode: {
    args: (c) => [c.f, 0, 10, ROOT],
    numbers: { 0: INODE, 1: OFFSET, 2: number('length', UINT32), ...options(3) },
  },
  writeData: { args: (c) => [c.f, 0, Buffer.from('written'), ROOT], numbers: { 0: INODE, 1: OFFSET, ...options(3) } },
  openFile: { args: (c) => [c.f, 4, ROOT], numbers: { 0: INODE, 1: number('flags', UINT32), ...options(2) } },
  releaseFile: { args: (c) => [c.f, c.fileHandle, ROOT], numbers: { 0: INODE, 1: HANDLE, ...options(2) } },
  checkout: { args: (c) => [c.f, { force: false, ...ROOT }], numbers: { 0: INODE, ...options(1, 'CheckoutOptions') } },
  checkin: { args: (c) => [c.f, ROOT], numbers: { 0: INODE, ...options(1) } },
  checkinAll: { args: () => [], numbers: {} },
  listDelegations: { args: () => [], numbers: {} },
  getExtendedAttribute: { args: (c) => [c.f, 'user.x', ROOT], numbers: { 0: INODE, ...options(2) } },
  listExtendedAttributes: { args: (c) => [c.f, ROOT], numbers: { 0: INODE, ...options(1) } },
  setImmutable: { args: (c) => [c.dir], numbers: { 0: INODE } },
  setMutable: { args: (c) => [c.dir], numbers: { 0: INODE } },
  listImmutableSubtrees: { args: () => [], numbers: {} },
  prefetch: { args: () => [['/work/f']], numbers: {} },
  sync: { args: () => [], numbers: {} },
  close: { args: () => [], numbers: {} },
};
// The class's own functions, called on the class.
const STATICS = {
  connect: { args: (c) => [{ ...c.connectConfig }], numbers: {} },
  connectDirect: {
    args: (c) => [{ serverAddress: c.fileServer }],
    numbers: { '0.fileSystemId': field('DirectConnectionConfig', 'fileSystemId', SAFE) },
  },
};

// The names of the numbers the binding's sources read: every call of a
// checked reader names its number, and a raw N-API number reader outside
// binding/values.cc would read one unchecked.
function numbersInSources() {
  const names = new Set();
  const raw = [];
  const reads = [
    /\bread_(?:unsigned|safe_integer|time_ms)\(\s*env,\s*[^,]+,\s*"([^"]+)"/g,
    /\b(?:required|optional)_(?:unsigned|time_ms)\(\s*"([^"]+)"/g,
    /\b(?:required|optional)\(\s*"([^"]+)",\s*binding::read_number\)/g,
    /\bread_id\(\s*reader,\s*"([^"]+)"/g,
  ];
  for (const folder of ['binding', 'client', 'types']) {
    for (const file of fs.readdirSync(path.join(BINDING, folder)).filter((name) => name.endsWith('.cc'))) {
      const where = `${folder}/${file}`;
      const source = fs.readFileSync(path.join(BINDING, folder, file), 'utf8');
      for (const pattern of reads) for (const match of source.matchAll(pattern)) names.add(match[1]);
      if (where === 'binding/values.cc') continue;
      for (const match of source.matchAll(/\bnapi_get_value_(?:int32|uint32|int64|double|bigint_\w+)\b/g)) {
        raw.push(`${where}: ${match[0]}`);
      }
      // read_number hands an unchecked double: only id readers, which check it, may use it.
      const unchecked = (source.match(/\bread_number\b/g) || []).length;
      const checked = (source.match(/\(\s*"(?:uid|gid)",\s*binding::read_number\)|required\(name, binding::read_number\)/g) || []).length;
      if (unchecked !== checked) raw.push(`${where}: read_number`);
    }
  }
  return { names, raw };
}

// What a call did: { thrown }, { rejected } (each { message, code }), or
// { resolved }.
async function attempt(call) {
  let returned;
  try {
    returned = call();
  } catch (error) {
    return { thrown: { message: error.message, code: error.code } };
  }
  try {
    return { resolved: await returned };
  } catch (error) {
    return { rejected: { message: error.message, code: error.code } };
  }
}

// `args` with the value at `where` ("2" or "2.user.uid") replaced.
function withValue(args, where, value) {
  const plain = (arg) => arg !== null && typeof arg === 'object' && Object.getPrototypeOf(arg) === Object.prototype;
  const copy = args.map((arg) => (plain(arg) ? structuredClone(arg) : arg));
  const [index, ...keys] = where.split('.');
  if (keys.length === 0) {
    copy[index] = value;
    return copy;
  }
  let object = copy[index];
  for (const key of keys.slice(0, -1)) object = object[key];
  object[keys[keys.length - 1]] = value;
  return copy;
}

// What a file and its directory look like from this client.
async function state(client, c) {
  const { size, mode, atimeMs, mtimeMs, ctimeMs } = await client.getAttributes(c.f);
  const handle = await client.openDirectory(c.dir);
  const { entries } = await client.readDirectory(c.dir, handle, 100);
  client.closeDirectory(c.dir, handle);
  return {
    size, mode, atimeMs, mtimeMs, ctimeMs,
    bytes: (await client.readInode(c.f, 0, 100)).toString('hex'),
    entries: entries.map((entry) => `${entry.name} ${entry.inodeId}`).sort(),
  };
}

test('every method is in the table, and every number the binding reads has a row', () => {
  const own = (object) => Object.getOwnPropertyNames(object).filter((name) => typeof object[name] === 'function');
  assert.deepStrictEqual(own(TamselClient.prototype).filter((name) => name !== 'constructor').sort(),
    Object.keys(METHODS).sort(), 'instance methods');
  assert.deepStrictEqual(own(TamselClient).sort(), Object.keys(STATICS).sort(), 'class functions');

  const { names, raw } = numbersInSources();
  assert.deepStrictEqual(raw, [], 'numbers read without a check');
  const rows = new Set(Object.values({ ...METHODS, ...STATICS })
    .flatMap((method) => Object.values(method.numbers).map((n) => n.name)));
  assert.deepStrictEqual([...names].filter((name) => !rows.has(name)), [], 'numbers the binding reads without a row');
  assert.deepStrictEqual([...rows].filter((name) => !names.has(name)), [], 'rows of numbers the binding no longer reads');
});

test('a number outside its range is InvalidArg at the call and changes nothing', async (t) => {
  const disk = await startDisk(modes()[0], ['dir /work', 'file /work/f 10']);
  t.after(() => disk.stop());
  const client = await disk.connect();
  const dir = await resolve(client, '/work');
  const c = { dir, f: await resolve(client, '/work/f'), fileServer: disk.server.fileServers[0], connectConfig: disk.config };
  // Under a delegation, so that a change that got through would be applied.
  await client.checkout(dir);
  c.fileHandle = (await client.openFile(c.f, 4, ROOT)).fileHandle;
  c.directoryHandle = await client.openDirectory(dir);
  const before = await state(client, c);

  const tables = [[METHODS, (name, args) => client[name](...args)], [STATICS, (name, args) => TamselClient[name](...args)]];
  for (const [table, call] of tables) {
    for (const [method, { args, numbers }] of Object.entries(table)) {
      await t.test(method, async () => {
        for (const [where, n] of Object.entries(numbers)) {
          const values = [...BAD.filter((value) => value !== -1 || !n.minusOne), ...(n.max < SAFE ? [n.max + 1] : [])];
          for (const value of [...values, '1']) {
            const label = `${method} ${where} ${typeof value === 'string' ? `'${value}'` : value}`;
            const result = await attempt(() => call(method, withValue(args(c), where, value)));
            if (result.resolved instanceof TamselClient) await result.resolved.close();
            if (typeof value === 'string') {
              assert.strictEqual(result.thrown?.code, 'NumberExpected', label);
              assert.ok(result.thrown.message.endsWith(n.suffix), `${label}: ${result.thrown.message}`);
              continue;
            }
            const refusal = n.rejects ? result.rejected : result.thrown;
            assert.ok(refusal, `${label}: ${JSON.stringify(result)}`);
            assert.strictEqual(refusal.code, 'InvalidArg', `${label}: ${refusal.message}`);
            assert.ok(refusal.message.startsWith(`${n.name} `) && refusal.message.endsWith(n.suffix),
              `${label}: ${refusal.message}`);
          }
        }
        assert.deepStrictEqual(await state(client, c), before, `${method} changed nothing`);
      });
    }
  }

  // Nothing was queued that the server refuses, and the handles still work.
  await client.sync();
  assert.deepStrictEqual(await state(client, c), before);
  await client.releaseFile(c.f, c.fileHandle, ROOT);
  client.closeDirectory(dir, c.directoryHandle);
  await client.close();
});
