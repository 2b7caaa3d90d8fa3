// HTTP/2 from a hostile client, in raw frames: a header block whose few
// bytes on the wire decode to hundreds of megabytes must be refused without
// the server ever holding them, a session nghttp2 gives up on must end
// with GOAWAY and a closed connection, not go on reading, a client that
// sends without reading meets TCP's push-back, and many heads held open on
// one connection are refused past a budget and timed out.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import http2 from 'node:http2';
import net from 'node:net';
import tls from 'node:tls';
import { startCore } from './support/core_server.mjs';

const PREFACE = Buffer.from('PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n');
const T = { HEADERS: 1, RST_STREAM: 3, SETTINGS: 4, PING: 6, GOAWAY: 7, WINDOW_UPDATE: 8, CONTINUATION: 9 };
const END_STREAM = 0x1;
const END_HEADERS = 0x4;
const ENHANCE_YOUR_CALM = 0xb;
const REFUSED_STREAM = 0x7;
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

function frame(type, flags, stream, payload = Buffer.alloc(0)) {
  const head = Buffer.alloc(9);
  head.writeUIntBE(payload.length, 0, 3);
  head[3] = type;
  head[4] = flags;
  head.writeUInt32BE(stream, 5);
  return Buffer.concat([head, payload]);
}

// An HPACK integer with an N-bit prefix (RFC 7541, 5.1).
function hpackInt(value, prefixBits, flags) {
  const max = (1 << prefixBits) - 1;
  if (value < max) return Buffer.from([flags | value]);
  const bytes = [flags | max];
  value -= max;
  while (value >= 128) {
    bytes.push((value % 128) + 128);
    value = Math.floor(value / 128);
  }
  bytes.push(value);
  return Buffer.from(bytes);
}

const hpackString = (s) => Buffer.concat([hpackInt(Buffer.byteLength(s), 7, 0), Buffer.from(s)]);

// GET /api/health whose head names one 4,000-byte table entry 64,000 times:
// 68 KB on the wire, 256 MB decoded.
function bombBlock() {
  return Buffer.concat([
    Buffer.from([0x82, 0x86]),                                  // :method GET, :scheme http
    Buffer.from([0x04]), hpackString('/api/health'),            // :path
    Buffer.from([0x01]), hpackString('127.0.0.1'),              // :authority
    Buffer.from([0x40]), hpackString('x-bomb'), hpackString('a'.repeat(4000)),  // into the table
    Buffer.alloc(64000, 0xbe),                                  // the newest table entry, again and again
  ]);
}

// The block in frames of the default maximum size: HEADERS, then CONTINUATION.
function headerFrames(stream, block) {
  const frames = [];
  for (let at = 0; at < block.length; at += 16384) {
    const last = at + 16384 >= block.length;
    frames.push(frame(at === 0 ? T.HEADERS : T.CONTINUATION, (at === 0 ? END_STREAM : 0) | (last ? END_HEADERS : 0),
                      stream, block.subarray(at, at + 16384)));
  }
  return Buffer.concat(frames);
}

// A raw connection that records the frames the server sends.
function rawConnection(port, socket = net.connect(port, '127.0.0.1')) {
  const frames = [];
  const waiters = [];
  let buffered = Buffer.alloc(0);
  let closed = false;
  const check = () => {
    for (const w of [...waiters]) {
      if (w.ready()) { waiters.splice(waiters.indexOf(w), 1); w.resolve(); }
    }
  };
  socket.on('data', (d) => {
    buffered = Buffer.concat([buffered, d]);
    while (buffered.length >= 9) {
      const length = buffered.readUIntBE(0, 3);
      if (buffered.length < 9 + length) break;
      const f = { type: buffered[3], flags: buffered[4], stream: buffered.readUInt32BE(5) & 0x7fffffff,
                  payload: buffered.subarray(9, 9 + length) };
      buffered = buffered.subarray(9 + length);
      frames.push(f);
      if (f.type === T.SETTINGS && !(f.flags & 0x1)) socket.write(frame(T.SETTINGS, 0x1, 0));
    }
    check();
  });
  socket.on('error', () => {});
  socket.on('close', () => { closed = true; check(); });
  socket.write(Buffer.concat([PREFACE, frame(T.SETTINGS, 0, 0)]));
  return {
    socket, frames,
    closed: () => closed,
    until(ready, what, ms = 10000) {
      return new Promise((resolve, reject) => {
        const timer = setTimeout(() => reject(new Error(`timed out waiting for ${what}`)), ms);
        const w = { ready, resolve: () => { clearTimeout(timer); resolve(); } };
        waiters.push(w);
        check();
      });
    },
  };
}

