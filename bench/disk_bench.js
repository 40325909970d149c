'use strict';
// The disk methods of the addon end to end, against the local file server
// on loopback, each figure beside a baseline measured in the same run:
//
//   B1  cold sequential 1 MiB readInode through a file: GB/s and client CPU
//       per GiB beside raw single-stream loopback TCP (node:net, 1 MiB
//       writes; the CPU of both ends) and the client's minor page faults
//       per MiB; the warm re-read beside Buffer copy throughput.
//   B2  cached getAttributes, 1 and 64 in flight, beside fs.promises.stat on
//       /dev/shm and the testing build's no-op call (the same method frame),
//       the three alternating run by run.
//   B3  uncached lookupInode and getAttributes (caches drained before each
//       call): p50, p99 and client CPU per call beside a 64-byte loopback
//       TCP ping-pong (its CPU: both ends).
//   B4  files created, written with 4 KiB and released in one checked-out
//       directory, then one sync: files/s beside fs.promises open, write and
//       close on /dev/shm; the sync's own time; client CPU per file.
//   B5  a tree (branching, depth, files per directory): create, stat, paged
//       listing, rename and unlink phases, ops/s and CPU per operation beside
//       node fs on /dev/shm.
//   B6  64 concurrent uncached 32 KiB random reads: throughput beside
//       window x size / round trip (the ping-pong's round trip).
//   B7  the first readDirectory of a large directory (server pages of 20,000
//       entries with attributes, caches drained before each), at each size
//       given: client CPU per listed entry and of the paging through all
//       entries, beside Node's fs.promises.readdir (and readdir + lstat of
//       each) of a /dev/shm directory of the same size; and the resident
//       memory per entry of the first listing in a fresh process, at its peak
//       during the call and while the handle holds its snapshot.
//
// Each section runs over each mode of TAMSEL_BENCH_MODES (default
// "direct,tls"; "insecure" goes through the mount server over plain TCP).
// A section that fails prints its error and the program goes on.
//
// Run it after building the release tree (the addon, its testing build and
// the local file server program):
//   node bench/disk_bench.js
// Sizes (defaults keep the whole program to a few minutes on a busy machine):
//   TAMSEL_BENCH_RUNS        repetitions per figure (5; the median is shown)
//   TAMSEL_BENCH_B1_MIB      B1 file size in MiB (64)
//   TAMSEL_BENCH_B2_INODES   B2 inodes (2000)  TAMSEL_BENCH_B2_CALLS calls per run (20000)
//   TAMSEL_BENCH_B3_OPS      B3 operations per run (300)
//   TAMSEL_BENCH_B4_FILES    B4 files per run (1000)
//   TAMSEL_BENCH_B5_BRANCHING, TAMSEL_BENCH_B5_DEPTH, TAMSEL_BENCH_B5_FILES
//                            B5 tree shape (3, 3, 4)
//   TAMSEL_BENCH_B6_BATCHES  B6 batches of 64 reads per run (50)
//   TAMSEL_BENCH_B7_ENTRIES  B7 directory sizes, comma-separated (100000)
//   TAMSEL_BENCH_B7_PAGE     B7 entries per server page (20000)
const fs = require('node:fs');
const fsp = require('node:fs/promises');
const net = require('node:net');
const os = require('node:os');
const path = require('node:path');
const { spawn } = require('node:child_process');
const { addon, startDisk, resolve } = require('../tamsel-node/testing/disk');
const { startForMode } = require('../tamsel-node/testing/local_server');
const { median, machineLine } = require('./support');

const MiB = 1048576;
const ROOT = 1;
const ME = { user: { uid: 0, gid: 0 } };
const DIR_PARAMS = { inodeType: 'Directory', uid: 0, gid: 0, mode: 0o755 };
const FILE_PARAMS = { inodeType: 'File', uid: 0, gid: 0, mode: 0o644 };

function sizeFromEnv(name, fallback) {
  const given = process.env[name];
  if (given === undefined || given === '') return fallback;
  const value = Number(given);
  if (!Number.isInteger(value) || value <= 0) throw new Error(`${name} takes a positive integer`);
  return value;
}
const RUNS = sizeFromEnv('TAMSEL_BENCH_RUNS', 5);
const B1_MIB = sizeFromEnv('TAMSEL_BENCH_B1_MIB', 64);
const B2_INODES = sizeFromEnv('TAMSEL_BENCH_B2_INODES', 2000);
const B2_CALLS = sizeFromEnv('TAMSEL_BENCH_B2_CALLS', 20000);
const B3_OPS = sizeFromEnv('TAMSEL_BENCH_B3_OPS', 300);
const B4_FILES = sizeFromEnv('TAMSEL_BENCH_B4_FILES', 1000);
const B5_BRANCHING = sizeFromEnv('TAMSEL_BENCH_B5_BRANCHING', 3);
const B5_DEPTH = sizeFromEnv('TAMSEL_BENCH_B5_DEPTH', 3);
const B5_FILES = sizeFromEnv('TAMSEL_BENCH_B5_FILES', 4);
const B6_BATCHES = sizeFromEnv('TAMSEL_BENCH_B6_BATCHES', 50);
const B7_ENTRIES = (process.env.TAMSEL_BENCH_B7_ENTRIES || '100000').split(',').map((size) => {
  const value = Number(size);
  if (!Number.isInteger(value) || value <= 0) throw new Error('TAMSEL_BENCH_B7_ENTRIES takes positive integers');
  return value;
});
const B7_SERVER_PAGE = sizeFromEnv('TAMSEL_BENCH_B7_PAGE', 20000);
const B6_WINDOW = 64;
const B6_READ = 32768;
const MODES = (process.env.TAMSEL_BENCH_MODES || 'direct,tls').split(',').filter(Boolean);
const SHM = fs.existsSync('/dev/shm') ? '/dev/shm' : os.tmpdir();

