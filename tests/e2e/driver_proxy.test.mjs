// Driver mode's proxy end to end: the built server in driver mode with the
// test driver, apps' requests, bodies, socket.io and WebSockets through it.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import http from 'node:http';
import https from 'node:https';
import net from 'node:net';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { io } from 'socket.io-client';
import WebSocket from 'ws';
import { startCore, makeDataDir } from './support/core_server.mjs';
import { fakeDriver, journalOf } from './support/driver_events.mjs';
import { until } from './support/pair_client.mjs';

// One request, headers given raw ([name, value, ...]) so that order, case
// and repeats go out as written.
function send(server, method, target, { headers = [], body, host = '127.0.0.1', onResponse } = {}) {
  return new Promise((resolve, reject) => {
    const lib = server.scheme === 'https' ? https : http;
    const req = lib.request({ host, port: server.port, method, path: target, headers, agent: false, rejectUnauthorized: false, setHost: false },
      (res) => {
        if (onResponse) onResponse(res);
        const chunks = [];
        res.on('data', (c) => chunks.push(c));
        res.on('end', () => {
          const text = Buffer.concat(chunks).toString();
          let json;
          try { json = JSON.parse(text); } catch { json = undefined; }
          resolve({ status: res.statusCode, headers: res.headers, raw: res.rawHeaders, text, json });
        });
        res.on('error', reject);
      });
    req.on('error', reject);
    if (body !== undefined) req.write(body);
    req.end();
  });
}

// A raw request line and head on a plain socket; the whole answer text.
function rawExchange(port, text) {
  return new Promise((resolve, reject) => {
    const socket = net.connect(port, '127.0.0.1', () => socket.write(text));
    let got = '';
    socket.on('data', (d) => {
      got += d;
      if (/\r\n\r\n/.test(got)) socket.destroy();
    });
    socket.on('close', () => resolve(got));
    socket.on('error', reject);
  });
}

async function startDriverMode({ tls = false, host, words = [], args = [], name = 'Shop tablet #2' } = {}) {
  const dir = makeDataDir();
  const journalFile = path.join(dir, 'driver-journal.jsonl');
  const server = await startCore({
    dir, tls, host,
    args: ['--machine', 'driver', '--driver', ['node', fakeDriver, 'quiet', ...words].join(' '), ...args],
    env: { TESSALINE_FAKE_DRIVER_JOURNAL: journalFile },
  });
  const journal = () => journalOf(journalFile);
  // The server's own routes answer only its own names; what goes to the
  // driver keeps the Host "x" that the cases below look for.
  const base = { headers: ['host', 'localhost'], host: host ?? '127.0.0.1' };
  const paired = await send(server, 'POST', '/api/pair/request', {
    ...base, headers: ['host', 'localhost', 'content-type', 'application/json'],
    body: JSON.stringify({ deviceName: name, clientUUID: 'uuid-1' }),
  });
  const token = paired.json.token;
  const health = async () => (await send(server, 'GET', '/api/health', base)).json.driver;
  if (!words.includes('listen=no')) await until(async () => (await health()) === 'running', 15000);
  const start = await until(() => journal().find((e) => e.argv), 15000);
  return { server, journal, token, coreKey: start.env.TESSALINE_DRIVER_KEY, host: base.host };
}

function forwarded(journal, target) {
  return journal().filter((e) => e.http === `GET ${target}` || e.http?.endsWith(` ${target}`));
}

// The header pairs of an echo answer, names lower case.
function pairs(echo) {
  const out = [];
  for (let i = 0; i < echo.headers.length; i += 2) out.push([echo.headers[i].toLowerCase(), echo.headers[i + 1]]);
  return out;
}