function memoryKb(pid) {
  const status = fs.readFileSync(`/proc/${pid}/status`, 'utf8');
  const field = (name) => Number(status.match(new RegExp(`^${name}:\\s+(\\d+) kB`, 'm'))[1]);
  return { rss: field('VmRSS'), peak: field('VmHWM') };
}

function health(port) {
  return new Promise((resolve, reject) => {
    const client = http2.connect(`http://127.0.0.1:${port}`);
    client.on('error', reject);
    const req = client.request({ ':path': '/api/health' });
    req.on('response', (h) => { req.resume(); req.on('end', () => { client.close(); resolve(h[':status']); }); });
    req.on('error', reject);
    req.end();
  });
}

let server;
before(async () => { server = await startCore({ tls: false, args: ['-vv'] }); });
after(async () => { await server?.stop(); });

test('a header block that decodes past 64 KiB is refused without the server holding it', { timeout: 60_000 }, async () => {
  assert.equal(await health(server.port), 200);  // the paths of an answer are warm
  const idle = memoryKb(server.child.pid);

  const conn = rawConnection(server.port);
  await conn.until(() => conn.frames.some((f) => f.type === T.SETTINGS && !(f.flags & 0x1)), "the server's SETTINGS");

  // Three such streams held open on one connection.
  conn.socket.write(Buffer.concat([1, 3, 5].map((id) => headerFrames(id, bombBlock()))));
  const resets = () => conn.frames.filter((f) => f.type === T.RST_STREAM).map((f) => f.stream);
  const answers = () => conn.frames.filter((f) => f.type === T.HEADERS).map((f) => f.stream);
  await conn.until(() => resets().length + answers().length === 3 || conn.closed(), 'the three streams to end', 30000);
  const now = memoryKb(server.child.pid);
  assert.ok(now.peak - idle.peak < 16 * 1024,
            `resident memory peaked ${Math.round((now.peak - idle.peak) / 1024)} MB above idle`);
  assert.deepEqual(resets(), [1, 3, 5]);
  assert.deepEqual(answers(), [], 'no stream was answered');
  const settings = conn.frames.find((f) => f.type === T.SETTINGS && !(f.flags & 0x1)).payload;
  const announced = new Map();
  for (let at = 0; at + 6 <= settings.length; at += 6) announced.set(settings.readUInt16BE(at), settings.readUInt32BE(at + 2));
  assert.equal(announced.get(0x6), 65536, 'SETTINGS_MAX_HEADER_LIST_SIZE');

  conn.socket.destroy();

  assert.equal(await health(server.port), 200);
});

test('a session nghttp2 gives up on ends with GOAWAY and the connection closes', { timeout: 30_000 }, async () => {
  const conn = rawConnection(server.port);
  await conn.until(() => conn.frames.some((f) => f.type === T.SETTINGS), "the server's SETTINGS");
  const { port } = conn.socket.address();
  // A head spread over more CONTINUATION frames than nghttp2 accepts.
  const block = bombBlock().subarray(0, 40);
  const parts = [frame(T.HEADERS, END_STREAM, 1, block.subarray(0, 4))];
  for (let i = 0; i < 12; i++) parts.push(frame(T.CONTINUATION, 0, 1, block.subarray(4 + i, 5 + i)));
  conn.socket.write(Buffer.concat(parts));
  await conn.until(() => conn.closed(), 'the connection to close');
  const goaway = conn.frames.find((f) => f.type === T.GOAWAY);
  assert.ok(goaway, 'a GOAWAY came first');
  assert.equal(goaway.payload.readUInt32BE(4), ENHANCE_YOUR_CALM);
  const ended = server.log().split('\n').filter((l) => l.includes(`connection with 127.0.0.1:${port} ended`));
  assert.equal(ended.length, 1, ended.join('\n'));
  assert.equal(await health(server.port), 200);
});