const now = () => process.hrtime.bigint();
const secondsSince = (start) => Number(process.hrtime.bigint() - start) / 1e9;

const percentile = (values, p) => {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.min(sorted.length - 1, Math.floor((p / 100) * sorted.length))];
};

// `RUNS` results of `run(index)` (after one warm-up unless told otherwise).
async function repeat(run, { warmUp = true } = {}) {
  if (warmUp) await run(-1);
  const values = [];
  for (let i = 0; i < RUNS; i++) values.push(await run(i));
  return values;
}

// "median (min .. max) unit" of several runs.
function figure(values, unit, digits = 2) {
  const f = (v) => v.toFixed(digits);
  return `${f(median(values))} ${unit} (spread ${f(Math.min(...values))} .. ${f(Math.max(...values))})`;
}

function line(label, values, unit, digits) {
  console.log(`  ${label.padEnd(42)} ${figure(values, unit, digits)}`);
}

function ratio(label, value, baseline, what) {
  console.log(`  ${label.padEnd(42)} ${(value / baseline).toFixed(3)}x ${what}`);
}

async function section(title, body) {
  console.log('');
  console.log(title);
  try {
    await body();
  } catch (error) {
    console.log(`  FAILED: ${error && error.stack ? error.stack.split('\n').slice(0, 3).join(' | ') : error}`);
  }
}

// A server for `mode` seeded with `seeds`, and one client; `body(disk,
// client)`, then both closed whatever happens.
async function withDisk(mode, seeds, body) {
  const disk = await startDisk(mode, seeds);
  let client;
  try {
    client = await disk.connect();
    return await body(disk, client);
  } finally {
    if (client) await client.close().catch(() => {});
    await disk.stop();
  }
}

// ---- Baselines over loopback TCP ----------------------------------------

function listen(onConnection) {
  return new Promise((done, failed) => {
    const server = net.createServer(onConnection);
    server.once('error', failed);
    server.listen(0, '127.0.0.1', () => done(server));
  });
}

function connectTo(server) {
  return new Promise((done, failed) => {
    const socket = net.connect(server.address().port, '127.0.0.1', () => done(socket));
    socket.once('error', failed);
    socket.setNoDelay(true);
  });
}

// Seconds to push `bytes` in 1 MiB writes from a client to a server over one
// loopback connection, counted until the server has read them all.
async function rawTcpSeconds(bytes) {
  let received = 0;
  let finished;
  const allIn = new Promise((done) => { finished = done; });
  const server = await listen((socket) => {
    socket.on('data', (chunk) => {
      received += chunk.length;
      if (received >= bytes) finished();
    });
  });
  const socket = await connectTo(server);
  const chunk = Buffer.alloc(MiB, 7);
  const start = now();
  for (let sent = 0; sent < bytes; sent += MiB) {
    if (!socket.write(chunk)) await new Promise((done) => socket.once('drain', done));
  }
  await allIn;
  const seconds = secondsSince(start);
  socket.destroy();
  server.close();
  return seconds;
}

// Round-trip times (seconds) of `count` 64-byte pings over one loopback
// connection, each answered by the server with 64 bytes.
async function pingPongSeconds(count) {
  const server = await listen((socket) => {
    socket.setNoDelay(true);
    let pending = 0;
    socket.on('data', (chunk) => {
      pending += chunk.length;
      while (pending >= 64) {
        pending -= 64;
        socket.write(Buffer.alloc(64, 1));
      }
    });
  });
  const socket = await connectTo(server);
  let waiting = null;
  let got = 0;
  socket.on('data', (chunk) => {
    got += chunk.length;
    if (got >= 64 && waiting) {
      got -= 64;
      const done = waiting;
      waiting = null;
      done();
    }
  });
  const ping = Buffer.alloc(64, 2);
  const times = [];
  for (let i = 0; i < count; i++) {
    const start = now();
    await new Promise((done) => { waiting = done; socket.write(ping); });
    times.push(secondsSince(start));
  }
  socket.destroy();
  server.close();
  return times;
}

// ---- B1 ------------------------------------------------------------------

