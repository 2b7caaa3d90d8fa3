// The server as an app meets it: banner, health, router rules, device tokens,
// TLS identity, HTTP/2 by preface, start and stop.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import http2 from 'node:http2';
import net from 'node:net';
import path from 'node:path';
import tls from 'node:tls';
import { execFile, spawn } from 'node:child_process';
import { promisify } from 'node:util';
import { makeDataDir, startCore, freePort } from './support/core_server.mjs';
import { buildVersion, corePath } from './support/server.mjs';
import { request } from './support/http.mjs';

const run = promisify(execFile);
const SECRET = 'a'.repeat(64);
const DEVICE = { device_id: 'dev-1', device_name: 'Phone', issued_at: '2025-01-01T00:00:00.000Z', fingerprint: 'f'.repeat(64) };

function b64url(text) {
  return Buffer.from(text).toString('base64url');
}

function forge(claims, { secret = SECRET, header = '{"alg":"HS256","typ":"JWT"}' } = {}) {
  const input = `${b64url(header)}.${b64url(JSON.stringify(claims))}`;
  const signature = crypto.createHmac('sha256', secret).update(input).digest('base64url');
  return `${input}.${signature}`;
}

function pairedDataDir() {
  const dir = makeDataDir();
  fs.writeFileSync(path.join(dir, 'tessaline-core.json'), JSON.stringify({
    secret: SECRET, server_id: '00000000-0000-4000-8000-000000000000', paired_devices: [DEVICE], pending_pairing_request: null,
  }));
  return dir;
}

function tlsConnect(port, options = {}) {
  return new Promise((resolve, reject) => {
    const socket = tls.connect({ host: '127.0.0.1', port, servername: 'localhost', rejectUnauthorized: false, ...options });
    socket.once('secureConnect', () => resolve(socket));
    socket.once('error', reject);
  });
}

function h2Get(client, p, method = 'GET') {
  return new Promise((resolve, reject) => {
    const req = client.request({ ':path': p, ':method': method });
    const chunks = [];
    let headers;
    req.on('response', (h) => { headers = h; });
    req.on('data', (c) => chunks.push(c));
    req.on('end', () => resolve({ headers, body: Buffer.concat(chunks).toString() }));
    req.on('error', reject);
    req.end();
  });
}

