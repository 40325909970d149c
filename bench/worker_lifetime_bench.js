'use strict';
// What the clients a program drops leave behind: the process's resident
// memory over many worker lifetimes that use the addon, as a worker pool has
// them, and over many clients the main thread makes and drops, and what a
// program that holds its clients pays for it. Three sections, each loop in a
// fresh process:
//
// Worker lifetimes (`workers`): workers one after another, each loading the
// addon, connecting to the local servers and closing, then ending; resident
// memory after every SAMPLE_EVERY lifetimes, and how long a worker takes to
// end (from its last message to its `exit` event):
//
//   workers only           only the workers load the addon (connectDirect):
//                          the runtime is made and dropped with every lifetime
//   workers only, connect  the same with `connect` through the local mount
//                          server (plain TCP), whose grant is refreshed in
//                          the background while the client lives
//   main holds             the main thread holds the addon too, so that the
//                          runtime lives through the loop (connectDirect)
//   main holds, connect    the same with `connect`
//   terminated             only the workers, each terminated with 16 calls in
//                          flight (each worker's calls are bounded)
//   plain TCP              the baseline: workers that open a loopback TCP
//                          connection to the same server and close it
//
// Dropped clients (`main`): the main thread makes CYCLES clients one after
// another, each connecting, getting the root's attributes and closing, and
// drops it, with no forced collection; resident memory at every quarter.
// The engine collects a dropped client only when it sees a reason to: each
// client tells it what it keeps. Beside it the baseline, CYCLES loopback TCP
// connections opened and closed.
//
// Held clients (`held`): 16 clients held for the whole run, 16 callers each,
// getting the root's attributes; beside it one client with 16 callers. The
// memory the 16 clients report must not make the engine collect more often:
// major collections per 10,000 calls and microseconds per call side by side.
//
// For each figure the median of several runs (min .. max), and the ratio or
// growth in the summary.
//
// Run it after building the release tree (the addon and the local file
// server program):
//   node bench/worker_lifetime_bench.js [--lifetimes=200] [--cycles=2000]
//     [--calls=100000] [--runs=3] [--sections=workers,main,held]
// TAMSEL_NODE_ADDON names another build of the addon.
const path = require('node:path');
const { option, listOption, median, machineLine } = require('./support');
const { spawnSync } = require('node:child_process');

const root = path.join(__dirname, '..');
const loader = path.join(root, 'tamsel-node');
const SAMPLE_EVERY = 50;
const CALLS_IN_FLIGHT = 16;
const MAX_CALLS_PER_WORKER = 100000;
const HELD_CLIENTS = 16;
const MiB = 1048576;
const SECTIONS = ['workers', 'main', 'held'];

// How each loop's clients connect: `servers` holds the local file server's
// address (`direct`), and the address and token of the other local servers'
// mount server (a file server behind a mount server takes only the clients
// it granted). Workers get their source.
const CONNECT = {
  direct: (addon, servers) => addon.TamselClient.connectDirect({ serverAddress: servers.direct }),
  connect: (addon, servers) => addon.TamselClient.connect({
    region: 'aws-us-east-1', diskName: servers.diskName, authToken: servers.mountToken,
    serverAddress: servers.mountServer, insecure: true,
  }),
};

// The baseline's work: a loopback TCP connection to `address` opened and
// closed. Workers get its source.
const openAndClose = (address) => new Promise((resolve, reject) => {
  const [host, port] = address.split(':');
  const socket = require('node:net').connect(Number(port), host, () => socket.end());
  socket.on('error', reject);
  socket.on('close', resolve);
});

const WORKER_BODIES = {
  client: (how) => `
    const client = await (${CONNECT[how]})(addon(), servers);
    await client.close();
    parentPort.postMessage('ending');`,
  terminated: (how) => `
    const client = await (${CONNECT[how]})(addon(), servers);
    let calls = 0;
    const loop = () => { if (++calls <= ${MAX_CALLS_PER_WORKER}) client.getAttributes(1).then(loop, loop); };
    for (let i = 0; i < ${CALLS_IN_FLIGHT}; i++) loop();
    parentPort.postMessage('busy');
    await new Promise(() => {});`,
  tcp: () => `
    await (${openAndClose})(servers.direct);
    parentPort.postMessage('ending');`,
};