// CPU seconds this process (every thread) spent since `start`, a
// process.cpuUsage() reading.
const cpuSecondsSince = (start) => {
  const used = process.cpuUsage(start);
  return (used.user + used.system) / 1e6;
};

async function b1() {
  const bytes = B1_MIB * MiB;
  const gib = bytes / (1024 * MiB);
  const cold = {};
  await section(`B1 sequential 1 MiB readInode through a ${B1_MIB} MiB file (cold: caches drained before each pass; warm: re-read)`, async () => {
    // Both ends of the raw stream run in this process, so its CPU is the
    // whole transfer's; the file server is another process, so the client's
    // CPU below is the client's alone.
    const rawCpu = [];
    const raw = await repeat(async (index) => {
      const cpu = process.cpuUsage();
      const rate = bytes / (await rawTcpSeconds(bytes)) / 1e9;
      if (index >= 0) rawCpu.push(cpuSecondsSince(cpu) / gib);
      return rate;
    });
    const chunk = Buffer.alloc(MiB, 3);
    const copy = await repeat(async () => {
      const start = now();
      for (let done = 0; done < bytes; done += MiB) Buffer.from(chunk);
      return bytes / secondsSince(start) / 1e9;
    });
    line('baseline: raw loopback TCP', raw, 'GB/s', 3);
    line('baseline: raw loopback TCP CPU (both ends)', rawCpu, 's/GiB', 3);
    line('baseline: Buffer copy (1 MiB)', copy, 'GB/s', 3);
    for (const mode of MODES) {
      try {
        await withDisk(mode, [`file /big ${bytes}`], async (disk, client) => {
          const big = await resolve(client, '/big');
          const pass = async () => {
            const start = now();
            for (let offset = 0; offset < bytes; offset += MiB) {
              const got = await client.readInode(big, offset, MiB, ME);
              if (got.length !== MiB) throw new Error(`short read at ${offset}: ${got.length}`);
            }
            return bytes / secondsSince(start) / 1e9;
          };
          const coldCpu = [];
          const coldFaults = [];
          const coldRates = await repeat(async (index) => {
            client.invalidateCache();
            const cpu = process.cpuUsage();
            const faults = process.resourceUsage().minorPageFault;
            const rate = await pass();
            if (index >= 0) {
              coldCpu.push(cpuSecondsSince(cpu) / gib);
              coldFaults.push((process.resourceUsage().minorPageFault - faults) / B1_MIB);
            }
            return rate;
          });
          const warmRates = await repeat(pass);
          cold[mode] = median(coldRates);
          line(`${mode}: cold`, coldRates, 'GB/s', 3);
          ratio(`${mode}: cold / raw TCP`, median(coldRates), median(raw), 'of raw loopback TCP');
          line(`${mode}: cold client CPU`, coldCpu, 's/GiB', 3);
          ratio(`${mode}: cold CPU / raw TCP CPU`, median(coldCpu), median(rawCpu), 'of raw loopback TCP (both ends)');
          // Each fault of fresh memory costs more than copying its 4 KiB.
          line(`${mode}: cold client page faults`, coldFaults, 'per MiB', 0);
          line(`${mode}: warm re-read`, warmRates, 'GB/s', 3);
          ratio(`${mode}: warm / Buffer copy`, median(warmRates), median(copy), 'of Buffer copy');
        });
      } catch (error) {
        console.log(`  ${mode}: FAILED: ${error.message}`);
      }
    }
    if (cold.tls && cold.direct) ratio('tls cold / direct cold', cold.tls, cold.direct, 'of plain TCP');
  });
}

// ---- B2 ------------------------------------------------------------------

// `calls` calls of `make`, `inFlight` chains at a time: calls per second, and
// microseconds of process CPU time (all threads, user and system) per call.
async function callRate(make, calls, inFlight) {
  const perChain = Math.ceil(calls / inFlight);
  let next = 0;
  const chain = async () => {
    for (let i = 0; i < perChain; i++) await make(next++);
  };
  const cpu = process.cpuUsage();
  const start = now();
  await Promise.all(Array.from({ length: inFlight }, chain));
  const done = perChain * inFlight;
  const used = process.cpuUsage(cpu);
  return { rate: done / secondsSince(start), cpu: (used.user + used.system) / done };
}

