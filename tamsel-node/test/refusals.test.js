'use strict';
// Every change the local file server would refuse is refused at the call.
//
// Under a delegation a change is applied to the caches and queued, and only
// the next sync shows it to the server; a refused commit ends the
// connection, so a change the client accepts and the server then refuses
// turns one mistake into a dead connection and lost data. The server's
// refusals are the model's (client/service/testing/file_system_model.cc):
// the first test reads every refusal site from its source and requires a
// row below for each one (or the reason no method reaches it), so a refusal
// added to the model without a client check fails here. Each row makes its
// change on a fresh connection, under a delegation of a fresh directory, and
// asserts that the call refuses with the server's error, or, where the
// server accepts, that the change commits; either way the connection then
// still syncs, creates, writes and syncs again.
const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const path = require('node:path');
const { modes, startDisk, resolve, thrown } = require('../testing/disk');

const MODEL = path.join(__dirname, '..', '..', 'client', 'service', 'testing', 'file_system_model.cc');
const LARGEST_FILE = 2 ** 48;  // MAX_FILE_SIZE, client/vfs/limits.h
const ROOT_USER = { user: { uid: 0, gid: 0 } };
const READ = 4;
const node = (inodeType, extra = {}) => ({ inodeType, uid: 0, gid: 0, mode: 0o644, ...extra });
const FILE = node('File');
const DIRECTORY = node('Directory', { mode: 0o755 });

