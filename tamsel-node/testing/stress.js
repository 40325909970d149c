'use strict';
// A seeded concurrent workload on one or two clients of one disk, and the
// judge of what must hold on every interleaving of it.
//
// Each client runs many callers at once (16 by default), each drawing calls
// from its own seeded stream: creates of files, directories and symlinks,
// unlinks, renames across directories and over existing names (and races of
// several renames of one name onto one destination at once), writes,
// truncations, reads, lookups, attributes, paged listings, opens and
// releases, syncs, cache invalidations, prefetches of the tree or of a path
// in it, marks (setImmutable) and clears (setMutable) of the tree's
// directories, of its top and of the client's own directory (over the
// unlinked directory where its files unlinked while open wait, which the
// server checks as the new parent of their move there), a mark and a clear
// of one directory raced and then a create in it and a sync, changes aimed
// at a marked directory (moving it, replacing it, removing it, moving into
// and out of it, creating in it), and (in the mixes that move delegations)
// checkouts, checkins and checkinAll. Names come from a small alphabet per
// directory so that calls collide. Every call gets a deadline and is logged
// with its real-time interval [start, end] (stamped on the JavaScript thread
// before the call and when it settles, so the interval holds the call's true
// one).
//
// What is judged, because it holds on every interleaving:
// - no call outlives its deadline;
// - every rejection is an ordinary file-system error, a prefetch is never
//   rejected, and a setImmutable (which syncs first) only with NoSuchFile;
// - no sync fails; a failed one refused ImmutableSubtreeConflict lists the
//   changes it may have carried that a mark could be over;
// - a change is refused ImmutableSubtreeConflict only when a mark could be
//   in force over an inode the server checks for it (the parent of a
//   create; an unlink's parent and removed inode; a rename's two parents,
//   moved inode and replaced inode; the inode written or truncated): a
//   setImmutable of a directory began before the change ended, had not
//   failed before it began, and no setMutable of that directory that began
//   after the mark was answered ended before the change began; and the
//   directory could stand at or above one of those inodes, by the places
//   acknowledged creates and renames that began before the change ended
//   could have put it and them (an inode the log cannot place could be
//   anywhere); the client's own directory stands above the unlinked
//   directory an unlink or rename may move an open file into, and above
//   every file hidden there, which a write or truncation may reach;
// - a listing pass never names an entry twice;
// - each read's non-zero bytes were written at that offset of that inode by
//   a write that started before the read ended;
// - two acknowledged creates of one name have a removal of that name that
//   could fall between them, and two acknowledged removals of one name (an
//   unlink, or a rename from it) a create or a rename onto that name that
//   could fall between them;
// - after the run each client syncs, every mark the run made is cleared
//   (and the service lists none of them), and each client still creates,
//   writes and syncs;
// - once every client synced and gave its delegations back, a fresh
//   client's tree is explained by the acknowledged calls: each entry was made
//   by an acknowledged create or rename, with its type and link target, no
//   inode sits at two places, no entry names a missing inode, no acknowledged
//   inode left out of the tree still exists (but a file whose last release
//   was refused ImmutableSubtreeConflict, which stays hidden in the
//   unlinked directory under the marked client directory); and each file's
//   size and bytes follow one real-time order of its acknowledged writes
//   and truncations.
//
// Who marks: a client does not learn of a mark another client makes inside
// a subtree it holds checked out once the checkout was granted, so a change
// it makes there is refused only at the commit, by design. Marks are drawn
// so that this never happens: in `held` and `churn` the one client marks;
// in `outside` only the holder marks (the other client's changes reach the
// server at the call, which refuses them itself), and both clear; in `both`
// a client marks only a directory it holds checked out (or any directory
// while it holds the top), while none of its checkins, none of the other
// client's checkouts and opens (whose grant may follow the list of marks
// sent beside it), none of the other client's clears (whose answer could be
// recorded after such a list) and none of its marks is in flight; in
// `forced` only the holder marks, and only before the force: the other
// client clears every mark first (a checkout inside a marked subtree is
// refused).
//
// The mixes: `held` (one client holds the whole tree), `churn` (one
// client whose delegations come and go), `outside` (two clients: one holds
// the tree, the other races it from outside), `both` (two clients both take
// and give back delegations), `forced` (one client holds the tree and runs
// the workload; at a point the seed picks, a second client forces a checkout
// of the tree's top or of a directory in it, then stays idle).
//
// In `forced` the holder's next commit is refused and its connection turns
// read-only; what it acknowledged but never committed is lost by design.
// There the judge drops what needs every acknowledged change committed (the
// file bytes' order, orphans, the end probes) and adds, for the holder:
// - its syncs fail only with DelegationConflict or ReadOnly, and only once
//   the force has begun; no change is refused ReadOnly before it;
// - once it failed (a failed sync, or a change refused ReadOnly, settled),
//   every change it starts is rejected, and every read it starts once the
//   changes begun before the failure settled (lookups, attributes, reads,
//   paged listings) answers what a fresh client sees after the run (a read
//   by a client that never changed the file is not cut at the file's end, so
//   past the server's end only zeros are compared);
// - the server's tree after the run is the one a fresh client saw when the
//   holder failed;
// - after the run, once its cache is invalidated, its view of the whole tree
//   (entries, attributes, link targets, bytes) is the fresh client's: an
//   unsent change the cache kept would show there (the caches' own counts
//   are not visible from JavaScript: invalidateCache counts only what it
//   drained);
// - the server's tree is explained by its acknowledged calls as above, and
//   every non-zero byte of a file was written there by an acknowledged write.
//
// A seed fixes every caller's stream of choices; which inodes a choice lands
// on depends on what earlier calls acknowledged, so a replay repeats the
// workload, not the interleaving.
//
// Run as a program for the long form (see scripts/stress.sh):
//   TAMSEL_STRESS_SEEDS=1-30 TAMSEL_STRESS_CALLS=3000 TAMSEL_STRESS_MIXES=held,churn
//   node tamsel-node/testing/stress.js
const crypto = require('node:crypto');
const { startLocalServer } = require('./local_server');
const { PAGE, generator, pageEdgeNumber, weightedDraw, describeBytes } = require('./random');

const ROOT = 1;
const AS_ROOT = { user: { uid: 0, gid: 0 } };
const MAXIMUM_READ_SIZE = 1048576;

// `markers`: the clients that draw setImmutable; `gated`: their marks wait
// for the calls that could hide them from the other client (see above).
const MIXES = {
  held: { clients: ['a'], moving: [], markers: ['a'] },
  churn: { clients: ['a'], moving: ['a'], markers: ['a'] },
  outside: { clients: ['a', 'b'], moving: [], markers: ['a'] },
  both: { clients: ['a', 'b'], moving: ['a', 'b'], markers: ['a', 'b'], gated: true },
  // Only `a` runs callers; `b` forces one checkout.
  forced: { clients: ['a', 'b'], moving: [], workers: ['a'], forced: true, markers: ['a'] },
};

// The calls that change the tree, and those that only read it.
const CHANGES = new Set(['create', 'unlink', 'rename', 'write', 'truncate']);
const READS = new Set(['lookup', 'getAttributes', 'read', 'list']);
// The calls whose commit a mark can refuse: those that sync first.
const COMMITS = new Set(['sync', 'setImmutable', 'checkin', 'close']);
// What a sync of the holder may fail with once its tree was taken.
const REFUSED_SYNC = new Set(['DelegationConflict', 'ReadOnly']);

// The errors a call may meet on any interleaving. Anything else (a
// connection or server error, a broken invariant, a failure text) is a
// fault.
const ORDINARY_ERRORS = new Set([
  'InvalidArguments', 'BadFileHandle', 'StaleFileHandle', 'NoSuchFile', 'FileExists', 'DelegationConflict',
  'InsufficientPermissions', 'AttributeUpdateNotPermitted', 'ReadOnly', 'DirectoryModified', 'DirectoryNotEmpty',
  'CannotReadNonFile', 'NotDirectory', 'IsADirectory', 'TooManySymlinks', 'ReadInconsistencyTryAgain',
  'ImmutableSubtreeConflict',
]);

// The knobs and their defaults; `options()` reads them from the environment.
const DEFAULTS = {
  calls: 3000,
  callers: 16,
  deadlineMs: 30000,
  // A rename of a directory over a file or symlink, or the reverse.
  crossTypeRenames: true,
  // Unlinks and renames of the files that are written, truncated and
  // opened (off: those files keep their names, and removals take only files
  // that nothing writes).
  removeWritten: true,
  // checkinAll beside the other calls.
  checkinAll: true,
  // invalidateCache beside the other calls.
  invalidate: true,
  // setImmutable and setMutable beside the other calls, with the changes
  // aimed at marked directories.
  marks: true,
  // A listing of the tree's top before the calls start, so that its entries
  // are all cached when they do.
  warmStart: false,
};

// Names by type: the first letter says what a create makes, so a rename
// that keeps the letter never replaces an entry of another type.
// Files named w… are the ones written, truncated and opened; with
// `removeWritten` off no unlink or rename takes or replaces them.
const NAMES = {
  File: ['f0', 'f1', 'f2', 'w0', 'w1', 'w2'], Directory: ['d0', 'd1', 'd2'], Symlink: ['s0', 's1', 's2'],
};
const ALL_NAMES = [...NAMES.File, ...NAMES.Directory, ...NAMES.Symlink];
const TYPE_OF_LETTER = { f: 'File', w: 'File', d: 'Directory', s: 'Symlink' };
const isWritten = (name) => name[0] === 'w';

class StressFailure extends Error {}

// ---- Written bytes: each names its writer and its offset. -------------
//
// Byte k of the 8-byte record at file offset 8r, written by write w: for
// k < 3 the base-255 digit k of w, plus 1; otherwise a hash of (w, 8r + k),
// plus 1. No written byte is zero, so a zero is never taken for written data.

function hashByte(writer, position) {
  let h = Math.imul(writer ^ 0x9e3779b9, 0x85ebca6b) ^ Math.imul(position + 0x632be5ab, 0xc2b2ae35);
  h ^= h >>> 15;
  h = Math.imul(h, 0x27d4eb2f);
  h ^= h >>> 13;
  return ((h >>> 0) % 255) + 1;
}

function writtenByte(writer, position) {
  const k = position % 8;
  if (k < 3) return (Math.floor(writer / 255 ** k) % 255) + 1;
  return hashByte(writer, position);
}

