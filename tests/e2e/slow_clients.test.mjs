// Clients that dribble their TLS handshake, their request head, the body of
// a route open to all or their HTTP/2 frames, a byte at a time, must not
// hold the server's descriptors for as long as they like: each is cut off
// once its time is up, and a normal client gets its answer even while they
// keep coming. A request past its head (a long poll) is not timed.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import tls from 'node:tls';
import { makeDataDir } from './support/core_server.mjs';
import { corePath } from './support/server.mjs';
import { request } from './support/http.mjs';
import { call } from './support/pair_client.mjs';

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const HEAD_LIMIT_MS = 2000;

async function until(condition, what, limitMs = 30000) {
  const end = Date.now() + limitMs;
  while (!condition()) {
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await sleep(20);
  }
}

// The server under `ulimit` settings of a shell, with TLS, as a service runs.
async function startLimited(ulimit) {
  const dir = makeDataDir();
  const command = `${ulimit} && exec "${corePath()}" run --config "${path.join(dir, '.cncrc')}" --host 127.0.0.1 --port 0 --no-discovery -vv`;
  const child = spawn('bash', ['-c', command], {
    stdio: ['ignore', 'pipe', 'pipe'],
    env: { ...process.env, TESSALINE_TEST_HEAD_TIME_LIMIT_MS: String(HEAD_LIMIT_MS) },
  });
  let log = '';
  child.stdout.on('data', (d) => { log += d; });
  child.stderr.on('data', (d) => { log += d; });
  const exited = new Promise((r) => child.on('exit', (code) => r(code)));
  await until(() => /listening at \S+\n/.test(log) || child.exitCode !== null, 'the start');
  const listening = log.match(/listening at https:\/\/\S+:(\d+)/);
  if (!listening) throw new Error(`the server did not start:\n${log}`);
  const port = Number(listening[1]);
  return {
    child, port, scheme: 'https', host: '127.0.0.1', log: () => log,
    async stop() { child.kill('SIGINT'); return exited; },
  };
}

// What each kind of slow client sends at once, and then a byte at a time.
const SLOW = {
  handshake: { opening: '', bytes: Buffer.from([0x16, 0x03, 0x01, 0x02, 0x00, 0x01, 0x00, 0x01, 0xfc, 0x03, 0x03]) },  // a ClientHello's start
  head: { opening: '', bytes: Buffer.from('GET /api/health HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ' + 'a'.repeat(200)) },
  body: {
    opening: 'POST /api/pair/request HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: 100000\r\n\r\n',
    bytes: Buffer.from(' '.repeat(1000)),
  },
  frames: {  // the HTTP/2 preface and SETTINGS, then a PING that never ends
    opening: Buffer.concat([Buffer.from('PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n'), Buffer.from([0, 0, 0, 4, 0, 0, 0, 0, 0])]),
    bytes: Buffer.from([0, 0, 8, 6, 0, 0, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8]),
  },
};

// A client that sends one byte every `everyMs` until told to stop or cut
// off: of a TLS ClientHello that never ends, or over TLS of a request head,
// a request body or an HTTP/2 frame.
function slowClient(port, kind, everyMs) {
  const client = { cut: false, stopped: false };
  const socket = kind === 'handshake'
    ? net.connect(port, '127.0.0.1')
    : tls.connect({ port, host: '127.0.0.1', rejectUnauthorized: false });
  const { opening, bytes } = SLOW[kind];
  if (opening.length) socket.write(opening);
  let at = 0;
  const timer = setInterval(() => {
    if (socket.writable && at < bytes.length) socket.write(bytes.subarray(at, ++at));
  }, everyMs);
  socket.on('error', () => {});
  socket.on('close', () => { clearInterval(timer); if (!client.stopped) client.cut = true; });
  client.stop = () => { client.stopped = true; clearInterval(timer); socket.destroy(); };
  return client;
}

test('slow clients are cut off and a normal client is answered meanwhile', { timeout: 90_000 }, async () => {
  const server = await startLimited('ulimit -n 64');
  const slow = [];
  try {
    // A pairing request nobody decides waits 60 s past its head.
    await call(server, 'POST', '/api/pair/request', { body: { deviceName: 'Phone', clientUUID: 'uuid-phone' } });
    let longPoll = 'waiting';
    call(server, 'POST', '/api/pair/request', { body: { deviceName: 'Tablet', clientUUID: 'uuid-tablet' }, from: '127.0.0.2' })
      .then(() => { longPoll = 'answered'; }, () => { longPoll = 'failed'; });

    // More slow clients than the process has descriptors, each still
    // sending a byte every 400 ms long after its time is up.
    for (let i = 0; i < 100; i++) slow.push(slowClient(server.port, i % 2 ? 'handshake' : 'head', 400));
    await until(() => /accept failed: /.test(server.log()), 'the descriptors to run out');

    const started = Date.now();
    const res = await Promise.race([
      request(`https://127.0.0.1:${server.port}/api/health`),
      sleep(6 * HEAD_LIMIT_MS).then(() => { throw new Error('no answer while the slow clients went on'); }),
    ]);
    assert.equal(res.status, 200);
    const waited = Date.now() - started;

    // Every slow client is cut off in a few rounds of the time-out.
    await until(() => slow.every((c) => c.cut), 'every slow client to be cut off', 10 * HEAD_LIMIT_MS);
    assert.match(server.log(), /TLS handshake with 127\.0\.0\.1:\d+ failed: Connection timed out/);
    assert.match(server.log(), /connection with 127\.0\.0\.1:\d+ ended: Connection timed out/);
    assert.equal(longPoll, 'waiting', `the long poll was ${longPoll} (the answer came after ${waited} ms)`);
  } finally {
    for (const c of slow) c.stop();
    await server.stop();
  }
});

