'use strict';
// The asynchronous method frame of the addon: a no-op call (receiver,
// reference, unwrap, options, promise, task on the runtime, hand-over back to
// the JavaScript thread, settlement), beside two baselines measured in the
// same run: the plain N-API thread-safe-function round trip (the JavaScript
// thread hands a deferred to one native thread, which resolves it through a
// thread-safe function: the least a call that works off the JavaScript
// thread can cost), and a Promise.resolve() round trip.
//
// Scenarios:
//   frame/1     one call at a time: each call awaited before the next starts
//   frame/64    64 calls in flight: 64 chains, each awaiting its own calls
//   plain/1     the thread-safe-function round trip, one at a time
//   plain/64    the thread-safe-function round trip, 64 chains
//   promise/1   `await Promise.resolve()`, one at a time
//   promise/64  the same, 64 chains
// For each: the median of several repetitions of the wall time and of the
// process's CPU time (all threads, user and system) per call, with the
// spread, and in the summary the ratios of a frame call to a plain round trip.
// One call at a time, a call's wall time is mostly the wake-ups of the
// threads it crosses, which swing with the machine's load; the summary also
// gives, over all repetitions, the fastest block of BLOCK consecutive calls
// (the cost when those wake-ups are quick).
// The frame and plain runs alternate, so that a change in the machine's load
// falls on both.
//
// Run it after building the release tree (the no-op call and the plain round
// trip are hooks of the testing build of the addon, which the build makes
// beside the addon):
//   JOBS=3 bash scripts/build.sh tamsel_node_testing
//   node bench/frame_bench.js [--repetitions=5] [--calls=20000]
// TAMSEL_NODE_TESTING_ADDON names another testing build; TAMSEL_WORKER_THREADS
// sets the runtime's worker count as for the addon.
const path = require('node:path');
const { option, median, machineLine } = require('./support');

const root = path.join(__dirname, '..');
process.env.TAMSEL_NODE_ADDON = process.env.TAMSEL_NODE_TESTING_ADDON ||
  path.join(root, 'build', 'release', 'tamsel-node', 'tamsel_node_testing.node');
// Through the package's loader, so that the runtime stops cleanly at exit.
const addon = require(path.join(root, 'tamsel-node'));
const hooks = addon.testHooks;
if (!hooks) throw new Error(`${process.env.TAMSEL_NODE_ADDON} is not a testing build of the addon`);

const REPETITIONS = option('repetitions', 5);
const FRAME_CALLS = option('calls', 20000);
const PROMISE_CALLS = FRAME_CALLS * 50;
const IN_FLIGHT = 64;
const BLOCK = 1000;

const client = hooks.newInstance();
const noop = () => hooks.frameNoop.call(client);
const plain = () => hooks.plainRoundTrip();
const resolved = () => Promise.resolve();

// `calls` calls of `make`, `inFlight` at a time: microseconds of wall time
// and of process CPU time per call, and (one at a time) the wall time per
// call of the fastest block of BLOCK calls.
async function measure(make, calls, inFlight) {
  const perChain = Math.ceil(calls / inFlight);
  let fastest = Infinity;
  const chain = inFlight === 1
    ? async () => {
      let blockStart = process.hrtime.bigint();
      for (let i = 1; i <= perChain; i++) {
        await make();
        if (i % BLOCK !== 0) continue;
        const now = process.hrtime.bigint();
        fastest = Math.min(fastest, Number(now - blockStart) / 1e3 / BLOCK);
        blockStart = now;
      }
    }
    : async () => {
      for (let i = 0; i < perChain; i++) await make();
    };
  const cpu = process.cpuUsage();
  const start = process.hrtime.bigint();
  await Promise.all(Array.from({ length: inFlight }, chain));
  const wall = Number(process.hrtime.bigint() - start) / 1e3;
  const used = process.cpuUsage(cpu);
  const done = perChain * inFlight;
  return { wall: wall / done, cpu: (used.user + used.system) / done, fastest };
}

const summary = (values) => ({ median: median(values), min: Math.min(...values), max: Math.max(...values) });
const figure = (s, digits) => `${s.median.toFixed(digits)} (${s.min.toFixed(digits)} .. ${s.max.toFixed(digits)})`;

// Runs the scenarios of one group in turn, REPETITIONS times; per scenario the
// wall and CPU time per call.
async function group(scenarios, inFlight) {
  const samples = scenarios.map(() => ({ wall: [], cpu: [], fastest: Infinity }));
  for (const { make, calls } of scenarios) await measure(make, Math.min(calls, 2000), inFlight);  // warm-up
  for (let run = 0; run < REPETITIONS; run++) {
    for (const [i, { make, calls }] of scenarios.entries()) {
      const { wall, cpu, fastest } = await measure(make, calls, inFlight);
      samples[i].wall.push(wall);
      samples[i].cpu.push(cpu);
      samples[i].fastest = Math.min(samples[i].fastest, fastest);
    }
  }
  const results = {};
  for (const [i, { name, calls }] of scenarios.entries()) {
    const wall = summary(samples[i].wall);
    const cpu = summary(samples[i].cpu);
    const digits = name.startsWith('promise') ? 4 : 2;
    console.log(`${`${name}/${inFlight}`.padEnd(12)} ${String(calls).padStart(9)}   ` +
      `${figure(wall, digits).padEnd(28)} ${figure(cpu, digits)}`);
    results[name] = { wall, cpu, fastest: samples[i].fastest };
  }
  return results;
}

async function main() {
  console.log('Set-up:');
  console.log(machineLine());
  console.log(`  node ${process.version}; addon runtime ${hooks.runtimeStatus().workerThreads} workers`);
  console.log(`  frame and plain calls per run ${FRAME_CALLS}, promise round trips per run ${PROMISE_CALLS}, ${REPETITIONS} repetitions`);
  console.log('');
  console.log('scenario         calls   us/call: median (min .. max)  CPU us/call: median (min .. max)');
  const results = {};
  for (const n of [1, IN_FLIGHT]) {
    results[n] = await group([
      { name: 'frame', make: noop, calls: FRAME_CALLS },
      { name: 'plain', make: plain, calls: FRAME_CALLS },
      { name: 'promise', make: resolved, calls: PROMISE_CALLS },
    ], n);
  }
  if (hooks.pendingCalls() !== 0) throw new Error('calls left pending');

  console.log('');
  console.log('Summary (medians; a frame call against a plain thread-safe-function round trip):');
  for (const n of [1, IN_FLIGHT]) {
    const { frame, plain: base } = results[n];
    console.log(`  ${n} in flight: frame ${frame.wall.median.toFixed(2)} us, plain ${base.wall.median.toFixed(2)} us: ` +
      `${(frame.wall.median / base.wall.median).toFixed(2)}x in wall time; CPU ${frame.cpu.median.toFixed(2)} us ` +
      `against ${base.cpu.median.toFixed(2)} us: ${(frame.cpu.median / base.cpu.median).toFixed(2)}x`);
  }
  const { frame, plain: base } = results[1];
  console.log(`  1 in flight, fastest block of ${BLOCK} calls: frame ${frame.fastest.toFixed(2)} us, plain ` +
    `${base.fastest.toFixed(2)} us: ${(frame.fastest / base.fastest).toFixed(2)}x`);
}

main().catch((err) => {
  console.error(err);
  process.exitCode = 1;
});