const WORKER_LOOPS = [
  { name: 'workers only', body: 'client', how: 'direct', mainHolds: false },
  { name: 'workers only, connect', body: 'client', how: 'connect', mainHolds: false },
  { name: 'main holds', body: 'client', how: 'direct', mainHolds: true },
  { name: 'main holds, connect', body: 'client', how: 'connect', mainHolds: true },
  { name: 'terminated', body: 'terminated', how: 'direct', mainHolds: false },
  { name: 'plain TCP', body: 'tcp', how: null, mainHolds: false },
];

const MAIN_LOOPS = [
  { name: 'connectDirect', how: 'direct' },
  { name: 'connect', how: 'connect' },
  { name: 'plain TCP', how: null },
];

const HELD_LOOPS = [
  { name: `${HELD_CLIENTS} clients held`, clients: HELD_CLIENTS },
  { name: '1 client', clients: 1 },
];

// One worker loop in this (child) process: { samples, endMs }, the
// resident memory in MiB at 0, SAMPLE_EVERY, 2 * SAMPLE_EVERY, ... lifetimes
// and the milliseconds each worker took from its last message to its end.
async function workerLoop({ body, how, mainHolds, servers, lifetimes }) {
  const { Worker } = require('node:worker_threads');
  if (mainHolds) require(loader);
  const source = `
    const { parentPort } = require('node:worker_threads');
    const servers = ${JSON.stringify(servers)};
    const addon = () => require(${JSON.stringify(loader)});
    (async () => { ${WORKER_BODIES[body](how)} })().catch((err) => { console.error(err); process.exit(9); });`;
  const endMs = [];
  const lifetime = () => new Promise((resolve, reject) => {
    const worker = new Worker(source, { eval: true });
    let ending = null;
    worker.on('message', (message) => {
      if (message === 'busy') worker.terminate();
      ending = process.hrtime.bigint();
    });
    worker.on('error', reject);
    worker.on('exit', (code) => {
      if (ending !== null && body !== 'terminated') endMs.push(Number(process.hrtime.bigint() - ending) / 1e6);
      if (code === 0 || (body === 'terminated' && code === 1)) resolve();
      else reject(new Error(`a worker exited with ${code}`));
    });
  });
  const samples = [process.memoryUsage().rss / MiB];
  for (let i = 1; i <= lifetimes; i++) {
    await lifetime();
    if (i % SAMPLE_EVERY === 0) samples.push(process.memoryUsage().rss / MiB);
  }
  return { samples, endMs: endMs.length ? median(endMs) : null };
}

// One main-thread loop: { samples, virtualGiB }, the resident memory in MiB
// at every quarter of `cycles`, and the virtual size at the end.
async function mainLoop({ how, servers, cycles }) {
  const addon = how ? require(loader) : null;
  const quarter = Math.max(1, Math.floor(cycles / 4));
  const samples = [process.memoryUsage().rss / MiB];
  for (let i = 1; i <= cycles; i++) {
    if (addon) {
      const client = await CONNECT[how](addon, servers);
      await client.getAttributes(1);
      await client.close();
    } else {
      await openAndClose(servers.direct);
    }
    if (i % quarter === 0) samples.push(process.memoryUsage().rss / MiB);
  }
  const status = require('node:fs').readFileSync('/proc/self/status', 'utf8');
  const virtualKiB = Number((status.match(/VmSize:\s+(\d+)/) || [0, 0])[1]);
  return { samples, virtualGiB: virtualKiB / MiB };
}

