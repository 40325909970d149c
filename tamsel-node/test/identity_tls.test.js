'use strict';
// HTTPS of the AWS identity path inside a Node process, which exports its own
// OpenSSL: the testing build sends through the identity path's HTTP client to
// loopback servers whose certificates a test authority made, with the trust
// store chosen through SSL_CERT_FILE and SSL_CERT_DIR.
const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const https = require('node:https');
const os = require('node:os');
const path = require('node:path');
const { execFileSync, spawnSync } = require('node:child_process');
const addons = require('../testing/addons');

const hooks = require(addons.testing).testHooks;

const OPENSSL_CONFIG = `
[req]
distinguished_name = dn
[dn]
[authority]
basicConstraints = critical, CA:TRUE
keyUsage = critical, keyCertSign, cRLSign
subjectKeyIdentifier = hash
[server_127_0_0_1]
basicConstraints = critical, CA:FALSE
keyUsage = critical, digitalSignature
extendedKeyUsage = serverAuth
subjectAltName = IP:127.0.0.1
authorityKeyIdentifier = keyid
[server_127_0_0_2]
basicConstraints = critical, CA:FALSE
keyUsage = critical, digitalSignature
extendedKeyUsage = serverAuth
subjectAltName = IP:127.0.0.2
authorityKeyIdentifier = keyid
`;

// Two authorities (the test one and an unrelated one) and two server
// certificates of the test authority: one for 127.0.0.1, one for another
// address. Servers send their own certificate only, never the authority's.
function makeCertificates(folder) {
  const file = (name) => path.join(folder, name);
  const openssl = (...args) => execFileSync('openssl', args, { cwd: folder, stdio: ['ignore', 'ignore', 'pipe'] });
  fs.writeFileSync(file('openssl.cnf'), OPENSSL_CONFIG);
  const key = (name) => openssl('genpkey', '-algorithm', 'EC', '-pkeyopt', 'ec_paramgen_curve:P-256', '-out', name);
  for (const authority of ['ca', 'other-ca']) {
    key(`${authority}.key`);
    openssl('req', '-x509', '-new', '-key', `${authority}.key`, '-subj', `/CN=Tamsel test ${authority}`,
      '-days', '2', '-config', 'openssl.cnf', '-extensions', 'authority', '-out', `${authority}.pem`);
  }
  let serial = 1;
  for (const server of ['server_127_0_0_1', 'server_127_0_0_2']) {
    key(`${server}.key`);
    openssl('req', '-new', '-key', `${server}.key`, '-subj', '/CN=Tamsel test server', '-config', 'openssl.cnf',
      '-out', `${server}.csr`);
    openssl('x509', '-req', '-in', `${server}.csr`, '-CA', 'ca.pem', '-CAkey', 'ca.key', '-set_serial', String(serial++),
      '-days', '2', '-extfile', 'openssl.cnf', '-extensions', server, '-out', `${server}.pem`);
  }
  fs.mkdirSync(file('empty-dir'));
  return {
    authority: file('ca.pem'),
    otherAuthority: file('other-ca.pem'),
    emptyDir: file('empty-dir'),
    server: (name) => ({ key: fs.readFileSync(file(`${name}.key`)), cert: fs.readFileSync(file(`${name}.pem`)) }),
  };
}

// Answers every request with what it received.
async function startServer(credentials) {
  const server = https.createServer(credentials, (request, response) => {
    let body = '';
    request.setEncoding('utf8');
    request.on('data', (chunk) => { body += chunk; });
    request.on('end', () => {
      response.writeHead(200, { 'content-type': 'text/plain' });
      response.end(`${request.method} ${request.url} ${body}`);
    });
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return server;
}

function stopServer(server) {
  server.closeAllConnections();
  return new Promise((resolve) => server.close(resolve));
}

async function settle(promise) {
  try {
    return { value: await promise };
  } catch (err) {
    return { message: err.message, code: err.code };
  }
}

test('the identity path\'s HTTPS verifies the server against the chosen authorities inside Node', async (t) => {
  const folder = fs.mkdtempSync(path.join(os.tmpdir(), 'tamsel-identity-tls-'));
  const saved = { file: process.env.SSL_CERT_FILE, dir: process.env.SSL_CERT_DIR };
  const servers = [];
  t.after(async () => {
    for (const [name, value] of [['SSL_CERT_FILE', saved.file], ['SSL_CERT_DIR', saved.dir]]) {
      if (value === undefined) delete process.env[name]; else process.env[name] = value;
    }
    await Promise.all(servers.map(stopServer));
    fs.rmSync(folder, { recursive: true, force: true });
  });
  const certificates = makeCertificates(folder);
  const named = await startServer(certificates.server('server_127_0_0_1'));
  const otherAddress = await startServer(certificates.server('server_127_0_0_2'));
  servers.push(named, otherAddress);
  const origin = (server) => `https://127.0.0.1:${server.address().port}`;
  const verifyFailed = (server, reason) => ({
    message: `HTTP request to ${origin(server)} failed: TLS handshake failed: certificate verify failed: ${reason}`,
    code: 'GenericFailure',
  });

  // The store is read afresh for every request, so each case sets its own.
  process.env.SSL_CERT_DIR = certificates.emptyDir;
  const client = hooks.newInstance();
  const cases = [
    ['trusted authority, GET', certificates.authority, named, 'GET', '/identity?Action=Get', '',
      { value: { status: 200, body: 'GET /identity?Action=Get ' } }],
    ['trusted authority, POST with a form body', certificates.authority, named, 'POST', '/',
      'Action=GetCallerIdentity&Version=2011-06-15',
      { value: { status: 200, body: 'POST / Action=GetCallerIdentity&Version=2011-06-15' } }],
    ['unrelated authority', certificates.otherAuthority, named, 'GET', '/secret?token=x', '',
      verifyFailed(named, 'unable to get local issuer certificate')],
    ['certificate for another address', certificates.authority, otherAddress, 'GET', '/', '',
      verifyFailed(otherAddress, 'IP address mismatch')],
  ];
  for (const [name, authority, server, method, target, body, expected] of cases) {
    process.env.SSL_CERT_FILE = authority;
    const settled = await settle(hooks.identityHttpSend.call(client, method, origin(server) + target, body));
    assert.deepStrictEqual(settled, expected, name);
  }
  assert.strictEqual(hooks.pendingCalls(), 0);
});

test('neither build of the addon needs a shared libssl, libcrypto or libcurl', () => {
  // A shared TLS library would bind to the OpenSSL the node executable
  // exports; the requests above ran on the testing build's own copy.
  for (const addon of [addons.shipped, addons.testing]) {
    const ldd = spawnSync('ldd', [addon], { encoding: 'utf8' });
    assert.strictEqual(ldd.status, 0, `ldd ${addon}: ${ldd.stderr}`);
    assert.deepStrictEqual(ldd.stdout.match(/lib(ssl|crypto|curl)[^\s]*\.so[^\s]*/g), null, addon);
  }
});
