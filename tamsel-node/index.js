'use strict';
// Loads the native addon. TAMSEL_NODE_ADDON names the .node file to load;
// otherwise the release build tree of this checkout is used.
const path = require('path');

const addonPath = process.env.TAMSEL_NODE_ADDON ||
  path.join(__dirname, '..', 'build', 'release', 'tamsel-node', 'tamsel_node.node');

module.exports = require(addonPath);
