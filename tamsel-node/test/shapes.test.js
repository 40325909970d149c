'use strict';
// The object shapes, both ways, through the testing build: what C++ receives
// from JavaScript input, and the JavaScript results made from client values.
const test = require('node:test');
const assert = require('node:assert');
const addons = require('../testing/addons');

const hooks = require(addons.testing).testHooks;

function HOST_TYPE_ERROR(err) {
  return err instanceof TypeError && err.message === 'Cannot convert undefined or null to object' && !('code' in err);
}

// [shape, input, code, message]: a message given as a RegExp is matched,
// a string compared whole.
const REFUSED = [
  ['SimpleConnectionConfig', { region: 'aws-us-east-1' }, 'InvalidArg', 'Missing field `diskName`'],
  ['SimpleConnectionConfig', { region: 5, diskName: 'd' }, 'StringExpected', / on SimpleConnectionConfig\.region$/],
  ['SimpleConnectionConfig', { region: 'r', diskName: 'd', insecure: null }, 'BooleanExpected',
    'Expected a boolean, got null on SimpleConnectionConfig.insecure'],
  ['SimpleConnectionConfig', { region: 'r', diskName: 'd', authToken: null }, 'StringExpected',
    / on SimpleConnectionConfig\.authToken$/],
  ['SimpleConnectionConfig', 5, 'InvalidArg', 'Missing field `region`'],
  ['DirectConnectionConfig', {}, 'InvalidArg', 'Missing field `serverAddress`'],
  ['DirectConnectionConfig', { serverAddress: 'h:1', fileSystemId: '7' }, 'NumberExpected',
    / on DirectConnectionConfig\.fileSystemId$/],
  ['OperationOptions', { user: { uid: 1000 } }, 'InvalidArg', 'Missing field `gid` on OperationOptions.user'],
  ['OperationOptions', { user: { uid: '0', gid: 0 } }, 'NumberExpected',
    / on UnixUser\.uid on OperationOptions\.user$/],
  ['OperationOptions', { user: { uid: 4294967296, gid: 0 } }, 'InvalidArg',
    'uid 4294967296 exceeds maximum value 65535 on UnixUser.uid on OperationOptions.user'],
  ['OperationOptions', { user: { uid: 0, gid: 65536 } }, 'InvalidArg',
    'gid 65536 exceeds maximum value 65535 on UnixUser.gid on OperationOptions.user'],
  ['OperationOptions', { user: { uid: -1, gid: 0 } }, 'InvalidArg',
    'uid -1 is not a valid id: expected an integer from 0 to 65535 on UnixUser.uid on OperationOptions.user'],
  ['OperationOptions', { user: { uid: 1.5, gid: 0 } }, 'InvalidArg', /^uid 1\.5 is not a valid id/],
  ['OperationOptions', { user: { uid: NaN, gid: 0 } }, 'InvalidArg', /^uid NaN is not a valid id/],
  ['CheckoutOptions', { force: 'yes' }, 'BooleanExpected', / on CheckoutOptions\.force$/],
  ['CheckoutOptions', { user: { gid: 1 } }, 'InvalidArg', 'Missing field `uid` on CheckoutOptions.user'],
  ['CreateInodeParams', { inodeType: 'File' }, 'InvalidArg', 'Missing field `uid`'],
  ['CreateInodeParams', { inodeType: 5, uid: 0, gid: 0, mode: 0 }, 'StringExpected',
    / on CreateInodeParams\.inodeType$/],
  ['CreateInodeParams', { inodeType: 'File', uid: 0, gid: 0, mode: 0, rdev: '1' }, 'NumberExpected',
    / on CreateInodeParams\.rdev$/],
  ['CreateInodeParams', { inodeType: 'file', uid: 0, gid: 0, mode: 0 }, 'InvalidArg',
    "Unknown inode type: 'file'. Expected one of: File, Directory, Symlink, BlockDevice, CharacterDevice, Fifo, Socket"],
  ['CreateInodeParams', { inodeType: 'File', uid: 65536, gid: 0, mode: 0 }, 'InvalidArg',
    'uid 65536 exceeds maximum value 65535'],
  ['CreateInodeParams', { inodeType: 'File', uid: 4294967296, gid: 0, mode: 0 }, 'InvalidArg',
    'uid 4294967296 exceeds maximum value 65535'],
  ['CreateInodeParams', { inodeType: 'File', uid: 0, gid: -1, mode: 0 }, 'InvalidArg',
    'gid -1 is not a valid id: expected an integer from 0 to 65535'],
  ['CreateInodeParams', { inodeType: 'File', uid: 0, gid: 0, mode: 0o10000 }, 'InvalidArg',
    'mode 0o10000 exceeds maximum value 0o7777'],
  ['SetAttrAttributes', { uid: 65536 }, 'InvalidArg', 'uid 65536 exceeds maximum value 65535 on SetAttrAttributes.uid'],
  ['SetAttrAttributes', { gid: 4294967296 }, 'InvalidArg',
    'gid 4294967296 exceeds maximum value 65535 on SetAttrAttributes.gid'],
  ['SetAttrAttributes', { ctimeMs: -2 }, 'InvalidArg',
    'ctimeMs -2 is before the Unix epoch on SetAttrAttributes.ctimeMs'],
  ['SetAttrAttributes', { atimeMs: -86400000 }, 'InvalidArg',
    'atimeMs -86400000 is before the Unix epoch on SetAttrAttributes.atimeMs'],
  ['SetAttrAttributes', { atimeMs: -1, mtimeMs: -2 }, 'InvalidArg',
    'mtimeMs -2 is before the Unix epoch on SetAttrAttributes.mtimeMs'],
  ['SetAttrAttributes', { size: '1' }, 'NumberExpected', / on SetAttrAttributes\.size$/],
  ['SetAttrAttributes', { size: NaN }, 'InvalidArg',
    'size NaN is not an integer from 0 to 281474976710656 on SetAttrAttributes.size'],
  ['SetAttrAttributes', { mode: -1 }, 'InvalidArg', 'mode -1 is not an integer from 0 to 65535 on SetAttrAttributes.mode'],
  ['SetAttrAttributes', { mtimeMs: 1.5 }, 'InvalidArg',
    'mtimeMs 1.5 is not an integer from -1 to 9007199254740991 on SetAttrAttributes.mtimeMs'],
  ['CreateInodeParams', { inodeType: 'File', uid: 0, gid: 0, mode: 0, rdev: -1 }, 'InvalidArg',
    'rdev -1 is not an integer from 0 to 9007199254740991 on CreateInodeParams.rdev'],
  ['DirectConnectionConfig', { serverAddress: 'h:1', fileSystemId: 2.9 }, 'InvalidArg',
    'fileSystemId 2.9 is not an integer from 0 to 9007199254740991 on DirectConnectionConfig.fileSystemId'],
  ['SetAttrAttributes', { mode: null }, 'NumberExpected', / on SetAttrAttributes\.mode$/],
];

