'use strict';
// Loads the native addon. TAMSEL_NODE_ADDON names the .node file to load;
// otherwise the release build tree of this checkout is used.
//
// The addon's runtime threads must be stopped before the process's own
// exit-time clean-up runs (the TLS library's among it), and neither
// process.exit() nor an uncaught exception runs the addon's environment
// clean-up hooks. The addon listens for 'exit' itself; as a second line the
// loader takes the addon's private release function off its exports and
// calls it on 'exit' too: on the main thread it stops and joins the
// runtime, in a worker it gives up that worker's share only.
const path = require('path');
const { isMainThread } = require('worker_threads');

const addonPath = process.env.TAMSEL_NODE_ADDON ||
  path.join(__dirname, '..', 'build', 'release', 'tamsel-node', 'tamsel_node.node');

const addon = require(addonPath);

const releaseKey = Symbol.for('tamsel-node.releaseRuntime');
const releaseRuntime = addon[releaseKey];
if (typeof releaseRuntime === 'function') {
  delete addon[releaseKey];
  process.once('exit', () => releaseRuntime(isMainThread));
}

module.exports = addon;
