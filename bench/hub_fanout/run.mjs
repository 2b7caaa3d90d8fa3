// The hub's fan-out: the built server with the simulator open and 100 joined
// socket.io apps while the machine moves, so that every status poll changes
// the machine state. Prints the server's CPU seconds per second (/proc
// utime + stime) and how many "controller:state" events an app receives per
// second, and the p50/p99 round trip of one app's "writeln" "?" to its
// "serialport:read" echo (which waits for the machine's answer); then the same for a minimal npm socket.io 4 server
// that sends the captured "controller:state" payload to the same number of
// clients at the measured rate and echoes "writeln", in the same run.
// Run after building tessaline-core and npm ci in tests/e2e:
//   node bench/hub_fanout/run.mjs [clients] [seconds of CPU measure]
import { createRequire } from 'node:module';
import path from 'node:path';
import { cpuSeconds, npmServerPath, root, startPeer } from '../socketio_fanout/peers.mjs';
import { makeDataDir, startCore } from '../../tests/e2e/support/core_server.mjs';
import { until } from '../../tests/e2e/support/pair_client.mjs';
import { pairFirstDevice } from '../../tests/e2e/support/machine.mjs';

const { io } = createRequire(path.join(root, 'tests/e2e/package.json'))('socket.io-client');

const CLIENTS = Number(process.argv[2] ?? 100);
const SECONDS = Number(process.argv[3] ?? 20);
const WARM_UP_MS = 2000;
const TRIPS = 200;
const TRIP_PAUSE_MS = 20;

async function connect(url, token, count) {
  const sockets = [];
  for (let i = 0; i < count; ++i) {
    const socket = io(url, { transports: ['websocket'], query: { token }, forceNew: true, reconnection: false });
    await new Promise((resolve, reject) => { socket.once('connect', resolve); socket.once('connect_error', reject); });
    sockets.push(socket);
  }
  return sockets;
}

function percentile(sorted, p) {
  return sorted[Math.min(sorted.length - 1, Math.ceil((p / 100) * sorted.length) - 1)];
}

// First the server's CPU time and the first app's "controller:state" events
// over a quiet while; then one app writes "?" and waits for its echo, TRIPS
// times, a pause between trips so that the writes do not load the server.
async function measure(name, pid, sockets, isEcho) {
  await new Promise((r) => setTimeout(r, WARM_UP_MS));
  let states = 0;
  let lastState = null;
  const onState = (...args) => { states += 1; lastState = args; };
  sockets[0].on('controller:state', onState);
  const cpuBefore = cpuSeconds(pid);
  const started = process.hrtime.bigint();
  await new Promise((r) => setTimeout(r, SECONDS * 1000));
  const seconds = Number(process.hrtime.bigint() - started) / 1e9;
  const cpu = cpuSeconds(pid) - cpuBefore;
  sockets[0].off('controller:state', onState);

  const writer = sockets.at(-1);
  const trips = [];
  for (let i = 0; i < TRIPS; ++i) {
    const sent = process.hrtime.bigint();
    await new Promise((resolve) => {
      const onRead = (text) => {
        if (!isEcho(text)) return;
        writer.off('serialport:read', onRead);
        resolve();
      };
      writer.on('serialport:read', onRead);
      writer.emit('writeln', 'simulator', '?');
    });
    trips.push(Number(process.hrtime.bigint() - sent) / 1e6);
    await new Promise((r) => setTimeout(r, TRIP_PAUSE_MS));
  }
  trips.sort((x, y) => x - y);
  const result = { name, cpuPerSecond: cpu / seconds, statesPerSecond: states / seconds, lastState,
    p50: percentile(trips, 50), p99: percentile(trips, 99) };
  console.log(`${name.padEnd(16)} ${result.cpuPerSecond.toFixed(4).padStart(7)} CPU s per s   ` +
    `${result.statesPerSecond.toFixed(2).padStart(5)} controller:state per s per app   ` +
    `"?" echo p50 ${result.p50.toFixed(2)} ms, p99 ${result.p99.toFixed(2)} ms (${TRIPS} trips)`);
  return result;
}

const dir = makeDataDir();
const server = await startCore({ tls: false, dir, args: ['--simulated-machine'], env: { HOME: dir } });
let npm;
try {
  const { token } = await pairFirstDevice(server);
  await until(() => server.log().includes('opened simulator'), 10000);
  const apps = await connect(server.url(''), token, CLIENTS);
  await Promise.all(apps.map((socket) => new Promise((resolve) => socket.emit('open', 'simulator', {}, resolve))));
  // A slow feed move inside the simulator's travel keeps the position changing.
  apps[0].emit('command', 'simulator', 'gcode', 'G91 G1 X-200 F60\nG90');
  console.log(`${CLIENTS} joined apps, ${SECONDS} s per server`);
  const ours = await measure('tessaline', server.child.pid, apps, (text) => String(text).startsWith('<'));
  for (const socket of apps) socket.disconnect();

  npm = await startPeer(process.execPath, [npmServerPath]);
  const clients = await connect(`http://127.0.0.1:${npm.port}`, 'none', CLIENTS);
  const intervalMs = ours.statesPerSecond > 0 ? 1000 / ours.statesPerSecond : 250;
  const reply = '<Run|MPos:-560.000,-380.000,-60.000|FS:60,0>';
  await new Promise((resolve) => clients[0].emit('state:start', ours.lastState ?? ['Grbl', {}], intervalMs, reply, resolve));
  const theirs = await measure('npm socket.io 4', npm.child.pid, clients, (text) => text === reply);
  for (const socket of clients) socket.disconnect();
  console.log(`ratios (tessaline / npm): CPU per s ${(ours.cpuPerSecond / theirs.cpuPerSecond).toFixed(2)}, ` +
    `p99 round trip ${(ours.p99 / theirs.p99).toFixed(2)}`);
} finally {
  npm?.child.stdin.end();
  await server.stop();
}
process.exit(0);