test('refused input: code and message', () => {
  for (const [shape, input, code, message] of REFUSED) {
    const label = `${shape} ${JSON.stringify(input)}`;
    assert.throws(() => hooks.readShape(shape, input), (err) => {
      assert.ok(err instanceof Error, label);
      assert.strictEqual(err.code, code, label);
      if (message instanceof RegExp) assert.match(err.message, message, label);
      else assert.strictEqual(err.message, message, label);
      return true;
    }, label);
  }
});

test('undefined or null where an object is required throws the host TypeError', () => {
  for (const shape of ['SimpleConnectionConfig', 'DirectConnectionConfig', 'CreateInodeParams',
    'SetAttrAttributes', 'UnixUser']) {
    for (const input of [undefined, null]) {
      assert.throws(() => hooks.readShape(shape, input), HOST_TYPE_ERROR, `${shape} ${input}`);
    }
  }
  assert.throws(() => hooks.readShape('OperationOptions', { user: null }), HOST_TYPE_ERROR);
});

test('connection configurations: defaults, and strings with lone surrogates', () => {
  assert.deepStrictEqual(hooks.readShape('SimpleConnectionConfig', { region: 'aws-us-east-1', diskName: 'd\uD800' }), {
    region: 'aws-us-east-1', diskName: 'd\uFFFD', authToken: null, stsRegion: null, logLevel: null,
    serverAddress: null, insecure: false,
  });
  assert.deepStrictEqual(hooks.readShape('SimpleConnectionConfig', {
    region: 'r', diskName: 'd', authToken: 't', stsRegion: 's', logLevel: 'info', serverAddress: 'a:1',
    insecure: true, extra: 1,
  }), {
    region: 'r', diskName: 'd', authToken: 't', stsRegion: 's', logLevel: 'info', serverAddress: 'a:1',
    insecure: true,
  });
  assert.deepStrictEqual(hooks.readShape('DirectConnectionConfig', { serverAddress: '127.0.0.1:8000' }),
    { serverAddress: '127.0.0.1:8000', fileSystemId: 0n, logLevel: null });
  assert.deepStrictEqual(hooks.readShape('DirectConnectionConfig', { serverAddress: 'h:1', fileSystemId: 2 ** 53 - 1 }),
    { serverAddress: 'h:1', fileSystemId: 9007199254740991n, logLevel: null });
});