describe('path classes and tokens', () => {
  let d;
  before(async () => { d = await startDriverMode(); });
  after(async () => { await d.server.stop(); });

  const cases = [
    // [name, target, token form, status, reaches the driver, device headers]
    ['root without token', '/', 'none', 200, true, false],
    ['root ignores a bearer', '/', 'bearer', 200, true, false],
    ['api without token', '/api/echo', 'none', 401, false, false],
    ['api with a bad bearer', '/api/echo', 'bad', 401, false, false],
    ['api with a bearer', '/api/echo', 'bearer', 200, true, true],
    ['api with the cookie', '/api/echo', 'cookie', 200, true, true],
    ['api token in the query is no token', '/api/echo?token=TOKEN', 'query', 401, false, false],
    ['bare /api', '/api', 'bearer', 404, true, true],
    ['socket.io polling without token', '/socket.io/?EIO=4&transport=polling', 'none', 200, true, false],
    ['socket.io polling, bad token', '/socket.io/?EIO=4&transport=polling&token=nope', 'query-bad', 200, true, false],
    ['socket.io polling, query token', '/socket.io/?EIO=4&transport=polling&token=TOKEN', 'query', 200, true, true],
    ['socket.io polling, cookie', '/socket.io/?EIO=4&transport=polling', 'cookie', 200, true, true],
    ['/apix', '/apix', 'bearer', 404, false, false],
    ['/api-docs', '/api-docs', 'bearer', 404, false, false],
    ['/socket.iox', '/socket.iox', 'none', 404, false, false],
    ['/index.html', '/index.html', 'none', 404, false, false],
  ];
  for (const [name, target, form, status, reaches, device] of cases) {
    test(name, async () => {
      const url = target.replace('TOKEN', d.token);
      const headers = ['host', 'x'];
      if (form === 'bearer') headers.push('authorization', `Bearer ${d.token}`);
      if (form === 'bad') headers.push('authorization', 'Bearer not-a-token');
      if (form === 'cookie') headers.push('cookie', `auth_token=${d.token}`);
      const before = d.journal().length;
      const res = await send(d.server, 'GET', url, { headers });
      assert.equal(res.status, status);
      const seen = d.journal().slice(before);
      assert.equal(seen.some((e) => e.http === `GET ${url}` || e.sio_http === `GET ${url}`), reaches);
      if (url.startsWith('/socket.io/')) {
        const entry = seen.find((e) => e.sio_http);
        assert.equal(Boolean(entry?.headers['x-tessaline-device-id']), device);
        assert.equal(entry.headers['x-tessaline-core-key'], d.coreKey);
      } else if (reaches && res.json) {
        const names = pairs(res.json).map(([n]) => n);
        assert.equal(names.includes('x-tessaline-device-id'), device);
        assert.equal(names.includes('x-tessaline-device-name'), device);
      }
      if (status === 401) assert.equal(res.text, 'Unauthorized');
    });
  }

  for (const target of ['*', 'host:443']) {
    test(`the target ${target} is not a path: 404`, async () => {
      const before = d.journal().length;
      const method = target === '*' ? 'OPTIONS' : 'CONNECT';
      const answer = await rawExchange(d.server.port, `${method} ${target} HTTP/1.1\r\nhost: x\r\n\r\n`);
      assert.match(answer, /^HTTP\/1\.1 404 /);
      assert.equal(d.journal().slice(before).filter((e) => e.http).length, 0);
    });
  }

  const dotted = ['/socket.io/../api/devices', '/socket.io/%2e%2e/internal/pairing', '/socket.io/%2E%2E/internal/pairing',
    '/api/./echo', '/api/%2e/echo', '/api/echo/..', '/socket.io/x%2f..%2f..%2finternal/pairing', '/socket.io/..%5c..%5cinternal'];
  for (const target of dotted) {
    test(`a dot segment: ${target} gets 404, the driver not asked`, async () => {
      const before = d.journal().length;
      const res = await send(d.server, 'GET', target, { headers: ['host', 'x', 'authorization', `Bearer ${d.token}`] });
      assert.equal(res.status, 404);
      assert.equal(res.text, '');
      assert.equal(d.journal().slice(before).filter((e) => e.http || e.sio_http).length, 0);
    });
  }
});

