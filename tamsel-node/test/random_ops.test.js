'use strict';
// A seeded random sequence of namespace and data operations on one client,
// checked step by step against a reference model; at every sync a second
// client walks the whole tree and must see exactly the model. Written bytes
// carry their step number, so a mismatch names the step that wrote it.
//
// TAMSEL_RANDOM_SEED=<n> replays one seed; TAMSEL_RANDOM_STEPS=<n> sets the
// steps per seed.
const test = require('node:test');
const assert = require('node:assert');
const { startLocalServer } = require('../testing/local_server');
const { PAGE, generator, pageEdgeNumber, weightedDraw, describeBytes } = require('../testing/random');
const { TamselClient, MAXIMUM_READ_SIZE } = require('../index.js');

const ROOT = 1;
const ROOT_USER = { user: { uid: 0, gid: 0 } };
const SEEDS = process.env.TAMSEL_RANDOM_SEED ? [Number(process.env.TAMSEL_RANDOM_SEED)] : [1, 2, 3];
const STEPS = Number(process.env.TAMSEL_RANDOM_STEPS || 300);

function stepBytes(step, length) {
  const bytes = Buffer.alloc(length);
  const tag = Buffer.from(`<${step}>`);
  for (let i = 0; i < length; i++) bytes[i] = tag[i % tag.length];
  return bytes;
}

// The model: inode id → node; each directory maps names to inode ids.
class Model {
  constructor() {
    this.nodes = new Map([[ROOT, { type: 'Directory', entries: new Map() }]]);
  }
  add(parent, name, id, node) {
    this.nodes.set(id, node);
    this.nodes.get(parent).entries.set(name, id);
  }
  directories() { return [...this.nodes].filter(([, n]) => n.type === 'Directory').map(([id]) => id); }
  entriesOf(type) {
    const found = [];
    for (const [id, node] of this.nodes) {
      if (node.type !== 'Directory') continue;
      for (const [name, child] of node.entries) {
        if (!type || this.nodes.get(child).type === type) found.push({ parent: id, name, id: child });
      }
    }
    return found;
  }
  isBelow(directory, ancestor) {
    // True when `directory` is `ancestor` or lies under it.
    const parents = new Map();
    for (const [id, node] of this.nodes) {
      if (node.type === 'Directory') for (const child of node.entries.values()) parents.set(child, id);
    }
    for (let at = directory; at !== undefined; at = parents.get(at)) if (at === ancestor) return true;
    return false;
  }
  linksTo(id) {
    let links = 0;
    for (const node of this.nodes.values()) {
      if (node.type === 'Directory') for (const child of node.entries.values()) if (child === id) links++;
    }
    return links;
  }
}

function assertSameBytes(actual, expected, what) {
  assert.strictEqual(actual.length, expected.length, `${what}: length`);
  const at = actual.findIndex((b, i) => b !== expected[i]);
  if (at >= 0) {
    assert.fail(`${what}: first difference at byte ${at}: read ${describeBytes(actual, at)}, expected ${describeBytes(expected, at)}`);
  }
}

async function walk(reader, model, stats, top) {
  reader.invalidateCache();
  const seen = new Set();
  const visit = async (id, path) => {
    const node = model.nodes.get(id);
    const attributes = await reader.getAttributes(id, ROOT_USER);
    assert.strictEqual(attributes.inodeType, node.type, `${path}: type`);
    if (node.type === 'File') {
      assert.strictEqual(attributes.size, node.data.length, `${path}: size`);
      // In pieces the service may serve: at most MAXIMUM_READ_SIZE each.
      for (let offset = 0; offset < node.data.length; offset += MAXIMUM_READ_SIZE) {
        const length = Math.min(MAXIMUM_READ_SIZE, node.data.length - offset);
        const bytes = await reader.readInode(id, offset, length, ROOT_USER);
        assertSameBytes(bytes, node.data.subarray(offset, offset + length),
          `${path} [${offset}, +${length}) as the second client reads it`);
        stats.bytesVerified += bytes.length;
      }
    } else if (node.type === 'Symlink') {
      assert.strictEqual(await reader.readlink(id, ROOT_USER), node.target, `${path}: link target`);
    } else {
      const handle = await reader.openDirectory(id, ROOT_USER);
      const names = new Map();
      let cursor;
      do {
        const page = await reader.readDirectory(id, handle, 7, cursor, ROOT_USER);
        for (const entry of page.entries) names.set(entry.name, entry.inodeId);
        cursor = page.nextCursor;
      } while (cursor !== undefined);
      reader.closeDirectory(id, handle);
      assert.deepStrictEqual([...names.keys()].sort(), [...node.entries.keys()].sort(), `${path}: names`);
      for (const [name, child] of node.entries) {
        assert.strictEqual(names.get(name), child, `${path}/${name}: inode`);
        const looked = await reader.lookupInode(id, name, ROOT_USER);
        assert.ok(looked, `${path}/${name}: lookup`);
        assert.strictEqual(looked.inodeId, child, `${path}/${name}: looked-up inode`);
        if (!seen.has(child)) {
          seen.add(child);
          await visit(child, `${path}/${name}`);
        }
      }
    }
  };
  await visit(top, '');
  stats.walks++;
}