test('options: null, undefined, primitives and an undefined user mean no user', () => {
  for (const options of [null, undefined, {}, { user: undefined }, 5, 'text']) {
    assert.deepStrictEqual(hooks.readShape('OperationOptions', options), { user: null }, String(options));
    assert.deepStrictEqual(hooks.readShape('CheckoutOptions', options), { force: false, user: null }, String(options));
  }
  assert.deepStrictEqual(hooks.readShape('OperationOptions', { user: { uid: 0, gid: 65535 } }),
    { user: { uid: 0, gid: 65535 } });
  assert.deepStrictEqual(hooks.readShape('CheckoutOptions', { force: true, user: { uid: 1000, gid: 100 } }),
    { force: true, user: { uid: 1000, gid: 100 } });
});

test('CreateInodeParams: limits accepted', () => {
  assert.deepStrictEqual(hooks.readShape('CreateInodeParams', {
    inodeType: 'Symlink', uid: 65535, gid: 0, mode: 0o7777, rdev: 2 ** 53 - 1, symlinkTarget: 'target',
  }), { inodeType: 'Symlink', uid: 65535, gid: 0, mode: 0o7777, rdev: 9007199254740991n, symlinkTarget: 'target' });
  for (const inodeType of ['File', 'Directory', 'Symlink', 'BlockDevice', 'CharacterDevice', 'Fifo', 'Socket']) {
    const read = hooks.readShape('CreateInodeParams', { inodeType, uid: 1, gid: 2, mode: 0o644 });
    assert.deepStrictEqual(read, { inodeType, uid: 1, gid: 2, mode: 0o644, rdev: null, symlinkTarget: null });
  }
});

test('SetAttrAttributes to the setattr request: times as seconds and nanoseconds', () => {
  const FAR = { seconds: 18446744073709551n, nanos: 615000000 };  // (2^64 - 1) ms
  const cases = [
    [{}, { mode: null, uid: null, gid: null, size: null, atime: null, mtime: null, ctime: null }],
    [{ mode: 0o177777, uid: 0, gid: 65535, size: 2 ** 48 },
      { mode: 0o177777, uid: 0, gid: 65535, size: 281474976710656n, atime: null, mtime: null, ctime: null }],
    [{ atimeMs: 2 ** 53 - 1 }, { atime: { seconds: 9007199254740n, nanos: 991000000 } }],
    [{ atimeMs: 1500, mtimeMs: -1 }, { atime: { seconds: 1n, nanos: 500000000 }, mtime: 'now' }],
    [{ atimeMs: -1, mtimeMs: 0 }, { atime: 'now', mtime: { seconds: 0n, nanos: 0 } }],
    [{ ctimeMs: -1 }, { ctime: FAR }],
    [{ ctimeMs: 0 }, { ctime: { seconds: 0n, nanos: 0 } }],
    // Beyond 2262, where a nanosecond count would overflow.
    [{ ctimeMs: 10000000000000 }, { ctime: { seconds: 10000000000n, nanos: 0 } }],
  ];
  for (const [input, expected] of cases) {
    const read = hooks.readShape('SetAttrAttributes', input);
    for (const [key, value] of Object.entries(expected)) {
      assert.deepStrictEqual(read[key], value, `${JSON.stringify(input)} ${key}`);
    }
  }
});

function attributes(overrides = {}) {
  return {
    inodeId: 42n, inodeType: 'File', size: 10n, uid: 1000, gid: 100, mode: 0o644, nlink: 1,
    ctime: [1n, 500000000], atime: [2n, 999999], mtime: [-1n, 500000000], btime: [0n, 0], ...overrides,
  };
}