async function b2() {
  await section(`B2 cached getAttributes over ${B2_INODES} inodes, ${B2_CALLS} calls per run, 1 and 64 in flight`, async () => {
    const hooks = addon.testHooks;
    const noopClient = hooks.newInstance();
    const shmFile = path.join(SHM, `tamsel_bench_${process.pid}_stat`);
    fs.writeFileSync(shmFile, 'x');
    const seeds = ['dir /a'];
    for (let i = 0; i < B2_INODES; i++) seeds.push(`file /a/f${i} ${i % 100}`);
    try {
      for (const mode of MODES) {
        try {
          await withDisk(mode, seeds, async (disk, client) => {
            const dir = await resolve(client, '/a');
            const ids = [];
            for (let i = 0; i < B2_INODES; i++) ids.push((await client.lookupInode(dir, `f${i}`, ME)).inodeId);
            for (const id of ids) await client.getAttributes(id, ME);
            for (const n of [1, 64]) {
              // The baseline, the no-op call and the method in turn, run by
              // run, so that a change in the machine's load falls on all three.
              const scenarios = {
                stat: () => callRate(() => fsp.stat(shmFile), B2_CALLS, n),
                noop: () => callRate(() => hooks.frameNoop.call(noopClient), B2_CALLS, n),
                get: () => callRate((k) => client.getAttributes(ids[k % ids.length], ME), B2_CALLS, n),
              };
              const rates = { stat: [], noop: [], get: [] };
              const cpu = { stat: [], noop: [], get: [] };
              await repeat(async (run) => {
                for (const [name, measure] of Object.entries(scenarios)) {
                  const measured = await measure();
                  if (run < 0) continue;
                  rates[name].push(measured.rate);
                  cpu[name].push(measured.cpu);
                }
              });
              const labels = { stat: 'baseline: fs.promises.stat', noop: `${mode}: no-op call`, get: `${mode}: getAttributes` };
              for (const [name, label] of Object.entries(labels)) {
                line(`${label}, ${n} in flight`, rates[name], 'calls/s', 0);
                line(`${label}, ${n} in flight, CPU`, cpu[name], 'us/call', 2);
              }
              ratio(`${mode}: ${n} in flight / fs.promises.stat`, median(rates.get), median(rates.stat), 'of the stat call rate');
              ratio(`${mode}: ${n} in flight, CPU / stat`, median(cpu.get), median(cpu.stat), 'of the stat CPU per call');
              ratio(`${mode}: ${n} in flight / no-op`, median(rates.get), median(rates.noop), 'of the no-op call rate');
            }
          });
        } catch (error) {
          console.log(`  ${mode}: FAILED: ${error.message}`);
        }
      }
    } finally {
      fs.rmSync(shmFile, { force: true });
    }
  });
}

// ---- B3 ------------------------------------------------------------------

async function b3() {
  await section(`B3 uncached lookupInode and getAttributes (caches drained before each), ${B3_OPS} operations per run`, async () => {
    const pingCpu = [];
    const pings = await repeat(async (run) => {
      const cpu = process.cpuUsage();
      const times = await pingPongSeconds(B3_OPS);
      if (run >= 0) pingCpu.push((cpuSecondsSince(cpu) / B3_OPS) * 1e6);
      return times;
    });
    const pingP50 = median(pings.map((t) => percentile(t, 50) * 1e6));
    const pingP99 = median(pings.map((t) => percentile(t, 99) * 1e6));
    line('baseline: 64-byte TCP ping-pong p50', pings.map((t) => percentile(t, 50) * 1e6), 'us', 1);
    line('baseline: 64-byte TCP ping-pong p99', pings.map((t) => percentile(t, 99) * 1e6), 'us', 1);
    line('baseline: ping-pong CPU (both ends)', pingCpu, 'us/round trip', 1);
    const seeds = ['dir /a'];
    for (let i = 0; i < 64; i++) seeds.push(`file /a/f${i} 10`);
    for (const mode of MODES) {
      try {
        await withDisk(mode, seeds, async (disk, client) => {
          const dir = await resolve(client, '/a');
          const ids = [];
          for (let i = 0; i < 64; i++) ids.push((await client.lookupInode(dir, `f${i}`, ME)).inodeId);
          const operations = {
            lookupInode: (i) => client.lookupInode(dir, `f${i % 64}`, ME),
            getAttributes: (i) => client.getAttributes(ids[i % 64], ME),
          };
          for (const [name, call] of Object.entries(operations)) {
            // CPU of every thread of this process while each call is in
            // flight (the cache drain before it not counted).
            const cpuPerCall = [];
            const runs = await repeat(async (run) => {
              const times = [];
              let cpuSeconds = 0;
              for (let i = 0; i < B3_OPS; i++) {
                client.invalidateCache();
                const cpu = process.cpuUsage();
                const start = now();
                await call(i);
                times.push(secondsSince(start));
                cpuSeconds += cpuSecondsSince(cpu);
              }
              if (run >= 0) cpuPerCall.push((cpuSeconds / B3_OPS) * 1e6);
              return times;
            });
            const p50 = runs.map((t) => percentile(t, 50) * 1e6);
            const p99 = runs.map((t) => percentile(t, 99) * 1e6);
            line(`${mode}: ${name} p50`, p50, 'us', 1);
            ratio(`${mode}: ${name} p50 / ping p50`, median(p50), pingP50, 'round trips');
            line(`${mode}: ${name} p99`, p99, 'us', 1);
            ratio(`${mode}: ${name} p99 / ping p99`, median(p99), pingP99, 'round trips');
            line(`${mode}: ${name} client CPU`, cpuPerCall, 'us/call', 1);
            ratio(`${mode}: ${name} CPU / ping-pong CPU`, median(cpuPerCall), median(pingCpu), 'of a ping-pong round trip');
          }
        });
      } catch (error) {
        console.log(`  ${mode}: FAILED: ${error.message}`);
      }
    }
    console.log('  1 ms server delay: skipped (the local file server program has no per-answer delay option)');
  });
}

