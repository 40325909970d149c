'use strict';
// Seeded choices for the random tests: a small generator and the offsets
// and lengths that land on, just before and just after the file-data cache's
// page edges.

// The file-data cache's page.
const PAGE = 32768;

// mulberry32: small, seedable, good enough to pick operations.
function generator(seed) {
  let a = seed >>> 0;
  const next = () => {
    a = (a + 0x6d2b79f5) >>> 0;
    let t = a;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
  const below = (n) => Math.floor(next() * n);
  return { next, below, pick: (items) => items[below(items.length)] };
}

// A number in [0, limit] on, just before or just after a page edge, or
// anywhere in a page.
function pageEdgeNumber(random, limit) {
  const page = random.below(Math.max(1, Math.floor(limit / PAGE)) + 1);
  const near = random.pick([0, 0, 1, -1, 7, PAGE - 1, PAGE / 2, random.below(PAGE)]);
  return Math.max(0, Math.min(limit, page * PAGE + near));
}

// Picks a key of `weights` ([[key, weight], ...]) in proportion to its weight.
function weightedDraw(random, weights) {
  const total = weights.reduce((sum, [, w]) => sum + w, 0);
  let at = random.below(total);
  for (const [key, weight] of weights) {
    if (at < weight) return key;
    at -= weight;
  }
  return weights[weights.length - 1][0];
}

// A few bytes around `at`, zeros shown as dots, for failure messages.
function describeBytes(bytes, at) {
  const text = bytes.subarray(Math.max(0, at - 8), at + 16).toString('latin1').replace(/\0/g, '.');
  return JSON.stringify(text);
}

module.exports = { PAGE, generator, pageEdgeNumber, weightedDraw, describeBytes };
