'use strict';
// The demo: loads the client addon and shows what it offers.
const tamsel = require('../tamsel-node');

console.log('Tamsel client addon loaded');
for (const name of Object.keys(tamsel)) {
  console.log(`  ${name}: ${typeof tamsel[name] === 'function' ? 'function' : tamsel[name]}`);
}
