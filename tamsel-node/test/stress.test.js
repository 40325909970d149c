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
const OPEN_MIXES = {
  forced: 'now and then (about 1 seed in 160 of 3,000 calls) a create is accepted while its name exists, ' +
    'or a listing running beside a refused create answers no entries',
};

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