// One held-clients loop: { majorPer10k, usPerCall }.
async function heldLoop({ clients: count, servers, calls }) {
  const { PerformanceObserver, constants } = require('node:perf_hooks');
  const addon = require(loader);
  const clients = [];
  for (let i = 0; i < count; i++) {
    clients.push(await CONNECT.direct(addon, servers));
  }
  // Warm up: every client's caches hold the root.
  await Promise.all(clients.map((client) => client.getAttributes(1)));
  let major = 0;
  const observer = new PerformanceObserver((list) => {
    for (const entry of list.getEntries()) if (entry.detail && entry.detail.kind === constants.NODE_PERFORMANCE_GC_MAJOR) major++;
  });
  observer.observe({ entryTypes: ['gc'] });
  const perCaller = Math.ceil(calls / (HELD_CLIENTS * CALLS_IN_FLIGHT));
  const start = process.hrtime.bigint();
  const callers = [];
  for (let c = 0; c < HELD_CLIENTS * CALLS_IN_FLIGHT; c++) {
    const client = clients[c % count];
    callers.push((async () => {
      for (let i = 0; i < perCaller; i++) await client.getAttributes(1);
    })());
  }
  await Promise.all(callers);
  const made = perCaller * HELD_CLIENTS * CALLS_IN_FLIGHT;
  const usPerCall = Number(process.hrtime.bigint() - start) / 1e3 / made;
  await new Promise((resolve) => setImmediate(resolve));
  observer.disconnect();
  for (const client of clients) await client.close();
  return { majorPer10k: (major * 10000) / made, usPerCall };
}

const CHILDREN = { workerLoop, mainLoop, heldLoop };

function runChild(kind, spec) {
  const result = spawnSync(process.execPath, [__filename, '--child', kind, JSON.stringify(spec)],
    { encoding: 'utf8', timeout: 1800000 });
  if (result.status !== 0) throw new Error(`${spec.name}: exit ${result.status} ${result.signal || ''}\n${result.stderr}`);
  return JSON.parse(result.stdout.trim().split('\n').pop());
}

// "median (min .. max)"
function spread(values, digits = 0) {
  return `${median(values).toFixed(digits)} (${Math.min(...values).toFixed(digits)} .. ${Math.max(...values).toFixed(digits)})`;
}

// Prints a table of resident memory samples per loop; returns each loop's
// median growth per step from the first sample after the start to the last.
function printSamples(loops, samples, points, label) {
  console.log(`resident MiB: median (min .. max) at ${points.join(', ')} ${label}`);
  const growth = {};
  for (const [i, loop] of loops.entries()) {
    const cells = points.map((_, p) => spread(samples[i].map((s) => s[p])));
    console.log(`  ${loop.name.padEnd(22)} ${cells.map((c) => c.padEnd(15)).join(' ')}`);
    const from = Math.min(1, points.length - 1);
    const steps = Math.max(1, points[points.length - 1] - points[from]);
    growth[loop.name] = median(samples[i].map((s) => (s[s.length - 1] - s[from]) * 1024)) / steps;
  }
  return growth;
}

function workersSection(servers, lifetimes, runs) {
  const results = WORKER_LOOPS.map(() => []);
  for (let run = 0; run < runs; run++) {
    for (const [i, loop] of WORKER_LOOPS.entries()) results[i].push(runChild('workerLoop', { ...loop, servers, lifetimes }));
  }
  const points = results[0][0].samples.map((_, p) => p * SAMPLE_EVERY);
  const growth = printSamples(WORKER_LOOPS, results.map((r) => r.map((x) => x.samples)), points, 'lifetimes');
  console.log('');
  console.log('a worker\'s end, from its last message to its exit event: ms, median of the runs\' medians (min .. max)');
  for (const [i, loop] of WORKER_LOOPS.entries()) {
    const ends = results[i].map((x) => x.endMs).filter((x) => x !== null);
    if (ends.length) console.log(`  ${loop.name.padEnd(22)} ${spread(ends, 1)}`);
  }
  console.log('');
  console.log(`Summary (growth from ${points[Math.min(1, points.length - 1)]} lifetimes to the last, ` +
    'KiB per lifetime, median of the runs):');
  const base = growth['plain TCP'];
  for (const loop of WORKER_LOOPS) {
    const extra = loop.name === 'plain TCP' ? '' : `; ${(growth[loop.name] - base).toFixed(1)} KiB more than plain TCP`;
    console.log(`  ${loop.name.padEnd(22)} ${growth[loop.name].toFixed(1)} KiB per lifetime${extra}`);
  }
}