function writtenBytes(writer, offset, length) {
  const bytes = Buffer.allocUnsafe(length);
  for (let i = 0; i < length; i++) bytes[i] = writtenByte(writer, offset + i);
  return bytes;
}

// Who the record holding `position` says wrote it, and at which offset of
// theirs the bytes belong: "write #w at 8r" or a note that it names none.
function nameWriter(bytes, base, position, writes) {
  const record = position - (position % 8);
  const at = (p) => bytes[p - base];
  if (record < base || record + 8 > base + bytes.length) return 'a partial record';
  let writer = 0;
  for (let k = 2; k >= 0; k--) {
    const digit = at(record + k);
    if (digit === 0) return 'a record with zeros';
    writer = writer * 255 + digit - 1;
  }
  const write = writes.get(writer);
  if (!write) return `write #${writer}, which was never made`;
  for (let r = write.offset - (write.offset % 8); r < write.offset + write.length; r += 8) {
    let same = true;
    for (let k = 3; k < 8 && same; k++) same = at(record + k) === hashByte(writer, r + k);
    if (same) return `write #${writer} (${write.client}: inode ${write.inode} [${write.offset}, +${write.length}), ` +
      `${write.ok === undefined ? 'in flight' : write.ok ? 'acknowledged' : 'rejected'}), its bytes for offset ${r}`;
  }
  return `write #${writer} (inode ${write.inode}), but bytes it never wrote`;
}

// ---- Marks -------------------------------------------------------------

// Keeps a client's marks apart from the calls that could hide them from the
// other client (the `both` mix): a mark by c waits for the other client's
// checkouts and opens, c's checkins and the other client's clears and marks
// in flight; those (but the marks) wait while a mark of the client they
// concern is in flight or waiting (so marks are not starved). Calls wait
// only before they start, and a mark's section runs no gated call, so
// nothing in flight waits for the gate.
class MarkGate {
  constructor() {
    this.running = new Map();
    this.waiting = new Map();
    this.wakers = [];
  }

  static count(map, key) { return map.get(key) || 0; }

  blocked(kind, client) {
    const other = client === 'a' ? 'b' : 'a';
    const running = (key) => MarkGate.count(this.running, key);
    const marking = (c) => running(`mark ${c}`) + MarkGate.count(this.waiting, `mark ${c}`);
    switch (kind) {
      case 'mark':
        return running(`checkout ${other}`) + running(`checkin ${client}`) + running(`clear ${other}`) +
          running(`mark ${other}`) > 0;
      case 'checkout': case 'clear': return marking(other) > 0;
      case 'checkin': return marking(client) > 0;
      default: throw new Error(`no gated call ${kind}`);
    }
  }

  async enter(kind, client) {
    const key = `${kind} ${client}`;
    this.waiting.set(key, MarkGate.count(this.waiting, key) + 1);
    while (this.blocked(kind, client)) await new Promise((resolve) => this.wakers.push(resolve));
    this.waiting.set(key, MarkGate.count(this.waiting, key) - 1);
    this.running.set(key, MarkGate.count(this.running, key) + 1);
  }

  leave(kind, client) {
    const key = `${kind} ${client}`;
    this.running.set(key, MarkGate.count(this.running, key) - 1);
    for (const wake of this.wakers.splice(0)) wake();
  }
}

// What the log says of marks, once its calls settled: which mark could be
// in force over what a change touches.
class MarkLog {
  constructor(run) {
    this.top = run.top;
    this.clientDirectories = run.clientDirectories || new Map();
    this.marks = new Map(); // directory → its setImmutable calls
    this.clears = new Map(); // directory → its acknowledged setMutable calls
    for (const call of run.calls) {
      const into = call.op === 'setImmutable' ? this.marks : call.op === 'setMutable' && call.ok ? this.clears : null;
      if (!into) continue;
      if (!into.has(call.subtree)) into.set(call.subtree, []);
      into.get(call.subtree).push(call);
    }
    this.places = MarkLog.placeTimes(run);
  }

  // Each acknowledged inode's places ("parent/name"), each with the earliest
  // start of a chain of its create and acknowledged renames that could put
  // it there.
  static placeTimes(run) {
    const renames = run.calls.filter((c) => c.op === 'rename' && c.ok);
    const places = new Map();
    for (const create of run.creates) {
      const at = new Map([[`${create.parent}/${create.name}`, create.start]]);
      let grew = true;
      while (grew) {
        grew = false;
        for (const r of renames) {
          const from = at.get(`${r.from}/${r.fromName}`);
          if (from === undefined) continue;
          const to = `${r.to}/${r.toName}`;
          const when = Math.max(from, r.start);
          if (!(at.get(to) <= when)) {
            at.set(to, when);
            grew = true;
          }
        }
      }
      places.set(create.inode, at);
    }
    return places;
  }

  // Whether `directory` could stand at or above `inode` before `until`.
  couldBeAbove(directory, inode, until, seen = new Set([inode])) {
    if (inode === directory) return true;
    if (inode === this.top || inode === ROOT) return false;
    const places = this.places.get(inode);
    if (!places) return true;
    for (const [place, when] of places) {
      const parent = Number(place.slice(0, place.indexOf('/')));
      if (when >= until || seen.has(parent)) continue;
      seen.add(parent);
      if (this.couldBeAbove(directory, parent, until, seen)) return true;
    }
    return false;
  }

  couldBeAt(directory, parent, name, until) {
    if (directory === this.top) return false;
    const places = this.places.get(directory);
    if (!places) return true;
    const when = places.get(`${parent}/${name}`);
    return when !== undefined && when < until;
  }

  // What the server checks a change's marks on: the inodes at or below
  // which a mark refuses it, and the places whose inode it is refused for
  // being a marked directory.
  static touches(call) {
    switch (call.op) {
      case 'create': return { under: [call.parent], at: [] };
      case 'unlink': return { under: [call.parent], at: [[call.parent, call.name]] };
      case 'rename': return { under: [call.from, call.to], at: [[call.from, call.fromName], [call.to, call.toName]] };
      case 'write': case 'truncate': return { under: [call.inode], at: [] };
      default: throw new Error(`no change ${call.op}`);
    }
  }

  // The setImmutable of `directory` whose mark could be in force during
  // `call`: begun before it ended, not failed before it began, and not
  // cleared by a setMutable begun after its answer and ended before `call`
  // began.
  inForce(directory, call) {
    const ended = (c) => (c.end === undefined ? Infinity : c.end);
    const clears = this.clears.get(directory) || [];
    return (this.marks.get(directory) || []).find((mark) => mark.start < ended(call) &&
      (mark.ok || ended(mark) > call.start) &&
      !(mark.ok && clears.some((clear) => clear.start > mark.end && ended(clear) < call.start)));
  }

  // How `directory` could stand over what `call` touches: 'is' (it could be
  // the inode moved, replaced or removed), 'above', or undefined.
  couldBeOver(directory, call) {
    // The unlinked directory under it: an unlink or a rename may move an
    // open file there, and a write or truncation may reach a file hidden
    // there.
    if ([...this.clientDirectories.values()].includes(directory)) {
      return call.op !== 'create' && directory === this.clientDirectories.get(call.client) ? 'above' : undefined;
    }
    const until = call.end === undefined ? Infinity : call.end;
    const { under, at } = MarkLog.touches(call);
    if (at.some(([parent, name]) => this.couldBeAt(directory, parent, name, until))) return 'is';
    return under.some((inode) => this.couldBeAbove(directory, inode, until)) ? 'above' : undefined;
  }

  // The marks that could be in force over what `call` touches.
  over(call) {
    const found = [];
    for (const directory of this.marks.keys()) {
      const mark = this.inForce(directory, call);
      const how = mark && this.couldBeOver(directory, call);
      if (how) found.push({ directory, mark, how });
    }
    return found;
  }

  // Marked before `call` began, and no clear of it began before it ended.
  throughout({ directory, mark }, call) {
    return mark.ok && mark.end < call.start &&
      !(this.clears.get(directory) || []).some((clear) => clear.start < call.end);
  }

  // Why no mark could be over `call`, one line a marked directory.
  whyNone(call) {
    const lines = [];
    for (const [directory, marks] of this.marks) {
      const before = marks.filter((m) => m.start < call.end);
      const last = before[before.length - 1];
      if (!last) {
        lines.push(`${directory}: no setImmutable of it began before the change ended`);
      } else if (!this.inForce(directory, call)) {
        const clear = (this.clears.get(directory) || []).find((c) => c.start > last.end && c.end < call.start);
        lines.push(`${directory}: ${last.ok ? `marked by ${describeCall(last)}, cleared by ` +
          `${clear ? describeCall(clear) : '?'}` : `its last mark failed: ${describeCall(last)}`}`);
      } else {
        lines.push(`${directory}: marked by ${describeCall(last)}, but it could stand above none of what the ` +
          'change touches');
      }
    }
    return lines;
  }
}

// ---- One run -----------------------------------------------------------

function describeCall(call) {
  const outcome = call.end === undefined ? 'in flight' : call.ok ? `ok${call.note ? ` ${call.note}` : ''}` : call.error;
  return `#${call.id} ${call.client}.${call.caller} ${call.op}(${call.args}) ` +
    `[${call.start.toFixed(1)}, ${call.end === undefined ? '…' : call.end.toFixed(1)}] ${outcome}`;
}

class Run {
  constructor(mix, seed, knobs, server, TamselClient) {
    this.mix = mix;
    this.seed = seed;
    this.knobs = knobs;
    this.server = server;
    this.TamselClient = TamselClient;
    this.shape = MIXES[mix];
    // The names unlinks and renames take.
    this.removable = knobs.removeWritten ? ALL_NAMES : ALL_NAMES.filter((n) => !isWritten(n));
    this.calls = [];
    this.writes = new Map(); // write id → call, with inode, offset, length
    this.creates = []; // create calls
    this.failures = [];
    this.clients = new Map();
    this.pools = { directories: [], files: [], all: [] };
    this.issued = 0;
    this.stopped = false;
    // Directory → the client that first marked it; the directories that may
    // be marked now; the setImmutable calls in flight, and their count by
    // directory.
    this.markers = new Map();
    this.live = new Set();
    this.marking = new Set();
    this.markingCount = new Map();
    // Where the workload last saw each directory it made (a guess: renames
    // name places, not inodes), to aim calls at marked ones.
    this.where = new Map();
    this.at = new Map();
    this.gate = this.shape.gated ? new MarkGate() : null;
    // Client → the directory its mount gave it.
    this.clientDirectories = new Map();
    this.clock = performance.now.bind(performance);
    this.epoch = this.clock();
  }