// Whether `socket` drained within `ms`.
function drained(socket, ms) {
  return new Promise((resolve) => {
    const done = (value) => { clearTimeout(timer); socket.off('drain', onDrain); resolve(value); };
    const onDrain = () => done(true);
    const timer = setTimeout(() => done(false), ms);
    socket.on('drain', onDrain);
  });
}

// GET /api/health, with END_STREAM.
const healthBlock = Buffer.concat([Buffer.from([0x82, 0x86, 0x04]), hpackString('/api/health'),
                                   Buffer.from([0x01]), hpackString('127.0.0.1')]);

// RFC 9113 5.1: a frame other than PRIORITY on a stream that has ended is a
// connection error of type STREAM_CLOSED.
const STREAM_CLOSED = 0x5;
const T_DATA = 0;
for (const [name, late] of [
  ['DATA', (id) => frame(T_DATA, END_STREAM, id, Buffer.from('late'))],
  ['HEADERS', (id) => frame(T.HEADERS, END_STREAM | END_HEADERS, id, healthBlock)],
]) {
  test(`${name} on a stream that has ended is answered with GOAWAY STREAM_CLOSED`, { timeout: 30_000 }, async () => {
    const conn = rawConnection(server.port);
    await conn.until(() => conn.frames.some((f) => f.type === T.SETTINGS && !(f.flags & 0x1)), "the server's SETTINGS");
    // stream 1 asked and answered whole, then more requests on streams of
    // their own, so that the first is well in the past
    const ids = [1, 3, 5, 7, 9];
    conn.socket.write(Buffer.concat(ids.map((id) => frame(T.HEADERS, END_STREAM | END_HEADERS, id, healthBlock))));
    const ended = (id) => conn.frames.some((f) => f.stream === id && (f.type === T_DATA || f.type === T.HEADERS) && (f.flags & END_STREAM));
    await conn.until(() => ids.every(ended) || conn.closed(), 'the answers');
    assert.ok(ids.every(ended), 'every stream was answered');
    conn.socket.write(late(1));
    await conn.until(() => conn.closed() || conn.frames.some((f) => f.type === T.GOAWAY), 'a GOAWAY');
    const goaway = conn.frames.find((f) => f.type === T.GOAWAY);
    assert.ok(goaway, 'a GOAWAY came');
    assert.equal(goaway.payload.readUInt32BE(4), STREAM_CLOSED);
    assert.equal(goaway.payload.readUInt32BE(0) & 0x7fffffff, 9, 'the last stream it took');
    conn.socket.destroy();
    assert.equal(await health(server.port), 200);
  });
}

// PING frames, `count` of them back to back.
const pings = (count) => Buffer.concat(Array.from({ length: count }, () => frame(T.PING, 0, 0, Buffer.alloc(8))));

// SETTINGS and a WINDOW_UPDATE that open every window as wide as it goes, so
// that flow control never holds the server's answers back.
function wideOpen() {
  const settings = Buffer.alloc(6);
  settings.writeUInt16BE(0x4, 0);  // SETTINGS_INITIAL_WINDOW_SIZE
  settings.writeUInt32BE(0x7fffffff, 2);
  const increment = Buffer.alloc(4);
  increment.writeUInt32BE(0x7fffffff - 65535);
  return Buffer.concat([frame(T.SETTINGS, 0, 0, settings), frame(T.WINDOW_UPDATE, 0, 0, increment)]);
}