function mainSection(servers, cycles, runs) {
  const results = MAIN_LOOPS.map(() => []);
  for (let run = 0; run < runs; run++) {
    for (const [i, loop] of MAIN_LOOPS.entries()) results[i].push(runChild('mainLoop', { ...loop, servers, cycles }));
  }
  const quarter = Math.max(1, Math.floor(cycles / 4));
  const points = results[0][0].samples.map((_, p) => p * quarter);
  const growth = printSamples(MAIN_LOOPS, results.map((r) => r.map((x) => x.samples)), points,
    'clients made and dropped by the main thread, no forced collection');
  console.log('');
  console.log(`Summary (growth from ${points[1]} clients to the last, KiB per client, median of the runs; ` +
    'virtual size at the end):');
  for (const [i, loop] of MAIN_LOOPS.entries()) {
    const extra = loop.name === 'plain TCP' ? '' : `; ${(growth[loop.name] - growth['plain TCP']).toFixed(1)} KiB more than plain TCP`;
    console.log(`  ${loop.name.padEnd(22)} ${growth[loop.name].toFixed(1)} KiB per client${extra}; ` +
      `virtual ${spread(results[i].map((x) => x.virtualGiB), 1)} GiB`);
  }
}

function heldSection(servers, calls, runs) {
  const results = HELD_LOOPS.map(() => []);
  for (let run = 0; run < runs; run++) {
    for (const [i, loop] of HELD_LOOPS.entries()) results[i].push(runChild('heldLoop', { ...loop, servers, calls }));
  }
  console.log(`${HELD_CLIENTS * CALLS_IN_FLIGHT} callers, ${calls} getAttributes calls: ` +
    'major collections per 10,000 calls and microseconds per call, median (min .. max)');
  for (const [i, loop] of HELD_LOOPS.entries()) {
    console.log(`  ${loop.name.padEnd(22)} ${spread(results[i].map((x) => x.majorPer10k), 2).padEnd(22)} ` +
      `${spread(results[i].map((x) => x.usPerCall), 2)} us`);
  }
  const ratio = (f) => median(results[0].map(f)) / median(results[1].map(f));
  console.log('');
  console.log(`Summary: ${HELD_CLIENTS} held clients take ${ratio((x) => x.usPerCall).toFixed(2)}x the time per call ` +
    `of one client; major collections ${median(results[0].map((x) => x.majorPer10k)).toFixed(2)} vs ` +
    `${median(results[1].map((x) => x.majorPer10k)).toFixed(2)} per 10,000 calls`);
}

async function main() {
  const lifetimes = option('lifetimes', 200);
  const cycles = option('cycles', 2000);
  const calls = option('calls', 100000);
  const runs = option('runs', 3);
  const sections = listOption('sections', SECTIONS);
  const { startLocalServer, DISK_NAME } = require('../tamsel-node/testing/local_server');
  const server = await startLocalServer();
  const behindMount = await startLocalServer(['--mount-server']);
  const servers = {
    direct: server.fileServers[0], mountServer: behindMount.mountServer, mountToken: behindMount.mountToken,
    diskName: DISK_NAME,
  };
  try {
    console.log('Set-up:');
    console.log(machineLine());
    console.log(`  node ${process.version}; addon ${process.env.TAMSEL_NODE_ADDON || 'of build/release'}`);
    console.log(`  ${runs} runs per loop, each in a fresh process, loops alternating; local file server ` +
      `${servers.direct}, local mount server ${servers.mountServer} (plain TCP) before another`);
    console.log(`  worker lifetimes: ${lifetimes} per loop, resident memory every ${SAMPLE_EVERY}; ` +
      `dropped clients: ${cycles} per loop; held clients: ${calls} calls`);
    if (sections.includes('workers')) {
      console.log('');
      console.log('== Worker lifetimes');
      workersSection(servers, lifetimes, runs);
    }
    if (sections.includes('main')) {
      console.log('');
      console.log('== Clients the main thread makes and drops');
      mainSection(servers, cycles, runs);
    }
    if (sections.includes('held')) {
      console.log('');
      console.log('== Held clients');
      heldSection(servers, calls, runs);
    }
  } finally {
    await Promise.all([server.stop(), behindMount.stop()]);
  }
}

const at = process.argv.indexOf('--child');
if (at !== -1) {
  CHILDREN[process.argv[at + 1]](JSON.parse(process.argv[at + 2])).then((result) => {
    console.log(JSON.stringify(result));
    // The clients a loop dropped may hold the event loop open (their
    // collection is the engine's to schedule): the loop is done.
    process.exit(0);
  }, (err) => {
    console.error(err);
    process.exit(1);
  });
} else {
  main().catch((err) => {
    console.error(err);
    process.exitCode = 1;
  });
}