const HEALTH = /^\{"driver":"running","protocol":\{"minClient":7,"version":7\},"startedAt":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z","status":"ok","uptime":\d+,"version":"0\.6\.0"\}$/;

describe('native mode over HTTPS', () => {
  let server;
  before(async () => { server = await startCore({ dir: pairedDataDir() }); });
  after(async () => { await server.stop(); });

  test('the banner bytes and content type', async () => {
    const res = await request(server.url('/'));
    assert.equal(res.status, 200);
    assert.equal(res.headers['content-type'], 'text/plain');
    const banner = Buffer.from(`tessaline-server v${buildVersion()} \u2014 OK`, 'utf8');
    assert.deepEqual(res.body, banner);
    assert.equal(res.body.length, banner.length);
  });

  test('health: members in byte order, HEAD without a body, 405 with Allow', async () => {
    const res = await request(server.url('/api/health'));
    assert.equal(res.status, 200);
    assert.equal(res.headers['content-type'], 'application/json');
    assert.match(res.body.toString(), HEALTH);
    const started = JSON.parse(res.body).startedAt;
    assert.ok(Math.abs(Date.parse(started) - Date.now()) < 60000);

    const head = await request(server.url('/api/health'), { method: 'HEAD' });
    assert.equal(head.status, 200);
    assert.equal(head.headers['content-type'], 'application/json');
    assert.equal(head.headers['content-length'], String(res.body.length));
    assert.equal(head.body.length, 0);

    const post = await request(server.url('/api/health'), { method: 'POST', body: '{}' });
    assert.equal(post.status, 405);
    assert.equal(post.headers.allow, 'GET,HEAD');
    assert.equal(post.body.length, 0);

    // a token, good or bad, changes nothing
    const withToken = await request(server.url('/api/health'), { headers: { authorization: 'Bearer nonsense' } });
    assert.equal(withToken.status, 200);
  });

  test('fallback: 401 for API paths without a valid token, 404 otherwise', async () => {
    const good = forge({ deviceId: DEVICE.device_id, deviceName: 'Phone', iat: 1 });
    for (const p of ['/api', '/api/nothing-here', '/api/health/', '/api/pair']) {
      const res = await request(server.url(p));
      assert.equal(res.status, 401, p);
      assert.equal(res.headers['content-type'], 'text/plain; charset=utf-8');
      assert.equal(res.body.toString(), 'Unauthorized');
      const authed = await request(server.url(p), { headers: { authorization: `Bearer ${good}` } });
      assert.equal(authed.status, 404, p);
      assert.equal(authed.body.length, 0);
    }
    for (const p of ['/apiary', '/favicon.ico']) {
      const res = await request(server.url(p));
      assert.equal(res.status, 404, p);
      assert.equal(res.body.length, 0);
      assert.equal(res.headers['content-type'], undefined);
    }
  });

  test('token forms and refusals', async () => {
    const now = Math.floor(Date.now() / 1000);
    const good = forge({ deviceId: DEVICE.device_id, deviceName: 'Phone', iat: now });
    const cases = [
      { name: 'bearer', headers: { authorization: `Bearer ${good}` }, status: 404 },
      { name: 'scheme in any case', headers: { authorization: `  bEARer   ${good} ` }, status: 404 },
      { name: 'cookie', headers: { cookie: `a=b; auth_token=${good}` }, status: 404 },
      { name: 'wrong secret', headers: { authorization: `Bearer ${forge({ deviceId: 'dev-1' }, { secret: 'b'.repeat(64) })}` }, status: 401 },
      { name: 'unknown device', headers: { authorization: `Bearer ${forge({ deviceId: 'dev-2' })}` }, status: 401 },
      { name: 'expired', headers: { authorization: `Bearer ${forge({ deviceId: 'dev-1', exp: now - 1 })}` }, status: 401 },
      { name: 'not yet valid', headers: { authorization: `Bearer ${forge({ deviceId: 'dev-1', nbf: now + 3600 })}` }, status: 401 },
      { name: 'alg none', headers: { authorization: `Bearer ${forge({ deviceId: 'dev-1' }, { header: '{"alg":"none"}' })}` }, status: 401 },
      { name: 'a fourth part', headers: { authorization: `Bearer ${good}.x` }, status: 401 },
    ];
    for (const c of cases) {
      const res = await request(server.url('/api/anything'), { headers: c.headers });
      assert.equal(res.status, c.status, c.name);
    }
    // the token never reaches the log
    assert.ok(!server.log().includes(good.split('.')[2]));
  });

  test('the certificate: P-256, names, validity, and the fingerprint the log gives', async () => {
    const socket = await tlsConnect(server.port);
    const peer = socket.getPeerCertificate(true);
    const cert = new crypto.X509Certificate(peer.raw);
    socket.end();
    assert.equal(cert.publicKey.asymmetricKeyType, 'ec');
    assert.equal(cert.publicKey.asymmetricKeyDetails.namedCurve, 'prime256v1');
    assert.match(cert.subject, /^CN=.+\.local$/);
    const names = cert.subjectAltName.split(', ');
    assert.equal(names[0], `DNS:${cert.subject.slice(3)}`);
    assert.deepEqual(names.slice(1, 4), ['DNS:localhost', 'IP Address:127.0.0.1', 'IP Address:0:0:0:0:0:0:0:1']);
    const day = 86400000;
    assert.ok(Math.abs(Date.parse(cert.validFrom) - (Date.now() - day)) < 120000);
    assert.ok(Math.abs(Date.parse(cert.validTo) - (Date.now() + 3650 * day)) < 120000);
    const fingerprint = cert.fingerprint256.replaceAll(':', '').toLowerCase();
    assert.ok(server.log().includes(`TLS enabled (new certificate), fingerprint sha256:${fingerprint}`), server.log());
  });

  test('ALPN: only http/1.1 is offered; a client without it is refused', async () => {
    const both = await tlsConnect(server.port, { ALPNProtocols: ['h2', 'http/1.1'] });
    assert.equal(both.alpnProtocol, 'http/1.1');
    both.end();
    const none = await tlsConnect(server.port);
    assert.equal(none.alpnProtocol, false);
    none.end();
    await assert.rejects(tlsConnect(server.port, { ALPNProtocols: ['h2'] }), /no application protocol|alert number 120/i);
    await assert.rejects(tlsConnect(server.port, { maxVersion: 'TLSv1.1', minVersion: 'TLSv1' }));
  });

  test('HTTP/2 by preface over TLS', async () => {
    const client = http2.connect(`https://127.0.0.1:${server.port}`, {
      createConnection: () => tls.connect({ host: '127.0.0.1', port: server.port, rejectUnauthorized: false, ALPNProtocols: ['http/1.1'] }),
    });
    const res = await h2Get(client, '/api/health');
    assert.equal(res.headers[':status'], 200);
    assert.match(res.body, HEALTH);
    const banner = await h2Get(client, '/');
    assert.equal(banner.body, `tessaline-server v${buildVersion()} \u2014 OK`);
    const missing = await h2Get(client, '/api/x');
    assert.equal(missing.headers[':status'], 401);
    client.close();
  });

  test('plain HTTP to the TLS port is answered 400 with the address to use, then closed', async () => {
    const answer = await new Promise((resolve) => {
      const socket = net.connect(server.port, '127.0.0.1', () => socket.write('GET /api/health HTTP/1.1\r\nHost: x\r\n\r\n'));
      let data = '';
      socket.on('data', (d) => { data += d; });
      socket.on('close', () => resolve(data));
      socket.on('error', () => resolve(data));
    });
    assert.match(answer, /^HTTP\/1\.1 400 /);
    assert.match(answer, /\r\nconnection: close\r\n/i);
    assert.match(answer, /use an address that starts with https:\/\//);
  });

  test('a client that connects and sends nothing holds up no one', async () => {
    const idle = net.connect(server.port, '127.0.0.1');
    await new Promise((r) => idle.once('connect', r));
    const res = await request(server.url('/api/health'));
    assert.equal(res.status, 200);
    idle.destroy();
  });

  test('the pair command reaches the server over TLS and opens the window', async () => {
    const out = await run(corePath(), ['pair', '--port', String(server.port), '--config', path.join(server.dir, '.cncrc')]);
    assert.equal(out.stdout, 'Pairing window open for 120 s: pair the new device from the app now. A device that asked before the window opened must ask again from the app.\n');
  });
});

describe('native mode over plain HTTP', () => {
  let server;
  before(async () => { server = await startCore({ tls: false }); });
  after(async () => { await server.stop(); });

  test('HTTP/2 with prior knowledge (Node and curl)', async () => {
    const client = http2.connect(`http://127.0.0.1:${server.port}`);
    const res = await h2Get(client, '/api/health');
    assert.equal(res.headers[':status'], 200);
    assert.match(res.body, HEALTH);
    const head = await h2Get(client, '/api/health', 'HEAD');
    assert.equal(head.body, '');
    const post = await h2Get(client, '/api/health', 'POST');
    assert.equal(post.headers[':status'], 405);
    assert.equal(post.headers.allow, 'GET,HEAD');
    client.close();
    const { stdout } = await run('curl', ['-s', '--http2-prior-knowledge', '-w', '\n%{http_version}', `http://127.0.0.1:${server.port}/api/health`]);
    const [body, version] = stdout.split('\n');
    assert.match(body, HEALTH);
    assert.equal(version, '2');
  });

  test('keep-alive: several requests on one connection', async () => {
    const { stdout } = await run('curl', ['-s', '-o', '/dev/null', '-o', '/dev/null', '-w', '%{num_connects}\n',
      `http://127.0.0.1:${server.port}/api/health`, `http://127.0.0.1:${server.port}/`]);
    assert.deepEqual(stdout.trim().split('\n'), ['1', '0']);
  });

  test('the warning for clear text is logged and no certificate is made', () => {
    assert.match(server.log(), /WARN tessaline_core::run: TLS disabled: pairing tokens and G-code travel in clear text on the network/);
    assert.match(server.log(), new RegExp(`listening at http://127\\.0\\.0\\.1:${server.port}`));
    assert.ok(!fs.existsSync(path.join(server.dir, 'tessaline-cert.pem')));
  });
});

describe('start and stop', () => {
  test('a restart keeps the identity; SIGINT and SIGTERM stop with "shutting down" and exit 0', async () => {
    const dir = makeDataDir();
    const first = await startCore({ dir });
    const fingerprint = first.log().match(/fingerprint sha256:([0-9a-f]{64})/)[1];
    const state = fs.readFileSync(path.join(dir, 'tessaline-core.json'), 'utf8');
    assert.match(first.log(), /INFO tessaline_core::run: configuration .*\.cncrc/);
    const stopped = await first.stop('SIGINT');
    assert.deepEqual(stopped, { code: 0, signal: null });
    assert.match(first.log(), /INFO tessaline_core::run: shutting down/);

    const second = await startCore({ dir });
    assert.ok(second.log().includes(`TLS enabled (existing certificate), fingerprint sha256:${fingerprint}`));
    assert.equal(fs.readFileSync(path.join(dir, 'tessaline-core.json'), 'utf8'), state);
    assert.deepEqual(await second.stop('SIGTERM'), { code: 0, signal: null });
    assert.match(second.log(), /shutting down/);

    const third = await startCore({ dir, args: ['--regenerate-tls-cert'] });
    assert.match(third.log(), /WARN tessaline_core::run: --regenerate-tls-cert: paired devices must pair again/);
    assert.match(third.log(), /TLS enabled \(new certificate\)/);
    assert.ok(!third.log().includes(fingerprint));
    await third.stop();
  });

  test('a configuration with "tls": {"enabled": false} serves plain HTTP; --tls wins over it', async () => {
    const plain = await startCore({ config: { tls: { enabled: false } } });
    assert.match(plain.log(), /listening at http:/);
    await plain.stop();
    const forced = await startCore({ config: { tls: { enabled: false } }, args: ['--tls'] });
    assert.match(forced.log(), /listening at https:/);
    await forced.stop();
  });

  test('a taken port ends the start with code 1 and no "shutting down"', async () => {
    const server = await startCore({ tls: false });
    const dir = makeDataDir();
    const result = await run(corePath(), ['run', '--config', path.join(dir, '.cncrc'), '--host', '127.0.0.1',
      '--port', String(server.port), '--no-discovery', '--no-tls']).then(() => null, (e) => e);
    await server.stop();
    assert.ok(result);
    assert.equal(result.code, 1);
    assert.match(result.stderr, new RegExp(`cannot listen on 127\\.0\\.0\\.1:${server.port}`));
    assert.ok(!result.stderr.includes('shutting down'));
  });

  test('a damaged pairing state stops the start and is left as it was', async () => {
    const dir = makeDataDir();
    const file = path.join(dir, 'tessaline-core.json');
    fs.writeFileSync(file, '{"secret":"s"}');
    const result = await run(corePath(), ['run', '--config', path.join(dir, '.cncrc'), '--port', String(await freePort()),
      '--no-discovery', '--no-tls']).then(() => null, (e) => e);
    assert.equal(result.code, 1);
    assert.match(result.stderr, /reading .*tessaline-core\.json/);
    assert.match(result.stderr, /missing field `server_id`/);
    assert.equal(fs.readFileSync(file, 'utf8'), '{"secret":"s"}');
  });
});

describe('the pair command', () => {
  async function fakeServer(handler) {
    const { createServer } = await import('node:http');
    const server = createServer(handler);
    await new Promise((r) => server.listen(0, '127.0.0.1', r));
    return server;
  }

  async function pair(port) {
    const dir = makeDataDir();
    return run(corePath(), ['pair', '--port', String(port), '--config', path.join(dir, '.cncrc')])
      .then((r) => ({ code: 0, ...r }), (e) => e);
  }

  test('prints the window that a plain-HTTP server reports', async () => {
    const cases = [
      { body: '{"window":{"remainingSeconds":600}}', line: 'Pairing window open for 600 s: pair the new device from the app now. A device that asked before the window opened must ask again from the app.' },
      { body: '{"window":{"remainingSeconds":-3}}', line: 'Pairing window open for -3 s: pair the new device from the app now. A device that asked before the window opened must ask again from the app.' },
      { body: '{"window":{"remainingSeconds":2.5}}', line: 'Pairing window open until a device pairs: pair it from the app now. A device that asked before the window opened must ask again from the app.' },
      { body: '{"window":{"remainingSeconds":null}}', line: 'Pairing window open until a device pairs: pair it from the app now. A device that asked before the window opened must ask again from the app.' },
      { body: '{}', line: 'Pairing window open until a device pairs: pair it from the app now. A device that asked before the window opened must ask again from the app.' },
      { body: 'not json', line: 'Pairing window open until a device pairs: pair it from the app now. A device that asked before the window opened must ask again from the app.' },
    ];
    let current;
    const server = await fakeServer((req, res) => {
      assert.equal(req.method, 'POST');
      assert.equal(req.url, '/api/pair/window/open');
      assert.equal(req.headers.host, '127.0.0.1');
      res.writeHead(200, { 'content-type': 'application/json' }).end(current);
    });
    for (const c of cases) {
      current = c.body;
      const result = await pair(server.address().port);
      assert.equal(result.code, 0, result.stderr);
      assert.equal(result.stdout, `${c.line}\n`);
    }
    server.close();
  });

  test('refusals name the status and its reason', async () => {
    let status;
    const server = await fakeServer((req, res) => res.writeHead(status).end());
    for (const [code, text] of [[403, '403 Forbidden'], [409, '409 Conflict'], [599, '599 <unknown status code>']]) {
      status = code;
      const result = await pair(server.address().port);
      assert.equal(result.code, 1);
      assert.match(result.stderr, new RegExp(`the server refused: ${text}`));
    }
    server.close();
  });

  test('a server that never answers gives up after 3 seconds', async () => {
    const silent = net.createServer(() => {});
    await new Promise((r) => silent.listen(0, '127.0.0.1', r));
    const started = Date.now();
    const result = await pair(silent.address().port);
    assert.equal(result.code, 1);
    assert.match(result.stderr, /the server did not answer/);
    assert.ok(Date.now() - started < 6000);
    silent.close();
  });

  test('a TLS server whose certificate is not the one in the caller\'s data folder opens the window', async () => {
    // The caller's home keeps the certificate of an earlier console run; the
    // server on the port (the system service, say) has its own.
    const earlier = await startCore();
    await earlier.stop();
    const mine = path.join(earlier.dir, 'tessaline-cert.pem');
    assert.ok(fs.existsSync(mine));
    const server = await startCore();
    try {
      assert.notEqual(fs.readFileSync(path.join(server.dir, 'tessaline-cert.pem'), 'utf8'), fs.readFileSync(mine, 'utf8'));
      const result = await run(corePath(), ['pair', '--port', String(server.port), '--config', path.join(earlier.dir, '.cncrc')])
        .then((r) => ({ code: 0, ...r }), (e) => e);
      assert.equal(result.stderr, '');
      assert.equal(result.code, 0);
      // No device has paired yet: the window of the first start stays open.
      assert.equal(result.stdout, 'Pairing window open until a device pairs: pair it from the app now. A device that asked before the window opened must ask again from the app.\n');
    } finally {
      await server.stop();
    }
  });

  test('nothing listening: names the port, says what to do, and gives the connection error', async () => {
    const port = await freePort();
    const result = await pair(port);
    assert.equal(result.code, 1);
    assert.equal(result.stderr, `Error: no server answers on 127.0.0.1:${port}: start it (tessaline-core run, or sudo `
      + 'tessaline-core service start), or name the port it listens on with -p\n\nCaused by:\n    Connection refused\n');
  });
});

describe('pairing at start', () => {
  test('--pairing-at-boot opens a 600-second window once a device is paired; --reset-pairing forgets the devices', async () => {
    const dir = pairedDataDir();
    const atBoot = await startCore({ dir, args: ['--pairing-at-boot'] });
    assert.match(atBoot.log(), /INFO tessaline_core::pairing\S*: pairing window opened; expires in 600s/);
    await atBoot.stop();

    const reset = await startCore({ dir, args: ['--pairing-at-boot', '--reset-pairing'] });
    assert.match(reset.log(), /WARN tessaline_core::run: --reset-pairing: forgetting every paired device/);
    assert.match(reset.log(), /pairing window opened until the first device pairs/);
    assert.ok(!reset.log().includes('expires in 600s'));
    await reset.stop();
    const state = JSON.parse(fs.readFileSync(path.join(dir, 'tessaline-core.json'), 'utf8'));
    assert.deepEqual(state.paired_devices, []);
    assert.equal(state.secret, SECRET);
  });

  test('a certificate that expires soon is kept, with a warning', async () => {
    const dir = makeDataDir();
    await run('openssl', ['req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:P-256', '-nodes', '-days', '10',
      '-subj', '/CN=soon.local', '-keyout', path.join(dir, 'tessaline-key.pem'), '-out', path.join(dir, 'tessaline-cert.pem')]);
    const server = await startCore({ dir });
    assert.match(server.log(), /TLS enabled \(existing certificate\)/);
    assert.match(server.log(), /WARN tessaline_core::run: TLS certificate expires in (9|10) days: restart with --regenerate-tls-cert, then pair devices again/);
    await server.stop();
  });
});
