'use strict';
// The process's resident memory over many worker lifetimes that use the
// addon, as a worker pool has them: workers one after another, each loading
// the addon, connecting to the local file server (connectDirect) and
// closing, then ending. Each loop runs in a fresh process, its resident
// memory read after every SAMPLE_EVERY lifetimes:
//
//   workers only   only the workers load the addon: the runtime is made
//                  and dropped with every lifetime
//   main holds     the main thread holds the addon too, so that the runtime
//                  lives through the loop
//   terminated     only the workers, each terminated with 16 calls in
//                  flight (each worker's calls are bounded)
//   plain TCP      the baseline: workers that open a loopback TCP
//                  connection to the same server and close it
//
// For each loop and point the median of several runs (min .. max), then the
// growth from the first sample to the last, per lifetime, beside the
// baseline's. The first loops should level off as "main holds" does.
//
// Run it after building the release tree (the addon and the local file
// server program):
//   node bench/worker_lifetime_bench.js [--lifetimes=200] [--runs=3]
// TAMSEL_NODE_ADDON names another build of the addon.
const path = require('node:path');
const { option, median, machineLine } = require('./support');
const { spawnSync } = require('node:child_process');

const root = path.join(__dirname, '..');
const loader = path.join(root, 'tamsel-node');
const SAMPLE_EVERY = 50;
const CALLS_IN_FLIGHT = 16;
const MAX_CALLS_PER_WORKER = 100000;
const MiB = 1048576;

const WORKER_BODIES = {
  client: `
    const client = await addon().TamselClient.connectDirect({ serverAddress });
    await client.close();`,
  terminated: `
    const client = await addon().TamselClient.connectDirect({ serverAddress });
    let calls = 0;
    const loop = () => { if (++calls <= ${MAX_CALLS_PER_WORKER}) client.getAttributes(1).then(loop, loop); };
    for (let i = 0; i < ${CALLS_IN_FLIGHT}; i++) loop();
    parentPort.postMessage('busy');
    await new Promise(() => {});`,
  tcp: `
    const [host, port] = serverAddress.split(':');
    await new Promise((resolve, reject) => {
      const socket = require('node:net').connect(Number(port), host, () => socket.end());
      socket.on('error', reject);
      socket.on('close', resolve);
    });`,
};

const LOOPS = [
  { name: 'workers only', body: 'client', mainHolds: false },
  { name: 'main holds', body: 'client', mainHolds: true },
  { name: 'terminated', body: 'terminated', mainHolds: false },
  { name: 'plain TCP', body: 'tcp', mainHolds: false },
];


// One loop in this (child) process: prints the resident memory in MiB at 0,
// SAMPLE_EVERY, 2 * SAMPLE_EVERY, ... lifetimes as JSON.
async function child({ body, mainHolds, serverAddress, lifetimes }) {
  const { Worker } = require('node:worker_threads');
  if (mainHolds) require(loader);
  const source = `
    const { parentPort } = require('node:worker_threads');
    const serverAddress = ${JSON.stringify(serverAddress)};
    const addon = () => require(${JSON.stringify(loader)});
    (async () => { ${WORKER_BODIES[body]} })().catch((err) => { console.error(err); process.exit(9); });`;
  const lifetime = () => new Promise((resolve, reject) => {
    const worker = new Worker(source, { eval: true });
    worker.on('message', () => worker.terminate());
    worker.on('error', reject);
    worker.on('exit', (code) => (code === 0 || (body === 'terminated' && code === 1)
      ? resolve() : reject(new Error(`a worker exited with ${code}`))));
  });
  const samples = [process.memoryUsage().rss / MiB];
  for (let i = 1; i <= lifetimes; i++) {
    await lifetime();
    if (i % SAMPLE_EVERY === 0) samples.push(process.memoryUsage().rss / MiB);
  }
  console.log(JSON.stringify(samples));
}

function runLoop(loop, serverAddress, lifetimes) {
  const spec = JSON.stringify({ ...loop, serverAddress, lifetimes });
  const result = spawnSync(process.execPath, [__filename, '--child', spec], { encoding: 'utf8', timeout: 600000 });
  if (result.status !== 0) throw new Error(`${loop.name}: exit ${result.status} ${result.signal || ''}\n${result.stderr}`);
  return JSON.parse(result.stdout.trim().split('\n').pop());
}

async function main() {
  const lifetimes = option('lifetimes', 200);
  const runs = option('runs', 3);
  const { startLocalServer } = require('../tamsel-node/testing/local_server');
  const server = await startLocalServer();
  try {
    console.log('Set-up:');
    console.log(machineLine());
    console.log(`  node ${process.version}; addon ${process.env.TAMSEL_NODE_ADDON || 'of build/release'}`);
    console.log(`  ${lifetimes} worker lifetimes per loop, resident memory every ${SAMPLE_EVERY}, ` +
      `${runs} runs per loop (each in a fresh process, loops alternating); local file server ${server.fileServers[0]}`);
    console.log('');

    const samples = LOOPS.map(() => []);
    for (let run = 0; run < runs; run++) {
      for (const [i, loop] of LOOPS.entries()) samples[i].push(runLoop(loop, server.fileServers[0], lifetimes));
    }

    const points = samples[0][0].map((_, p) => p * SAMPLE_EVERY);
    console.log(`resident MiB: median (min .. max) at ${points.join(', ')} lifetimes`);
    const growth = {};
    for (const [i, loop] of LOOPS.entries()) {
      const cells = points.map((_, p) => {
        const values = samples[i].map((s) => s[p]);
        return `${median(values).toFixed(0)} (${Math.min(...values).toFixed(0)} .. ${Math.max(...values).toFixed(0)})`;
      });
      console.log(`  ${loop.name.padEnd(13)} ${cells.map((c) => c.padEnd(15)).join(' ')}`);
      // From the first sample after the start, when the loop has warmed up,
      // to the last.
      const from = Math.min(1, points.length - 1);
      growth[loop.name] = median(samples[i].map((s) => (s[s.length - 1] - s[from]) * 1024)) /
        Math.max(1, (points.length - 1 - from) * SAMPLE_EVERY);
    }
    console.log('');
    console.log(`Summary (growth from ${points[Math.min(1, points.length - 1)]} lifetimes to the last, ` +
      'KiB per lifetime, median of the runs):');
    const base = growth['plain TCP'];
    for (const loop of LOOPS) {
      const extra = loop.name === 'plain TCP' ? '' : `; ${(growth[loop.name] - base).toFixed(1)} KiB more than plain TCP`;
      console.log(`  ${loop.name.padEnd(13)} ${growth[loop.name].toFixed(1)} KiB per lifetime${extra}`);
    }
  } finally {
    await server.stop();
  }
}

const at = process.argv.indexOf('--child');
if (at !== -1) {
  child(JSON.parse(process.argv[at + 1])).catch((err) => {
    console.error(err);
    process.exitCode = 1;
  });
} else {
  main().catch((err) => {
    console.error(err);
    process.exitCode = 1;
  });
}