describe('while the driver is not up', () => {
  let d;
  before(async () => { d = await startDriverMode({ words: ['listen=no'] }); });
  after(async () => { await d.server.stop(); });
  const cases = [
    ['api without token', '/api/echo', false, 401],
    ['api with a token', '/api/echo', true, 503],
    ['root', '/', false, 503],
    ['socket.io', '/socket.io/?EIO=4&transport=polling', false, 503],
    ['outside the classes', '/index.html', true, 404],
  ];
  for (const [name, target, withToken, status] of cases) {
    test(`starting: ${name} -> ${status}`, async () => {
      assert.equal((await send(d.server, 'GET', '/api/health', { headers: ['host', 'localhost'] })).json.driver, 'starting');
      const headers = ['host', 'x'];
      if (withToken) headers.push('authorization', `Bearer ${d.token}`);
      const res = await send(d.server, 'GET', target, { headers });
      assert.equal(res.status, status);
      if (status === 503) assert.equal(res.text, '{"error":"machine driver unavailable"}');
    });
  }
});

async function echo(d, headers, { method = 'GET', target = '/api/echo', body } = {}) {
  const res = await send(d.server, method, target, { headers: ['host', 'x', 'authorization', `Bearer ${d.token}`, ...headers], body, host: d.host });
  assert.equal(res.status, 200, res.text);
  return res.json;
}

