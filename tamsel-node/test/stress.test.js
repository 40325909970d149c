'use strict';
// The concurrent stress workload (testing/stress.js) in its short form: a
// few seeds of a few hundred calls in each mix. The long form
// is scripts/stress.sh; TAMSEL_STRESS_SEED, TAMSEL_STRESS_CALLS and
// TAMSEL_STRESS_MIXES replay one case here.
const test = require('node:test');
const assert = require('node:assert');
const { MIXES, options, runSeed, describeFailure, writtenBytes, writtenByte } = require('../testing/stress');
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
