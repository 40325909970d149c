'use strict';
// The command-line options of the JavaScript benchmarks.

// The positive integer `--name=N` gives, or `fallback` without one.
function option(name, fallback) {
  const prefix = `--${name}=`;
  const given = process.argv.find((arg) => arg.startsWith(prefix));
  const value = given ? Number(given.slice(prefix.length)) : fallback;
  if (!Number.isInteger(value) || value <= 0) throw new Error(`--${name} takes a positive integer`);
  return value;
}

module.exports = { option };
