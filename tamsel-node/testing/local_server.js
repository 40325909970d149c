'use strict';
// Starts the project's local file server program (tamsel_local_file_server)
// for a JavaScript test, demo or benchmark and reads the addresses it
// prints. The program runs until its standard input closes: `stop()` closes
// it and waits for the exit; a parent that dies closes it too.
const path = require('node:path');
const readline = require('node:readline');
const { spawn } = require('node:child_process');
const addons = require('./addons');

const program = process.env.TAMSEL_LOCAL_FILE_SERVER ||
  path.join(path.dirname(addons.shipped), '..', 'client', 'tamsel_local_file_server');

// Resolves to { fileServers: ['127.0.0.1:port', ...], mountServer, mountToken,
// caFile, tlsServerName, stop }.
function startLocalServer(args = []) {
  return new Promise((resolve, reject) => {
    const child = spawn(program, args, { stdio: ['pipe', 'pipe', 'inherit'] });
    const info = { fileServers: [], process: child };
    const lines = readline.createInterface({ input: child.stdout });
    let ready = false;
    child.once('error', reject);
    child.once('exit', (code) => {
      if (!ready) reject(new Error(`${program} exited with ${code} before it was ready`));
    });
    lines.on('line', (line) => {
      const [key, ...rest] = line.split(' ');
      if (key === 'file-server') info.fileServers[Number(rest[0])] = rest[1];
      else if (key === 'mount-server') info.mountServer = rest[0];
      else if (key === 'mount-token') info.mountToken = rest[0];
      else if (key === 'ca-file') info.caFile = rest[0];
      else if (key === 'tls-server-name') info.tlsServerName = rest[0];
      else if (key === 'ready') {
        ready = true;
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

module.exports = { startLocalServer, program };
