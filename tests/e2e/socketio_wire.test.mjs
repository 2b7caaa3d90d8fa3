// The socket.io server's wire, by hand: raw HTTP long-polling and raw
// WebSocket (npm ws) against the harness with short limits and timings.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import net from 'node:net';
import WebSocket from 'ws';
import { openPolling, request, startHarness, TOKEN, until } from './support/socket_harness.mjs';

const SEP = '\x1e';

function socketUrl(harness, query) {
  return `ws://127.0.0.1:${harness.port}/socket.io/?EIO=4&transport=websocket&${query}`;
}

// A raw WebSocket with its messages queued for `next()`.
async function openWebSocket(url) {
  const ws = new WebSocket(url);
  const messages = [];
  const waiting = [];
  ws.on('message', (data, binary) => {
    const text = binary ? data : data.toString();
    if (waiting.length) waiting.shift()(text);
    else messages.push(text);
  });
  ws.closed = new Promise((resolve) => ws.on('close', (code) => resolve(code)));
  await new Promise((resolve, reject) => { ws.once('open', resolve); ws.once('error', reject); });
  ws.next = () => (messages.length ? Promise.resolve(messages.shift()) : new Promise((r) => waiting.push(r)));
  return ws;
}

// A WebSocket session whose socket is connected, its first messages read.
async function connectedWebSocket(harness) {
  const ws = await openWebSocket(socketUrl(harness, `token=${TOKEN}`));
  assert.match(await ws.next(), /^0\{/);
  ws.send('40');
  const connected = await ws.next();
  assert.match(connected, /^40\{"sid":"[\w-]{16}"\}$/);
  ws.socketId = JSON.parse(connected.slice(2)).sid;
  assert.match(await ws.next(), /^42\["welcome"/);
  return ws;
}

// A polling session whose socket is connected, its first answers read.
async function connectedPolling(harness) {
  const session = await openPolling(harness);
  assert.equal((await session.post('40')).text, 'ok');
  const answer = (await session.get()).text;
  assert.match(answer, /^40\{"sid":"[\w-]{16}"\}\x1e42\["welcome","[\w-]{16}"\]$/);
  session.socketId = JSON.parse(answer.slice(2, answer.indexOf(SEP))).sid;
  return session;
}

describe('the socket.io wire', () => {
  let harness;
  const sids = [];
  before(async () => {
    harness = await startHarness(['-v', '--ping-interval', '1000', '--ping-timeout', '500', '--connect-timeout', '300',
      '--stranger-connect-timeout', '300',
      '--upgrade-timeout', '500', '--max-payload', '1000', '--max-queued-packets', '50', '--max-pending-acks', '3']);
  });
  after(async () => { await harness.stop(); });

  test('answers the handshake with the open packet', async () => {
    const session = await openPolling(harness);
    sids.push(session.sid);
    assert.equal(session.open.status, 200);
    assert.match(session.open.headers['content-type'], /^text\/plain/);
    const open = JSON.parse(session.open.text.slice(1));
    assert.equal(session.open.text[0], '0');
    assert.deepEqual(open, { sid: session.sid, upgrades: ['websocket'], pingInterval: 1000, pingTimeout: 500, maxPayload: 1000 });
    assert.match(session.sid, /^[\w-]{16}$/);
  });

  const refusals = [
    ['an unknown transport', 'GET', '/socket.io/?EIO=4&transport=carrier', 0, 'Transport unknown'],
    ['an unknown sid', 'GET', '/socket.io/?EIO=4&transport=polling&sid=AAAAAAAAAAAAAAAA', 1, 'Session ID unknown'],
    ['a handshake by POST', 'POST', '/socket.io/?EIO=4&transport=polling', 2, 'Bad handshake method'],
    ['a WebSocket handshake without Upgrade', 'GET', '/socket.io/?EIO=4&transport=websocket', 3, 'Bad request'],
    ['engine.io 3', 'GET', '/socket.io/?EIO=3&transport=polling', 5, 'Unsupported protocol version'],
  ];
  for (const [name, method, target, code, message] of refusals) {
    test(`refuses ${name} with engine.io's body`, async () => {
      const answer = await request(harness, method, target, { body: method === 'POST' ? '40' : undefined });
      assert.equal(answer.status, 400);
      assert.match(answer.headers['content-type'], /^application\/json/);
      assert.equal(answer.text, JSON.stringify({ code, message }));
    });
  }

  test('a polling body over the limit gets 413 and closes the session', async () => {
    const session = await openPolling(harness);
    assert.equal((await session.post('4' + 'x'.repeat(1000))).status, 413);
    assert.equal((await session.get()).text, JSON.stringify({ code: 1, message: 'Session ID unknown' }));
  });

  test('a WebSocket message over the limit is closed with 1009', async () => {
    const ws = await openWebSocket(socketUrl(harness, `token=${TOKEN}`));
    assert.match(await ws.next(), /^0\{"maxPayload":1000,"pingInterval":1000,"pingTimeout":500,"sid":"[\w-]{16}","upgrades":\[\]\}$/);
    ws.send('4' + 'x'.repeat(1000));
    assert.equal(await ws.closed, 1009);
  });

  test('a second, overlapping poll closes the session', async () => {
    const session = await openPolling(harness);
    const first = session.get();
    await new Promise((r) => setTimeout(r, 50));
    const second = await session.get();
    assert.equal(second.status, 400);
    assert.equal(second.text, '');
    assert.equal((await first).text, '1');
    assert.equal((await session.get()).status, 400);
  });

  test('acknowledges once, even when the handler answers twice', async () => {
    const session = await connectedPolling(harness);
    assert.equal((await session.post(`425["echo-twice","a",{"b":[1]}]${SEP}426["echo"]`)).text, 'ok');
    assert.equal((await session.get()).text, `435["a",{"b":[1]}]${SEP}436[]`);
    await session.post('41');
  });

  test('an undecodable engine.io packet by polling is answered 400 and closes the session', async () => {
    const session = await connectedPolling(harness);
    const answer = await session.post(`427["echo",1]${SEP}abc${SEP}428["echo",2]`);
    assert.equal(answer.status, 400);
    assert.equal(answer.text, JSON.stringify({ code: 3, message: 'Bad request' }));
    // the session is gone at once, with what it had queued
    assert.equal((await session.get()).text, JSON.stringify({ code: 1, message: 'Session ID unknown' }));
    await until(() => harness.disconnects().includes(`disconnect ${session.socketId} parse error`), 'the disconnect');
    await until(() => /DEBUG.*closing a session that sent an undecodable engine.io packet/.test(harness.log()), 'the log line');
  });

  test('an undecodable engine.io packet by WebSocket closes the session', async () => {
    const ws = await connectedWebSocket(harness);
    ws.send('abc');
    assert.equal(await ws.closed, 1000);
    await until(() => harness.disconnects().includes(`disconnect ${ws.socketId} parse error`), 'the disconnect');
  });

  test('a second POST while the first body is still read is answered 400 and closes the session', async () => {
    const session = await connectedPolling(harness);
    // the first POST's head and half its body, the rest held back
    const first = '427["echo","first"]';
    const raw = net.connect(harness.port, '127.0.0.1');
    let firstAnswer = '';
    raw.on('data', (d) => { firstAnswer += d; });
    const firstClosed = new Promise((resolve) => raw.on('close', resolve));
    raw.write(`POST ${session.target} HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: ${first.length}\r\n\r\n${first.slice(0, 8)}`);
    await new Promise((r) => setTimeout(r, 200));
    const second = await session.post('428["echo","second"]');
    assert.equal(second.status, 400);
    assert.equal(second.text, '');
    raw.end(first.slice(8));
    await firstClosed;
    assert.match(firstAnswer, /^HTTP\/1\.1 400 /);
    assert.equal((await session.get()).status, 400);
    await until(() => harness.disconnects().includes(`disconnect ${session.socketId} transport error`), 'the disconnect');
  });

  // socket.io packets that break the protocol: the connection is closed.
  const breakers = [
    ['an event whose payload is an object', '42{"not":"an array"}'],
    ['an event whose payload is an empty array', '42[]'],
    ['an event whose payload is a text', '42"x"'],
    ['an unknown packet type', '47["echo",1]'],
    ['a packet type that is no digit', '4x'],
    ['a non-numeric ack id', '42a1["echo",1]'],
    ['a CONNECT_ERROR, which only a server sends', '44{"message":"no"}'],
    ['an event for a namespace without a socket', '42/admin,["echo",1]'],
  ];
  for (const [name, packet] of breakers) {
    test(`${name} (${packet}) closes the connection`, async () => {
      const ws = await connectedWebSocket(harness);
      ws.send(packet);
      assert.equal(await ws.closed, 1000);
      await until(() => harness.disconnects().includes(`disconnect ${ws.socketId} parse error`), 'the disconnect');
    });
  }

  test('a socket.io packet that breaks the protocol by polling closes the session', async () => {
    const session = await connectedPolling(harness);
    assert.equal((await session.post(`427["echo",1]${SEP}42[]${SEP}428["echo",2]`)).text, 'ok');
    // its queue, the first event's ack with it, is dropped: the close packet alone
    assert.equal((await session.get()).text, '1');
    assert.equal((await session.get()).status, 400);
    await until(() => harness.disconnects().includes(`disconnect ${session.socketId} parse error`), 'the disconnect');
    await until(() => /DEBUG.*closing a session that sent an undecodable packet: invalid payload/.test(harness.log()), 'the log line');
  });

  for (const [name, first] of [['an event', '42["echo",1]'], ['a DISCONNECT', '41'], ['an ack', '431[]']]) {
    test(`a session whose first packet is ${name}, not a CONNECT, is closed`, async () => {
      const ws = await openWebSocket(socketUrl(harness, `token=${TOKEN}`));
      assert.match(await ws.next(), /^0\{/);
      ws.send(first);
      assert.equal(await ws.closed, 1000);
      const session = await openPolling(harness);
      assert.equal((await session.post(first)).text, 'ok');
      assert.equal((await session.get()).text, '1');
      assert.equal((await session.get()).status, 400);
    });
  }

  test('closes a session whose app does not answer the ping', async () => {
    const session = await connectedPolling(harness);
    // no poll: the ping waits in the queue and no pong comes
    await until(() => harness.disconnects().includes(`disconnect ${session.socketId} ping timeout`), 'the ping timeout');
    assert.equal((await session.get()).status, 400);
  });

  test('answers the ping and stays', async () => {
    const ws = await openWebSocket(socketUrl(harness, `token=${TOKEN}`));
    await ws.next();
    ws.send('40');
    assert.match(await ws.next(), /^40/);
    await ws.next();  // welcome
    for (let i = 0; i < 2; ++i) {
      assert.equal(await ws.next(), '2');
      ws.send('3');
    }
    ws.send('427["echo","still here"]');
    assert.equal(await ws.next(), '437["still here"]');
    ws.close();
  });

  for (const [whose, token] of [['an app', TOKEN], ['a stranger', 'wrong']]) {
    test(`closes the session of ${whose} that joins no namespace in time`, async () => {
      const session = await openPolling(harness, { token });
      assert.equal((await session.get()).text, '1');
      assert.equal((await session.get()).status, 400);
    });
  }

  test('closes the session of an app whose queue overflows', async () => {
    const session = await connectedPolling(harness);
    await session.post('42["flood",200,10]');
    await until(() => harness.disconnects().includes(`disconnect ${session.socketId} transport error`), 'the overflow');
    assert.equal((await session.get()).text, '1');
    await until(() => /does not read its events: closing its connection/.test(harness.log()), 'the overflow log line');
  });

  test('disconnects a socket that leaves too many acknowledgements unanswered', async () => {
    const session = await connectedPolling(harness);
    await session.post(['421["hold"]', '422["hold"]', '423["hold"]', '424["hold"]'].join(SEP));
    assert.equal((await session.get()).text, '41');
    assert.equal((await session.get()).text, '1');
    assert.ok(harness.disconnects().includes(`disconnect ${session.socketId} server namespace disconnect`));
    await until(() => /WARN.*3 acknowledgements unanswered: disconnecting it/.test(harness.log()), 'the acknowledgements log line');
  });

  test('upgrades a polling session through the probe', async () => {
    const session = await connectedPolling(harness);
    const pending = session.get();
    const ws = await openWebSocket(socketUrl(harness, `sid=${session.sid}`));
    ws.send('2probe');
    assert.equal(await ws.next(), '3probe');
    assert.equal((await pending).text, '6');
    ws.send('5');
    ws.send('428["echo","over ws"]');
    assert.equal(await ws.next(), '438["over ws"]');
    assert.equal((await session.get()).text, JSON.stringify({ code: 3, message: 'Bad request' }));
    const again = await request(harness, 'GET', `/socket.io/?EIO=4&transport=websocket&sid=${session.sid}`);
    assert.equal(again.text, JSON.stringify({ code: 3, message: 'Bad request' }));
    ws.close();
    await until(() => harness.disconnects().includes(`disconnect ${session.socketId} transport close`));
  });

  test('gives up a probe that does not finish in time and keeps polling', async () => {
    const session = await connectedPolling(harness);
    const ws = await openWebSocket(socketUrl(harness, `sid=${session.sid}`));
    ws.send('2probe');
    assert.equal(await ws.next(), '3probe');
    await ws.closed;
    assert.equal((await session.post('429["echo"]')).text, 'ok');
    assert.equal((await session.get()).text, '439[]');
    await session.post('41');
  });

  test('writes no sid and no socket.io target into its log', () => {
    const log = harness.log();
    assert.ok(log.length > 0);
    assert.ok(!log.includes('/socket.io'));
    for (const sid of sids) assert.ok(!log.includes(sid));
  });
});

describe('the session limits', () => {
  let harness;
  before(async () => { harness = await startHarness(['--max-sessions', '2', '--max-stranger-sessions', '2']); });
  after(async () => { await harness.stop(); });

  // The statuses of a polling and of a WebSocket handshake with the query.
  const handshakeStatuses = async (query) => {
    const polling = await request(harness, 'GET', `/socket.io/?EIO=4&transport=polling&${query}`);
    const ws = new WebSocket(socketUrl(harness, query));
    const upgrade = await new Promise((resolve) => {
      ws.on('unexpected-response', (req, res) => resolve(res.statusCode));
      ws.on('open', () => { ws.close(); resolve(101); });
    });
    return [polling.status, upgrade];
  };

  test('strangers and apps each fill their own, and over it get 503', async () => {
    for (const token of ['wrong', '']) assert.equal((await openPolling(harness, { token })).open.status, 200);
    assert.deepEqual(await handshakeStatuses(''), [503, 503]);
    for (let i = 0; i < 2; ++i) assert.equal((await openPolling(harness)).open.status, 200);
    assert.deepEqual(await handshakeStatuses(`token=${TOKEN}`), [503, 503]);
  });
});

describe('the shutdown', () => {
  test('closes every session and runs the disconnect handlers', async () => {
    const harness = await startHarness([]);
    const ws = await openWebSocket(socketUrl(harness, `token=${TOKEN}`));
    await ws.next();
    ws.send('40');
    const connected = await ws.next();
    const id = JSON.parse(connected.slice(2)).sid;
    await harness.stop();
    assert.equal(await ws.closed, 1000);
    assert.ok(harness.disconnects().includes(`disconnect ${id} server shutting down`));
  });
});