  now() { return this.clock() - this.epoch; }

  fail(text, call) {
    if (this.failures.length < 20) this.failures.push({ text, call, at: this.now() });
    this.stopped = true;
  }

  // Starts `promise` as one logged call; resolves to { ok, value, error }.
  async track(client, caller, op, args, start, extra = {}) {
    const call = { id: this.calls.length, client, caller, op, args, ...extra };
    this.calls.push(call);
    call.start = this.now();
    let timer;
    const deadline = new Promise((resolve) => {
      timer = setTimeout(() => resolve({ hung: true }), this.knobs.deadlineMs);
    });
    let promise;
    try {
      promise = Promise.resolve(start()).then((value) => ({ value }), (error) => ({ error }));
    } catch (error) {
      promise = Promise.resolve({ error });
    }
    const settled = await Promise.race([promise, deadline]);
    clearTimeout(timer);
    call.end = this.now();
    if (settled.hung) {
      call.ok = false;
      call.error = 'hung';
      this.fail(`${op} outlived its deadline of ${this.knobs.deadlineMs} ms`, call);
      return { ok: false, error: 'hung', call };
    }
    if (settled.error !== undefined) {
      const { error } = settled;
      call.ok = false;
      call.error = error && error.message;
      if (!error || error.code !== 'GenericFailure' || !ORDINARY_ERRORS.has(error.message)) {
        this.fail(`${op} rejected with an error that is not an ordinary file-system error: ` +
          `${error && error.code} ${error && error.message}`, call);
      } else if (this.refusedAfterForce(call)) {
        // The holder's tree was taken: its commits are refused from now on.
        if ((op === 'sync' || call.error === 'ReadOnly') && this.failedAt === undefined) {
          this.failedAt = call.end;
          // What the server holds now, to hold against what it holds after the run.
          this.serverAtFailure = this.freshView().catch((error) => new Map([['', `error ${error.message}`]]));
        }
      } else if (op === 'sync') {
        this.fail(`sync failed: ${error.message}`, call);
      } else if (this.shape.forced && CHANGES.has(op) && REFUSED_SYNC.has(call.error)) {
        this.fail(`${op} refused ${call.error} before any other client took the tree`, call);
      } else if (op === 'checkin' && error.message !== 'DelegationConflict') {
        // A checkin syncs first: anything but "not held" is its sync failing.
        this.fail(`checkin failed: ${error.message}`, call);
      } else if (op === 'setImmutable' && error.message !== 'NoSuchFile') {
        // It syncs first: anything but "no such directory" is its sync failing.
        this.fail(`setImmutable failed: ${error.message}`, call);
      } else if (op === 'prefetch') {
        this.fail(`prefetch rejected: ${error.message}`, call);
      }
      return { ok: false, error: call.error, call };
    }
    call.ok = true;
    this.follow(call);
    return { ok: true, value: settled.value, call };
  }

  // A sync or change of the holder refused because its tree was taken: one
  // that ended after the force began.
  refusedAfterForce(call) {
    if (!this.shape.forced || call.client !== 'a' || !REFUSED_SYNC.has(call.error)) return false;
    if (call.op !== 'sync' && !CHANGES.has(call.op)) return false;
    return this.forceStart !== undefined && call.end >= this.forceStart;
  }

  // Keeps `where` and `at` after an acknowledged unlink or rename.
  follow(call) {
    if (call.op === 'unlink') {
      this.at.delete(`${call.parent}/${call.name}`);
    } else if (call.op === 'rename') {
      const from = `${call.from}/${call.fromName}`;
      const to = `${call.to}/${call.toName}`;
      if (from === to) return;
      const moved = this.at.get(from);
      this.at.delete(from);
      this.at.delete(to);
      if (moved === undefined) return;
      this.at.set(to, moved);
      this.where.set(moved, { parent: call.to, name: call.toName });
    }
  }

  // Runs `start` (a tracked call) once the gate lets a call of `kind` by
  // `client` begin.
  async gated(kind, client, start) {
    if (!this.gate) return start();
    await this.gate.enter(kind, client);
    try {
      return await start();
    } finally {
      this.gate.leave(kind, client);
    }
  }

  // A mark of a directory `pick` gives (of `candidates`, the directories
  // `client` may mark now), begun together with `beside(directory)`.
  async mark(client, track, pick, beside = () => undefined) {
    if (this.marksClosed) return undefined;
    const fs = this.clients.get(client);
    const { directories } = this.pools;
    const start = async () => {
      let candidates = directories;
      if (this.gate) {
        // A directory it holds, or any while it holds the top.
        const held = new Set(fs.listDelegations().filter((d) => d.state === 'Active').map((d) => d.inodeId));
        if (!held.has(this.top)) candidates = directories.filter((d) => held.has(d));
      }
      const directory = pick(candidates);
      if (directory === undefined) return undefined;
      if (!this.markers.has(directory)) this.markers.set(directory, client);
      this.live.add(directory);
      const count = (by) => this.markingCount.set(directory, (this.markingCount.get(directory) || 0) + by);
      count(1);
      const marked = track('setImmutable', `${directory}`, () => fs.setImmutable(directory), { subtree: directory });
      this.marking.add(marked);
      await Promise.all([marked.finally(() => count(-1)), beside(directory)]);
      this.marking.delete(marked);
      return directory;
    };
    return this.gated('mark', client, start);
  }

  // The top when `top` says so (a mark there refuses every change in the
  // tree), else the candidate `choice` (in [0, 1)) names among the newer
  // half of the others: those made later tend to stand deeper, so their
  // marks refuse the calls on them and near them, not most of the tree's.
  pickMarked(candidates, top, choice) {
    if (top && candidates.includes(this.top)) return this.top;
    const others = candidates.filter((d) => d !== this.top);
    const newer = others.slice(Math.floor(others.length / 2));
    return newer.length > 0 ? newer[Math.floor(choice * newer.length)] : undefined;
  }

  // `inMark`: run inside a mark's section, which the gate already keeps apart
  // from the other client's marks.
  async clear(client, track, directory, inMark = false) {
    const fs = this.clients.get(client);
    let raced = false;
    const start = () => {
      raced = this.markingCount.get(directory) > 0;
      return track('setMutable', `${directory}`, () => fs.setMutable(directory), { subtree: directory });
    };
    const done = await (inMark ? start() : this.gated('clear', client, start));
    // A mark in flight beside it may have come after it.
    if (done.ok && !raced && !(this.markingCount.get(directory) > 0)) this.live.delete(directory);
    return done;
  }

  remember(pool, id, limit) {
    if (pool.includes(id)) return;
    pool.push(id);
    if (pool.length > limit) pool.splice(1, 1); // the first is the top, kept
  }

  // ---- The calls a caller draws ----

  weights(client) {
    const moving = this.shape.moving.includes(client);
    const { marks } = this.knobs;
    const marker = marks && this.shape.markers.includes(client);
    return [
      ['createFile', 10], ['createDirectory', 4], ['createSymlink', 3], ['unlink', 7], ['rename', 7],
      ['renameRace', 2], ['write', 16], ['truncate', 4], ['read', 8], ['lookup', 5], ['getAttributes', 4], ['list', 4],
      ['open', 3], ['release', 3], ['sync', 4], ['invalidate', this.knobs.invalidate ? 1 : 0],
      ['checkout', moving ? 3 : 0], ['checkin', moving ? 2 : 0], ['checkinAll', moving && this.knobs.checkinAll ? 1 : 0],
      ['setImmutable', marker ? 1 : 0], ['markClientDirectory', marker ? 1 : 0], ['setMutable', marks ? 3 : 0],
      ['markRace', marker ? 1 : 0],
      ['nearMark', marks ? 3 : 0], ['prefetch', 1],
    ].filter(([, weight]) => weight > 0);
  }

  // An acknowledged create: judged after the run, and its inode drawn from.
  created(done, type, name) {
    const { directories, files, all } = this.pools;
    const id = done.value.inodeId;
    done.call.inode = id;
    if (type === 'Directory') {
      const { parent } = done.call;
      this.where.set(id, { parent, name });
      this.at.set(`${parent}/${name}`, id);
    }
    done.call.note = `→ ${id}`;
    this.creates.push(done.call);
    if (type === 'Directory') this.remember(directories, id, 14);
    if (type === 'File' && isWritten(name)) this.remember(files, id, 24);
    this.remember(all, id, 40);
  }

  // `count` renames of `from`/`fromName` onto one destination the stream
  // draws, all started at once.
  async renames(track, fs, random, from, fromName, count) {
    const to = random.pick(this.pools.directories);
    const toName = random.pick(this.knobs.crossTypeRenames ? this.removable :
      NAMES[TYPE_OF_LETTER[fromName[0]]].filter((n) => this.removable.includes(n)));
    const one = () => track('rename', `${from}, ${fromName}, ${to}, ${toName}`,
      () => fs.rename(from, fromName, to, toName, AS_ROOT), { from, fromName, to, toName });
    await Promise.all(Array.from({ length: count }, one));
  }

  // What a read answered, kept where it is compared after the run.
  keep(done) {
    if (this.shape.forced && done.ok) done.call.value = done.value;
  }

