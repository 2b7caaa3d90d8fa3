// What a web page in a browser can make the server do. A browser on the
// server's own computer is a loopback peer acting for any web site: the
// routes meant for this computer's programs (the pairing window, the local
// update hand-over) refuse what only a browser sends (Origin, a cross-site
// Sec-Fetch-Site, a text or form body), while `tessaline-core pair` still
// opens the window. A DNS-rebinding page reaches the server under a name of
// its own: the routes that need no token answer only requests sent to the
// server's own names and addresses.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import http from 'node:http';
import http2 from 'node:http2';
import https from 'node:https';
import os from 'node:os';
import path from 'node:path';
import { promisify } from 'node:util';
import { makeDataDir, startCore } from './support/core_server.mjs';
import { pairFirstDevice } from './support/machine.mjs';
import { call, until } from './support/pair_client.mjs';
import { corePath } from './support/server.mjs';

const run = promisify(execFile);

// One request with exactly these headers (Host among them when given) and
// body; `chunked` sends the body without a length.
function send(server, method, target, { headers = {}, body, chunked = false } = {}) {
  const lib = server.scheme === 'https' ? https : http;
  const all = { ...headers };
  if (body !== undefined && !chunked) all['content-length'] = Buffer.byteLength(body);
  if (chunked) all['transfer-encoding'] = 'chunked';
  return new Promise((resolve, reject) => {
    const req = lib.request({ host: '127.0.0.1', port: server.port, path: target, method, headers: all,
      agent: false, rejectUnauthorized: false }, (res) => {
      let text = '';
      res.on('data', (d) => { text += d; });
      res.on('end', () => {
        let json;
        try { json = JSON.parse(text); } catch { json = undefined; }
        resolve({ status: res.statusCode, type: res.headers['content-type'], text, json });
      });
    });
    req.on('error', reject);
    if (body !== undefined) req.write(body);
    req.end();
  });
}

async function pairCommand(server) {
  return run(corePath(), ['pair', '--port', String(server.port), '--config', path.join(makeDataDir(), '.cncrc')])
    .then((r) => ({ code: 0, ...r }), (e) => e);
}

const pairingOpen = async (server) => (await call(server, 'GET', '/api/pair/info')).json.pairingOpen;

const page = 'http://evil.example';
// What a browser sends for a page's request, as each kind of request makes it.
const browserRequests = [
  ['a cross-site text/plain POST', { origin: page, 'sec-fetch-site': 'cross-site', 'content-type': 'text/plain' }, 'x'],
  ['a cross-site form POST', { origin: page, 'sec-fetch-site': 'cross-site', 'content-type': 'application/x-www-form-urlencoded' }, 'a=b'],
  ['a cross-site POST without a body', { origin: page, 'sec-fetch-site': 'cross-site' }, undefined],
  ['a same-site POST', { origin: 'http://other.lan', 'sec-fetch-site': 'same-site' }, undefined],
  ['an opaque origin', { origin: 'null' }, undefined],
  ['an Origin alone', { origin: page }, undefined],
  ['a cross-site Sec-Fetch-Site alone', { 'sec-fetch-site': 'cross-site' }, undefined],
  ['a text body alone', { 'content-type': 'text/plain' }, 'x'],
  ['a JSON body alone', { 'content-type': 'application/json' }, '{}'],
];

for (const tls of [false, true]) {
  describe(`the routes for this computer's programs (${tls ? 'TLS' : 'plain HTTP'})`, () => {
    let server;
    before(async () => {
      server = await startCore({ tls });
      await pairFirstDevice(server);  // the first-boot window is closed from here on
      assert.equal(await pairingOpen(server), false);
    });
    after(async () => { await server.stop(); });

    for (const [name, headers, body] of browserRequests) {
      test(`${name} does not open the pairing window`, async () => {
        const answer = await send(server, 'POST', '/api/pair/window/open', { headers, body });
        assert.equal(answer.status, 403, answer.text);
        assert.equal(answer.type, 'application/json');
        assert.match(answer.json.error, body === undefined ? /web page/ : /(web page|no body)/);
        assert.equal(await pairingOpen(server), false);
      });
    }

    test('a chunked body does not open the pairing window', async () => {
      const answer = await send(server, 'POST', '/api/pair/window/open', { body: 'x', chunked: true });
      assert.equal(answer.status, 403, answer.text);
      assert.equal(answer.json.error, 'a local request has no body');
      assert.equal(await pairingOpen(server), false);
    });

    test('a rebinding page sending its own Host does not open the pairing window', async () => {
      const answer = await send(server, 'POST', '/api/pair/window/open', {
        headers: { host: `evil.example:${server.port}`, origin: `http://evil.example:${server.port}`, 'sec-fetch-site': 'same-origin' },
      });
      assert.notEqual(answer.status, 200, answer.text);
      assert.equal(await pairingOpen(server), false);
    });

    test('the refusals name the web page in the log', async () => {
      // log lines reach the pipe a little after the answers
      await until(() => /refused a request from a web page to POST \/api\/pair\/window\/open/.test(server.log()));
      await until(() => /refused a request with a body to POST \/api\/pair\/window\/open/.test(server.log()));
      assert.ok(!server.log().includes('pairing window opened via local request'));
    });

    for (const [name, headers] of [
      ['Sec-Fetch-Site none', { 'sec-fetch-site': 'none' }],
      ['Sec-Fetch-Site same-origin', { 'sec-fetch-site': 'same-origin' }],
      ['an empty body with its length', { 'content-length': '0' }],
    ]) {
      test(`a bare POST with ${name} opens it`, async () => {
        const answer = await send(server, 'POST', '/api/pair/window/open', { headers });
        assert.equal(answer.status, 200, answer.text);
        assert.equal(answer.json.window.open, true);
      });
    }

    test('`tessaline-core pair` opens the window', async () => {
      // a device pairing closes the window the cases above opened
      const tablet = await call(server, 'POST', '/api/pair/request',
        { body: { deviceName: 'Tablet', clientUUID: 'uuid-tablet' }, from: '127.0.0.3' });
      assert.equal(tablet.json.status, 'paired');
      assert.equal(await pairingOpen(server), false);
      const result = await pairCommand(server);
      assert.equal(result.code, 0, result.stderr);
      assert.equal(result.stdout, 'Pairing window open for 120 s: pair the new device from the app now. '
        + 'A device that asked before the window opened must ask again from the app.\n');
      assert.equal(await pairingOpen(server), true);
    });

    for (const [name, headers, body] of browserRequests) {
      test(`${name} does not read the local update hand-over`, async () => {
        const answer = await send(server, 'GET', '/api/update/local', { headers, body });
        assert.equal(answer.status, 403, answer.text);
        assert.equal(answer.type, 'application/json');
      });
    }

    test('the local update step still reads its hand-over', async () => {
      const answer = await send(server, 'GET', '/api/update/local', { headers: { host: '127.0.0.1' } });
      assert.equal(answer.status, 200, answer.text);
      assert.equal(answer.text, '{"blocker":null,"handover":null}');
    });
  });
}

