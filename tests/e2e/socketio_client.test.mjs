// The npm socket.io client against the socket.io server (the harness's
// scripted namespace), over each transport choice, plain and TLS.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { io } from 'socket.io-client';
import { startHarness, TOKEN, until } from './support/socket_harness.mjs';

const transportChoices = {
  polling: ['polling'],
  websocket: ['websocket'],
  upgrade: ['polling', 'websocket'],
};

function connect(harness, { transports, token = TOKEN, nsp = '' } = {}) {
  return io(harness.url() + nsp, {
    transports, query: { token }, reconnection: false, rejectUnauthorized: false, forceNew: true,
  });
}

function connected(socket) {
  return new Promise((resolve, reject) => {
    socket.once('connect', resolve);
    socket.once('connect_error', reject);
  });
}

function connectError(socket) {
  return new Promise((resolve, reject) => {
    socket.once('connect', () => reject(new Error('connected')));
    socket.once('connect_error', resolve);
  });
}

for (const tls of [false, true]) {
  describe(tls ? 'over TLS' : 'plain', () => {
    let harness;
    before(async () => { harness = await startHarness(tls ? ['--tls'] : []); });
    after(async () => { await harness.stop(); });

    for (const [name, transports] of Object.entries(transportChoices)) {
      describe(`transports ${name}`, () => {
        test('connects, echoes through acknowledgements and keeps the order of events', async () => {
          const socket = connect(harness, { transports });
          const welcome = new Promise((r) => socket.once('welcome', r));
          await connected(socket);
          assert.equal(await welcome, socket.id);
          const [a, b, c] = await new Promise((r) => socket.emit('echo', 1, 'two', { three: [3] }, (...args) => r(args)));
          assert.deepEqual([a, b, c], [1, 'two', { three: [3] }]);
          const answers = [];
          socket.emit('echo-twice', 'x', (...args) => answers.push(args));
          const seen = [];
          socket.on('n', (item) => seen.push(item.n));
          socket.emit('emit', 'n', 500);
          await until(() => seen.length === 500, '500 events');
          assert.deepEqual(seen, [...Array(500).keys()]);
          assert.deepEqual(answers, [['x']]);
          if (name === 'upgrade') await until(() => socket.io.engine.transport.name === 'websocket', 'the upgrade');
          assert.equal(socket.io.engine.transport.name, name === 'polling' ? 'polling' : 'websocket');
          const id = socket.id;
          socket.disconnect();
          await until(() => harness.disconnects().includes(`disconnect ${id} client namespace disconnect`));
        });

        test('is disconnected by the server once', async () => {
          const socket = connect(harness, { transports });
          await connected(socket);
          const id = socket.id;
          const reason = new Promise((r) => socket.once('disconnect', r));
          socket.emit('disconnect-me');
          assert.equal(await reason, 'io server disconnect');
          await until(() => harness.disconnects().some((l) => l.startsWith(`disconnect ${id} `)));
          await new Promise((r) => setTimeout(r, 100));
          assert.deepEqual(harness.disconnects().filter((l) => l.includes(id)), [`disconnect ${id} server namespace disconnect`]);
        });

        test('is refused by the middleware without the token', async () => {
          const socket = connect(harness, { transports, token: 'wrong' });
          const error = await connectError(socket);
          assert.equal(error.message, 'Unauthorized');
          socket.close();
        });

        test('gets "Invalid namespace" for the namespace /x', async () => {
          const socket = connect(harness, { transports, nsp: '/x' });
          const error = await connectError(socket);
          assert.equal(error.message, 'Invalid namespace');
          socket.close();
        });
      });
    }

    test('broadcasts reach every socket', async () => {
      const sockets = [connect(harness, { transports: ['websocket'] }), connect(harness, { transports: ['polling'] })];
      await Promise.all(sockets.map(connected));
      const got = sockets.map((s) => new Promise((r) => s.once('news', (...args) => r(args))));
      sockets[0].emit('broadcast', 'news', 'hello', 7);
      assert.deepEqual(await Promise.all(got), [['hello', 7], ['hello', 7]]);
      for (const s of sockets) s.disconnect();
    });
  });
}
