'use strict';
// Where the JavaScript tests find the two builds of the addon: the shipped
// one (TAMSEL_NODE_ADDON, as CI sets it, else the release tree) and the
// testing build beside it (or TAMSEL_NODE_TESTING_ADDON).
const path = require('node:path');

const shipped = process.env.TAMSEL_NODE_ADDON ||
  path.join(__dirname, '..', '..', 'build', 'release', 'tamsel-node', 'tamsel_node.node');
const testing = process.env.TAMSEL_NODE_TESTING_ADDON ||
  path.join(path.dirname(shipped), 'tamsel_node_testing.node');
const loader = path.join(__dirname, '..');

module.exports = { shipped, testing, loader };