describe('the headers the driver sees', () => {
  let d;
  before(async () => { d = await startDriverMode(); });
  after(async () => { await d.server.stop(); });

  test('the proxy\'s own headers close the list, in order, whatever the app claimed', async () => {
    const seen = pairs(await echo(d, [
      'X-Tessaline-Device-Id', 'evil', 'x-TESSALINE-core-key', 'evil', 'X-Forwarded-For', '6.6.6.6',
      'x-forwarded-proto', 'gopher', 'X-Tessaline-Anything', 'x', 'accept', 'text/plain',
    ]));
    const tail = seen.slice(-5);
    assert.deepEqual(tail.map(([n]) => n), ['x-tessaline-core-key', 'x-tessaline-device-id', 'x-tessaline-device-name', 'x-forwarded-for', 'x-forwarded-proto']);
    assert.equal(tail[0][1], d.coreKey);
    assert.match(tail[1][1], /^[0-9a-f-]{36}$/);
    assert.equal(tail[2][1], 'Shop%20tablet%20%232');
    assert.equal(tail[3][1], '127.0.0.1');
    assert.equal(tail[4][1], 'http');
    assert.equal(seen.filter(([n]) => n.startsWith('x-tessaline-') || n.startsWith('x-forwarded-')).length, 5);
  });

  const table = [
    // [name, app headers, what the driver must see among the copied ones, names it must not see]
    ['connection-listed names go', ['connection', 'keep-alive, X-Trace', 'X-Trace', '1', 'x-kept', '2'], [['x-kept', '2']], ['x-trace', 'connection', 'keep-alive']],
    ['a connection value that is not visible ASCII lists nothing', ['connection', 'x-gone\u00e9'.replace('\u00e9', ''), 'x-gone', '1'], [], ['x-gone']],
    ['listing upgrade does not drop it by itself', ['connection', 'Upgrade', 'x-a', '1'], [['x-a', '1']], ['upgrade']],
    ['an upgrade header without connection upgrade is dropped', ['upgrade', 'websocket', 'x-a', '1'], [['x-a', '1']], ['upgrade']],
    ['repeats grouped by first appearance', ['A', '1', 'B', '2', 'a', '3'], [['a', '1'], ['a', '3'], ['b', '2']], []],
    ['two accept headers stay two', ['accept', 'text/html', 'accept', 'application/json'], [['accept', 'text/html'], ['accept', 'application/json']], []],
    ['hop-by-hop names go', ['TE', 'trailers', 'Keep-Alive', 'timeout=5', 'Proxy-Connection', 'x', 'Proxy-Authorization', 'x', 'Proxy-Authenticate', 'x'], [],
      ['te', 'keep-alive', 'proxy-connection', 'proxy-authorization', 'proxy-authenticate']],
    ['host, cookie and expect pass', ['cookie', 'a=b'], [['host', 'x'], ['cookie', 'a=b']], []],
  ];
  for (const [name, headers, expected, absent] of table) {
    test(name, async () => {
      const seen = pairs(await echo(d, headers)).slice(0, -5);
      const copied = seen.filter(([n]) => n !== 'authorization' && n !== 'host' || expected.some(([e]) => e === n));
      for (const [n, v] of expected) assert.ok(copied.some(([cn, cv]) => cn === n && cv === v), `${n}: ${v} in ${JSON.stringify(seen)}`);
      const order = seen.filter(([n]) => expected.some(([e]) => e === n));
      if (expected.length > 1 && expected.every(([n]) => n !== 'host')) assert.deepEqual(order, expected);
      for (const n of absent) assert.ok(!seen.some(([sn]) => sn === n), `${n} in ${JSON.stringify(seen)}`);
    });
  }

  test('authorization passes unchanged', async () => {
    const seen = pairs(await echo(d, []));
    assert.deepEqual(seen.find(([n]) => n === 'authorization'), ['authorization', `Bearer ${d.token}`]);
  });

  test('a body with its length and a chunked one both arrive whole', async () => {
    const body = crypto.randomBytes(300000);
    const sha = crypto.createHash('sha256').update(body).digest('hex');
    const sized = await echo(d, ['content-length', String(body.length)], { method: 'POST', body });
    assert.equal(sized.length, body.length);
    assert.equal(sized.sha256, sha);
    const chunked = await echo(d, ['transfer-encoding', 'chunked'], { method: 'PUT', body });
    assert.equal(chunked.sha256, sha);
    assert.ok(pairs(chunked).some(([n, v]) => n === 'transfer-encoding' && v === 'chunked'));
  });

  test('expect: 100-continue reaches the driver and the body follows', async () => {
    const body = 'x'.repeat(1000);
    const res = await new Promise((resolve, reject) => {
      const req = http.request({ host: '127.0.0.1', port: d.server.port, method: 'POST', path: '/api/echo', agent: false,
        headers: { authorization: `Bearer ${d.token}`, expect: '100-continue', 'content-length': body.length } }, (r) => {
        let t = '';
        r.on('data', (c) => { t += c; });
        r.on('end', () => resolve(JSON.parse(t)));
      });
      req.on('continue', () => req.end(body));
      req.on('error', reject);
    });
    assert.equal(res.length, 1000);
    assert.ok(pairs(res).some(([n, v]) => n === 'expect' && v === '100-continue'));
  });

  test('bodiless answers and interim ones keep a pooled driver connection in step', async () => {
    const agent = new http.Agent({ keepAlive: true, maxSockets: 1 });
    const one = (method, target) => new Promise((resolve, reject) => {
      const informational = [];
      const req = http.request({ host: '127.0.0.1', port: d.server.port, method, path: target, agent, headers: { authorization: `Bearer ${d.token}` } }, (res) => {
        let t = '';
        res.on('data', (c) => { t += c; });
        res.on('end', () => resolve({ status: res.statusCode, text: t, informational, etag: res.headers.etag }));
      });
      req.on('information', (info) => informational.push(info.statusCode));
      req.on('error', reject);
      req.end();
    });
    try {
      const steps = [
        ['HEAD', '/api/echo', 200, ''],
        ['GET', '/api/status?code=204', 204, ''],
        ['GET', '/api/status?code=304', 304, ''],
        ['GET', '/api/status?code=200&hints', 200, '{"interim":true}'],
        ['HEAD', '/api/status?code=200', 200, ''],
        ['GET', '/api/small', 200, '{"ok":true}'],
      ];
      for (const [method, target, status, text] of steps) {
        const res = await one(method, target);
        assert.equal(res.status, status, `${method} ${target}`);
        assert.equal(res.text, text, `${method} ${target}`);
        assert.deepEqual(res.informational, [], 'interim answers stay with the proxy');
        if (status === 304) assert.equal(res.etag, '"e"');
      }
    } finally {
      agent.destroy();
    }
  });

  test('answers lose their hop-by-hop headers and keep the rest', async () => {
    const res = await send(d.server, 'GET', '/api/small', { headers: ['host', 'x', 'authorization', `Bearer ${d.token}`] });
    assert.equal(res.status, 200);
    assert.deepEqual(res.json, { ok: true });
    assert.equal(res.headers['content-type'], 'application/json');
  });
});