test('slow bodies and dribbled HTTP/2 frames at 1,024 descriptors: a normal client is answered', { timeout: 120_000 }, async () => {
  const server = await startLimited('ulimit -n 1024');
  const slow = [];
  try {
    for (let i = 0; i < 1100; i++) {
      slow.push(slowClient(server.port, i % 2 ? 'body' : 'frames', 500));
      if (i % 50 === 49) await sleep(20);  // TLS handshakes in batches
    }
    // More than the process has descriptors: once they are all held, only
    // the time limits let the normal client in.
    for (let round = 0; round < 3; round++) {
      const res = await Promise.race([
        request(`https://127.0.0.1:${server.port}/api/health`),
        sleep(6 * HEAD_LIMIT_MS).then(() => { throw new Error(`no answer in round ${round} while the slow clients went on`); }),
      ]);
      assert.equal(res.status, 200);
    }
    await until(() => slow.every((c) => c.cut), 'every slow client to be cut off', 10 * HEAD_LIMIT_MS);
  } finally {
    for (const c of slow) c.stop();
    await server.stop();
  }
});

test('plain HTTP on the HTTPS port gets a 400 that says to use https', { timeout: 30_000 }, async () => {
  const server = await startLimited('true');
  try {
    const socket = net.connect(server.port, '127.0.0.1');
    let answer = '';
    socket.on('data', (d) => { answer += d; });
    const closed = new Promise((r) => socket.on('close', r));
    socket.write('GET /api/health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n');
    await closed;
    assert.match(answer, /^HTTP\/1\.1 400 Bad Request\r\n/);
    assert.match(answer.split('\r\n\r\n')[1], /https:\/\//);
    // TLS on the same port is unchanged
    assert.equal((await request(`https://127.0.0.1:${server.port}/api/health`)).status, 200);
  } finally {
    await server.stop();
  }
});

test('an idle connection lives past the head time-out and is closed after its idle time', { timeout: 60_000 }, async () => {
  const server = await startLimited('true');
  const openings = {
    'HTTP/1.1 kept alive after an answer': Buffer.from('GET /api/health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n'),
    'HTTP/2 with no stream open': Buffer.concat([Buffer.from('PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n'), Buffer.from([0, 0, 0, 4, 0, 0, 0, 0, 0])]),
  };
  try {
    await Promise.all(Object.entries(openings).map(async ([name, opening]) => {
      const socket = tls.connect({ port: server.port, host: '127.0.0.1', rejectUnauthorized: false });
      socket.on('error', () => {});
      let answered = false;
      let closedAt;
      socket.on('data', () => { answered = true; });
      socket.on('close', () => { closedAt = Date.now(); });
      await new Promise((r) => socket.once('secureConnect', r));
      socket.write(opening);
      await until(() => answered, `${name}: an answer`);
      const idleFrom = Date.now();
      await sleep(2.5 * HEAD_LIMIT_MS);
      assert.equal(closedAt, undefined, `${name}: closed by the head time-out`);
      await until(() => closedAt !== undefined, `${name}: the idle close`, 6 * HEAD_LIMIT_MS);
      assert.ok(closedAt - idleFrom >= 4 * HEAD_LIMIT_MS - 500, `${name}: closed after ${closedAt - idleFrom} ms`);
    }));
  } finally {
    await server.stop();
  }
});

test('a slow head after an answer on a kept-alive connection is cut at the head time-out', { timeout: 30_000 }, async () => {
  const server = await startLimited('true');
  try {
    const socket = tls.connect({ port: server.port, host: '127.0.0.1', rejectUnauthorized: false });
    socket.on('error', () => {});
    let answers = '';
    let closedAt;
    socket.on('data', (d) => { answers += d; });
    socket.on('close', () => { closedAt = Date.now(); });
    await new Promise((r) => socket.once('secureConnect', r));
    socket.write('GET /api/health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n');
    await until(() => /"status":"ok"/.test(answers), 'the first answer');
    // The next head starts at once and then comes a byte every 200 ms.
    const slowFrom = Date.now();
    socket.write('GET /api/health HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ');
    const timer = setInterval(() => { if (socket.writable) socket.write('a'); }, 200);
    try {
      await until(() => closedAt !== undefined, 'the cut', 4 * HEAD_LIMIT_MS);
    } finally {
      clearInterval(timer);
    }
    const took = closedAt - slowFrom;
    assert.ok(took >= HEAD_LIMIT_MS - 300 && took < 2 * HEAD_LIMIT_MS, `cut after ${took} ms`);
    assert.equal((answers.match(/HTTP\/1\.1 200 OK/g) || []).length, 1);
    await until(() => /connection with 127\.0\.0\.1:\d+ ended: Connection timed out/.test(server.log()), 'the log line', 5000);
  } finally {
    await server.stop();
  }
});

test('the soft descriptor limit is raised to the hard one at start', { timeout: 30_000 }, async () => {
  const server = await startLimited('ulimit -Sn 100 && ulimit -Hn 4096');
  try {
    const limits = fs.readFileSync(`/proc/${server.child.pid}/limits`, 'utf8');
    assert.match(limits, /^Max open files\s+4096\s+4096\s+files/m);
  } finally {
    assert.equal(await server.stop(), 0);
  }
});