for (const secure of [false, true]) {
  const name = secure ? 'TLS' : 'plain TCP';
  test(`${name}: a client that sends without reading is held back by TCP`, { timeout: 90_000 }, async () => {
    const own = await startCore({ tls: secure, args: ['-vv'] });
    try {
      const idle = memoryKb(own.child.pid);
      const socket = secure
        ? tls.connect({ port: own.port, host: '127.0.0.1', rejectUnauthorized: false })
        : net.connect(own.port, '127.0.0.1');
      let closed = false;
      socket.on('error', () => {});
      socket.on('close', () => { closed = true; });
      await new Promise((r) => socket.once(secure ? 'secureConnect' : 'connect', r));
      socket.pause();  // nothing the server sends is ever read
      socket.write(Buffer.concat([PREFACE, wideOpen()]));
      // Health requests in small paced batches: their answers fill the
      // socket buffers until the server's writes stall (answers are no
      // control frames, so no flood check applies to them).
      let stream = 1;
      for (let batch = 0; batch < 400 && !closed; batch++) {
        const requests = [];
        for (let i = 0; i < 100; i++, stream += 2) requests.push(frame(T.HEADERS, END_STREAM | END_HEADERS, stream, healthBlock));
        if (!socket.write(Buffer.concat(requests)) && !(await drained(socket, 300))) break;
        await sleep(1);
      }
      // Then PINGs as fast as the server takes them, up to 256 MB, until it
      // stops taking them for two seconds.
      const blast = pings(60000);
      let offered = 0;
      while (!closed && offered < 256 * 1024 * 1024) {
        offered += blast.length;
        if (socket.write(blast)) continue;
        if (!(await drained(socket, 2000))) break;
      }
      const now = memoryKb(own.child.pid);
      socket.destroy();
      const ended = own.log().split('\n').filter((l) => / ended: /.test(l));
      assert.deepEqual(ended, [], 'the server ended the connection');
      assert.ok(now.rss - idle.rss < 32 * 1024,
                `resident memory ${Math.round((now.rss - idle.rss) / 1024)} MB above idle after ${Math.round(offered / 1048576)} MB offered`);
    } finally {
      await own.stop();
    }
  });
}

// An HPACK table entry of 3,900 bytes, then streams whose heads name it 16
// times (63 KB decoded, under the per-stream limit) without END_STREAM.
function heldHeadBlock(first) {
  return Buffer.concat([
    Buffer.from([0x82, 0x86]),
    Buffer.from([0x04]), hpackString('/api/health'),
    Buffer.from([0x01]), hpackString('127.0.0.1'),
    first ? Buffer.concat([Buffer.from([0x40]), hpackString('x-pad'), hpackString('p'.repeat(3900))]) : Buffer.alloc(0),
    Buffer.alloc(first ? 15 : 16, 0xbe),
  ]);
}

test('heads held open past a budget per connection are refused, and the rest time out', { timeout: 90_000 }, async () => {
  const own = await startCore({ tls: false, env: { TESSALINE_TEST_HEAD_TIME_LIMIT_MS: '2000' } });
  const conns = [];
  try {
    assert.equal(await health(own.port), 200);
    const idle = memoryKb(own.child.pid);
    for (let c = 0; c < 40; c++) {
      const conn = rawConnection(own.port);
      conns.push(conn);
      const streams = [];
      for (let i = 0; i < 99; i++) streams.push(frame(T.HEADERS, END_HEADERS, 1 + 2 * i, heldHeadBlock(i === 0)));
      conn.socket.write(Buffer.concat(streams));
    }
    const refused = (conn) => conn.frames.filter((f) => f.type === T.RST_STREAM && f.payload.readUInt32BE(0) === REFUSED_STREAM);
    await Promise.all(conns.map((conn) => conn.until(() => refused(conn).length > 0, 'a refused stream')));
    await sleep(500);
    const held = memoryKb(own.child.pid);
    assert.ok(held.rss - idle.rss < 64 * 1024, `resident memory ${Math.round((held.rss - idle.rss) / 1024)} MB above idle`);

    // The streams taken never end their request: each is answered 408 and
    // reset once its time is up, and the connection stays usable.
    const conn = conns[0];
    const taken = [];
    for (let i = 0; i < 99; i++) if (!refused(conn).some((f) => f.stream === 1 + 2 * i)) taken.push(1 + 2 * i);
    assert.ok(taken.length > 0 && taken.length < 10, `${taken.length} streams taken`);
    const answered = () => conn.frames.filter((f) => f.type === T.HEADERS).map((f) => f.stream);
    await conn.until(() => taken.every((id) => answered().includes(id)), 'the taken streams to be answered', 15000);
    assert.equal(conn.closed(), false);
  } finally {
    for (const c of conns) c.socket.destroy();
    await own.stop();
  }
});