describe('the Host of the routes that need no token', () => {
  let server;
  let phone;
  before(async () => {
    server = await startCore({ tls: false });
  });
  after(async () => { await server.stop(); });

  const computer = os.hostname();
  const label = computer.split('.')[0];
  const own = (port) => [
    `127.0.0.1:${port}`, '127.0.0.1', `localhost:${port}`, 'LocalHost.', `[::1]:${port}`, '[::1]',
    // any address of the computer, as a port forward or a later address reaches it
    '192.0.2.7:8000', '[2001:db8::7]:8000', '[fe80::1%25eth0]:8000',
    computer, `${computer}:${port}`, `${label}.local`, `${label.toUpperCase()}.local.:${port}`,
  ];
  const foreign = (port) => [
    'evil.example', `evil.example:${port}`, `${label}.evil.example`, 'localhost.evil.example',
    '127.0.0.1.nip.io', `${label}.local.evil.example`, '0x7f.1', `127.0.0.1:${port}:1`,
  ];

  test('a pairing request sent to a rebinding name pairs nothing while the window is open', async () => {
    assert.equal(await pairingOpen(server), true);
    const answer = await send(server, 'POST', '/api/pair/request', {
      headers: { host: `evil.example:${server.port}`, 'content-type': 'application/json' },
      body: JSON.stringify({ deviceName: 'Page', clientUUID: 'uuid-page' }),
    });
    assert.equal(answer.status, 421, answer.text);
    assert.equal(answer.text, `{"error":"unknown host name: evil.example:${server.port}"}`);
    assert.equal(answer.json.token, undefined);
    const info = await call(server, 'GET', '/api/pair/info');
    assert.equal(info.json.pairedCount, 0);
    assert.equal(info.json.pairingOpen, true);
    await until(() => /refused a request for POST \/api\/pair\/request sent to the unknown host name "evil\.example:\d+"/
      .test(server.log()));
    phone = await pairFirstDevice(server);
  });

  for (const route of ['/api/health', '/api/pair/info', '/api/pair/status?requestId=x', '/']) {
    test(`GET ${route} answers the server's own names and addresses only`, async () => {
      for (const host of own(server.port)) {
        const answer = await send(server, 'GET', route, { headers: { host } });
        assert.equal(answer.status, 200, `${host}: ${answer.text}`);
      }
      for (const host of foreign(server.port)) {
        const answer = await send(server, 'GET', route, { headers: { host } });
        assert.equal(answer.status, 421, `${host}: ${answer.text}`);
        assert.equal(answer.type, 'application/json');
      }
    });
  }

  test('a route that needs a token is left to its token', async () => {
    const answer = await send(server, 'GET', '/api/pair/devices',
      { headers: { host: 'evil.example', authorization: `Bearer ${phone.token}` } });
    assert.equal(answer.status, 200, answer.text);
  });

  test('an HTTP/2 request names its host in :authority', async () => {
    const session = http2.connect(`http://127.0.0.1:${server.port}`);
    const get = (authority) => new Promise((resolve, reject) => {
      const stream = session.request({ ':path': '/api/health', ':authority': authority });
      stream.on('response', (headers) => { stream.resume(); stream.on('end', () => resolve(headers[':status'])); });
      stream.on('error', reject);
      stream.end();
    });
    try {
      assert.equal(await get(`127.0.0.1:${server.port}`), 200);
      assert.equal(await get('evil.example'), 421);
    } finally {
      session.close();
    }
  });
});