async function runSeed(seed, server) {
  const random = generator(seed);
  const writer = await TamselClient.connectDirect({ serverAddress: server.fileServers[0] });
  const reader = await TamselClient.connectDirect({ serverAddress: server.fileServers[0] });
  const model = new Model();
  const stats = { steps: {}, bytesVerified: 0, syncs: 0, walks: 0 };
  const recent = [];
  const open = []; // { id, handle }
  let nameCounter = 0;
  const freshName = () => `n${seed}_${nameCounter++}`;

  // Everything under a directory of our own, delegated to the writer: every
  // change is local until a sync.
  const top = await writer.create(ROOT, `random_${seed}`, { inodeType: 'Directory', uid: 0, gid: 0, mode: 0o755 }, ROOT_USER);
  model.add(ROOT, `random_${seed}`, top.inodeId, { type: 'Directory', entries: new Map() });
  await writer.sync();
  await writer.checkout(top.inodeId);
  const underTop = () => model.directories().filter((d) => d !== ROOT);

  const kinds = {
    async createFile() {
      const parent = random.pick(underTop());
      const name = freshName();
      const made = await writer.create(parent, name, { inodeType: 'File', uid: 0, gid: 0, mode: 0o644 }, ROOT_USER);
      model.add(parent, name, made.inodeId, { type: 'File', data: Buffer.alloc(0) });
      return `create file ${name} → ${made.inodeId}`;
    },
    async createDirectory() {
      const parent = random.pick(underTop());
      const name = freshName();
      const made = await writer.create(parent, name, { inodeType: 'Directory', uid: 0, gid: 0, mode: 0o755 }, ROOT_USER);
      model.add(parent, name, made.inodeId, { type: 'Directory', entries: new Map() });
      return `create directory ${name} → ${made.inodeId}`;
    },
    async createSymlink() {
      const parent = random.pick(underTop());
      const name = freshName();
      const target = `target/${random.below(1000)}`;
      const made = await writer.create(parent, name,
        { inodeType: 'Symlink', uid: 0, gid: 0, mode: 0o777, symlinkTarget: target }, ROOT_USER);
      model.add(parent, name, made.inodeId, { type: 'Symlink', target });
      return `create symlink ${name} → ${made.inodeId}`;
    },
    async write(step) {
      const files = model.entriesOf('File');
      if (files.length === 0) return null;
      const { id } = random.pick(files);
      const node = model.nodes.get(id);
      const offset = pageEdgeNumber(random, Math.max(node.data.length, PAGE) + PAGE);
      const length = random.below(4) === 0 ? pageEdgeNumber(random, 1 << 20) : 1 + random.below(3 * PAGE);
      const bytes = stepBytes(step, length);
      await writer.writeData(id, offset, bytes, ROOT_USER);
      const end = Math.max(node.data.length, offset + length);
      const data = Buffer.alloc(end);
      node.data.copy(data);
      bytes.copy(data, offset);
      node.data = data;
      return `write ${id} [${offset}, +${length})`;
    },
    async read() {
      const files = model.entriesOf('File').filter(({ id }) => model.nodes.get(id).data.length > 0);
      if (files.length === 0) return null;
      const { id } = random.pick(files);
      const data = model.nodes.get(id).data;
      const offset = pageEdgeNumber(random, data.length - 1);
      const length = Math.min(data.length - offset, 1 + pageEdgeNumber(random, MAXIMUM_READ_SIZE - 1));
      const bytes = await writer.readInode(id, offset, length, ROOT_USER);
      assertSameBytes(bytes, data.subarray(offset, offset + length), `read ${id} [${offset}, +${length})`);
      stats.bytesVerified += bytes.length;
      return `read ${id} [${offset}, +${length})`;
    },
    async truncate() {
      const files = model.entriesOf('File');
      if (files.length === 0) return null;
      const { id } = random.pick(files);
      const node = model.nodes.get(id);
      const size = pageEdgeNumber(random, node.data.length + 2 * PAGE);
      const attributes = await writer.setattr(id, { size }, ROOT_USER);
      assert.strictEqual(attributes.size, size, 'setattr returns the new size');
      const data = Buffer.alloc(size);
      node.data.copy(data, 0, 0, Math.min(size, node.data.length));
      node.data = data;
      return `setattr ${id} size ${size}`;
    },
    async rename() {
      const sources = model.entriesOf().filter(({ parent }) => parent !== ROOT);
      if (sources.length === 0) return null;
      const source = random.pick(sources);
      const sourceNode = model.nodes.get(source.id);
      const parents = underTop().filter((d) => sourceNode.type !== 'Directory' || !model.isBelow(d, source.id));
      const parent = random.pick(parents);
      // A new name, or over a file (only a file may replace a file here).
      const files = sourceNode.type === 'Directory' ? [] :
        [...model.nodes.get(parent).entries].filter(([, id]) => model.nodes.get(id).type === 'File' && id !== source.id);
      const replace = files.length > 0 && random.below(3) === 0;
      const name = replace ? random.pick(files)[0] : freshName();
      await writer.rename(source.parent, source.name, parent, name, ROOT_USER);
      const replaced = model.nodes.get(parent).entries.get(name);
      model.nodes.get(source.parent).entries.delete(source.name);
      model.nodes.get(parent).entries.set(name, source.id);
      if (replaced !== undefined && model.linksTo(replaced) === 0 && !open.some((o) => o.id === replaced)) {
        model.nodes.delete(replaced);
      }
      return `rename ${source.name} → ${name}${replace ? ' (replacing)' : ''}`;
    },
    async unlink() {
      const candidates = model.entriesOf().filter(({ parent, id }) => {
        const node = model.nodes.get(id);
        return parent !== ROOT && (node.type !== 'Directory' || node.entries.size === 0);
      });
      if (candidates.length === 0) return null;
      const { parent, name, id } = random.pick(candidates);
      await writer.unlink(parent, name, ROOT_USER);
      model.nodes.get(parent).entries.delete(name);
      if (model.linksTo(id) === 0 && !open.some((o) => o.id === id)) model.nodes.delete(id);
      return `unlink ${name} (${id})`;
    },
    async open() {
      const files = model.entriesOf('File');
      if (files.length === 0) return null;
      const { id } = random.pick(files);
      const result = await writer.openFile(id, random.pick([4, 6]), ROOT_USER);
      open.push({ id, handle: result.fileHandle });
      return `open ${id} → ${result.fileHandle}`;
    },
    async release() {
      if (open.length === 0) return null;
      const [{ id, handle }] = open.splice(random.below(open.length), 1);
      await writer.releaseFile(id, handle, ROOT_USER);
      if (model.linksTo(id) === 0 && !open.some((o) => o.id === id)) model.nodes.delete(id);
      return `release ${id}/${handle}`;
    },
    async sync() {
      await writer.sync();
      stats.syncs++;
      await walk(reader, model, stats, top.inodeId);
      return 'sync and walk';
    },
  };
  const weights = [
    ['createFile', 8], ['createDirectory', 3], ['createSymlink', 2], ['write', 14], ['read', 10],
    ['truncate', 4], ['rename', 4], ['unlink', 4], ['open', 3], ['release', 3], ['sync', 2],
  ];
  const draw = () => weightedDraw(random, weights);

  let current = 'start';
  try {
    for (let step = 0; step < STEPS; step++) {
      const kind = draw();
      current = `step ${step} (${kind})`;
      const done = await kinds[kind](step);
      if (done === null) continue;
      stats.steps[kind] = (stats.steps[kind] || 0) + 1;
      recent.push(`${step}: ${done}`);
      if (recent.length > 12) recent.shift();
    }
    while (open.length > 0) {
      const { id, handle } = open.pop();
      await writer.releaseFile(id, handle, ROOT_USER);
      if (model.linksTo(id) === 0 && !open.some((o) => o.id === id)) model.nodes.delete(id);
    }
    current = 'final sync';
    await kinds.sync();
  } catch (error) {
    error.message = `seed ${seed} (replay with TAMSEL_RANDOM_SEED=${seed}), ${current}: ${error.message}\nlast steps:\n  ${recent.join('\n  ')}`;
    throw error;
  } finally {
    await writer.close().catch(() => {});
    await reader.close().catch(() => {});
  }
  return stats;
}

test('random operations against a model: nothing written is lost', async (t) => {
  const server = await startLocalServer();
  t.after(() => server.stop());
  for (const seed of SEEDS) {
    await t.test(`seed ${seed}`, async (t) => {
      const stats = await runSeed(seed, server);
      t.diagnostic(`seed ${seed}: steps ${JSON.stringify(stats.steps)}, bytes verified ${stats.bytesVerified}, ` +
        `syncs ${stats.syncs}, walks ${stats.walks}`);
    });
  }
});
