'use strict';
// The concurrent stress workload (testing/stress.js) in its short form: a
// few seeds of a few hundred calls in each mix. The long form
// is scripts/stress.sh; TAMSEL_STRESS_SEED, TAMSEL_STRESS_CALLS and
// TAMSEL_STRESS_MIXES replay one case here.
const test = require('node:test');
const assert = require('node:assert');
const { MIXES, options, runSeed, describeFailure, writtenBytes, writtenByte, MarkLog } = require('../testing/stress');
const { TamselClient } = require('../index.js');

// Mixes that still fail now and then, with why; they run as todo tests
// until their causes are fixed.
const OPEN_MIXES = {};

const knobs = options({ calls: 400, seeds: [1, 2, 3], mixes: Object.keys(MIXES) });

test('written bytes name their writer and offset, and are never zero', () => {
  const bytes = writtenBytes(70000, 32765, 64);
  assert.ok(bytes.every((b) => b !== 0));
  for (let i = 0; i < bytes.length; i++) assert.strictEqual(bytes[i], writtenByte(70000, 32765 + i));
  assert.notDeepStrictEqual(writtenBytes(70001, 32765, 64), bytes);
  assert.notDeepStrictEqual(writtenBytes(70000, 32766, 64), bytes);
});

// The judge of mark refusals on small logs: top 10 holds directories 11
// (at 10/d0) and 12 (at 10/d1), and file 13 in 11; 11 is marked at [2, 3];
// client a's own directory is 20.
test('a change is refused for a mark only when one could be in force over what it touches', () => {
  const call = (op, [start, end], fields, outcome = 'ok') => ({ op, start, end, ok: outcome === 'ok',
    error: outcome === 'ok' ? undefined : outcome, client: 'a', caller: 0, args: '', ...fields });
  const creates = [
    call('create', [0, 1], { parent: 10, name: 'd0', type: 'Directory', inode: 11 }),
    call('create', [0, 1], { parent: 10, name: 'd1', type: 'Directory', inode: 12 }),
    call('create', [0, 1], { parent: 11, name: 'w0', type: 'File', inode: 13 }),
  ];
  const mark = (directory, when, outcome) => call('setImmutable', when, { subtree: directory }, outcome);
  const clear = (directory, when) => call('setMutable', when, { subtree: directory });
  const rename = (from, fromName, to, toName, when) => call('rename', when, { from, fromName, to, toName });
  const refused = (op, when, fields) => call(op, when, fields, 'ImmutableSubtreeConflict');
  const CASES = [
    ['a create in the marked directory', [], refused('create', [4, 5], { parent: 11, name: 'f0' }), true],
    ['a create there after the mark was cleared', [clear(11, [6, 7])],
      refused('create', [8, 9], { parent: 11, name: 'f0' }), false],
    ['a create there while the clear is in flight', [clear(11, [6, 8])],
      refused('create', [7, 9], { parent: 11, name: 'f0' }), true],
    ['a create there while a clear and a later mark raced', [clear(11, [6, 7]), mark(11, [6.5, 8])],
      refused('create', [9, 10], { parent: 11, name: 'f0' }), true],
    ['a create in a sibling', [], refused('create', [4, 5], { parent: 12, name: 'f0' }), false],
    ['a create above the mark', [], refused('create', [4, 5], { parent: 10, name: 'f0' }), false],
    ['a write below the mark', [], refused('write', [4, 5], { inode: 13 }), true],
    ['a move of the marked directory', [],
      refused('rename', [4, 5], { from: 10, fromName: 'd0', to: 10, toName: 'd2' }), true],
    ['a directory moved over the marked one', [],
      refused('rename', [4, 5], { from: 10, fromName: 'd1', to: 10, toName: 'd0' }), true],
    ['a removal of the marked directory', [], refused('unlink', [4, 5], { parent: 10, name: 'd0' }), true],
    ['a create in a directory moved under the mark', [rename(10, 'd1', 11, 'd1', [1.5, 1.8])],
      refused('create', [4, 5], { parent: 12, name: 'f0' }), true],
    ['a create in a directory moved under it only after the create', [rename(10, 'd1', 11, 'd1', [6, 7])],
      refused('create', [4, 5], { parent: 12, name: 'f0' }), false],
    ['a create beside a failed mark in flight', [mark(12, [4, 6], 'NoSuchFile')],
      refused('create', [5, 7], { parent: 12, name: 'f0' }), true],
    ['a create after a failed mark', [mark(12, [4, 6], 'NoSuchFile')],
      refused('create', [7, 8], { parent: 12, name: 'f0' }), false],
    ['a create anywhere under a marked top', [mark(10, [4, 5])], refused('create', [6, 7], { parent: 12, name: 'f0' }),
      true],
    ['an unlink (of a file that may be open) under a marked client directory', [mark(20, [4, 5])],
      refused('unlink', [6, 7], { parent: 12, name: 'w1' }), true],
    ['a create under a marked client directory', [mark(20, [4, 5])],
      refused('create', [6, 7], { parent: 12, name: 'f0' }), false],
    ['an unlink under another client\'s marked directory', [mark(21, [4, 5])],
      refused('unlink', [6, 7], { parent: 12, name: 'w1' }), false],
  ];
  for (const [name, extra, change, expected] of CASES) {
    const calls = [...creates, mark(11, [2, 3]), ...extra, change].map((c, id) => ({ ...c, id }));
    const marks = new MarkLog({ top: 10, calls, creates: calls.slice(0, creates.length),
      clientDirectories: new Map([['a', 20], ['b', 21]]) });
    assert.strictEqual(marks.over(calls[calls.length - 1]).length > 0, expected, name);
  }
});

