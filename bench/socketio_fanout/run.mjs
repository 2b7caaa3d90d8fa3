// Fan-out of socket.io events: 100 WebSocket clients each receive 10,000
// events of about 300 bytes, from the harness (our server) and from a minimal
// npm socket.io 4.8 server, driven by the same Node client in the same run.
// Prints events delivered per second, the server's CPU seconds per million
// events (/proc), its idle CPU per minute with the 100 clients connected, and
// the ratios. Run after scripts/build and npm ci in tests/e2e:
//   node bench/socketio_fanout/run.mjs [clients] [events]
import { createRequire } from 'node:module';
import path from 'node:path';
import { buildDir, cpuSeconds, npmServerPath, root, startPeer } from './peers.mjs';

const { io } = createRequire(path.join(root, 'tests/e2e/package.json'))('socket.io-client');

const CLIENTS = Number(process.argv[2] ?? 100);
const EVENTS = Number(process.argv[3] ?? 10_000);
const BYTES = 300;
const BATCH = 500;      // below the per-socket queue bound of 1024 packets
const IDLE_SECONDS = 15;

async function measure(name, server) {
  const url = `http://127.0.0.1:${server.port}`;
  const sockets = [];
  let received = 0;
  for (let i = 0; i < CLIENTS; ++i) {
    const socket = io(url, { transports: ['websocket'], query: { token: 'harness-token' }, forceNew: true, reconnection: false });
    socket.on('tick', () => { ++received; });
    await new Promise((resolve, reject) => { socket.once('connect', resolve); socket.once('connect_error', reject); });
    sockets.push(socket);
  }
  const idleBefore = cpuSeconds(server.child.pid);
  await new Promise((r) => setTimeout(r, IDLE_SECONDS * 1000));
  const idlePerMinute = (cpuSeconds(server.child.pid) - idleBefore) * (60 / IDLE_SECONDS);

  const cpuBefore = cpuSeconds(server.child.pid);
  const started = process.hrtime.bigint();
  for (let sent = 0; sent < EVENTS; sent += BATCH) {
    const count = Math.min(BATCH, EVENTS - sent);
    const target = received + count * CLIENTS;
    await new Promise((resolve) => sockets[0].emit('fanout', count, BYTES, resolve));
    while (received < target) await new Promise((r) => setImmediate(r));
  }
  const seconds = Number(process.hrtime.bigint() - started) / 1e9;
  const cpu = cpuSeconds(server.child.pid) - cpuBefore;
  for (const socket of sockets) socket.disconnect();
  const delivered = EVENTS * CLIENTS;
  const result = { name, perSecond: delivered / seconds, cpuPerMillion: cpu / (delivered / 1e6), idlePerMinute };
  console.log(`${name.padEnd(22)} ${result.perSecond.toFixed(0).padStart(10)} events/s   ` +
    `${result.cpuPerMillion.toFixed(3).padStart(7)} CPU s per million events   ` +
    `${result.idlePerMinute.toFixed(3).padStart(6)} idle CPU s per minute`);
  return result;
}

const harness = await startPeer(path.join(buildDir, 'testing', 'tessaline-socket-harness'), []);
const npm = await startPeer(process.execPath, [npmServerPath]);
console.log(`${CLIENTS} WebSocket clients x ${EVENTS} events of ${BYTES} bytes (idle measured over ${IDLE_SECONDS} s)`);
try {
  const ours = await measure('tessaline', harness);
  const theirs = await measure('npm socket.io 4.8', npm);
  console.log(`ratios (tessaline / npm): events/s ${(ours.perSecond / theirs.perSecond).toFixed(2)}, ` +
    `CPU per event ${(ours.cpuPerMillion / theirs.cpuPerMillion).toFixed(2)}, ` +
    `idle CPU ${theirs.idlePerMinute > 0 ? (ours.idlePerMinute / theirs.idlePerMinute).toFixed(2) : 'n/a (npm idle 0)'}`);
} finally {
  harness.child.stdin.end();
  npm.child.stdin.end();
}
process.exit(0);