// ---- B4 ------------------------------------------------------------------

async function b4() {
  await section(`B4 ${B4_FILES} files created, written with 4 KiB and released in one checked-out directory, then one sync`, async () => {
    const block = Buffer.alloc(4096, 5);
    const baseCpu = [];
    const base = await repeat(async (run) => {
      const dir = fs.mkdtempSync(path.join(SHM, 'tamsel_bench_b4_'));
      try {
        const start = now();
        const cpuStart = process.cpuUsage();
        for (let i = 0; i < B4_FILES; i++) {
          const handle = await fsp.open(path.join(dir, `f${i}`), 'w');
          await handle.write(block, 0, block.length, 0);
          await handle.close();
        }
        if (run >= 0) baseCpu.push(cpuSecondsSince(cpuStart) * 1e6 / B4_FILES);
        return B4_FILES / secondsSince(start);
      } finally {
        fs.rmSync(dir, { recursive: true, force: true });
      }
    });
    line('baseline: fs.promises on /dev/shm', base, 'files/s', 0);
    line('baseline: CPU per file (node process)', baseCpu, 'us', 1);
    for (const mode of MODES) {
      try {
        await withDisk(mode, [], async (disk, client) => {
          const syncTimes = [];
          const local = [];
          const cpu = [];
          const total = await repeat(async (run) => {
            const top = await client.create(ROOT, `b4_${run + 1}`, DIR_PARAMS, ME);
            await client.checkout(top.inodeId);
            const start = now();
            const cpuStart = process.cpuUsage();
            for (let i = 0; i < B4_FILES; i++) {
              const made = await client.create(top.inodeId, `f${i}`, FILE_PARAMS, ME);
              const opened = await client.openFile(made.inodeId, 2, ME);
              await client.writeData(made.inodeId, 0, block, ME);
              await client.releaseFile(made.inodeId, opened.fileHandle, ME);
            }
            const localSeconds = secondsSince(start);
            const syncStart = now();
            await client.sync();
            const syncSeconds = secondsSince(syncStart);
            if (run >= 0) {
              syncTimes.push(syncSeconds * 1e3);
              local.push(B4_FILES / localSeconds);
              cpu.push(cpuSecondsSince(cpuStart) * 1e6 / B4_FILES);
            }
            return B4_FILES / (localSeconds + syncSeconds);
          });
          line(`${mode}: files/s, sync included`, total, 'files/s', 0);
          ratio(`${mode}: / fs.promises`, median(total), median(base), 'of /dev/shm');
          line(`${mode}: files/s before the sync`, local, 'files/s', 0);
          line(`${mode}: the sync alone`, syncTimes, 'ms', 1);
          line(`${mode}: client CPU per file, sync included`, cpu, 'us', 1);
          ratio(`${mode}: CPU per file / fs.promises`, median(cpu), median(baseCpu), 'of the node process on /dev/shm');
        });
      } catch (error) {
        console.log(`  ${mode}: FAILED: ${error.message}`);
      }
    }
    console.log('  wire requests per file: not shown (the server program counts mount requests only)');
  });
}

// ---- B5 ------------------------------------------------------------------

// The directories of the tree as [parentIndex, name] in creation order
// (index 0 is the top, parent -1).
function treeShape() {
  const dirs = [[-1, 'top', 0]];
  for (let i = 0; i < dirs.length; i++) {
    const [, , depth] = dirs[i];
    if (depth >= B5_DEPTH) continue;
    for (let b = 0; b < B5_BRANCHING; b++) dirs.push([i, `d${b}`, depth + 1]);
  }
  return dirs;
}

// Runs the five phases through `ops` and returns ops/s per phase, and in
// `cpu` the process's CPU microseconds per operation of each phase.
async function treePhases(ops) {
  const dirs = treeShape();
  const cpu = {};
  const rates = { cpu };
  const timed = async (phase, count, body) => {
    const start = now();
    const cpuStart = process.cpuUsage();
    await body();
    rates[phase] = count / secondsSince(start);
    cpu[phase] = (cpuSecondsSince(cpuStart) * 1e6) / count;
  };
  const handles = new Array(dirs.length);
  const files = dirs.length * B5_FILES;
  await timed('create', dirs.length + files, async () => {
    for (let i = 0; i < dirs.length; i++) {
      const [parent, name] = dirs[i];
      handles[i] = await ops.mkdir(parent < 0 ? null : handles[parent], name);
      for (let f = 0; f < B5_FILES; f++) await ops.createFile(handles[i], `f${f}`);
    }
  });
  await timed('stat', dirs.length + files, async () => {
    for (let i = 0; i < dirs.length; i++) {
      await ops.stat(i === 0 ? null : handles[dirs[i][0]], dirs[i][1], handles[i]);
      for (let f = 0; f < B5_FILES; f++) await ops.stat(handles[i], `f${f}`);
    }
  });
  let listed = 0;
  await timed('list', dirs.length, async () => {
    for (let i = 0; i < dirs.length; i++) listed += await ops.list(handles[i]);
  });
  if (listed !== files + dirs.length - 1) throw new Error(`listed ${listed} entries, expected ${files + dirs.length - 1}`);
  await timed('rename', files, async () => {
    for (let i = 0; i < dirs.length; i++) {
      for (let f = 0; f < B5_FILES; f++) await ops.rename(handles[i], `f${f}`, `g${f}`);
    }
  });
  await timed('unlink', files, async () => {
    for (let i = 0; i < dirs.length; i++) {
      for (let f = 0; f < B5_FILES; f++) await ops.unlink(handles[i], `g${f}`);
    }
  });
  return rates;
}

