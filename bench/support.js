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

// The names `--name=a,b` gives, each one of `allowed`, or all of `allowed`
// without one.
function listOption(name, allowed) {
  const prefix = `--${name}=`;
  const given = process.argv.find((arg) => arg.startsWith(prefix));
  if (!given) return allowed;
  const names = given.slice(prefix.length).split(',').filter(Boolean);
  const unknown = names.filter((n) => !allowed.includes(n));
  if (unknown.length || !names.length) throw new Error(`--${name} takes a list of ${allowed.join(', ')}`);
  return names;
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

module.exports = { option, listOption, median, machineLine };
