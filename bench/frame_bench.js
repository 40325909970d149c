'use strict';
// The asynchronous method frame of the addon: a no-op call (receiver,
// reference, unwrap, options, promise, task on the runtime, hand-over back to
// the JavaScript thread, settlement), beside a plain Promise.resolve() round
// trip measured in the same run.
//
// Scenarios:
//   frame/1     one call at a time: each call awaited before the next starts
//   frame/64    64 calls in flight: 64 chains, each awaiting its own calls
//   promise/1   the baseline: `await Promise.resolve()`, one at a time
//   promise/64  the baseline, 64 chains
// For each: the median of several repetitions (calls per second and
// microseconds per call) with the spread, and in the summary the ratio of a
// frame call to a baseline round trip, and of frame/64 to frame/1.
//
// Run it after building the release tree (the no-op call is a hook of the
// testing build of the addon, which the build makes beside the addon):
//   JOBS=3 bash scripts/build.sh tamsel_node_testing
//   node bench/frame_bench.js [--repetitions=5] [--calls=20000]
// TAMSEL_NODE_TESTING_ADDON names another testing build; TAMSEL_WORKER_THREADS
// sets the runtime's worker count as for the addon.
const os = require('node:os');
const path = require('node:path');

const root = path.join(__dirname, '..');
process.env.TAMSEL_NODE_ADDON = process.env.TAMSEL_NODE_TESTING_ADDON ||
  path.join(root, 'build', 'release', 'tamsel-node', 'tamsel_node_testing.node');
// Through the package's loader, so that the runtime stops cleanly at exit.
const addon = require(path.join(root, 'tamsel-node'));
const hooks = addon.testHooks;
if (!hooks) throw new Error(`${process.env.TAMSEL_NODE_ADDON} is not a testing build of the addon`);

function option(name, fallback) {
  const prefix = `--${name}=`;
  const given = process.argv.find((arg) => arg.startsWith(prefix));
  const value = given ? Number(given.slice(prefix.length)) : fallback;
  if (!Number.isInteger(value) || value <= 0) throw new Error(`--${name} takes a positive integer`);
  return value;
}
const REPETITIONS = option('repetitions', 5);
const FRAME_CALLS = option('calls', 20000);
const PROMISE_CALLS = FRAME_CALLS * 50;
const IN_FLIGHT = 64;

const client = hooks.newInstance();
const noop = () => hooks.frameNoop.call(client);
const resolved = () => Promise.resolve();

// `calls` calls of `make`, `inFlight` at a time; seconds taken.
async function measure(make, calls, inFlight) {
  const perChain = Math.ceil(calls / inFlight);
  const chain = async () => {
    for (let i = 0; i < perChain; i++) await make();
  };
  const start = process.hrtime.bigint();
  await Promise.all(Array.from({ length: inFlight }, chain));
  const seconds = Number(process.hrtime.bigint() - start) / 1e9;
  return { calls: perChain * inFlight, seconds };
}

const median = (values) => {
  const sorted = [...values].sort((a, b) => a - b);
  const middle = Math.floor(sorted.length / 2);
  return sorted.length % 2 ? sorted[middle] : (sorted[middle - 1] + sorted[middle]) / 2;
};

async function scenario(name, make, calls, inFlight) {
  await measure(make, Math.min(calls, 2000), inFlight);  // warm-up
  const rates = [];
  for (let run = 0; run < REPETITIONS; run++) {
    const { calls: done, seconds } = await measure(make, calls, inFlight);
    rates.push(done / seconds);
  }
  const rate = median(rates);
  console.log(`${name.padEnd(12)} ${String(calls).padStart(9)} ${rate.toFixed(0).padStart(14)} ` +
    `${(1e6 / rate).toFixed(3).padStart(14)}   ${Math.min(...rates).toFixed(0)} .. ${Math.max(...rates).toFixed(0)}`);
  return rate;
}

async function main() {
  const cpus = os.cpus();
  console.log('Set-up:');
  console.log(`  machine: ${cpus.length} hardware threads (${cpus[0] ? cpus[0].model : 'unknown'}), load ${os.loadavg().map((l) => l.toFixed(1)).join(' ')}`);
  console.log(`  node ${process.version}; addon runtime ${hooks.runtimeStatus().workerThreads} workers`);
  console.log(`  frame calls per run ${FRAME_CALLS}, promise round trips per run ${PROMISE_CALLS}, ${REPETITIONS} repetitions, median reported`);
  console.log('');
  console.log('scenario         calls   calls/s (med)   us/call (med)   spread of calls/s (min .. max)');
  const rates = {};
  rates.promise1 = await scenario('promise/1', resolved, PROMISE_CALLS, 1);
  rates.frame1 = await scenario('frame/1', noop, FRAME_CALLS, 1);
  rates.promise64 = await scenario('promise/64', resolved, PROMISE_CALLS, IN_FLIGHT);
  rates.frame64 = await scenario('frame/64', noop, FRAME_CALLS, IN_FLIGHT);
  if (hooks.pendingCalls() !== 0) throw new Error('calls left pending');

  console.log('');
  console.log('Summary (median; a frame call against a Promise.resolve() round trip):');
  for (const n of [1, 64]) {
    const frame = rates[`frame${n}`];
    const promise = rates[`promise${n}`];
    console.log(`  ${n} in flight: frame ${frame.toFixed(0)}/s (${(1e6 / frame).toFixed(2)} us), ` +
      `Promise.resolve() ${promise.toFixed(0)}/s (${(1e6 / promise).toFixed(3)} us): a frame call costs ` +
      `${(promise / frame).toFixed(0)}x a round trip`);
  }
  console.log(`  frame/64 = ${(rates.frame64 / rates.frame1).toFixed(1)}x frame/1 in calls per second`);
}

main().catch((err) => {
  console.error(err);
  process.exitCode = 1;
});