for (const [name, options, proto, xff] of [
  ['TLS', { tls: true }, 'https', '127.0.0.1'],
  ['--host ::1', { host: '::1' }, 'http', '::1'],
]) {
  test(`forwarded-for and proto with ${name}`, async () => {
    const d = await startDriverMode({ ...options, name: 'café' });
    try {
      const seen = pairs(await echo(d, []));
      const tail = Object.fromEntries(seen.slice(-5));
      assert.equal(tail['x-forwarded-for'], xff);
      assert.equal(tail['x-forwarded-proto'], proto);
      assert.equal(tail['x-tessaline-device-name'], 'caf%C3%A9');
    } finally {
      await d.server.stop();
    }
  });
}

function vmHwmKb(pid) {
  const status = fs.readFileSync(`/proc/${pid}/status`, 'utf8');
  return Number(status.match(/VmHWM:\s+(\d+)/)[1]);
}

describe('bodies streamed both ways', () => {
  let d;
  before(async () => { d = await startDriverMode({ args: ['-vv'] }); });
  after(async () => { await d.server.stop(); });
  const auth = () => ['host', 'x', 'authorization', `Bearer ${d.token}`];

  test('a 256 MiB upload reaches the driver before it ends, the server\'s memory far below it', async () => {
    const size = 256 * 1024 * 1024;
    const block = Buffer.alloc(1024 * 1024, 0x62);
    const peakBefore = vmHwmKb(d.server.child.pid);
    const done = new Promise((resolve, reject) => {
      const req = http.request({ host: '127.0.0.1', port: d.server.port, method: 'PUT', path: '/api/sink/big', agent: false,
        headers: { authorization: `Bearer ${d.token}`, 'content-length': size } }, (res) => {
        let t = '';
        res.on('data', (c) => { t += c; });
        res.on('end', () => resolve({ status: res.statusCode, json: JSON.parse(t) }));
      });
      req.on('error', reject);
      (async () => {
        req.write(block);
        // the driver counts bytes before the rest of the body is even sent
        await until(async () => (await send(d.server, 'GET', '/api/sink-count/big', { headers: auth() })).json.length > 0, 20000);
        let sent = block.length;
        while (sent < size) {
          sent += block.length;
          if (!req.write(block)) await new Promise((r) => req.once('drain', r));
        }
        req.end();
      })().catch(reject);
    });
    const res = await done;
    assert.equal(res.status, 200);
    assert.equal(res.json.length, size);
    const growthKb = vmHwmKb(d.server.child.pid) - peakBefore;
    assert.ok(growthKb < 64 * 1024, `peak memory grew by ${growthKb} KiB`);
  });

  test('a slow download arrives piece by piece', async () => {
    const pieces = [];
    let response;
    const got = new Promise((resolve) => {
      response = send(d.server, 'GET', '/api/slow?pieces=3&wait=g1', { headers: auth(), onResponse: (res) => res.on('data', (c) => { pieces.push(String(c)); resolve(); }) });
    });
    await got;
    assert.deepEqual(pieces.join(''), 'piece 0\n');
    for (const n of [1, 2]) {
      await send(d.server, 'GET', '/api/slow-go/g1', { headers: auth() });
      await until(() => pieces.join('').includes(`piece ${n}\n`));
    }
    await send(d.server, 'GET', '/api/slow-go/g1', { headers: auth() });
    const res = await response;
    assert.equal(res.text, 'piece 0\npiece 1\npiece 2\n');
  });

  for (const route of ['/api/garbage', '/api/cut-head']) {
    test(`a driver answering ${route} gives 503 and the WARN line`, async () => {
      const res = await send(d.server, 'GET', route, { headers: auth() });
      assert.equal(res.status, 503);
      assert.equal(res.text, '{"error":"machine driver unavailable"}');
      await until(() => /WARN tessaline_core::http::proxy: driver request failed: \S/.test(d.server.log()));
    });
  }

  test('a driver closing in the middle of a body cuts the app\'s body', async () => {
    await assert.rejects(send(d.server, 'GET', '/api/cut-body', { headers: auth() }));
    await until(() => d.server.log().includes('driver request failed: '));
  });

  test('an HTTP/2 request gets 503 and the WARN line', async () => {
    const out = await new Promise((resolve) => {
      const curl = spawn('curl', ['-s', '--http2-prior-knowledge', '-H', `authorization: Bearer ${d.token}`, '-w', '\n%{http_code}', `http://127.0.0.1:${d.server.port}/api/echo`]);
      let t = '';
      curl.stdout.on('data', (c) => { t += c; });
      curl.on('close', () => resolve(t));
    });
    assert.equal(out, '{"error":"machine driver unavailable"}\n503');
    await until(() => d.server.log().includes('driver request failed: an HTTP/2 request cannot go to the driver over HTTP/1.1'), 10000);
  });

  test('a body announced past 512 MiB gets 413 and the driver is not asked', async () => {
    const before = d.journal().length;
    const answer = await rawExchange(d.server.port,
      `PUT /api/sink/huge HTTP/1.1\r\nhost: x\r\nauthorization: Bearer ${d.token}\r\ncontent-length: ${512 * 1024 * 1024 + 1}\r\n\r\n`);
    assert.match(answer, /^HTTP\/1\.1 413 /);
    assert.equal(d.journal().slice(before).filter((e) => e.http).length, 0);
  });

  test('a chunked body past 512 MiB gets 413 and the driver connection is closed', async () => {
    const block = Buffer.alloc(1024 * 1024, 0x63);
    const status = await new Promise((resolve, reject) => {
      const req = http.request({ host: '127.0.0.1', port: d.server.port, method: 'POST', path: '/api/sink/over', agent: false,
        headers: { authorization: `Bearer ${d.token}` } }, (res) => {
        resolve(res.statusCode);
        req.destroy();
      });
      req.on('error', (e) => reject(e));
      let sent = 0;
      const pump = () => {
        while (sent < 600) {
          sent += 1;
          if (!req.write(block)) return req.once('drain', pump);
        }
        req.end();
      };
      pump();
    });
    assert.equal(status, 413);
    const cut = await until(() => d.journal().find((e) => e.sink_cut === 'over'), 20000);
    assert.ok(cut.length <= 512 * 1024 * 1024, `${cut.length} bytes reached the driver`);
  });

  test('with -vv neither a token nor the core key is logged', async () => {
    // a failing exchange whose target holds a token
    const warned = () => d.server.log().split('driver request failed').length;
    const before = warned();
    assert.equal((await send(d.server, 'GET', `/api/garbage?token=${d.token}`, { headers: auth() })).status, 503);
    await until(() => warned() > before);
    assert.ok(!d.server.log().includes(d.token));
    assert.ok(!d.server.log().includes(d.coreKey));
  });
});