  async step(client, caller, random, open) {
    const fs = this.clients.get(client);
    const { directories, files, all } = this.pools;
    const track = (op, args, start, extra) => this.track(client, caller, op, args, start, extra);
    const kind = weightedDraw(random, this.weights(client));
    switch (kind) {
      case 'createFile':
      case 'createDirectory':
      case 'createSymlink': {
        const type = { createFile: 'File', createDirectory: 'Directory', createSymlink: 'Symlink' }[kind];
        const parent = random.pick(directories);
        const name = random.pick(NAMES[type]);
        const target = type === 'Symlink' ? `target/${random.below(1000)}` : undefined;
        const params = { inodeType: type, uid: 0, gid: 0, mode: type === 'Directory' ? 0o755 : 0o644 };
        if (target !== undefined) params.symlinkTarget = target;
        const done = await track('create', `${parent}, ${name}, ${type}`,
          () => fs.create(parent, name, params, AS_ROOT), { parent, name, type, target });
        if (done.ok) this.created(done, type, name);
        return;
      }
      case 'unlink': {
        const parent = random.pick(directories);
        const name = random.pick(this.removable);
        await track('unlink', `${parent}, ${name}`, () => fs.unlink(parent, name, AS_ROOT), { parent, name });
        return;
      }
      case 'rename': {
        const from = random.pick(directories);
        const fromName = random.pick(this.removable);
        await this.renames(track, fs, random, from, fromName, 1);
        return;
      }
      case 'renameRace': {
        // A job claimed by renaming it, by several calls at once: a file made
        // (unless there) and then renamed onto one destination by each.
        const from = random.pick(directories);
        const fromName = random.pick(NAMES.File.filter((n) => this.removable.includes(n)));
        const params = { inodeType: 'File', uid: 0, gid: 0, mode: 0o644 };
        const made = await track('create', `${from}, ${fromName}, File`,
          () => fs.create(from, fromName, params, AS_ROOT), { parent: from, name: fromName, type: 'File' });
        if (made.ok) this.created(made, 'File', fromName);
        await this.renames(track, fs, random, from, fromName, 2 + random.below(3));
        return;
      }
      case 'write': {
        if (files.length === 0) return;
        const inode = random.pick(files);
        const offset = pageEdgeNumber(random, 3 * PAGE);
        const length = random.below(6) === 0 ? 1 + pageEdgeNumber(random, 3 * PAGE) : 1 + random.below(PAGE / 4);
        const id = this.calls.length;
        const bytes = writtenBytes(id, offset, length);
        const done = track('write', `${inode}, ${offset}, +${length}`,
          () => fs.writeData(inode, offset, bytes, AS_ROOT), { inode, offset, length });
        this.writes.set(id, this.calls[id]);
        await done;
        return;
      }
      case 'truncate': {
        if (files.length === 0) return;
        const inode = random.pick(files);
        const size = pageEdgeNumber(random, 3 * PAGE);
        await track('truncate', `${inode}, ${size}`, () => fs.setattr(inode, { size }, AS_ROOT), { inode, size });
        return;
      }
      case 'read': {
        if (files.length === 0) return;
        const inode = random.pick(files);
        const offset = pageEdgeNumber(random, 3 * PAGE);
        const length = 1 + pageEdgeNumber(random, 2 * PAGE);
        const done = await track('read', `${inode}, ${offset}, +${length}`,
          () => fs.readInode(inode, offset, length, AS_ROOT), { inode, offset, length });
        if (done.ok) this.judgeRead(done.call, done.value);
        this.keep(done);
        return;
      }
      case 'lookup': {
        const parent = random.pick(directories);
        const name = random.pick(ALL_NAMES);
        const done = await track('lookup', `${parent}, ${name}`, () => fs.lookupInode(parent, name, AS_ROOT),
          { parent, name });
        if (done.ok) done.call.note = done.value ? `→ ${done.value.inodeId}` : '→ none';
        this.keep(done);
        return;
      }
      case 'getAttributes': {
        if (all.length === 0) return;
        const inode = random.pick(all);
        this.keep(await track('getAttributes', `${inode}`, () => fs.getAttributes(inode, AS_ROOT), { inode }));
        return;
      }
      case 'list': {
        const directory = random.pick(directories);
        const pageSize = 1 + random.below(6);
        this.keep(await track('list', `${directory}, pages of ${pageSize}`, () => this.listPass(fs, directory, pageSize),
          { directory }));
        return;
      }
      case 'open': {
        if (files.length === 0) return;
        const inode = random.pick(files);
        const flags = random.pick([4, 6]);
        // A write-open is a checkout of the file.
        const done = await this.gated('checkout', client,
          () => track('openFile', `${inode}, ${flags}`, () => fs.openFile(inode, flags, AS_ROOT)));
        if (done.ok) open.push({ inode, handle: done.value.fileHandle });
        return;
      }
      case 'release': {
        if (open.length === 0) return;
        const [{ inode, handle }] = open.splice(random.below(open.length), 1);
        await track('releaseFile', `${inode}, ${handle}`, () => fs.releaseFile(inode, handle, AS_ROOT), { inode });
        return;
      }
      case 'sync':
        await track('sync', '', () => fs.sync());
        return;
      case 'invalidate':
        await track('invalidateCache', '', () => fs.invalidateCache());
        return;
      case 'checkout': {
        const inode = random.below(3) === 0 && files.length > 0 ? random.pick(files) : random.pick(directories);
        await this.gated('checkout', client, () => track('checkout', `${inode}`, () => fs.checkout(inode)));
        return;
      }
      case 'checkin': {
        const inode = random.below(3) === 0 && files.length > 0 ? random.pick(files) : random.pick(directories);
        await this.gated('checkin', client, () => track('checkin', `${inode}`, () => fs.checkin(inode)));
        return;
      }
      case 'checkinAll':
        await this.gated('checkin', client, () => track('checkinAll', '', () => fs.checkinAll()));
        return;
      case 'setImmutable': {
        const top = random.below(32) === 0;
        const choice = random.next();
        await this.mark(client, track, (candidates) => this.pickMarked(candidates, top, choice));
        return;
      }
      case 'setMutable': {
        // Mostly a directory that may be marked now.
        const live = [...this.live];
        const directory = live.length > 0 && random.below(4) !== 0 ? random.pick(live) : random.pick(directories);
        await this.clear(client, track, directory);
        return;
      }
      case 'markClientDirectory': {
        // Its files unlinked while open cannot go to their hidden names
        // while it is marked: such an unlink or rename is refused at the call.
        const own = this.clientDirectories.get(client);
        await this.mark(client, track, () => own);
        return;
      }
      case 'markRace': {
        // A mark and a clear of one directory at once, then a create in it
        // and a sync: whichever the server applied last must hold.
        const name = random.pick(NAMES.Directory);
        const choice = random.next();
        const directory = await this.mark(client, track, (candidates) => this.pickMarked(candidates, false, choice),
          (marked) => this.clear(client, track, marked, true));
        if (directory === undefined) return;
        const params = { inodeType: 'Directory', uid: 0, gid: 0, mode: 0o755 };
        const done = await track('create', `${directory}, ${name}, Directory`,
          () => fs.create(directory, name, params, AS_ROOT), { parent: directory, name, type: 'Directory' });
        if (done.ok) this.created(done, 'Directory', name);
        await track('sync', '', () => fs.sync());
        return;
      }
      case 'nearMark':
        await this.nearMark(fs, track, random);
        return;
      case 'prefetch': {
        let path = `/${this.topName}`;
        for (let depth = random.below(3); depth > 0; depth--) path += `/${random.pick(NAMES.Directory)}`;
        await track('prefetch', path, () => fs.prefetch([path]));
        return;
      }
      default:
        throw new Error(`no call ${kind}`);
    }
  }

  // A change aimed at a directory that may be marked: moving it, replacing
  // it with another directory, removing it, moving an entry into or out of
  // it, creating in it.
  async nearMark(fs, track, random) {
    // The tree's marked directories: nothing is moved into or out of a
    // client directory.
    const own = new Set(this.clientDirectories.values());
    const live = [...this.live].filter((directory) => !own.has(directory));
    if (live.length === 0) return;
    const directory = random.pick(live);
    const other = random.pick(this.pools.directories);
    const name = random.pick(this.removable);
    const otherName = random.pick(this.knobs.crossTypeRenames ? this.removable :
      NAMES[TYPE_OF_LETTER[name[0]]].filter((n) => this.removable.includes(n)));
    const place = this.where.get(directory);
    let action = random.below(6);
    if (!place && action < 3) action = 5; // the top, or a directory it cannot place
    const rename = (from, fromName, to, toName) => track('rename', `${from}, ${fromName}, ${to}, ${toName}`,
      () => fs.rename(from, fromName, to, toName, AS_ROOT), { from, fromName, to, toName });
    const directoryName = random.pick(NAMES.Directory);
    switch (action) {
      case 0: await rename(place.parent, place.name, other, directoryName); return;
      case 1: await rename(other, directoryName, place.parent, place.name); return;
      case 2:
        await track('unlink', `${place.parent}, ${place.name}`, () => fs.unlink(place.parent, place.name, AS_ROOT),
          { parent: place.parent, name: place.name });
        return;
      case 3: await rename(other, name, directory, otherName); return;
      case 4: await rename(directory, name, other, otherName); return;
      default: {
        const fileName = random.pick(NAMES.File);
        const params = { inodeType: 'File', uid: 0, gid: 0, mode: 0o644 };
        const done = await track('create', `${directory}, ${fileName}, File`,
          () => fs.create(directory, fileName, params, AS_ROOT), { parent: directory, name: fileName, type: 'File' });
        if (done.ok) this.created(done, 'File', fileName);
      }
    }
  }

  // One listing pass through pages of `pageSize`; a name met twice fails
  // the run. Resolves to the names → inode ids.
  async listPass(fs, directory, pageSize) {
    const handle = await fs.openDirectory(directory, AS_ROOT);
    const names = new Map();
    try {
      let cursor;
      do {
        const page = await fs.readDirectory(directory, handle, pageSize, cursor, AS_ROOT);
        for (const entry of page.entries) {
          if (names.has(entry.name)) {
            throw new StressFailure(`a listing of ${directory} named ${entry.name} twice ` +
              `(${names.get(entry.name)} and ${entry.inodeId})`);
          }
          names.set(entry.name, entry.inodeId);
        }
        cursor = page.nextCursor;
      } while (cursor !== undefined);
    } finally {
      fs.closeDirectory(directory, handle);
    }
    return names;
  }

  // Every non-zero byte of a read was written at its offset of its inode by
  // a write that started before the read ended.
  judgeRead(call, bytes) {
    const candidates = [];
    for (const write of this.writes.values()) {
      if (write.inode === call.inode && write.start < call.end) candidates.push(write);
    }
    for (let i = 0; i < bytes.length; i++) {
      const value = bytes[i];
      if (value === 0) continue;
      const position = call.offset + i;
      const explained = candidates.some((w) => w.offset <= position && position < w.offset + w.length &&
        writtenByte(w.id, position) === value);
      if (!explained) {
        this.fail(`read of inode ${call.inode} returned byte ${value} at offset ${position} ` +
          `(${describeBytes(bytes, i)}), which no write there made before the read ended; the record names ` +
          `${nameWriter(bytes, call.offset, position, this.writes)}`, call);
        return;
      }
    }
  }