const PHASES = ['create', 'stat', 'list', 'rename', 'unlink'];

async function b5() {
  const dirs = treeShape().length;
  await section(`B5 a tree of branching ${B5_BRANCHING} and depth ${B5_DEPTH} (${dirs} directories) with ${B5_FILES} files in each ` +
    `(${dirs * B5_FILES} files): create, stat, paged listing (pages of 100), rename and unlink (files) phases`, async () => {
    const baseRuns = await repeat(async () => {
      const root = fs.mkdtempSync(path.join(SHM, 'tamsel_bench_b5_'));
      try {
        return await treePhases({
          mkdir: async (parent, name) => {
            const made = path.join(parent || root, name);
            await fsp.mkdir(made);
            return made;
          },
          createFile: async (dir, name) => (await fsp.open(path.join(dir, name), 'w')).close(),
          stat: async (dir, name) => fsp.stat(path.join(dir || root, name)),
          list: async (dir) => {
            const opened = await fsp.opendir(dir, { bufferSize: 100 });
            let count = 0;
            for await (const entry of opened) count += entry ? 1 : 0;
            return count;
          },
          rename: (dir, from, to) => fsp.rename(path.join(dir, from), path.join(dir, to)),
          unlink: (dir, name) => fsp.unlink(path.join(dir, name)),
        });
      } finally {
        fs.rmSync(root, { recursive: true, force: true });
      }
    });
    const base = {};
    const baseCpu = {};
    for (const phase of PHASES) {
      base[phase] = baseRuns.map((r) => r[phase]);
      baseCpu[phase] = baseRuns.map((r) => r.cpu[phase]);
      line(`baseline: node fs /dev/shm ${phase}`, base[phase], 'ops/s', 0);
      line(`baseline: node fs ${phase} CPU per op`, baseCpu[phase], 'us', 1);
    }
    for (const mode of MODES) {
      try {
        await withDisk(mode, [], async (disk, client) => {
          const runs = await repeat(async (run) => {
            const top = await client.create(ROOT, `b5_${run + 1}`, DIR_PARAMS, ME);
            await client.checkout(top.inodeId);
            const rates = await treePhases({
              mkdir: async (parent, name) => (await client.create(parent === null ? top.inodeId : parent, name, DIR_PARAMS, ME)).inodeId,
              createFile: (dir, name) => client.create(dir, name, FILE_PARAMS, ME),
              stat: async (dir, name, id) => {
                if (id !== undefined) return client.getAttributes(id, ME);
                return client.lookupInode(dir === null ? top.inodeId : dir, name, ME);
              },
              list: async (dir) => {
                const handle = await client.openDirectory(dir, ME);
                let count = 0;
                let cursor;
                do {
                  const page = await client.readDirectory(dir, handle, 100, cursor, ME);
                  count += page.entries.filter((e) => e.name !== '.' && e.name !== '..').length;
                  cursor = page.nextCursor;
                } while (cursor !== undefined);
                client.closeDirectory(dir, handle);
                return count;
              },
              rename: (dir, from, to) => client.rename(dir, from, dir, to, ME),
              unlink: (dir, name) => client.unlink(dir, name, ME),
            });
            await client.sync();
            return rates;
          });
          for (const phase of PHASES) {
            const values = runs.map((r) => r[phase]);
            const cpu = runs.map((r) => r.cpu[phase]);
            line(`${mode}: ${phase}`, values, 'ops/s', 0);
            ratio(`${mode}: ${phase} / node fs`, median(values), median(base[phase]), 'of /dev/shm');
            line(`${mode}: ${phase} client CPU per op`, cpu, 'us', 1);
          }
        });
      } catch (error) {
        console.log(`  ${mode}: FAILED: ${error.message}`);
      }
    }
  });
}

// ---- B6 ------------------------------------------------------------------

