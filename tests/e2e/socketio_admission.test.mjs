// The built server's socket.io endpoint as paired apps meet it: admission by
// the device token in the query or the cookie, plain and TLS, with the npm
// socket.io client; the engine's refusals over raw HTTP; no token in the log;
// a paired app let in while strangers' handshakes pile up.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { io } from 'socket.io-client';
import WebSocket from 'ws';
import { startCore } from './support/core_server.mjs';
import { connectApp, pairApproved, pairFirstDevice } from './support/machine.mjs';
import { call, until } from './support/pair_client.mjs';

// A request written byte for byte (for HTTP/1.0), and the whole answer.
function rawRequest(server, text) {
  return new Promise((resolve, reject) => {
    const options = { host: '127.0.0.1', port: server.port, rejectUnauthorized: false };
    const connect = server.scheme === 'https' ? () => import('node:tls').then((tls) => tls.connect(options))
      : () => import('node:net').then((net) => net.connect(options));
    connect().then((socket) => {
      let answer = '';
      socket.on('data', (d) => { answer += d; });
      socket.on('end', () => resolve(answer));
      socket.on('close', () => resolve(answer));
      socket.on('error', reject);
      socket.write(text);
    }, reject);
  });
}

function sign(secret, claims) {
  const part = (o) => Buffer.from(JSON.stringify(o)).toString('base64url');
  const input = `${part({ alg: 'HS256', typ: 'JWT' })}.${part(claims)}`;
  return `${input}.${crypto.createHmac('sha256', secret).update(input).digest('base64url')}`;
}

function connect(server, { token, cookie, transports = ['polling'] } = {}) {
  const options = { transports, reconnection: false, rejectUnauthorized: false, forceNew: true };
  if (token !== undefined) options.query = { token };
  if (cookie !== undefined) options.extraHeaders = { cookie: `auth_token=${cookie}` };
  return io(server.url(''), options);
}

// 'connected' or the connect error's message; the socket is closed after.
function outcome(socket) {
  return new Promise((resolve) => {
    socket.once('connect', () => { socket.close(); resolve('connected'); });
    socket.once('connect_error', (error) => { socket.close(); resolve(error.message); });
  });
}