  async caller(client, caller) {
    const random = generator((this.seed * 1000003 + (client === 'a' ? 0 : 500) + caller) >>> 0);
    const open = [];
    while (!this.stopped && this.issued < this.knobs.calls) {
      this.issued++;
      if (this.issued === this.forceAfter) this.forcing = this.force();
      try {
        await this.step(client, caller, random, open);
      } catch (error) {
        if (error instanceof StressFailure) this.fail(error.message);
        else throw error;
      }
    }
    // Give back what this caller holds open.
    for (const { inode, handle } of open.splice(0)) {
      await this.track(client, caller, 'releaseFile', `${inode}, ${handle}`,
        () => this.clients.get(client).releaseFile(inode, handle, AS_ROOT), { inode });
    }
  }

  async connect() {
    return this.TamselClient.connectDirect({ serverAddress: this.server.fileServers[0] });
  }

  async run() {
    const { shape } = this;
    for (const name of shape.clients) {
      const fs = await this.connect();
      this.clients.set(name, fs);
      // Its one delegation until it takes another, from the mount its
      // first request makes.
      await fs.lookupInode(ROOT, '.clients', AS_ROOT);
      this.clientDirectories.set(name, fs.listDelegations()[0].inodeId);
    }
    const a = this.clients.get('a');
    // The tree under test: a directory of the root (which nobody holds, so
    // its create reaches the server at once), checked out by the first client.
    const topName = `stress_${this.mix}_${this.seed}`;
    const top = await a.create(ROOT, topName, { inodeType: 'Directory', uid: 0, gid: 0, mode: 0o755 }, AS_ROOT);
    this.top = top.inodeId;
    this.topName = topName;
    this.pools.directories.push(this.top);
    this.pools.all.push(this.top);
    await a.checkout(this.top);
    if (this.knobs.warmStart) await this.listPass(a, this.top, 100);

    if (shape.forced) {
      // Somewhere in the middle of the run.
      this.forceAfter = 1 + Math.floor(this.knobs.calls * (0.15 + 0.55 * generator(this.seed * 7919 + 13).next()));
    }

    const started = this.now();
    const callers = [];
    for (const client of shape.workers || shape.clients) {
      for (let caller = 0; caller < this.knobs.callers; caller++) callers.push(this.caller(client, caller));
    }
    await Promise.all(callers);
    if (this.forcing) await this.forcing;
    this.workloadMs = this.now() - started;
    if (this.failures.length > 0) return this.report();
    if (shape.forced) return this.endForced();

    await this.settle();
    if (this.failures.length > 0) return this.report();
    await this.judgeTree();
    return this.report();
  }

  // Every client syncs; each still creates, writes and syncs; then each
  // gives its delegations back (close syncs first).
  async settle() {
    for (const [name, fs] of this.clients) {
      await this.track(name, 'end', 'sync', '', () => fs.sync());
    }
    if (this.failures.length > 0 || !(await this.clearMarks())) return undefined;
    for (const [name, fs] of this.clients) {
      const probe = await this.track(name, 'end', 'create', `probe directory`, () => fs.create(ROOT,
        `probe_${this.mix}_${this.seed}_${name}`, { inodeType: 'Directory', uid: 0, gid: 0, mode: 0o755 }, AS_ROOT));
      if (!probe.ok) return this.fail(`after the run, client ${name} cannot create: ${probe.error}`);
      const directory = probe.value.inodeId;
      const steps = [
        ['checkout', () => fs.checkout(directory)],
        ['create', () => fs.create(directory, 'file', { inodeType: 'File', uid: 0, gid: 0, mode: 0o644 }, AS_ROOT)],
      ];
      let file;
      for (const [op, start] of steps) {
        const done = await this.track(name, 'end', op, `probe`, start);
        if (!done.ok) return this.fail(`after the run, client ${name} cannot ${op}: ${done.error}`);
        file = done.value;
      }
      const bytes = Buffer.from('still writes');
      for (const [op, start] of [
        ['writeData', () => fs.writeData(file.inodeId, 0, bytes, AS_ROOT)],
        ['sync', () => fs.sync()],
        ['checkin', () => fs.checkin(directory)],
      ]) {
        const done = await this.track(name, 'end', op, `probe`, start);
        if (!done.ok) return this.fail(`after the run, client ${name} cannot ${op}: ${done.error}`);
      }
    }
    for (const [name, fs] of this.clients) {
      const closed = await this.track(name, 'end', 'close', '', () => fs.close());
      if (!closed.ok) this.fail(`client ${name} could not sync and give its delegations back: ${closed.error}`);
    }
  }

  // Clears every mark the run made, by the client that first made it (or by
  // `by`); then the service lists none of them. False when that failed.
  async clearMarks(by = undefined, caller = 'end') {
    for (const [directory, marker] of this.markers) {
      const client = by || marker;
      const fs = this.clients.get(client);
      const done = await this.track(client, caller, 'setMutable', `${directory}`, () => fs.setMutable(directory),
        { subtree: directory });
      if (!done.ok && done.error !== 'NoSuchFile') {
        this.fail(`client ${client} could not clear the mark on ${directory}: ${done.error}`, done.call);
        return false;
      }
    }
    this.live.clear();
    const client = by || 'a';
    const listed = await this.track(client, caller, 'listImmutableSubtrees', '',
      () => this.clients.get(client).listImmutableSubtrees());
    const left = listed.ok ? listed.value.filter((inode) => this.markers.has(inode)) : [];
    if (!listed.ok || left.length > 0) {
      this.fail(listed.ok ? `the service still lists marks on ${left.join(', ')} after client ${client} cleared them` :
        `listImmutableSubtrees failed: ${listed.error}`, listed.call);
      return false;
    }
    return true;
  }

  // ---- A second client takes the tree (the `forced` mix) ----

  // Every entry of `directory`, with its type, through one listing pass.
  async listTyped(fs, directory) {
    const handle = await fs.openDirectory(directory, AS_ROOT);
    const entries = [];
    try {
      let cursor;
      do {
        const page = await fs.readDirectory(directory, handle, 100, cursor, AS_ROOT);
        entries.push(...page.entries);
        cursor = page.nextCursor;
      } while (cursor !== undefined);
    } finally {
      fs.closeDirectory(directory, handle);
    }
    return entries;
  }

  // Client b forces a checkout of the top, or of a directory up to two
  // levels below it that the server holds, as the seed picks; b stays idle
  // from then on.
  async force() {
    const b = this.clients.get('b');
    const random = generator((this.seed * 7919 + 29) >>> 0);
    // The server refuses a checkout inside a marked subtree: client a makes
    // no more marks, and b clears the ones it made.
    this.marksClosed = true;
    await Promise.all([...this.marking]);
    if (!(await this.clearMarks('b', 'force'))) return;
    let target = this.top;
    for (let depth = random.below(3); depth > 0; depth--) {
      const listed = await this.track('b', 'force', 'listing', `${target}`, () => this.listTyped(b, target));
      const below = listed.ok ? listed.value.filter((e) => e.inodeType === 'Directory').map((e) => e.inodeId) : [];
      if (below.length === 0) break;
      target = random.pick(below);
    }
    this.forceStart = this.now();
    let done = await this.track('b', 'force', 'checkout', `${target}, force`, () => b.checkout(target, { force: true }));
    if (!done.ok && target !== this.top) {
      // The directory went away before the checkout reached it.
      target = this.top;
      done = await this.track('b', 'force', 'checkout', `${target}, force`, () => b.checkout(target, { force: true }));
    }
    if (!done.ok) this.fail(`client b's forced checkout of ${target} failed: ${done.error}`, done.call);
    this.forced = { target, at: done.call.end };
  }

  // After the workload of `forced`: the holder fails if it has not yet;
  // then its changes are refused, its reads answer what the server holds,
  // and once invalidated its cache shows the server's tree.
  async endForced() {
    const a = this.clients.get('a');
    const top = this.top;
    const end = (op, args, start, extra) => this.track('a', 'end', op, args, start, extra);
    const FILE = { inodeType: 'File', uid: 0, gid: 0, mode: 0o644 };
    await end('sync', '', () => a.sync());
    if (this.failedAt === undefined) {
      // Nothing reached the server since the force: a change must now be
      // refused when it is committed.
      await end('create', `${top}, probe, File`, () => a.create(top, 'probe', FILE, AS_ROOT));
      const synced = await end('sync', '', () => a.sync());
      if (synced.ok) {
        this.fail(`a sync of client a committed a change after client b forced a checkout of ${this.forced.target}`,
          synced.call);
      }
    }
    if (this.failures.length > 0) return this.report();
    if (this.failedAt === undefined) {
      this.fail(`client a never failed after client b forced a checkout of ${this.forced.target}`);
      return this.report();
    }
    // One change of each kind, on what the server holds where it can.
    const listed = await end('listing', `${top}`, () => this.listTyped(a, top));
    const names = listed.ok ? listed.value : [];
    const named = (type) => (names.find((e) => e.inodeType === type) || { name: NAMES[type][0] }).name;
    const file = (names.find((e) => e.inodeType === 'File') || {}).inodeId || this.pools.files[0] || top;
    const id = this.calls.length;
    const bytes = writtenBytes(id, 0, 100);
    const write = end('write', `${file}, 0, +100`, () => a.writeData(file, 0, bytes, AS_ROOT),
      { inode: file, offset: 0, length: 100 });
    this.writes.set(id, this.calls[id]);
    await write;
    await end('truncate', `${file}, 1`, () => a.setattr(file, { size: 1 }, AS_ROOT), { inode: file, size: 1 });
    await end('create', `${top}, d2, Directory`, () => a.create(top, 'probe_directory',
      { inodeType: 'Directory', uid: 0, gid: 0, mode: 0o755 }, AS_ROOT));
    await end('unlink', `${top}, ${named('File')}`, () => a.unlink(top, named('File'), AS_ROOT));
    await end('rename', `${top}, ${named('Directory')}, ${top}, moved`,
      () => a.rename(top, named('Directory'), top, 'moved', AS_ROOT));

    const invalidated = await end('invalidateCache', '', () => a.invalidateCache());
    if (invalidated.ok) this.invalidated = invalidated.value;
    const fresh = await this.connect();
    try {
      await this.compareViews(a, fresh);
      await this.judgeAfterFailure(a, fresh);
    } finally {
      await fresh.close().catch(() => {});
    }
    if (this.failures.length === 0) await this.judgeTree(true);
    // Closing a read-only connection settles, whatever it answers.
    await end('close', '', () => a.close());
    return this.report();
  }