async function b6() {
  const fileBytes = 64 * MiB;
  await section(`B6 ${B6_WINDOW} concurrent uncached ${B6_READ / 1024} KiB random reads in a ${fileBytes / MiB} MiB file, ` +
    `${B6_BATCHES} batches per run (caches drained before each batch)`, async () => {
    const pings = await repeat(async () => pingPongSeconds(200));
    const rtt = median(pings.map((t) => percentile(t, 50)));
    const bound = (B6_WINDOW * B6_READ) / rtt / 1e6;
    console.log(`  baseline: window x size / round trip = ${B6_WINDOW} x ${B6_READ} B / ${(rtt * 1e6).toFixed(1)} us ` +
      `(64-byte ping-pong p50) = ${bound.toFixed(1)} MB/s`);
    let seed = 12345;
    const random = () => {
      seed = (seed * 1103515245 + 12345) & 0x7fffffff;
      return seed;
    };
    for (const mode of MODES) {
      try {
        await withDisk(mode, [`file /big ${fileBytes}`], async (disk, client) => {
          const big = await resolve(client, '/big');
          const rates = await repeat(async () => {
            let seconds = 0;
            for (let batch = 0; batch < B6_BATCHES; batch++) {
              client.invalidateCache();
              const offsets = Array.from({ length: B6_WINDOW }, () => (random() % (fileBytes / B6_READ)) * B6_READ);
              const start = now();
              const got = await Promise.all(offsets.map((offset) => client.readInode(big, offset, B6_READ, ME)));
              seconds += secondsSince(start);
              if (got.some((b) => b.length !== B6_READ)) throw new Error('short read');
            }
            return (B6_BATCHES * B6_WINDOW * B6_READ) / seconds / 1e6;
          });
          line(`${mode}: throughput`, rates, 'MB/s', 1);
          ratio(`${mode}: / window x size / round trip`, median(rates), bound, 'of the bound');
        });
      } catch (error) {
        console.log(`  ${mode}: FAILED: ${error.message}`);
      }
    }
    console.log('  1 ms server delay: skipped (the local file server program has no per-answer delay option)');
    console.log('  congestion window: not shown (the addon does not expose it to JavaScript)');
  });
}

// ---- B7 ------------------------------------------------------------------

// Microseconds of this process's CPU (user and system) that `body` takes,
// with its result.
async function cpuMicros(body) {
  const before = process.cpuUsage();
  const result = await body();
  const used = process.cpuUsage(before);
  return { micros: used.user + used.system, result };
}

// Resident set size now and at its peak since the last `resetPeakResident`
// (bytes; Linux only, else the peak is the current size).
function residentBytes() {
  const now = process.memoryUsage().rss;
  try {
    const status = fs.readFileSync('/proc/self/status', 'utf8');
    const peak = /VmHWM:\s+(\d+) kB/.exec(status);
    return { now, peak: peak ? Number(peak[1]) * 1024 : now };
  } catch {
    return { now, peak: now };
  }
}

function resetPeakResident() {
  try {
    fs.writeFileSync('/proc/self/clear_refs', '5');
  } catch {
    // Not Linux: the peak reads as the current size.
  }
}

async function b7() {
  for (const n of B7_ENTRIES) await b7Size(n);
}

// A server for `mode` holding /big with `n` entries listed in pages of
// B7_SERVER_PAGE, a client connected to it and the inode of /big.
async function bigDirectory(mode, n, seeds = []) {
  const disk = await startForMode(mode, addon, ['--directory-page-size', String(B7_SERVER_PAGE), '--seed', 'dir /big',
    '--seed', `files /big ${n}`, ...seeds.flatMap((seed) => ['--seed', seed])]);
  let client;
  try {
    client = await disk.connect();
    return { disk, client, dir: await resolve(client, '/big') };
  } catch (error) {
    if (client) await client.close().catch(() => {});
    await disk.stop();
    throw error;
  }
}

// The first large listing of a process, run in a process of its own
// (TAMSEL_BENCH_B7_CHILD="n mode"): its resident growth per entry, at the
// peak of the call and with the snapshot held, as one line of JSON. Within
// one process a later listing reuses what the allocator kept from the ones
// before, so only a fresh process shows what a listing takes; a listing of
// 100 entries first takes the process's one-time costs (connections,
// buffers, thread start-up) out of the figure.
async function b7Child(spec) {
  const [n, mode] = spec.split(' ');
  const entries = Number(n);
  const { disk, client, dir } = await bigDirectory(mode, entries, ['dir /small', 'files /small 100']);
  try {
    const small = await resolve(client, '/small');
    const warm = await client.openDirectory(small, ME);
    await client.readDirectory(small, warm, 1000, undefined, ME);
    client.closeDirectory(small, warm);
    client.invalidateCache();
    if (global.gc) global.gc();
    const before = residentBytes().now;
    resetPeakResident();
    const handle = await client.openDirectory(dir, ME);
    await client.readDirectory(dir, handle, 1000, undefined, ME);
    const held = residentBytes();
    client.closeDirectory(dir, handle);
    console.log(JSON.stringify({ peak: (held.peak - before) / entries, held: (held.now - before) / entries }));
  } finally {
    await client.close().catch(() => {});
    await disk.stop();
  }
}