// "function: Status \"message\"" for every `failure(fp::Status, "...")` of
// the model, the function being the one the call sits in.
function modelRefusals() {
  const source = fs.readFileSync(MODEL, 'utf8');
  const definition = /^\s*(?:\[\[nodiscard\]\]\s+)?(?:static\s+)?(?:Outcome<[^(]*>|tl::unexpected<\w+>)\s+(\w+)\(/;
  const functionOfLine = [];
  let current = '(file)';
  for (const line of source.split('\n')) {
    const found = line.match(definition);
    if (found) current = found[1];
    functionOfLine.push(current);
  }
  const sites = [];
  const call = /failure\(\s*fp::(\w+),\s*(?:fmt::format\(\s*)?"((?:[^"\\]|\\.)*)"/g;
  for (const match of source.matchAll(call)) {
    const line = source.slice(0, match.index).split('\n').length;
    sites.push(`${functionOfLine[line - 1]}: ${match[1]} "${match[2]}"`);
  }
  // Every refusal goes through `failure` with a literal message, or this
  // reader would miss it: the definition is the one call it does not read.
  assert.strictEqual(sites.length, (source.match(/\bfailure\(/g) || []).length - 1, 'a refusal the reader cannot name');
  assert.strictEqual((source.match(/unexpected<Failure>\(/g) || []).length, 1, 'a Failure made outside `failure`');
  return sites;
}

// Refusals no change made through a JavaScript method can reach.
const UNREACHABLE = {
  'link: FileNotFound "inode {} does not exist"': 'a hard link of an existing inode: no method makes one',
  'link: InvalidRequest "inode 0 cannot be created"': 'new inode ids come from the server\'s reservations, never 0',
  'link: OperationNotPermitted "directory {} already has a name"': 'a hard link of an existing directory',
  'link: InvalidRequest "directory {} cannot go below itself"': 'a hard link of an existing directory',
  'set_all_attributes: InvalidRequest "unknown inode type {}"': 'the client sends only the seven types it knows',
  'set_some_attributes: FileNotFound "inode {} does not exist"': 'no method sends a conditional attribute change',
  'set_some_attributes: IsDirectory "inode {} is a directory"': 'no method sends a conditional attribute change',
  'set_some_attributes: InvalidRequest "size of inode {} beyond the largest file"':
    'no method sends a conditional attribute change',
  'set_xattr: InvalidRequest "empty extended attribute name"': 'no method sets an extended attribute',
  'set_xattr: XattrInvalid "extended attribute {} too long"': 'no method sets an extended attribute',
  'set_xattr: FileExists "extended attribute {} exists"': 'no method sets an extended attribute',
  'set_xattr: NoSuchXattr "no extended attribute {}"': 'no method sets an extended attribute',
  'remove_xattr: NoSuchXattr "no extended attribute {}"': 'no method removes an extended attribute',
  'conditional: FileExists "inode {} exists"': 'a conditional create names a fresh id from the server\'s reservations',
  // Reads, lookups and checkouts: requests answered at their own call.
  'find: FileNotFound "inode {} does not exist"': 'not a change',
  'lookup: NotDirectory "inode {} is not a directory"': 'not a change',
  'lookup: NoEntry "no entry {} in directory {}"': 'not a change',
  'read_directory: NotDirectory "inode {} is not a directory"': 'not a change',
  'read_directory: DirectoryModified "directory {} changed"': 'not a change',
  'get_xattr: NoSuchXattr "no extended attribute {}"': 'not a change',
  'read: IsDirectory "inode {} is a directory"': 'not a change',
  'read: InvalidRequest "read of {} bytes beyond the limit"': 'not a change',
  'checkout: ImmutableSubtreeConflict "inode {} is immutable"': 'not a change',
  'checkout: InodeDelegationUnavailable "inode {} is delegated to client {}"': 'not a change',
  'reserve: InvalidRequest "cannot reserve {} inodes"': 'not a change',
  'checkpoint: InvalidRequest "checkpoint without request uuid"': 'not a change',
  // The framing of a request or commit, which the service layer builds from
  // any change alike (attachments, CRC, command kinds).
  'dispatch: InvalidRequest "read endpoint {} serves only leaderless reads and pings"': 'framing',
  'dispatch: InvalidRequest "request without data or commands"': 'framing',
  'dispatch: InvalidRequest "commands beside request data"': 'framing',
  'dispatch: InvalidRequest "{} unexpected attachments"': 'framing',
  'dispatch: InvalidRequest "request variant {} is not served"': 'framing',
  'write_payload: InvalidRequest "write without its attachment"': 'framing',
  'write_payload: InvalidRequest "write of length {} with an attachment of {} bytes"': 'framing',
  'write_payload: CrcMismatch "CRC-64 {:#018x} of the data, {:#018x} expected"': 'framing',
  'conditional: InvalidRequest "extra attachments"': 'framing',
  'conditional: InvalidRequest "not a conditional change"': 'framing',
  'apply_command: InvalidRequest "command variant {} is not served"': 'framing',
  'apply_command: InvalidRequest "no attributes for inode {}"': 'framing',
  'commit: InvalidRequest "{} attachments left over by the commands"': 'framing',
};

const SITE = {
  badName: 'check_name: InvalidRequest "invalid entry name {}"',
  missingInode: 'existing: FileNotFound "inode {} does not exist"',
  notDirectory: 'directory: NotDirectory "inode {} is not a directory"',
  otherClient: 'check_other_clients: InodeDelegationUnavailable "inode {} is delegated to client {}"',
  immutableHere: 'check_other_clients: ImmutableSubtreeConflict "inode {} is immutable"',
  immutable: 'check_commit_access: ImmutableSubtreeConflict "inode {} is immutable"',
  notDelegated: 'check_commit_access: InodeDelegationUnavailable "client {} holds no delegation over inode {}"',
  exists: 'link: FileExists "{} exists in directory {}"',
  unlinkMissing: 'unlink: NoEntry "no entry {} in directory {}"',
  unlinkFull: 'unlink: NotEmpty "directory {} is not empty"',
  renameMissing: 'rename: NoEntry "no entry {} in directory {}"',
  renameBelow: 'rename: InvalidRequest "directory {} cannot go below itself"',
  renameOverDirectory: 'rename: IsDirectory "inode {} is a directory"',
  renameOverFull: 'rename: NotEmpty "directory {} is not empty"',
  renameOverFile: 'rename: NotDirectory "inode {} is not a directory"',
  writeDirectory: 'write: IsDirectory "inode {} is a directory"',
  writeNonFile: 'write: InvalidRequest "inode {} is not a regular file"',
  writeBeyond: 'write: InvalidRequest "write to inode {} reaches beyond the largest file"',
  inodeZero: 'set_all_attributes: InvalidRequest "attributes for inode 0"',
  sizeBeyond: 'set_all_attributes: InvalidRequest "size of inode {} beyond the largest file"',
};

const refused = (message, code = 'GenericFailure') => ({ message, code });
// Rows of [what, change], each refused ImmutableSubtreeConflict at the call,
// with the `fields` they share (setup, cleanup).
const refusedForMarks = (changes, fields) => changes.map(([what, change]) => ({
  name: `${what}, refused at the call`, sites: [SITE.immutable], change,
  refuses: refused('ImmutableSubtreeConflict'), ...fields,
}));
// Clears the marks a row made over the client directories, which every
// later row's client shares.
async function clearMarksOfClients(c) {
  for (const inode of [c.clients, c.clientDirectory]) {
    if (inode !== undefined) await c.client.setMutable(inode);
  }
}
const nonFile = (type) => refused(`ServerError("Cannot write to non-file inode type (${type})")`);

// Each row: `sites` it stands for; `setup(c)` makes what it needs in c.dir
// (committed before the change); `change(c)` is the call; `refuses` the
// { message, code } it must throw or reject with, or `accepts` (the call
// resolves and its change commits), or `either` (refusing at the call and
// committing are both sound); `check(c)` looks at the result. `delegated`
// false makes the change without a delegation (a conditional change, which
// the server answers at the call); `root` checks out the root instead of
// the row's directory, on a server of its own; `cleanup(c)` undoes what
// would reach later rows, whatever the row's outcome.
const ROWS = [
  { name: 'create with a name no directory holds', sites: [SITE.badName],
    change: (c) => c.client.create(c.dir, 'a/b', FILE), refuses: refused('InvalidArguments') },
  { name: 'rename to a name no directory holds', sites: [SITE.badName],
    setup: (c) => c.make('f', FILE),
    change: (c) => c.client.rename(c.dir, 'f', c.dir, '..'), refuses: refused('InvalidArguments') },
  { name: 'write to a file unlinked here', sites: [SITE.missingInode],
    setup: (c) => c.make('f', FILE),
    change: async (c) => { await c.client.unlink(c.dir, 'f'); return c.client.writeData(c.f, 0, Buffer.from('x')); },
    refuses: refused('StaleFileHandle') },
  { name: 'write to a file unlinked here, under a root delegation', sites: [SITE.missingInode, SITE.notDelegated],
    root: true, setup: (c) => c.make('f', FILE),
    change: async (c) => { await c.client.unlink(c.dir, 'f'); return c.client.writeData(c.f, 0, Buffer.from('x')); },
    refuses: refused('StaleFileHandle') },
  { name: 'create under a file', sites: [SITE.notDirectory],
    setup: (c) => c.make('f', FILE),
    change: (c) => c.client.create(c.f, 'x', FILE), refuses: refused('NotDirectory') },
  { name: 'rename into a file', sites: [SITE.notDirectory],
    setup: async (c) => { await c.make('f', FILE); await c.make('g', FILE); },
    change: (c) => c.client.rename(c.dir, 'g', c.f, 'x'), refuses: refused('NotDirectory') },
  { name: 'rename into a file made here and not yet committed', sites: [SITE.notDirectory],
    setup: (c) => c.make('g', FILE),
    change: async (c) => {
      const fresh = (await c.client.create(c.dir, 'fresh', FILE)).inodeId;
      return c.client.rename(c.dir, 'g', fresh, 'x');
    },
    refuses: refused('NotDirectory') },
  { name: 'unlink in a file', sites: [SITE.notDirectory],
    setup: (c) => c.make('f', FILE),
    change: (c) => c.client.unlink(c.f, 'x'), refuses: refused('NotDirectory') },
  { name: 'create in a directory another client holds, without a delegation', sites: [SITE.otherClient],
    delegated: false, setup: async (c) => { await c.make('e', DIRECTORY); },
    change: async (c) => {
      const other = await c.disk.connect();
      c.closing.push(other);
      await other.checkout(c.e);
      return c.client.create(c.e, 'x', FILE);
    },
    refuses: refused('DelegationConflict') },
  { name: 'create in an immutable subtree, without a delegation', sites: [SITE.immutableHere],
    delegated: false, setup: async (c) => { await c.make('e', DIRECTORY); },
    change: async (c) => { await c.client.setImmutable(c.e); return c.client.create(c.e, 'x', FILE); },
    refuses: refused('ImmutableSubtreeConflict') },
  { name: 'create in a subtree this client made immutable', sites: [SITE.immutable],
    setup: (c) => c.make('e', DIRECTORY),
    change: async (c) => { await c.client.setImmutable(c.e); return c.client.create(c.e, 'x', FILE); },
    refuses: refused('ImmutableSubtreeConflict') },
  { name: 'write in a subtree this client made immutable', sites: [SITE.immutable],
    setup: async (c) => { await c.make('e', DIRECTORY); c.g = (await c.client.create(c.e, 'g', FILE)).inodeId; },
    change: async (c) => { await c.client.setImmutable(c.e); return c.client.writeData(c.g, 0, Buffer.from('x')); },
    refuses: refused('ImmutableSubtreeConflict') },
  { name: 'chmod in a subtree this client made immutable', sites: [SITE.immutable],
    setup: async (c) => { await c.make('e', DIRECTORY); c.g = (await c.client.create(c.e, 'g', FILE)).inodeId; },
    change: async (c) => { await c.client.setImmutable(c.e); return c.client.setattr(c.g, { mode: 0o600 }, ROOT_USER); },
    refuses: refused('ImmutableSubtreeConflict') },
  // The server holds every inode a change carries against the marks: the
  // directories, and the inode moved, replaced or removed.
  ...refusedForMarks([
    ['a marked directory moved', (c) => c.client.rename(c.dir, 'e', c.dir, 'e2')],
    ['a marked directory moved to another directory', (c) => c.client.rename(c.dir, 'e', c.other, 'e')],
    ['a directory over a marked one', (c) => c.client.rename(c.dir, 'other', c.dir, 'e')],
    ['a marked directory removed', (c) => c.client.unlink(c.dir, 'e')],
    ['a file moved into a marked subtree', (c) => c.client.rename(c.dir, 'f', c.e, 'f')],
    ['a file moved over a marked file', (c) => c.client.rename(c.dir, 'f', c.dir, 'marked')],
    ['a marked file removed', (c) => c.client.unlink(c.dir, 'marked')],
  ].map(([what, change]) => [what, async (c) => {
    await c.client.setImmutable(c.e);
    await c.client.setImmutable(c.marked);
    return change(c);
  }]), {
    setup: async (c) => {
      await c.make('e', DIRECTORY);
      await c.make('other', DIRECTORY);
      await c.make('f', FILE);
      await c.make('marked', FILE);
    },
  }),
  { name: 'a file moved out of a marked subtree, refused at the call', sites: [SITE.immutable],
    setup: async (c) => { await c.make('e', DIRECTORY); await c.client.create(c.e, 'g', FILE); },
    change: async (c) => { await c.client.setImmutable(c.e); return c.client.rename(c.e, 'g', c.dir, 'g'); },
    refuses: refused('ImmutableSubtreeConflict') },
  { name: 'setImmutable after a create queued inside the subtree', sites: [SITE.immutable],
    setup: (c) => c.make('e', DIRECTORY),
    change: async (c) => { await c.client.create(c.e, 'x', FILE); return c.client.setImmutable(c.e); },
    accepts: true, check: async (c) => assert.notStrictEqual(await c.client.lookupInode(c.e, 'x'), null) },
  { name: 'unlink of an open file after the client directory was checked in', sites: [SITE.notDelegated],
    either: true, setup: (c) => c.make('f', FILE),
    change: async (c) => {
      await c.client.openFile(c.f, READ);
      await c.client.checkin(c.clientDirectory);
      return c.client.unlink(c.dir, 'f');
    } },
  // A file that loses its last name while open moves to a hidden name in
  // the unlinked directory inside the client directory, which the server
  // checks as the move's new parent. The directory is made (by an unlink of
  // an open file) before the mark, as it would be after the first one.
  ...refusedForMarks([
    ['unlink of an open file, the client directory marked here',
      async (c) => { await c.client.setImmutable(c.clientDirectory); return c.client.unlink(c.dir, 'f'); }],
    ['unlink of an open file, /.clients marked here',
      async (c) => { await c.client.setImmutable(c.clients); return c.client.unlink(c.dir, 'f'); }],
    ['unlink of an open file, /.clients marked by another client and listed',
      async (c) => {
        const other = await c.disk.connect();
        c.closing.push(other);
        await other.setImmutable(c.clients);
        await c.client.listImmutableSubtrees();
        return c.client.unlink(c.dir, 'f');
      }],
    ['a rename over an open file, /.clients marked here',
      async (c) => { await c.client.setImmutable(c.clients); return c.client.rename(c.dir, 'g', c.dir, 'f'); }],
  ], {
    setup: async (c) => {
      await c.make('f', FILE);
      await c.make('g', FILE);
      await c.make('made', FILE);
      const made = await c.client.openFile(c.made, READ);
      await c.client.unlink(c.dir, 'made');
      await c.client.releaseFile(c.made, made.fileHandle);
      c.clients = (await c.client.lookupInode(1, '.clients')).inodeId;
      await c.client.openFile(c.f, READ);
    },
    cleanup: clearMarksOfClients,
  }),
  { name: 'unlink of a file nobody holds open, /.clients marked before the unlinked directory was made',
    sites: [SITE.immutableHere],
    setup: async (c) => { await c.make('f', FILE); c.clients = (await c.client.lookupInode(1, '.clients')).inodeId; },
    change: async (c) => { await c.client.setImmutable(c.clients); return c.client.unlink(c.dir, 'f'); },
    accepts: true, check: async (c) => assert.strictEqual(await c.client.lookupInode(c.dir, 'f'), null),
    cleanup: clearMarksOfClients },
  { name: 'create over an existing name', sites: [SITE.exists],
    setup: (c) => c.make('f', FILE),
    change: (c) => c.client.create(c.dir, 'f', FILE), refuses: refused('FileExists') },
  { name: 'unlink of a missing name', sites: [SITE.unlinkMissing],
    change: (c) => c.client.unlink(c.dir, 'missing'), refuses: refused('NoSuchFile') },
  { name: 'unlink of a directory that holds a committed entry', sites: [SITE.unlinkFull],
    setup: async (c) => { await c.make('e', DIRECTORY); await c.client.create(c.e, 'x', FILE); },
    change: (c) => c.client.unlink(c.dir, 'e'), refuses: refused('DirectoryNotEmpty') },
  { name: 'unlink of a directory that holds an entry made here', sites: [SITE.unlinkFull],
    setup: (c) => c.make('e', DIRECTORY),
    change: async (c) => { await c.client.create(c.e, 'x', FILE); return c.client.unlink(c.dir, 'e'); },
    refuses: refused('DirectoryNotEmpty') },
  { name: 'rename of a missing name', sites: [SITE.renameMissing],
    change: (c) => c.client.rename(c.dir, 'missing', c.dir, 'x'), refuses: refused('NoSuchFile') },
  { name: 'rename of a directory below itself', sites: [SITE.renameBelow],
    setup: async (c) => { await c.make('e', DIRECTORY); c.below = (await c.client.create(c.e, 'below', DIRECTORY)).inodeId; },
    change: (c) => c.client.rename(c.dir, 'e', c.below, 'x'), refuses: refused('InvalidArguments') },
  { name: 'rename of a file over an empty directory', sites: [SITE.renameOverDirectory],
    setup: async (c) => { await c.make('f', FILE); await c.make('e', DIRECTORY); },
    change: (c) => c.client.rename(c.dir, 'f', c.dir, 'e'), refuses: refused('IsADirectory') },
  { name: 'rename of a directory over a directory that is not empty', sites: [SITE.renameOverFull],
    setup: async (c) => {
      await c.make('e', DIRECTORY);
      await c.make('full', DIRECTORY);
      await c.client.create(c.full, 'x', FILE);
    },
    change: (c) => c.client.rename(c.dir, 'e', c.dir, 'full'), refuses: refused('DirectoryNotEmpty') },
  ...[['file', FILE], ['symlink', node('Symlink', { mode: 0o777, symlinkTarget: 't' })], ['FIFO', node('Fifo')]]
    .map(([what, params]) => ({
      name: `rename of a directory over a ${what}`, sites: [SITE.renameOverFile],
      setup: async (c) => { await c.make('e', DIRECTORY); await c.make('target', params); },
      change: (c) => c.client.rename(c.dir, 'e', c.dir, 'target'), refuses: refused('NotDirectory'),
    })),
  { name: 'size of a directory', sites: [SITE.writeDirectory],
    setup: (c) => c.make('e', DIRECTORY),
    change: (c) => c.client.setattr(c.e, { size: 4096 }, ROOT_USER), refuses: refused('IsADirectory') },
  { name: 'write to a directory', sites: [SITE.writeDirectory],
    setup: (c) => c.make('e', DIRECTORY),
    change: (c) => c.client.writeData(c.e, 0, Buffer.from('x')), refuses: nonFile('Directory') },
  ...[['symlink', node('Symlink', { mode: 0o777, symlinkTarget: 't' })], ['FIFO', node('Fifo')],
    ['socket', node('Socket')], ['character device', node('CharacterDevice', { rdev: 5 })]]
    .flatMap(([what, params]) => [
      { name: `size of a ${what}`, sites: [SITE.writeNonFile], setup: (c) => c.make('n', params),
        change: (c) => c.client.setattr(c.n, { size: 10 }, ROOT_USER), refuses: refused('InvalidArguments') },
      { name: `shrinking a ${what} to nothing`, sites: [SITE.writeNonFile], setup: (c) => c.make('n', params),
        change: (c) => c.client.setattr(c.n, { size: 0 }, ROOT_USER), refuses: refused('InvalidArguments') },
    ]),
  { name: 'write to a symlink', sites: [SITE.writeNonFile],
    setup: (c) => c.make('n', node('Symlink', { mode: 0o777, symlinkTarget: 't' })),
    change: (c) => c.client.writeData(c.n, 0, Buffer.from('x')), refuses: nonFile('Symlink') },
  { name: 'write across the largest file', sites: [SITE.writeBeyond], setup: (c) => c.make('f', FILE),
    change: (c) => c.client.writeData(c.f, LARGEST_FILE - 1, Buffer.from('xy')), refuses: refused('InvalidArguments') },
  { name: 'write at the largest safe offset', sites: [SITE.writeBeyond], setup: (c) => c.make('f', FILE),
    change: (c) => c.client.writeData(c.f, Number.MAX_SAFE_INTEGER, Buffer.from('x')),
    refuses: refused('InvalidArguments') },
  { name: 'write of nothing past the largest file', sites: [SITE.writeBeyond], setup: (c) => c.make('f', FILE),
    change: (c) => c.client.writeData(c.f, LARGEST_FILE + 1, Buffer.alloc(0)), refuses: refused('InvalidArguments') },
  { name: 'write of the last byte of the largest file', sites: [SITE.writeBeyond], setup: (c) => c.make('f', FILE),
    change: (c) => c.client.writeData(c.f, LARGEST_FILE - 1, Buffer.from('z')), accepts: true,
    check: async (c) => {
      assert.strictEqual((await c.client.getAttributes(c.f)).size, LARGEST_FILE);
      assert.deepStrictEqual(await c.client.readInode(c.f, LARGEST_FILE - 1, 10), Buffer.from('z'));
    } },
  { name: 'size past the largest file', sites: [SITE.sizeBeyond, SITE.writeBeyond], setup: (c) => c.make('f', FILE),
    change: (c) => c.client.setattr(c.f, { size: LARGEST_FILE + 1 }, ROOT_USER),
    refuses: refused('size 281474976710657 is not an integer from 0 to 281474976710656 on SetAttrAttributes.size',
      'InvalidArg') },
  { name: 'size of the largest file', sites: [SITE.sizeBeyond, SITE.writeBeyond], setup: (c) => c.make('f', FILE),
    change: (c) => c.client.setattr(c.f, { size: LARGEST_FILE }, ROOT_USER), accepts: true,
    check: async (c) => assert.strictEqual((await c.client.getAttributes(c.f)).size, LARGEST_FILE) },
  { name: 'attributes of inode 0', sites: [SITE.inodeZero],
    change: (c) => c.client.setattr(0, { mode: 0o644 }, ROOT_USER), refuses: refused('NoSuchFile') },
];

// Values the server stores: the client must store the same.
const STORED = [
  { name: 'a mode with type bits changes only the permission bits',
    setup: async (c) => { await c.make('f', FILE); c.before = (await c.client.getAttributes(c.f)).mode; },
    change: (c) => c.client.setattr(c.f, { mode: 0o40755 }, ROOT_USER), accepts: true,
    check: async (c) => assert.strictEqual((await c.client.getAttributes(c.f)).mode, (c.before & ~0o7777) | 0o755) },
  { name: 'an access time before the epoch is refused',
    setup: (c) => c.make('f', FILE),
    change: (c) => c.client.setattr(c.f, { atimeMs: -86400000 }, ROOT_USER),
    refuses: refused('atimeMs -86400000 is before the Unix epoch on SetAttrAttributes.atimeMs', 'InvalidArg') },
  { name: 'a write of nothing past the end does not move the size',
    setup: async (c) => { await c.make('f', FILE); await c.client.writeData(c.f, 0, Buffer.from('abc')); },
    change: (c) => c.client.writeData(c.f, 100000, Buffer.alloc(0)), accepts: true,
    check: async (c) => assert.strictEqual((await c.client.getAttributes(c.f)).size, 3) },
  { name: 'releasing a file unlinked while open removes its hidden name only while it names the file',
    setup: async (c) => { await c.make('f', FILE); await c.make('g', FILE); },
    change: async (c) => {
      const { fileHandle } = await c.client.openFile(c.f, READ);
      await c.client.unlink(c.dir, 'f');
      c.unlinked = (await c.client.lookupInode(c.clientDirectory, 'unlinked')).inodeId;
      const handle = await c.client.openDirectory(c.unlinked);
      const { entries } = await c.client.readDirectory(c.unlinked, handle, 1000);
      c.client.closeDirectory(c.unlinked, handle);
      c.hidden = entries.find((entry) => entry.inodeId === c.f).name;
      await c.client.rename(c.dir, 'g', c.unlinked, c.hidden);
      return c.client.releaseFile(c.f, fileHandle);
    },
    accepts: true,
    check: async (c) => assert.strictEqual((await c.client.lookupInode(c.unlinked, c.hidden))?.inodeId, c.g) },
  { name: 'a write at a negative offset is thrown and the locks stay sound',
    setup: (c) => c.make('f', FILE),
    change: (c) => c.client.writeData(c.f, -4096, Buffer.from('0123456789')),
    refuses: refused('offset -4096 is not an integer from 0 to 9007199254740991', 'InvalidArg') },
];

// The { message, code } the call throws or rejects with, or undefined when
// it resolves.
async function outcome(call) {
  try {
    await call();
  } catch (error) {
    return { message: error.message, code: error.code };
  }
  return undefined;
}

async function runRow(disk, row, index) {
  const client = await disk.connect();
  const dir = (await client.create(1, `row${index}`, DIRECTORY)).inodeId;
  // The directory the server gave this client at mount: its one delegation
  // until the row takes another.
  const [clientDirectory] = client.listDelegations().map((d) => d.inodeId);
  const delegated = row.delegated ?? true;
  const held = row.root ? 1 : dir;
  const c = { disk, client, dir, clientDirectory, closing: [] };
  c.make = async (name, params) => { c[name] = (await client.create(dir, name, params)).inodeId; };
  try {
    if (delegated) await client.checkout(held);
    if (row.setup) await row.setup(c);
    await client.sync();

    const result = await outcome(() => row.change(c));
    // Other clients give their delegations back before this one goes on.
    for (const other of c.closing.splice(0)) await other.close();
    if (row.refuses) assert.deepStrictEqual(result, row.refuses, 'the call refuses with the server\'s error');
    if (row.accepts) assert.strictEqual(result, undefined, 'the call resolves');
    // Whatever the call did, what it queued commits.
    await client.sync();
    if (row.check) await row.check(c);

    // The connection still creates, writes and syncs.
    if (!delegated) await client.checkout(held);
    const after = (await client.create(dir, 'after', FILE)).inodeId;
    await client.writeData(after, 0, Buffer.from('after'));
    await client.sync();
    assert.deepStrictEqual(await client.readInode(after, 0, 5), Buffer.from('after'));
  } finally {
    if (row.cleanup) await row.cleanup(c).catch(() => {});
    for (const other of c.closing) await other.close().catch(() => {});
    await client.close().catch(() => {});
  }
}

test('every refusal of the local file server has a row here or a reason no method reaches it', () => {
  const sites = modelRefusals();
  const rows = new Set(ROWS.flatMap((row) => row.sites));
  const named = new Set([...rows, ...Object.keys(UNREACHABLE)]);
  assert.deepStrictEqual(sites.filter((site) => !named.has(site)), [], 'refusals without a row');
  assert.deepStrictEqual([...named].filter((site) => !sites.includes(site)), [], 'rows of refusals the model lost');
  assert.deepStrictEqual([...rows].filter((site) => site in UNREACHABLE), [], 'a row for an unreachable refusal');
});

test('a change the server would refuse is refused at the call, and the connection goes on', async (t) => {
  const disk = await startDisk(modes()[0], []);
  t.after(() => disk.stop());
  let index = 0;
  for (const row of [...ROWS, ...STORED]) {
    const at = index++;
    await t.test(row.name, async () => {
      if (!row.root) return runRow(disk, row, at);
      // The root is delegated only where no other client ever mounted (a
      // client keeps its own directory).
      const own = await startDisk(modes()[0], []);
      try {
        await runRow(own, row, at);
      } finally {
        await own.stop();
      }
    });
  }
});

test('numbers read from JavaScript are non-negative safe integers, or thrown as InvalidArg', async (t) => {
  const disk = await startDisk(modes()[0], ['dir /work', 'file /work/f 100']);
  t.after(() => disk.stop());
  const client = await disk.connect();
  const work = await resolve(client, '/work');
  const f = await resolve(client, '/work/f');
  await client.checkout(work);
  const directory = await client.openDirectory(work);
  const BAD = [-4096, -1, 1.5, NaN, Infinity, -Infinity, 2 ** 53, 2 ** 64, -0.5];
  const calls = {
    'writeData offset': (n) => client.writeData(f, n, Buffer.from('0123456789')),
    'readInode offset': (n) => client.readInode(f, n, 10),
    'getAttributes inode id': (n) => client.getAttributes(n),
    'releaseFile handle': (n) => client.releaseFile(f, n),
    'readDirectory handle': (n) => client.readDirectory(work, n, 10),
    'readDirectory limit': (n) => client.readDirectory(work, directory, n),
    'closeDirectory handle': (n) => client.closeDirectory(work, n),
  };
  for (const [what, call] of Object.entries(calls)) {
    const name = what.slice(what.indexOf(' ') + 1);
    for (const n of BAD) {
      const error = thrown(() => call(n));
      assert.strictEqual(error.code, 'InvalidArg', `${what} ${n}`);
      assert.ok(error.message.startsWith(`${name} `) && error.message.endsWith(' is not an integer from 0 to 9007199254740991'),
        `${what} ${n}: ${error.message}`);
    }
  }
  // The largest safe integer is read as itself.
  assert.deepStrictEqual(await outcome(() => client.getAttributes(Number.MAX_SAFE_INTEGER)), refused('NoSuchFile'));
  assert.deepStrictEqual(await client.readInode(f, Number.MAX_SAFE_INTEGER, 10), Buffer.alloc(0));
  // Nothing was queued or poisoned: every inode still serves its calls.
  await client.writeData(f, 0, Buffer.from('still'));
  await client.sync();
  assert.deepStrictEqual(await client.readInode(f, 0, 5), Buffer.from('still'));
  assert.strictEqual((await client.getAttributes(f)).size, 100);
  client.closeDirectory(work, directory);
  await client.close();
});