  // What a read call answered, as text to compare.
  static answer(op, { value, error }) {
    if (error !== undefined) return `error ${error}`;
    switch (op) {
      case 'lookup': return value ? `→ ${value.inodeId}` : '→ none';
      case 'getAttributes':
        return `${value.inodeType} size ${value.size} mode ${value.mode.toString(8)} uid ${value.uid} gid ${value.gid} ` +
          `nlink ${value.nlink}`;
      case 'read': return `${value.length} bytes, sha1 ${crypto.createHash('sha1').update(value).digest('hex')}`;
      case 'list': return [...value].map(([name, inode]) => `${name}→${inode}`).sort().join(' ') || 'empty';
      default: throw new Error(`no read ${op}`);
    }
  }

  ask(fs, call) {
    switch (call.op) {
      case 'lookup': return fs.lookupInode(call.parent, call.name, AS_ROOT);
      case 'getAttributes': return fs.getAttributes(call.inode, AS_ROOT);
      case 'read': return fs.readInode(call.inode, call.offset, call.length, AS_ROOT);
      case 'list': return this.listPass(fs, call.directory, 5);
      default: throw new Error(`no read ${call.op}`);
    }
  }

  // Once client a failed, every change it starts is rejected, and every
  // read it starts after the changes begun before the failure settled
  // answers what the server holds (a fresh client's answer now: the server
  // has not changed since).
  async judgeAfterFailure(a, fresh) {
    const { failedAt } = this;
    let quietAt = failedAt;
    for (const c of this.calls) {
      if (c.client === 'a' && CHANGES.has(c.op) && c.start <= failedAt) quietAt = Math.max(quietAt, c.end);
    }
    this.readsCompared = 0;
    for (const call of this.calls) {
      if (this.failures.length >= 5) return;
      if (call.client !== 'a' || call.start <= failedAt) continue;
      // A rename of a name onto itself changes nothing.
      const noop = call.op === 'rename' && call.from === call.to && call.fromName === call.toName;
      if (CHANGES.has(call.op) && call.ok && !noop) {
        this.fail(`client a's connection failed at ${failedAt.toFixed(1)}, and a later ${call.op} was accepted`, call);
        continue;
      }
      // A read that may meet a change still being applied, or that only
      // said to ask again, shows nothing to compare.
      if (!READS.has(call.op) || call.start <= quietAt || call.error === 'ReadInconsistencyTryAgain') continue;
      let truth;
      try {
        truth = { value: await this.ask(fresh, call) };
      } catch (error) {
        truth = { error: error.message };
      }
      this.readsCompared++;
      if (call.op === 'read' && call.ok && truth.value) {
        await this.compareRead(fresh, call, truth.value);
        continue;
      }
      const held = Run.answer(call.op, call.ok ? { value: call.value } : { error: call.error });
      const server = Run.answer(call.op, truth);
      if (held === server) continue;
      this.fail(`client a's ${call.op} after its connection failed (at ${failedAt.toFixed(1)}) answered what ` +
        `the server does not hold:\n      client a: ${held}\n      the server: ${server}`, call);
    }
  }

  // A read that only a client that never changed the file makes is not cut
  // at the file's end: past it, it yields zeros. So below the server's size
  // client a's bytes are the server's, and past it they are zeros.
  async compareRead(fresh, call, server) {
    let size;
    try {
      ({ size } = await fresh.getAttributes(call.inode, AS_ROOT));
    } catch (error) {
      return this.fail(`client a read inode ${call.inode}, whose attributes now fail: ${error.message}`, call);
    }
    const held = call.value;
    const within = Math.max(0, Math.min(call.length, size - call.offset));
    let at = 0;
    while (at < within && at < held.length && held[at] === server[at]) at++;
    if (at === within) while (at < held.length && held[at] === 0) at++;
    if (at === held.length && held.length >= within) return undefined;
    const side = (who, bytes, extent) => (at < Math.min(bytes.length, extent) ?
      `${who} ${describeBytes(bytes, at)}, naming ${nameWriter(bytes, call.offset, call.offset + at, this.writes)}` :
      `${who} ${at < bytes.length ? 'past the end there' : 'ends before it'}`);
    return this.fail(`client a's read after its connection failed (at ${this.failedAt.toFixed(1)}) answered what ` +
      `the server does not hold: ${held.length} bytes, the server's file ends ${size - call.offset} bytes ` +
      `past the offset;\n      first difference at offset ${call.offset + at}: ${side('client a', held, Infinity)}; ` +
      `${side('the server', server, within)}`, call);
  }

  // Path → what stands there: type, attributes, link target, bytes.
  async view(fs) {
    const seen = new Map();
    const seenInodes = new Set([this.top]);
    const visit = async (directory, path) => {
      let names;
      try {
        names = await this.listPass(fs, directory, 5);
      } catch (error) {
        seen.set(`${path}/`, `listing fails: ${error.message}`);
        return;
      }
      for (const [name, inode] of names) {
        const where = `${path}/${name}`;
        let text;
        try {
          const attributes = await fs.getAttributes(inode, AS_ROOT);
          text = `inode ${inode} ${Run.answer('getAttributes', { value: attributes })}`;
          if (attributes.inodeType === 'Symlink') text += ` → ${await fs.readlink(inode, AS_ROOT)}`;
          if (attributes.inodeType === 'File') {
            text += `, ${Run.answer('read', { value: await this.readAll(fs, inode, attributes.size) })}`;
          }
          if (attributes.inodeType === 'Directory' && !seenInodes.has(inode)) {
            seenInodes.add(inode);
            await visit(inode, where);
          }
        } catch (error) {
          text = `inode ${inode}, error ${error.message}`;
        }
        seen.set(where, text);
      }
    };
    await visit(this.top, this.topName);
    return seen;
  }

  // A fresh client's view of the tree.
  async freshView() {
    const fresh = await this.connect();
    try {
      return await this.view(fresh);
    } finally {
      await fresh.close().catch(() => {});
    }
  }

  // The places where two views differ, described.
  static differences(views) {
    const [[oneName, one], [otherName, other]] = views;
    const differences = [];
    for (const where of new Set([...one.keys(), ...other.keys()])) {
      if (one.get(where) === other.get(where)) continue;
      differences.push(`${where}:\n      ${oneName}: ${one.get(where) ?? 'nothing'}\n` +
        `      ${otherName}: ${other.get(where) ?? 'nothing'}`);
    }
    return differences;
  }

  // The server has not changed since client a failed; client a's view of the
  // tree, its cache invalidated, is the server's.
  async compareViews(a, fresh) {
    const server = await this.view(fresh);
    const before = Run.differences([['at the failure', await this.serverAtFailure], ['after the run', server]]);
    if (before.length > 0) {
      this.fail(`the server's tree changed after client a failed, in ${before.length} places:\n    ` +
        `${before.slice(0, 6).join('\n    ')}`);
      return;
    }
    const held = Run.differences([['client a', await this.view(a)], ['the server', server]]);
    this.viewEntries = server.size;
    if (held.length > 0) {
      this.fail(`after its cache was invalidated, client a's view of the tree differs from the server's in ` +
        `${held.length} places:\n    ${held.slice(0, 6).join('\n    ')}`);
    }
  }

  // ---- The tree a fresh client sees ----

  // Where each acknowledged inode may stand: its create's place, and the
  // destinations of acknowledged renames from any place it may stand at.
  places() {
    const renames = this.calls.filter((c) => c.op === 'rename' && c.ok);
    const places = new Map();
    for (const create of this.creates) {
      const reachable = new Set([`${create.parent}/${create.name}`]);
      let grew = true;
      while (grew) {
        grew = false;
        for (const r of renames) {
          const to = `${r.to}/${r.toName}`;
          if (reachable.has(`${r.from}/${r.fromName}`) && !reachable.has(to)) {
            reachable.add(to);
            grew = true;
          }
        }
      }
      places.set(create.inode, { create, reachable });
    }
    return places;
  }

  // `partial`: acknowledged changes may be lost (the `forced` mix), so only
  // what holds of a subset of them is judged.
  async judgeTree(partial = false) {
    const fresh = await this.connect();
    const places = this.places();
    const seen = new Map(); // inode → where
    try {
      const visit = async (directory, path) => {
        let names;
        try {
          names = await this.listPass(fresh, directory, 5);
        } catch (error) {
          if (error instanceof StressFailure) return this.fail(`fresh client: ${error.message}`);
          throw error;
        }
        for (const [name, inode] of names) {
          const where = `${path}/${name}`;
          if (seen.has(inode)) {
            this.fail(`inode ${inode} stands at ${seen.get(inode)} and at ${where}`);
            continue;
          }
          seen.set(inode, where);
          const place = places.get(inode);
          if (!place) {
            this.fail(`${where} (inode ${inode}) was made by no acknowledged create`);
            continue;
          }
          if (!place.reachable.has(`${directory}/${name}`)) {
            this.fail(`${where} (inode ${inode}, made by #${place.create.id} at ${place.create.parent}/` +
              `${place.create.name}) stands where no acknowledged create or rename put it`);
          }
          let attributes;
          try {
            attributes = await fresh.getAttributes(inode, AS_ROOT);
          } catch (error) {
            this.fail(`${where} names inode ${inode}, whose attributes fail: ${error.message}`);
            continue;
          }
          if (attributes.inodeType !== place.create.type) {
            this.fail(`${where} (inode ${inode}) is a ${attributes.inodeType}, made as a ${place.create.type}`);
            continue;
          }
          if (attributes.inodeType === 'Symlink') {
            const target = await fresh.readlink(inode, AS_ROOT);
            if (target !== place.create.target) {
              this.fail(`${where} links to ${target}, made to link to ${place.create.target}`);
            }
          } else if (attributes.inodeType === 'File') {
            await this.judgeFile(fresh, inode, where, attributes.size, partial);
          } else {
            await visit(inode, where);
          }
        }
      };
      try {
        await visit(this.top, this.topName);
      } catch (error) {
        return this.fail(`the fresh client's walk failed: ${error.message}`);
      }
      // An acknowledged inode outside the tree must be gone.
      // A file whose last release could not remove its hidden name (its
      // client directory was marked) stays there.
      const keptHidden = new Set(this.calls.filter((c) => c.op === 'releaseFile' &&
        c.error === 'ImmutableSubtreeConflict').map((c) => c.inode));
      for (const [inode, { create }] of places) {
        if (seen.has(inode) || partial || keptHidden.has(inode)) continue;
        try {
          await fresh.getAttributes(inode, AS_ROOT);
          this.fail(`inode ${inode} (made by #${create.id}) is in no directory but still exists`);
        } catch (error) {
          if (error.message !== 'NoSuchFile') this.fail(`getAttributes of orphan candidate ${inode}: ${error.message}`);
        }
      }
      this.treeEntries = seen.size;
    } finally {
      await fresh.close().catch(() => {});
    }
  }