for (const tls of [false, true]) {
  describe(tls ? 'admission over TLS' : 'admission over plain HTTP', () => {
    let server;
    let phone;   // { token, deviceId }
    let tablet;  // paired, then removed
    let forged;  // the phone's token made anew from the state file's secret

    before(async () => {
      server = await startCore({ tls, args: ['-vv'] });
      const first = await call(server, 'POST', '/api/pair/request', { body: { deviceName: 'Phone', clientUUID: 'uuid-phone' } });
      phone = { token: first.json.token, deviceId: first.json.deviceId };
      const waiting = call(server, 'POST', '/api/pair/request',
        { body: { deviceName: 'Tablet', clientUUID: 'uuid-tablet' }, from: '127.0.0.2' });
      const pending = await until(async () => (await call(server, 'GET', '/api/pair/pending', { token: phone.token })).json.request);
      await call(server, 'POST', '/api/pair/approve', { body: { requestId: pending.request_id }, token: phone.token });
      const answer = (await waiting).json;
      const list = await call(server, 'GET', '/api/pair/devices', { token: answer.token });
      tablet = { token: answer.token, deviceId: list.json.devices.find((d) => d.is_self).device_id };
      const state = JSON.parse(fs.readFileSync(path.join(server.dir, 'tessaline-core.json'), 'utf8'));
      forged = sign(state.secret, { deviceId: phone.deviceId, deviceName: 'Phone', iat: Math.floor(Date.now() / 1000) });
    });
    after(async () => { await server.stop(); });

    const otherSecret = sign('0'.repeat(64), { deviceId: 'x', deviceName: 'X', iat: 1 });
    const cases = [
      ['the query token', () => ({ token: phone.token }), 'connected'],
      ['a token made from the state secret', () => ({ token: forged }), 'connected'],
      ['the query over an invalid cookie', () => ({ token: phone.token, cookie: 'not.a.token' }), 'connected'],
      ['the cookie under an empty token=', () => ({ token: '', cookie: phone.token }), 'connected'],
      ['the cookie alone', () => ({ cookie: phone.token }), 'connected'],
      ['an invalid query over a valid cookie', () => ({ token: 'not.a.token', cookie: phone.token }), 'Unauthorized'],
      ['no token', () => ({}), 'Unauthorized'],
      ['an empty token= alone', () => ({ token: '' }), 'Unauthorized'],
      ['a token of another secret', () => ({ token: otherSecret }), 'Unauthorized'],
    ];
    for (const transports of [['polling'], ['websocket']]) {
      for (const [name, options, expected] of cases) {
        test(`${name} over ${transports[0]}: ${expected}`, async () => {
          assert.equal(await outcome(connect(server, { ...options(), transports })), expected);
        });
      }
    }

    test('a percent-encoded query token is decoded before it is checked', async () => {
      const encoded = [...phone.token].map((c) => `%${c.charCodeAt(0).toString(16).padStart(2, '0')}`).join('');
      const open = await call(server, 'GET', `/socket.io/?EIO=4&transport=polling&token=${encoded}`);
      assert.equal(open.status, 200);
      const sid = JSON.parse(open.text.slice(1)).sid;
      const target = `/socket.io/?EIO=4&transport=polling&sid=${sid}`;
      assert.equal((await call(server, 'POST', target, { raw: '40' })).text, 'ok');
      assert.match((await call(server, 'GET', target)).text, /^40\{"sid":"[A-Za-z0-9_-]{16}"\}/);
      assert.equal((await call(server, 'POST', target, { raw: '1' })).text, 'ok');
    });

    test('default transports end on websocket', async () => {
      const socket = io(server.url(''), { query: { token: phone.token }, reconnection: false, rejectUnauthorized: false, forceNew: true });
      assert.equal(await new Promise((resolve, reject) => {
        socket.once('connect_error', reject);
        socket.io.engine.once('upgrade', (transport) => resolve(transport.name));
      }), 'websocket');
      assert.equal(socket.io.engine.transport.name, 'websocket');
      socket.close();
    });

    test('an unknown sid gets the engine\'s 400', async () => {
      const res = await call(server, 'GET', '/socket.io/?EIO=4&transport=polling&sid=AAAAAAAAAAAAAAAA');
      assert.equal(res.status, 400);
      assert.equal(res.text, '{"code":1,"message":"Session ID unknown"}');
    });

    test('an HTTP/1.0 WebSocket upgrade gets 400 with an empty body', async () => {
      const open = await call(server, 'GET', `/socket.io/?EIO=4&transport=polling&token=${phone.token}`);
      const sid = JSON.parse(open.text.slice(1)).sid;
      const answer = await rawRequest(server, `GET /socket.io/?EIO=4&transport=websocket&sid=${sid} HTTP/1.0\r\n`
        + 'Host: 127.0.0.1\r\nConnection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n'
        + 'Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n');
      assert.match(answer, /^HTTP\/1\.[01] 400 /);
      assert.equal(answer.slice(answer.indexOf('\r\n\r\n') + 4), '');
    });

    test('the relay drops the no-op an app sends over its upgraded WebSocket, and the session goes on', async () => {
      const open = await call(server, 'GET', `/socket.io/?EIO=4&transport=polling&token=${phone.token}`);
      const sid = JSON.parse(open.text.slice(1)).sid;
      const polling = `/socket.io/?EIO=4&transport=polling&sid=${sid}`;
      assert.equal((await call(server, 'POST', polling, { raw: '40' })).text, 'ok');
      assert.match((await call(server, 'GET', polling)).text, /^40/);
      const scheme = server.scheme === 'https' ? 'wss' : 'ws';
      const ws = new WebSocket(`${scheme}://127.0.0.1:${server.port}/socket.io/?EIO=4&transport=websocket&sid=${sid}`,
        { rejectUnauthorized: false, headers: { cookie: `auth_token=${phone.token}` } });
      const messages = [];
      const waiters = [];
      ws.on('message', (data) => { messages.push(String(data)); waiters.splice(0).forEach((w) => w()); });
      const next = async () => {
        while (messages.length === 0) await new Promise((resolve) => waiters.push(resolve));
        return messages.shift();
      };
      await new Promise((resolve, reject) => { ws.once('open', resolve); ws.once('error', reject); });
      ws.send('2probe');
      assert.equal(await next(), '3probe');
      ws.send('5');
      const before = (server.log().match(/dropped a NOOP a client sent over its WebSocket/g) ?? []).length;
      ws.send('6');
      await until(() => (server.log().match(/dropped a NOOP a client sent over its WebSocket/g) ?? []).length === before + 1);
      // Still the same session: leaving the namespace over the WebSocket is heard.
      const gone = (server.log().match(/an app disconnected/g) ?? []).length;
      ws.send('41');
      await until(() => (server.log().match(/an app disconnected/g) ?? []).length === gone + 1);
      ws.close();
    });

    test('a removed device is refused', async () => {
      assert.equal(await outcome(connect(server, { token: tablet.token })), 'connected');
      const removed = await call(server, 'DELETE', `/api/pair/devices/${tablet.deviceId}`, { token: phone.token });
      assert.equal(removed.status, 200);
      assert.equal(await outcome(connect(server, { token: tablet.token })), 'Unauthorized');
      assert.equal(await outcome(connect(server, { cookie: tablet.token, transports: ['websocket'] })), 'Unauthorized');
    });

    test('the log names the apps that connect and never a token, a socket.io target or a sid', async () => {
      await until(() => /Phone connected \([A-Za-z0-9_-]{16}\)/.test(server.log()));
      await until(() => /an app disconnected \([A-Za-z0-9_-]{16}\)/.test(server.log()));
      const log = server.log();
      for (const token of [phone.token, tablet.token, forged]) {
        assert.ok(!log.includes(token.split('.')[2]), 'a token signature is in the log');
        assert.ok(!log.includes(token.split('.')[1]), 'a token\'s claims are in the log');
      }
      assert.ok(!log.includes('/socket.io'), 'a socket.io target is in the log');
      assert.ok(!log.includes('sid='), 'a sid is in the log');
    });
  });
}