for (const mix of knobs.mixes) {
  test(`concurrent calls, mix ${mix}: every interleaving keeps the connection and the data`, { todo: OPEN_MIXES[mix] }, async (t) => {
    for (const seed of knobs.seeds) {
      const report = await runSeed(mix, seed, knobs, TamselClient);
      t.diagnostic(`mix ${mix} seed ${seed}: ${report.calls} calls in ${Math.round(report.workloadMs)} ms, ` +
        `${report.treeEntries} entries, ${report.filesJudged} files and ${report.bytesJudged} bytes judged` +
        (report.forced ? `; client b took ${report.forced.target}, client a failed at ` +
          `${report.forced.failedAt?.toFixed(1)} ms, ${report.forced.readsCompared} of its later reads compared` : ''));
      if (report.failures.length > 0) assert.fail(describeFailure(report, knobs));
    }
  });
}

// A lookup and a create of one name race in directories whose names just
// left the cache: the lookup's answer brings the directory's listing along
// and marks it fully cached, which the create may find before its own
// answer. A name the server holds is never taken for a free one (a create
// accepted there would make the next sync fail with FileExists).
test('a create racing a lookup of its name never takes a name the server holds', async () => {
  const { startLocalServer } = require('../testing/local_server');
  const AS_ROOT = { user: { uid: 0, gid: 0 } };
  const FILE = { inodeType: 'File', uid: 0, gid: 0, mode: 0o644 };
  const DIRECTORY = { inodeType: 'Directory', uid: 0, gid: 0, mode: 0o755 };
  const NAMES = ['w0', 'w1', 'w2'];
  const server = await startLocalServer();
  const fs = await TamselClient.connectDirect({ serverAddress: server.fileServers[0] });
  try {
    const top = (await fs.create(1, 'race', DIRECTORY, AS_ROOT)).inodeId;
    await fs.checkout(top);
    const accepted = [];
    for (let round = 0; round < 40; round++) {
      const directories = [];
      for (let i = 0; i < 4; i++) directories.push((await fs.create(top, `r${round}.${i}`, DIRECTORY, AS_ROOT)).inodeId);
      await Promise.all(directories.flatMap((d) => NAMES.map((name) => fs.create(d, name, FILE, AS_ROOT))));
      await fs.sync();
      const calls = [fs.invalidateCache()];
      for (const d of directories) {
        for (const name of NAMES) {
          calls.push(fs.lookupInode(d, name, AS_ROOT));
          calls.push(fs.create(d, name, FILE, AS_ROOT).then(
            () => accepted.push(`round ${round}: ${d}/${name}`),
            (e) => assert.strictEqual(e.message, 'FileExists')));
        }
      }
      await Promise.all(calls);
    }
    assert.deepStrictEqual(accepted, []);
    await fs.sync();
  } finally {
    await fs.close().catch(() => {});
    await server.stop();
  }
});
