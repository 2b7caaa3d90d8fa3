// A machine status report's way to the apps: a scripted GRBL on a raw
// pseudo-terminal answers every "?" at once with a report whose X position
// is its sequence number, stamped as it is written; 100 joined socket.io apps
// stamp each "controller:state" that carries it. Prints the median and p99
// of report-to-app latency over every app and report, and the state events
// per second an app receives, for the built server and for a plain npm
// socket.io server that forwards each report as it reads it
// (forwarder.mjs, the same polling), in one run, and the ratios.
// Run after building tessaline-core and npm ci in tests/e2e:
//   node bench/status_latency/run.mjs [apps, default 100] [seconds, default 10]
import path from 'node:path';
import { createRequire } from 'node:module';
import { root, startPeer } from '../socketio_fanout/peers.mjs';
import { makeDataDir, startCore } from '../../tests/e2e/support/core_server.mjs';
import { openControllerPty, pairApproved, pairFirstDevice } from '../../tests/e2e/support/machine.mjs';

const { io } = createRequire(path.join(root, 'tests/e2e/package.json'))('socket.io-client');

const APPS = Number(process.argv[2] ?? 100);
const SECONDS = Number(process.argv[3] ?? 10);
const WARM_UP_MS = 3000;
const WELCOME = "\r\nGrbl 1.1h ['$' for help]\r\n";
const PARSER = '[GC:G0 G54 G17 G21 G90 G94 M5 M9 T0 F0 S0]\r\n';
const SETTINGS = '$10=1\r\n$13=0\r\n$20=0\r\n$22=0\r\n$110=500.000\r\n$111=500.000\r\n$112=500.000\r\n';

// Each report's X is a new sequence number, so that every report is a change.
async function startStampingGrbl() {
  const grbl = { sentAt: new Map(), seq: 0 };
  let pending = '';
  let welcomed = false;
  const pty = await openControllerPty((data) => {
    if (!welcomed) {
      welcomed = true;
      pty.write(WELCOME);
    }
    for (const ch of data.toString('latin1')) {
      if (ch === '?') {
        grbl.seq += 1;
        grbl.sentAt.set(grbl.seq, performance.now());
        pty.write(`<Idle|MPos:${grbl.seq}.000,0.000,0.000|FS:0,0>\r\n`);
      } else if (ch === '\n') {
        const line = pending.trim();
        pending = '';
        pty.write(line === '$G' ? `${PARSER}ok\r\n` : line === '$$' ? `${SETTINGS}ok\r\n` : 'ok\r\n');
      } else if (ch.charCodeAt(0) >= 0x20) pending += ch;
    }
  });
  grbl.path = pty.path;
  grbl.stop = pty.stop;
  return grbl;
}

// `tokens`: one device's token, or several, taken in turn (the server holds
// at most 16 sessions per device).
async function connect(url, tokens, count) {
  const sockets = [];
  for (let i = 0; i < count; ++i) {
    const token = [tokens].flat()[i % [tokens].flat().length];
    const socket = io(url, { transports: ['websocket'], query: { token }, forceNew: true, reconnection: false });
    await new Promise((resolve, reject) => { socket.once('connect', resolve); socket.once('connect_error', reject); });
    sockets.push(socket);
  }
  return sockets;
}

function percentile(sorted, p) {
  return sorted[Math.min(sorted.length - 1, Math.max(0, Math.ceil((p / 100) * sorted.length) - 1))];
}

async function measure(name, sockets, grbl) {
  await new Promise((r) => setTimeout(r, WARM_UP_MS));
  const latencies = [];
  let first = 0;
  const listeners = sockets.map((socket, i) => {
    const onState = (_type, state) => {
      const x = Number(state?.status?.mpos?.x);
      const sent = grbl.sentAt.get(x);
      if (sent === undefined) return;
      latencies.push(performance.now() - sent);
      if (process.env.BENCH_TRACE) console.log(x, (performance.now() - sent).toFixed(1));
      if (i === 0) first += 1;
    };
    socket.on('controller:state', onState);
    return onState;
  });
  const started = performance.now();
  await new Promise((r) => setTimeout(r, SECONDS * 1000));
  const seconds = (performance.now() - started) / 1000;
  sockets.forEach((socket, i) => socket.off('controller:state', listeners[i]));
  latencies.sort((a, b) => a - b);
  const result = { p50: percentile(latencies, 50), p99: percentile(latencies, 99), perSecond: first / seconds };
  console.log(`${name.padEnd(22)} report to app: median ${result.p50.toFixed(2)} ms, p99 ${result.p99.toFixed(2)} ms ` +
    `(${latencies.length} samples), ${result.perSecond.toFixed(2)} controller:state per s per app`);
  return result;
}

const dir = makeDataDir();
const server = await startCore({ tls: false, dir, env: { HOME: dir } });
const ourGrbl = await startStampingGrbl();
const theirGrbl = await startStampingGrbl();
let forwarder;
try {
  const first = await pairFirstDevice(server);
  const tokens = [first.token];
  for (let i = 1; i * 15 < APPS; ++i) {
    tokens.push((await pairApproved(server, first, `Tablet ${i}`, `127.0.0.${i + 1}`)).token);
  }
  const apps = await connect(server.url(''), tokens, APPS);
  const opened = await new Promise((resolve) => apps[0].emit('open', ourGrbl.path, { controllerType: 'Grbl', baudrate: 115200 },
    (...answer) => resolve(answer)));
  if (opened[0]) throw new Error(`the port did not open: ${opened[0]}`);
  await Promise.all(apps.slice(1).map((socket) => new Promise((resolve) => socket.emit('open', ourGrbl.path, {}, resolve))));
  console.log(`${APPS} joined apps, ${SECONDS} s each, a report answered at once to every "?"`);
  const ours = await measure('tessaline', apps, ourGrbl);
  for (const socket of apps) socket.disconnect();

  forwarder = await startPeer(process.execPath, [path.join(root, 'bench/status_latency/forwarder.mjs'), theirGrbl.path]);
  const clients = await connect(`http://127.0.0.1:${forwarder.port}`, 'none', APPS);
  const theirs = await measure('npm socket.io forwarder', clients, theirGrbl);
  for (const socket of clients) socket.disconnect();
  console.log(`ratios (tessaline / forwarder): median ${(ours.p50 / theirs.p50).toFixed(2)}, p99 ${(ours.p99 / theirs.p99).toFixed(2)}`);
} finally {
  forwarder?.child.stdin.end();
  await server.stop();
  await ourGrbl.stop();
  await theirGrbl.stop();
}
process.exit(0);