  async readAll(fs, inode, size) {
    const pieces = [];
    for (let offset = 0; offset < size; offset += MAXIMUM_READ_SIZE) {
      pieces.push(await fs.readInode(inode, offset, Math.min(MAXIMUM_READ_SIZE, size - offset), AS_ROOT));
    }
    return Buffer.concat(pieces);
  }

  // The file's size and bytes must follow one real-time order of its
  // acknowledged writes and truncations. Each non-zero byte names the write
  // that must come last among those touching it; with real time that gives
  // an order that must have no cycle. A zero byte inside a write's range
  // needs a truncation that may follow it; a size needs a write or
  // truncation that may come last.
  // With `partial`, only that each non-zero byte was written there.
  async judgeFile(fs, inode, where, size, partial = false) {
    const bytes = await this.readAll(fs, inode, size);
    if (bytes.length !== size) return this.fail(`${where}: read ${bytes.length} bytes of a file of ${size}`);
    const ops = this.calls.filter((c) => c.inode === inode && c.ok && (c.op === 'write' || c.op === 'truncate'));
    const writes = ops.filter((c) => c.op === 'write');
    const truncates = ops.filter((c) => c.op === 'truncate');
    const index = new Map(ops.map((op, i) => [op, i]));
    const after = ops.map(() => new Set()); // i → the ops that must follow op i
    const because = new Map();
    const edge = (from, to, reason) => {
      if (from === to) return;
      const set = after[index.get(from)];
      if (!set.has(index.get(to))) {
        set.add(index.get(to));
        because.set(`${index.get(from)}>${index.get(to)}`, reason);
      }
    };
    for (const x of ops) for (const y of ops) if (x.end < y.start) edge(x, y, 'real time');
    const reaches = (from, to) => {
      const stack = [index.get(from)];
      const visited = new Set(stack);
      while (stack.length > 0) {
        const at = stack.pop();
        if (at === index.get(to)) return true;
        for (const next of after[at]) if (!visited.has(next)) { visited.add(next); stack.push(next); }
      }
      return false;
    };

    // Runs of positions with the same writes over them.
    const cuts = new Set([0, size]);
    for (const w of writes) { cuts.add(Math.min(w.offset, size)); cuts.add(Math.min(w.offset + w.length, size)); }
    for (const t of truncates) cuts.add(Math.min(t.size, size));
    const edges = [...cuts].sort((x, y) => x - y);
    const zeros = [];
    for (let e = 0; e + 1 < edges.length; e++) {
      const from = edges[e];
      const to = edges[e + 1];
      const over = writes.filter((w) => w.offset <= from && from < w.offset + w.length);
      const cutting = truncates.filter((t) => t.size <= from);
      let zeroNoted = false;
      for (let position = from; position < to; position++) {
        const value = bytes[position];
        if (value === 0) {
          if (over.length > 0 && !zeroNoted) zeros.push({ position, over, cutting });
          zeroNoted = true;
          continue;
        }
        const makers = over.filter((w) => writtenByte(w.id, position) === value);
        if (makers.length === 0) {
          return this.fail(`${where} (inode ${inode}): byte ${value} at offset ${position} ` +
            `(${describeBytes(bytes, position)}) was written there by no acknowledged write; the record names ` +
            `${nameWriter(bytes, 0, position, this.writes)}`);
        }
        if (makers.length > 1) continue;
        const [last] = makers;
        for (const other of over) edge(other, last, `byte ${position} is #${last.id}'s`);
        for (const t of cutting) edge(t, last, `byte ${position} is #${last.id}'s`);
      }
    }
    if (partial) {
      this.filesJudged = (this.filesJudged || 0) + 1;
      this.bytesJudged = (this.bytesJudged || 0) + size;
      return undefined;
    }
    // A cycle means no order explains the bytes.
    const state = ops.map(() => 0);
    const path = [];
    const findCycle = (at) => {
      state[at] = 1;
      path.push(at);
      for (const next of after[at]) {
        if (state[next] === 1) return path.slice(path.indexOf(next)).concat([next]);
        if (state[next] === 0) {
          const found = findCycle(next);
          if (found) return found;
        }
      }
      path.pop();
      state[at] = 2;
      return null;
    };
    for (let i = 0; i < ops.length; i++) {
      if (state[i] !== 0) continue;
      const cycle = findCycle(i);
      if (cycle) {
        const steps = [];
        for (let k = 0; k + 1 < cycle.length; k++) {
          steps.push(`${describeCall(ops[cycle[k]])}\n      before (${because.get(`${cycle[k]}>${cycle[k + 1]}`)})`);
        }
        steps.push(describeCall(ops[cycle[cycle.length - 1]]));
        return this.fail(`${where} (inode ${inode}): no real-time order of its acknowledged writes and ` +
          `truncations explains its bytes:\n    ${steps.join('\n    ')}`);
      }
    }
    for (const { position, over, cutting } of zeros) {
      const cut = cutting.some((t) => over.every((w) => !reaches(t, w)));
      if (!cut) {
        return this.fail(`${where} (inode ${inode}): byte ${position} is zero, but ` +
          `${over.map((w) => `#${w.id}`).join(', ')} wrote it and no acknowledged truncation may follow`);
      }
    }
    // The size: the end of a write or a truncation's size, and each write
    // that reaches further has a truncation below its end that may follow it.
    const possible = new Set([...writes.map((w) => w.offset + w.length), ...truncates.map((t) => t.size)]);
    if (writes.length === 0) possible.add(0);
    if (!possible.has(size)) {
      return this.fail(`${where} (inode ${inode}): size ${size} is no write's end and no truncation's size`);
    }
    for (const w of writes) {
      if (w.offset + w.length <= size) continue;
      if (!truncates.some((t) => t.size < w.offset + w.length && !reaches(t, w))) {
        return this.fail(`${where} (inode ${inode}): size ${size}, but ${describeCall(w)} reaches further ` +
          'and no acknowledged truncation may follow it');
      }
    }
    if (truncates.length === 0 && size !== Math.max(0, ...writes.map((w) => w.offset + w.length))) {
      return this.fail(`${where} (inode ${inode}): size ${size}, but its writes end at ` +
        `${Math.max(0, ...writes.map((w) => w.offset + w.length))} and nothing truncated it`);
    }
    this.filesJudged = (this.filesJudged || 0) + 1;
    this.bytesJudged = (this.bytesJudged || 0) + size;
    return undefined;
  }

  // A name comes and goes by turns: two acknowledged creates of one name
  // need a removal of it (an unlink, or a rename from it) that could fall
  // between them, and two acknowledged removals of one name a create or a
  // rename onto it that could.
  judgeNames() {
    const moves = this.calls.filter((c) => c.ok && c.op === 'rename' && !(c.from === c.to && c.fromName === c.toName));
    const removals = [
      ...this.calls.filter((c) => c.ok && c.op === 'unlink').map((c) => [`${c.parent}/${c.name}`, c]),
      ...moves.map((c) => [`${c.from}/${c.fromName}`, c]),
    ];
    const additions = [
      ...this.creates.map((c) => [`${c.parent}/${c.name}`, c]),
      ...moves.map((c) => [`${c.to}/${c.toName}`, c]),
    ];
    this.judgeTurns('creates', this.creates.map((c) => [`${c.parent}/${c.name}`, c]), removals, 'removal');
    if (this.failures.length === 0) this.judgeTurns('removals', removals, additions, 'create or rename onto it');
  }

  // Any two of `same` (key, call) pairs of one key need one of `other` of
  // that key that could fall between them.
  judgeTurns(what, same, other, otherWhat) {
    const byKey = (pairs) => {
      const map = new Map();
      for (const [key, call] of pairs) {
        if (!map.has(key)) map.set(key, []);
        map.get(key).push(call);
      }
      return map;
    };
    const others = byKey(other);
    for (const [key, calls] of byKey(same)) {
      if (calls.length < 2) continue;
      const between = others.get(key) || [];
      // `second` may follow `first`, with one of `between` after the one and before the other.
      const separated = (first, second) => !(second.end < first.start) &&
        between.some((b) => !(b.end < first.start) && !(second.end < b.start));
      for (let i = 0; i < calls.length; i++) {
        for (let j = i + 1; j < calls.length; j++) {
          if (!separated(calls[i], calls[j]) && !separated(calls[j], calls[i])) {
            // Given the later of the two, the report shows the calls around it.
            const later = calls[i].start > calls[j].start ? calls[i] : calls[j];
            this.fail(`two acknowledged ${what} of ${key} with no ${otherWhat} that could fall between them:\n    ` +
              `${describeCall(calls[i])}\n    ${describeCall(calls[j])}`, later);
            return;
          }
        }
      }
    }
  }

  // A change refused ImmutableSubtreeConflict had a mark that could be in
  // force over what it touches.
  judgeMarks() {
    const marks = new MarkLog(this);
    for (const call of this.calls) {
      if (!CHANGES.has(call.op) || call.error !== 'ImmutableSubtreeConflict' || marks.over(call).length > 0) continue;
      const why = marks.whyNone(call);
      this.fail(`${call.op} refused ImmutableSubtreeConflict, but no mark could be in force over what it touches ` +
        `(${why.length} directories were ever marked):\n    ${why.slice(0, 10).join('\n    ')}`, call);
      return;
    }
  }

  // For a commit refused ImmutableSubtreeConflict: the changes of its client
  // that it may have carried (acknowledged, begun before it ended, with no
  // acknowledged sync or mark of that client between them) over which a
  // mark could be in force; first those that could move, replace or remove
  // a marked directory, then those marked throughout.
  refusedCommit(failed) {
    const marks = new MarkLog(this);
    const committed = this.calls.filter((c) => c.client === failed.client && c.ok &&
      (c.op === 'sync' || c.op === 'setImmutable') && c.end < failed.start);
    const suspects = [];
    for (const call of this.calls) {
      if (call.client !== failed.client || !call.ok || !CHANGES.has(call.op) || call.start >= failed.end) continue;
      if (committed.some((c) => c.start > call.end)) continue;
      const over = marks.over(call);
      if (over.length === 0) continue;
      over.sort((x, y) => (x.how === 'is' ? 0 : 1) - (y.how === 'is' ? 0 : 1));
      suspects.push({ call, over, is: over[0].how === 'is', throughout: over.some((o) => marks.throughout(o, call)) });
    }
    suspects.sort((x, y) => (y.is - x.is) || (y.throughout - x.throughout) || (x.call.start - y.call.start));
    // A clear of the directory in flight beside its mark, before the change ended.
    const raced = ({ directory, mark }, call) => this.calls.find((c) => c.op === 'setMutable' && c.ok &&
      c.subtree === directory && c.start < call.end && c.start < mark.end && c.end > mark.start);
    const describe = (o, call) => `${o.how === 'is' ? 'it could move, replace or remove' : 'under'} ` +
      `${o.directory}, marked by ${describeCall(o.mark)}` +
      `${raced(o, call) ? `, raced by ${describeCall(raced(o, call))}` : ''}`;
    const lines = suspects.slice(0, 12).map(({ call, over, throughout }) => `${describeCall(call)}\n      ` +
      `${throughout ? 'marked throughout' : 'a mark could be in force'}: ` +
      `${over.slice(0, 3).map((o) => describe(o, call)).join('; ')}`);
    return `\n  the changes of client ${failed.client} this commit may have carried with a mark over them ` +
      `(${suspects.length}):\n    ${lines.join('\n    ') || 'none'}`;
  }

  report() {
    const refused = this.failures.find((f) => f.call && COMMITS.has(f.call.op) &&
      f.call.error === 'ImmutableSubtreeConflict');
    if (refused && !refused.explained) {
      refused.text += this.refusedCommit(refused.call);
      refused.explained = true;
    }
    if (this.failures.length === 0) this.judgeMarks();
    if (this.failures.length === 0) this.judgeNames();
    const counts = {};
    for (const c of this.calls) {
      const key = c.ok ? c.op : `${c.op}:${c.error}`;
      counts[key] = (counts[key] || 0) + 1;
    }
    return {
      mix: this.mix,
      seed: this.seed,
      calls: this.calls.length,
      workloadMs: this.workloadMs,
      counts,
      failures: this.failures,
      treeEntries: this.treeEntries,
      filesJudged: this.filesJudged || 0,
      // The `forced` mix: what b took and when, when a failed, how many of
      // a's later reads were compared, what a's invalidation drained.
      forced: this.forced && {
        target: this.forced.target, at: this.forced.at, failedAt: this.failedAt, readsCompared: this.readsCompared,
        viewEntries: this.viewEntries, invalidated: this.invalidated,
      },
      bytesJudged: this.bytesJudged || 0,
      // The calls around the first failure, for the report.
      context: () => this.context(),
      // Every call, one a line, in start order.
      trace: () => this.calls.map(describeCall).join('\n'),
    };
  }

  context() {
    const first = this.failures[0];
    if (!first) return '';
    const at = first.call ? first.call.start : first.at;
    const until = first.call ? first.call.end : first.at;
    const near = this.calls.filter((c) => (c.end === undefined || c.end >= at - 50) && c.start <= until);
    const shown = near.slice(-80).map(describeCall);
    return `calls overlapping the first failure (${near.length}, last 80 shown):\n  ${shown.join('\n  ')}`;
  }
}

// ---- Entry points ------------------------------------------------------

function parseSeeds(text) {
  const seeds = [];
  for (const part of String(text).split(',')) {
    const [from, to] = part.split('-').map(Number);
    for (let s = from; s <= (to === undefined ? from : to); s++) seeds.push(s);
  }
  return seeds;
}

// The knobs from the environment over `defaults`.
function options(defaults = {}) {
  const env = process.env;
  const knobs = { ...DEFAULTS, ...defaults };
  if (env.TAMSEL_STRESS_CALLS) knobs.calls = Number(env.TAMSEL_STRESS_CALLS);
  if (env.TAMSEL_STRESS_CALLERS) knobs.callers = Number(env.TAMSEL_STRESS_CALLERS);
  if (env.TAMSEL_STRESS_DEADLINE_MS) knobs.deadlineMs = Number(env.TAMSEL_STRESS_DEADLINE_MS);
  if (env.TAMSEL_STRESS_CROSS_TYPE_RENAMES) knobs.crossTypeRenames = env.TAMSEL_STRESS_CROSS_TYPE_RENAMES === '1';
  if (env.TAMSEL_STRESS_REMOVE_WRITTEN) knobs.removeWritten = env.TAMSEL_STRESS_REMOVE_WRITTEN === '1';
  if (env.TAMSEL_STRESS_CHECKIN_ALL) knobs.checkinAll = env.TAMSEL_STRESS_CHECKIN_ALL === '1';
  if (env.TAMSEL_STRESS_INVALIDATE) knobs.invalidate = env.TAMSEL_STRESS_INVALIDATE === '1';
  if (env.TAMSEL_STRESS_WARM_START) knobs.warmStart = env.TAMSEL_STRESS_WARM_START === '1';
  if (env.TAMSEL_STRESS_MARKS) knobs.marks = env.TAMSEL_STRESS_MARKS === '1';
  const seeds = env.TAMSEL_STRESS_SEED || env.TAMSEL_STRESS_SEEDS;
  if (seeds) knobs.seeds = parseSeeds(seeds);
  if (env.TAMSEL_STRESS_MIXES) knobs.mixes = env.TAMSEL_STRESS_MIXES.split(',');
  for (const mix of knobs.mixes || []) if (!MIXES[mix]) throw new Error(`no mix ${mix}; the mixes: ${Object.keys(MIXES)}`);
  return knobs;
}

// One seed of one mix on a fresh local file server. Resolves to the report.
async function runSeed(mix, seed, knobs, TamselClient) {
  const server = await startLocalServer(process.env.TAMSEL_STRESS_LOG_REFUSALS ? ['--log-refused-commits'] : []);
  const run = new Run(mix, seed, knobs, server, TamselClient);
  try {
    return await run.run();
  } finally {
    for (const fs of run.clients.values()) await fs.close().catch(() => {});
    await server.stop();
  }
}

function describeFailure(report, knobs) {
  const replay = `TAMSEL_STRESS_MIXES=${report.mix} TAMSEL_STRESS_SEED=${report.seed} TAMSEL_STRESS_CALLS=${knobs.calls}` +
    ` TAMSEL_STRESS_CROSS_TYPE_RENAMES=${knobs.crossTypeRenames ? 1 : 0}` +
    ` TAMSEL_STRESS_REMOVE_WRITTEN=${knobs.removeWritten ? 1 : 0} TAMSEL_STRESS_CHECKIN_ALL=${knobs.checkinAll ? 1 : 0}` +
    ` TAMSEL_STRESS_INVALIDATE=${knobs.invalidate ? 1 : 0} TAMSEL_STRESS_WARM_START=${knobs.warmStart ? 1 : 0}` +
    ` TAMSEL_STRESS_MARKS=${knobs.marks ? 1 : 0}`;
  const lines = report.failures.map((f) => `- ${f.text}${f.call ? `\n    in ${describeCall(f.call)}` : ''}`);
  return `mix ${report.mix}, seed ${report.seed} (replay: ${replay}):\n${lines.join('\n')}\n${report.context()}`;
}

async function main() {
  const knobs = options({ seeds: parseSeeds('1-30'), mixes: Object.keys(MIXES) });
  const { TamselClient, initLogging } = require('..');
  if (process.env.TAMSEL_STRESS_LOG) initLogging(process.env.TAMSEL_STRESS_LOG);
  const budgetMs = Number(process.env.TAMSEL_STRESS_BUDGET_S || 0) * 1000;
  const began = Date.now();
  let failed = 0;
  for (const mix of knobs.mixes) {
    const mixBegan = Date.now();
    let runs = 0;
    let calls = 0;
    let mixFailed = 0;
    for (const seed of knobs.seeds) {
      if (budgetMs > 0 && Date.now() - began > budgetMs) {
        console.log(`time budget spent: stopping before mix ${mix} seed ${seed}`);
        break;
      }
      const report = await runSeed(mix, seed, knobs, TamselClient);
      runs++;
      calls += report.calls;
      if (report.failures.length > 0) {
        mixFailed++;
        if (process.env.TAMSEL_STRESS_TRACE) {
          require('node:fs').writeFileSync(`${process.env.TAMSEL_STRESS_TRACE}.${mix}.${seed}`, report.trace());
        }
        console.log(`FAIL ${describeFailure(report, knobs)}\n`);
      } else if (process.env.TAMSEL_STRESS_VERBOSE) {
        console.log(`ok mix ${mix} seed ${seed}: ${report.calls} calls in ${report.workloadMs.toFixed(0)} ms, ` +
          `${report.treeEntries} entries, ${report.filesJudged} files, ${report.bytesJudged} bytes judged; ` +
          `${report.forced ? `forced ${JSON.stringify(report.forced)}; ` : ''}` +
          JSON.stringify(report.counts));
      }
    }
    failed += mixFailed;
    console.log(`mix ${mix}: ${runs - mixFailed} of ${runs} seeds passed, ${calls} calls, ` +
      `${((Date.now() - mixBegan) / 1000).toFixed(1)} s`);
  }
  return failed;
}

if (require.main === module) {
  main().then((failed) => process.exit(failed > 0 ? 1 : 0), (error) => {
    console.error(error);
    process.exit(2);
  });
}

module.exports = { MIXES, DEFAULTS, options, runSeed, describeFailure, writtenBytes, writtenByte, MarkLog };
