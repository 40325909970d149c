'use strict';
// What the JavaScript benchmarks share: their command-line options, the
// median of repeated runs, and the machine line of their set-up block.
const os = require('node:os');

// The positive integer `--name=N` gives, or `fallback` without one.
function option(name, fallback) {
  const prefix = `--${name}=`;
  const given = process.argv.find((arg) => arg.startsWith(prefix));
  const value = given ? Number(given.slice(prefix.length)) : fallback;
  if (!Number.isInteger(value) || value <= 0) throw new Error(`--${name} takes a positive integer`);
  return value;
}

function median(values) {
  const sorted = [...values].sort((a, b) => a - b);
  const middle = Math.floor(sorted.length / 2);
  return sorted.length % 2 ? sorted[middle] : (sorted[middle - 1] + sorted[middle]) / 2;
}

// "  machine: N hardware threads (model), load a b c"
function machineLine() {
  const cpus = os.cpus();
  return `  machine: ${cpus.length} hardware threads (${cpus[0] ? cpus[0].model : 'unknown'}), ` +
    `load ${os.loadavg().map((l) => l.toFixed(1)).join(' ')}`;
}

module.exports = { option, median, machineLine };