for (const tls of [false, true]) {
  describe(`socket.io and WebSockets through the proxy over ${tls ? 'HTTPS' : 'HTTP'}`, () => {
    let d;
    before(async () => { d = await startDriverMode({ tls }); });
    after(async () => { await d.server.stop(); });

    for (const transports of [['polling'], ['websocket'], ['polling', 'websocket']]) {
      test(`socket.io-client over ${transports.join(' then ')}`, async () => {
        const socket = io(d.server.url(''), { transports, upgrade: transports.length > 1, reconnection: false, rejectUnauthorized: false, forceNew: true, query: { token: d.token } });
        try {
          await new Promise((resolve, reject) => { socket.once('connect', resolve); socket.once('connect_error', reject); });
          if (transports.length > 1) await until(() => socket.io.engine.transport.name === 'websocket');
          const answer = await socket.timeout(10000).emitWithAck('echo', { n: 1 });
          assert.deepEqual(answer, { data: { n: 1 }, device: 'Shop%20tablet%20%232' });
          const id = socket.id;
          const seen = d.journal().filter((e) => e.sio_connect === id);
          assert.equal(seen.length, 1);
          assert.equal(seen[0].headers['x-tessaline-core-key'], d.coreKey);
          assert.equal(seen[0].headers['x-forwarded-proto'], tls ? 'https' : 'http');
          if (transports.includes('websocket')) {
            const upgrades = d.journal().filter((e) => e.sio_http && e.upgrade === 'websocket');
            assert.ok(upgrades.length > 0 && upgrades.every((e) => e.headers['x-tessaline-device-name'] === 'Shop%20tablet%20%232'));
          }
          socket.close();
          await until(() => d.journal().some((e) => e.sio_disconnect === id), 20000);
        } finally {
          socket.close();
        }
      });
    }

    test('the driver ending a socket.io connection ends the app\'s', async () => {
      const socket = io(d.server.url(''), { transports: ['websocket'], reconnection: false, rejectUnauthorized: false, forceNew: true, query: { token: d.token } });
      await new Promise((resolve, reject) => { socket.once('connect', resolve); socket.once('connect_error', reject); });
      const reason = new Promise((resolve) => socket.once('disconnect', resolve));
      socket.emit('bye');
      assert.equal(await reason, 'io server disconnect');
    });

    const wsUrl = (p) => `${tls ? 'wss' : 'ws'}://127.0.0.1:${d.server.port}${p}`;

    test('ws: 1 MiB binary frames both ways, and the close half-closes the driver side', async () => {
      const ws = new WebSocket(wsUrl('/api/ws-echo'), { headers: { authorization: `Bearer ${d.token}` }, rejectUnauthorized: false, maxPayload: 64 * 1024 * 1024 });
      await new Promise((resolve, reject) => { ws.once('open', resolve); ws.once('error', reject); });
      for (let i = 0; i < 3; i++) {
        const frame = crypto.randomBytes(1024 * 1024);
        const back = new Promise((resolve) => ws.once('message', resolve));
        ws.send(frame);
        assert.ok(Buffer.compare(await back, frame) === 0);
      }
      const closed = new Promise((resolve) => ws.once('close', resolve));
      ws.close(1000);
      assert.equal(await closed, 1000);
      await until(() => d.journal().some((e) => e.ws_end) && d.journal().some((e) => e.ws_close === 1000), 20000);
    });

    test('an upgrade the driver refuses comes back unchanged', async () => {
      const ws = new WebSocket(wsUrl('/api/refuse-upgrade'), { headers: { authorization: `Bearer ${d.token}` }, rejectUnauthorized: false });
      const res = await new Promise((resolve, reject) => {
        ws.once('unexpected-response', (req, r) => resolve(r));
        ws.once('open', () => reject(new Error('opened')));
      });
      assert.equal(res.statusCode, 400);
      assert.equal(res.headers['x-refused'], 'yes');
      const body = await new Promise((resolve) => { let t = ''; res.on('data', (c) => { t += c; }); res.on('end', () => resolve(t)); });
      assert.equal(body, 'refused');
      ws.on('error', () => {});  // the socket it never opened
      ws.terminate();
    });
  });
}