function firstListingInChild(n, mode) {
  return new Promise((done, failed) => {
    const child = spawn(process.execPath, ['--expose-gc', __filename], {
      env: { ...process.env, TAMSEL_BENCH_B7_CHILD: `${n} ${mode}` },
      stdio: ['ignore', 'pipe', 'inherit'],
    });
    let output = '';
    child.stdout.on('data', (chunk) => { output += chunk; });
    child.once('error', failed);
    child.once('exit', (code) => {
      if (code !== 0) return failed(new Error(`the listing process exited with ${code}`));
      try {
        done(JSON.parse(output.trim().split('\n').pop()));
      } catch (error) {
        failed(error);
      }
    });
  });
}

async function b7Size(n) {
  await section(`B7 first readDirectory of ${n} entries (server pages of ${B7_SERVER_PAGE} with attributes), client CPU and memory per entry`, async () => {
    const local = fs.mkdtempSync(path.join(SHM, 'tamsel-b7-'));
    try {
      for (let i = 0; i < n; i++) fs.writeFileSync(path.join(local, `f${String(i).padStart(7, '0')}`), '');
      const names = await repeat(async () => (await cpuMicros(() => fsp.readdir(local))).micros / n);
      const stats = await repeat(async () => (await cpuMicros(async () => {
        for (const name of await fsp.readdir(local)) fs.lstatSync(path.join(local, name));
      })).micros / n);
      line('baseline: fs.promises.readdir CPU', names, 'us/entry', 3);
      line('baseline: readdir + lstat each CPU', stats, 'us/entry', 3);
      for (const mode of MODES) {
        let big;
        try {
          big = await bigDirectory(mode, n);
          const { client, dir } = big;
          const runs = await repeat(async () => {
            client.invalidateCache();
            const handle = await client.openDirectory(dir, ME);
            const first = await cpuMicros(() => client.readDirectory(dir, handle, 1000, undefined, ME));
            let cursor = first.result.nextCursor;
            let listed = first.result.entries.length;
            const rest = await cpuMicros(async () => {
              while (cursor !== undefined) {
                const page = await client.readDirectory(dir, handle, 1000, cursor, ME);
                listed += page.entries.length;
                cursor = page.nextCursor;
              }
            });
            client.closeDirectory(dir, handle);
            if (listed !== n) throw new Error(`listed ${listed} of ${n} entries`);
            return { first: first.micros / n, paging: rest.micros / n };
          });
          line(`${mode}: first readDirectory CPU`, runs.map((r) => r.first), 'us/entry', 3);
          ratio(`${mode}: first readDirectory / readdir + lstat`, median(runs.map((r) => r.first)), median(stats), 'CPU');
          line(`${mode}: later pages of 1000 CPU`, runs.map((r) => r.paging), 'us/entry', 3);
        } catch (error) {
          console.log(`  ${mode}: FAILED: ${error.message}`);
        } finally {
          if (big) {
            await big.client.close().catch(() => {});
            await big.disk.stop();
          }
        }
        try {
          const memory = await repeat(() => firstListingInChild(n, mode), { warmUp: false });
          line(`${mode}: resident growth, peak of the call`, memory.map((m) => m.peak), 'bytes/entry', 0);
          line(`${mode}: resident growth, snapshot held`, memory.map((m) => m.held), 'bytes/entry', 0);
        } catch (error) {
          console.log(`  ${mode}: memory FAILED: ${error.message}`);
        }
      }
    } finally {
      fs.rmSync(local, { recursive: true, force: true });
    }
  });
}

async function main() {
  console.log('Set-up:');
  console.log(machineLine());
  console.log(`  node ${process.version}; addon ${process.env.TAMSEL_NODE_ADDON}; runtime ${addon.testHooks.runtimeStatus().workerThreads} workers`);
  console.log(`  modes ${MODES.join(', ')}; ${RUNS} runs per figure after a warm-up, median and spread (min .. max) shown`);
  console.log(`  sizes: B1 ${B1_MIB} MiB; B2 ${B2_INODES} inodes, ${B2_CALLS} calls; B3 ${B3_OPS} ops; B4 ${B4_FILES} files; ` +
    `B5 branching ${B5_BRANCHING} depth ${B5_DEPTH} files ${B5_FILES}; B6 ${B6_BATCHES} batches of ${B6_WINDOW}; ` +
    `B7 ${B7_ENTRIES.join(', ')} entries; local baselines on ${SHM}`);
  const only = process.env.TAMSEL_BENCH_ONLY ? process.env.TAMSEL_BENCH_ONLY.split(',') : null;
  const sections = { B1: b1, B2: b2, B3: b3, B4: b4, B5: b5, B6: b6, B7: b7 };
  const started = now();
  for (const [name, run] of Object.entries(sections)) {
    if (!only || only.includes(name)) await run();
  }
  console.log('');
  console.log(`total ${secondsSince(started).toFixed(1)} s`);
}

(process.env.TAMSEL_BENCH_B7_CHILD ? b7Child(process.env.TAMSEL_BENCH_B7_CHILD) : main()).catch((error) => {
  console.error(error);
  process.exitCode = 1;
});