test('InodeAttributes: properties in order, times in ms, absent optionals not set', () => {
  const plain = hooks.writeShape('InodeAttributes', attributes());
  assert.deepStrictEqual(Object.keys(plain), ['inodeId', 'inodeType', 'size', 'uid', 'gid', 'mode', 'nlink',
    'ctimeMs', 'atimeMs', 'mtimeMs', 'btimeMs']);
  assert.ok(!('rdev' in plain) && !('symlinkTarget' in plain));
  assert.deepStrictEqual(plain, { inodeId: 42, inodeType: 'File', size: 10, uid: 1000, gid: 100, mode: 0o644,
    nlink: 1, ctimeMs: 1500, atimeMs: 2000, mtimeMs: 0, btimeMs: 0 });

  const full = hooks.writeShape('InodeAttributes', attributes({
    inodeType: 'CharacterDevice', rdev: 259n, symlinkTarget: Buffer.from([0x61, 0xff, 0x62, 0xe2, 0x82, 0x41]),
    ctime: [9223372036854775807n, 999999999],
  }));
  assert.deepStrictEqual(Object.keys(full).slice(-2), ['rdev', 'symlinkTarget']);
  assert.strictEqual(full.inodeType, 'CharacterDevice');
  assert.strictEqual(full.rdev, 259);
  assert.strictEqual(full.symlinkTarget, 'a\uFFFDb\uFFFDA');
  assert.strictEqual(full.ctimeMs, 9223372036854775807);
});

test('result shapes: CreateResult, OpenFileResult, DirectoryPage, DelegationInfo, CacheInvalidationStats', () => {
  const created = hooks.writeShape('CreateResult', { inodeId: 7n, attributes: attributes({ inodeId: 7n }) });
  assert.deepStrictEqual(Object.keys(created), ['inodeId', 'attributes']);
  assert.strictEqual(created.attributes.inodeId, 7);

  assert.deepStrictEqual(hooks.writeShape('OpenFileResult', { fileHandle: 3n, needsCheckin: true }),
    { fileHandle: 3, needsCheckin: true });

  const entries = [
    { name: Buffer.from('a'), inodeId: 2n, inodeType: 'Directory' },
    { name: Buffer.from([0x66, 0x80]), inodeId: 3n, inodeType: 'Symlink' },
  ];
  const last = hooks.writeShape('DirectoryPage', { entries });
  assert.deepStrictEqual(Object.keys(last), ['entries']);
  assert.deepStrictEqual(last.entries, [{ name: 'a', inodeId: 2, inodeType: 'Directory' },
    { name: 'f\uFFFD', inodeId: 3, inodeType: 'Symlink' }]);
  assert.deepStrictEqual(Object.keys(last.entries[0]), ['name', 'inodeId', 'inodeType']);
  const page = hooks.writeShape('DirectoryPage', { entries: [], nextCursor: '12' });
  assert.deepStrictEqual(page, { entries: [], nextCursor: '12' });

  assert.deepStrictEqual(hooks.writeShape('DelegationInfo', [{ inodeId: 1n, state: 'Active' },
    { inodeId: 9n, state: 'CheckinInProgress' }]), [{ inodeId: 1, state: 'Active' },
    { inodeId: 9, state: 'CheckinInProgress' }]);

  const stats = hooks.writeShape('CacheInvalidationStats',
    { attribute: 1, extendedAttribute: 2, dirent: 3, fileData: 4, totalEvictedInodes: 5 });
  assert.deepStrictEqual(Object.keys(stats), ['attribute', 'extendedAttribute', 'dirent', 'fileData',
    'totalEvictedInodes']);
  assert.deepStrictEqual(Object.values(stats), [1, 2, 3, 4, 5]);
});

test('a FileError becomes an Error with code GenericFailure and its debug text', () => {
  const cases = [
    [['NoSuchFile'], 'NoSuchFile'],
    [['ReadOnly'], 'ReadOnly'],
    [['UserError', 'Inode locked'], 'UserError("Inode locked")'],
    [['ServerError', 'say "hi"\n'], 'ServerError("say \\"hi\\"\\n")'],
  ];
  for (const [args, message] of cases) {
    const err = hooks.mapError(...args);
    assert.ok(err instanceof Error);
    assert.strictEqual(err.message, message);
    assert.strictEqual(err.code, 'GenericFailure');
  }
});
