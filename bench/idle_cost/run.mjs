// What an idle server costs with a machine port open: a scripted GRBL on a
// raw pseudo-terminal, opened by one app that stays connected and does
// nothing (the server polls it: four "?" and two "$G" a second). Prints the
// CPU share of one core over a quiet while (/proc utime + stime), the thread
// count and the resident size; then the resident size once the connections
// of a burst have closed (h2load: HTTP/2 over TLS, many streams on many
// connections; wrk: HTTP/1.1 over TLS), against its idle figure. The same
// for a plain npm socket.io server that polls a GRBL the same way and
// forwards its reports (bench/status_latency/forwarder.mjs; wrk over plain
// HTTP/1.1, its only protocol), in one run, and the ratios.
// Run after building tessaline-core and npm ci in tests/e2e:
//   node bench/idle_cost/run.mjs [quiet seconds, default 10]
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { createRequire } from 'node:module';
import { cpuSeconds, root, startPeer } from '../socketio_fanout/peers.mjs';
import { makeDataDir, startCore } from '../../tests/e2e/support/core_server.mjs';
import { pairFirstDevice, startPtyGrbl } from '../../tests/e2e/support/machine.mjs';

const { io } = createRequire(path.join(root, 'tests/e2e/package.json'))('socket.io-client');

const QUIET_S = Number(process.argv[2] ?? 10);
const SETTLE_MS = 4000;

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

function statusField(pid, name) {
  const line = fs.readFileSync(`/proc/${pid}/status`, 'utf8').split('\n').find((l) => l.startsWith(`${name}:`));
  return Number(line.split(/\s+/)[1]);
}

async function idle(pid) {
  await sleep(SETTLE_MS);
  const before = cpuSeconds(pid);
  const started = performance.now();
  await sleep(QUIET_S * 1000);
  const seconds = (performance.now() - started) / 1000;
  return {
    cpu: (cpuSeconds(pid) - before) / seconds,
    threads: statusField(pid, 'Threads'),
    rssMb: statusField(pid, 'VmRSS') / 1024,
  };
}

// The resident size once a burst's connections have closed and settled.
async function afterBurst(pid, command, args) {
  try {
    execFileSync(command, args, { stdio: 'ignore', timeout: 120000 });
  } catch {
    // A refused or cut stream is part of a burst; what counts is the memory.
  }
  const peak = statusField(pid, 'VmHWM') / 1024;
  await sleep(SETTLE_MS);
  return { rssMb: statusField(pid, 'VmRSS') / 1024, peakMb: peak };
}

function connect(url, token) {
  const socket = io(url, { transports: ['websocket'], query: { token }, forceNew: true, reconnection: false,
    rejectUnauthorized: false });
  return new Promise((resolve, reject) => {
    socket.once('connect', () => resolve(socket));
    socket.once('connect_error', reject);
  });
}

function print(name, quiet, bursts) {
  console.log(`${name.padEnd(24)} idle: ${(quiet.cpu * 100).toFixed(2)} % of a core, ${quiet.threads} threads, ` +
    `${quiet.rssMb.toFixed(1)} MB resident`);
  for (const [burst, after] of bursts) {
    console.log(`${''.padEnd(24)} after ${burst}: ${after.rssMb.toFixed(1)} MB resident ` +
      `(${(after.rssMb / quiet.rssMb).toFixed(2)} of idle; peak ${after.peakMb.toFixed(1)} MB)`);
  }
}

const dir = makeDataDir();
const server = await startCore({ dir, env: { HOME: dir } });
const grbl = await startPtyGrbl();
const theirGrbl = await startPtyGrbl();
let forwarder;
try {
  const { token } = await pairFirstDevice(server);
  const app = await connect(server.url(''), token);
  const opened = await new Promise((resolve) => app.emit('open', grbl.path, { controllerType: 'Grbl', baudrate: 115200 },
    (...answer) => resolve(answer)));
  if (opened[0]) throw new Error(`the port did not open: ${opened[0]}`);
  const pid = server.child.pid;
  const url = server.url('/api/health');
  const ours = await idle(pid);
  const ourBursts = [
    ['h2load HTTP/2 TLS, 200 connections x 100 streams', await afterBurst(pid, 'h2load',
      ['-n', '400000', '-c', '200', '-m', '100', '-t', '4', url])],
    ['wrk HTTP/1.1 TLS, 400 connections', await afterBurst(pid, 'wrk', ['-t', '4', '-c', '400', '-d', '5s', url])],
    ['h2load again', await afterBurst(pid, 'h2load', ['-n', '400000', '-c', '200', '-m', '100', '-t', '4', url])],
  ];
  app.disconnect();

  forwarder = await startPeer(process.execPath, [path.join(root, 'bench/status_latency/forwarder.mjs'), theirGrbl.path]);
  const client = await connect(`http://127.0.0.1:${forwarder.port}`, 'none');
  const theirUrl = `http://127.0.0.1:${forwarder.port}/`;
  const theirs = await idle(forwarder.child.pid);
  const theirBursts = [
    ['wrk HTTP/1.1, 400 connections', await afterBurst(forwarder.child.pid, 'wrk', ['-t', '4', '-c', '400', '-d', '5s', theirUrl])],
  ];
  client.disconnect();

  print('tessaline', ours, ourBursts);
  print('npm socket.io forwarder', theirs, theirBursts);
  const worst = Math.max(...ourBursts.map(([, after]) => after.rssMb / ours.rssMb));
  console.log(`ratios (tessaline / forwarder): CPU ${(ours.cpu / theirs.cpu).toFixed(2)}, threads ` +
    `${(ours.threads / theirs.threads).toFixed(2)}, idle resident ${(ours.rssMb / theirs.rssMb).toFixed(2)}; ` +
    `tessaline after bursts at most ${worst.toFixed(2)} of idle, the forwarder ` +
    `${(theirBursts[0][1].rssMb / theirs.rssMb).toFixed(2)}`);
} finally {
  forwarder?.child.stdin.end();
  await server.stop();
  await grbl.stop();
  await theirGrbl.stop();
}
process.exit(0);
