'use strict';
// Starts the project's local file server program (tamsel_local_file_server)
// for a JavaScript test, demo or benchmark and reads the addresses it
// prints. The program runs until its standard input closes: `stop()` closes
// it and waits for the exit; a parent that dies closes it too.
//
// `startForMode(mode, addon)` gives the three ways a client reaches the
// servers, so that a suite can run in each (TAMSEL_TEST_MODE picks one for a
// whole run, `modes()` lists them):
//   direct    `connectDirect` to the file server;
//   insecure  `connect` through the local mount server over plain TCP;
//   tls       `connect` through the local mount server over TLS, the test CA
//             installed through the testing build of the addon (the shipped
//             addon cannot trust it).
const fs = require('node:fs');
const path = require('node:path');
const readline = require('node:readline');
const { spawn } = require('node:child_process');
const addons = require('./addons');

const program = process.env.TAMSEL_LOCAL_FILE_SERVER ||
  path.join(path.dirname(addons.shipped), '..', 'client', 'tamsel_local_file_server');

// The data host name of the custom region a `serverAddress` makes: what the
// file servers' certificate must name in TLS mode.
const CUSTOM_DATA_NAME = 'data.custom.custom.custom.custom.tamsel.dev';
// The disk the local mount server grants.
const DISK_NAME = 'dsk-00000000000000ff';
const MODES = ['direct', 'insecure', 'tls'];

// The server keeps every file's bytes in its heap, so a run that writes
// thousands of files grows the heap a page at a time, and on a virtual
// machine each first touch of a page is a costly fault that benchmarks would
// count against the client. glibc gives its heap transparent huge pages when
// asked: a fault then maps 2 MiB. Other tunables the caller set are kept.
function serverEnvironment() {
  const tunables = process.env.GLIBC_TUNABLES;
  const hugePages = 'glibc.malloc.hugetlb=1';
  return { ...process.env, GLIBC_TUNABLES: tunables ? `${tunables}:${hugePages}` : hugePages };
}

// Resolves to { fileServers: ['127.0.0.1:port', ...], mountServer, mountToken,
// caFile, tlsServerName, stats, stop }. `stats()` resolves to the servers'
// counts: { mountConnections, mountRequests, fileAccepted, fileOpen }.
function startLocalServer(args = []) {
  return new Promise((resolve, reject) => {
    const child = spawn(program, args, { stdio: ['pipe', 'pipe', 'inherit'], env: serverEnvironment() });
    const info = { fileServers: [], process: child };
    const lines = readline.createInterface({ input: child.stdout });
    const waitingForStats = [];
    let ready = false;
    child.once('error', reject);
    child.once('exit', (code) => {
      if (!ready) reject(new Error(`${program} exited with ${code} before it was ready`));
      for (const waiter of waitingForStats.splice(0)) waiter.reject(new Error(`${program} exited`));
    });
    lines.on('line', (line) => {
      const [key, ...rest] = line.split(' ');
      if (key === 'file-server') info.fileServers[Number(rest[0])] = rest[1];
      else if (key === 'mount-server') info.mountServer = rest[0];
      else if (key === 'mount-token') info.mountToken = rest[0];
      else if (key === 'ca-file') info.caFile = rest[0];
      else if (key === 'tls-server-name') info.tlsServerName = rest[0];
      else if (key === 'stats') {
        const counts = {};
        for (let i = 0; i + 1 < rest.length; i += 2) {
          const name = rest[i].replace(/-(.)/g, (_, c) => c.toUpperCase());
          counts[name] = Number(rest[i + 1]);
        }
        const waiter = waitingForStats.shift();
        if (waiter) waiter.resolve(counts);
      } else if (key === 'ready') {
        ready = true;
        info.stats = () => new Promise((done, failed) => {
          waitingForStats.push({ resolve: done, reject: failed });
          child.stdin.write('stats\n');
        });
        info.stop = () => new Promise((done) => {
          if (child.exitCode !== null) return done();
          child.once('exit', () => done());
          child.stdin.end();
        });
        resolve(info);
      }
    });
  });
}

// The modes this run covers: TAMSEL_TEST_MODE, or all three.
function modes() {
  const chosen = process.env.TAMSEL_TEST_MODE;
  if (!chosen) return MODES;
  if (!MODES.includes(chosen)) throw new Error(`TAMSEL_TEST_MODE must be one of ${MODES.join(', ')}`);
  return [chosen];
}

// Starts the servers for `mode` (with `extraArgs` for the program, such as
// --seed), without a client: { server, config, trustAnchors }, `config`
// being what the mode's constructor takes and `trustAnchors` the test CA a
// TLS client must be given (through the testing build's seams), else null.
// For a client in another process or thread.
async function startServerForMode(mode, extraArgs = []) {
  const args = {
    direct: [],
    insecure: ['--mount-server'],
    tls: ['--mount-server', '--tls', '--tls-name', CUSTOM_DATA_NAME],
  }[mode];
  if (!args) throw new Error(`no mode ${mode}`);
  const server = await startLocalServer([...args, ...extraArgs]);
  let config;
  if (mode === 'direct') {
    config = { serverAddress: server.fileServers[0] };
  } else {
    config = { region: 'aws-us-east-1', diskName: DISK_NAME, authToken: server.mountToken, serverAddress: server.mountServer };
    if (mode === 'insecure') config.insecure = true;
  }
  const trustAnchors = mode === 'tls' ? [fs.readFileSync(server.caFile, 'utf8')] : null;
  return { server, config, trustAnchors };
}

// Starts the servers for `mode` (with `extraArgs` for the program, such as
// --seed) and returns { mode, server, config, connect, stop }:
// `config` is the configuration `connect(extra)` passes (merged with
// `extra`) to the constructor of the mode, on `addon`'s class. TLS mode
// needs the testing build: it installs the test CA through its hooks.
async function startForMode(mode, addon, extraArgs = []) {
  if (mode === 'tls' && !addon.testHooks) throw new Error('TLS mode needs the testing build of the addon');
  const { server, config, trustAnchors } = await startServerForMode(mode, extraArgs);
  if (trustAnchors) addon.testHooks.setConnectSeams({ trustAnchors });
  const connect = (extra = {}) => {
    const merged = { ...config, ...extra };
    return mode === 'direct' ? addon.TamselClient.connectDirect(merged) : addon.TamselClient.connect(merged);
  };
  const stop = async () => {
    if (mode === 'tls') addon.testHooks.setConnectSeams();
    await server.stop();
  };
  return { mode, server, config, connect, stop };
}

module.exports = { startLocalServer, startServerForMode, startForMode, modes, program, CUSTOM_DATA_NAME, DISK_NAME, MODES };