describe('handshakes without a token', () => {
  let server;
  let phone;
  before(async () => {
    server = await startCore({ tls: false });
    phone = await pairFirstDevice(server);
  });
  after(async () => { await server.stop(); });

  // More than the whole session table holds, from the one address, each
  // left waiting for a CONNECT that never comes.
  async function flood(count) {
    const statuses = [];
    for (let sent = 0; sent < count; sent += 50) {
      const batch = Array.from({ length: Math.min(50, count - sent) },
        () => call(server, 'GET', '/socket.io/?EIO=4&transport=polling'));
      statuses.push(...(await Promise.all(batch)).map((answer) => answer.status));
    }
    return statuses;
  }

  for (const transport of ['polling', 'websocket']) {
    test(`never keep a paired app out (${transport})`, async () => {
      const statuses = await flood(650);
      assert.ok(statuses.every((status) => status === 200 || status === 503), String(statuses));
      assert.ok(statuses.includes(503), 'the strangers\' sessions are bounded');
      const app = await connectApp(server, phone.token, [transport]);
      try {
        await app.next('startup', 2000);
        assert.equal(app.events[0].event, 'startup');
      } finally {
        app.close();
      }
    });
  }
});

// One paired device opening session after session (a reconnect loop, a
// stolen token) reaches its own limit, far under the table's: the other
// devices are still let in, and the device is told why it is refused.
describe('one device\'s sessions', () => {
  const PER_DEVICE = 16;
  const REFUSAL = '{"code":4,"message":"Too many sessions for this device"}';
  let server;
  let phone;
  let tablet;
  before(async () => {
    server = await startCore({ tls: false });
    phone = await pairFirstDevice(server);
    tablet = await pairApproved(server, phone, 'Tablet', '127.0.0.2');
  });
  after(async () => { await server.stop(); });

  async function handshakes(token, count) {
    const answers = [];
    for (let sent = 0; sent < count; sent += 50) {
      const batch = Array.from({ length: Math.min(50, count - sent) },
        () => call(server, 'GET', `/socket.io/?EIO=4&transport=polling&token=${token}`));
      answers.push(...await Promise.all(batch));
    }
    return answers;
  }
  const refusals = () => (server.log().match(/refusing socket\.io sessions of Phone \(/g) ?? []).length;

  test('600 handshakes of one device leave room for another device', async () => {
    const answers = await handshakes(phone.token, 600);
    const admitted = answers.filter((a) => a.status === 200);
    const refused = answers.filter((a) => a.status === 429);
    assert.equal(admitted.length, PER_DEVICE, String(answers.map((a) => a.status)));
    assert.equal(refused.length, 600 - PER_DEVICE);
    assert.ok(refused.every((a) => a.text === REFUSAL && a.type === 'application/json'), refused[0]?.text);

    const other = await call(server, 'GET', `/socket.io/?EIO=4&transport=polling&token=${tablet.token}`);
    assert.equal(other.status, 200, other.text);
    for (const transports of [['polling'], ['websocket']]) {
      const app = await connectApp(server, tablet.token, transports);
      await app.next('startup', 5000);
      app.close();
    }
    const error = await new Promise((resolve) => {
      const socket = connect(server, { token: phone.token });
      socket.once('connect', () => { socket.close(); resolve(null); });
      socket.once('connect_error', (e) => { socket.close(); resolve(e); });
    });
    assert.ok(error, 'the phone got another session');
    assert.equal(error.description, 429);
    await until(() => refusals() === 1);

    // Its sessions end, and the device is let in again.
    for (const answer of admitted) {
      const sid = JSON.parse(answer.text.slice(1)).sid;
      assert.equal((await call(server, 'POST', `/socket.io/?EIO=4&transport=polling&sid=${sid}`, { raw: '1' })).text, 'ok');
    }
    const back = await until(async () => {
      const again = await call(server, 'GET', `/socket.io/?EIO=4&transport=polling&token=${phone.token}`);
      return again.status === 200 && again;
    });
    await call(server, 'POST', `/socket.io/?EIO=4&transport=polling&sid=${JSON.parse(back.text.slice(1)).sid}`, { raw: '1' });
    assert.equal(refusals(), 1, 'one line for one run of refusals');
  });

  test('connected sockets count against the device\'s limit too', async () => {
    const sockets = [];
    try {
      for (let i = 0; i < PER_DEVICE; ++i) sockets.push(await connectApp(server, phone.token, ['websocket']));
      for (const transports of [['polling'], ['websocket']])
        assert.notEqual(await outcome(connect(server, { token: phone.token, transports })), 'connected');
      const app = await connectApp(server, tablet.token, ['websocket']);
      app.close();
    } finally {
      for (const app of sockets) app.close();
    }
    const back = await until(async () => (await outcome(connect(server, { token: phone.token }))) === 'connected');
    assert.ok(back);
    await until(() => refusals() === 2);
  });
});
