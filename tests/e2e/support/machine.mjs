// Machines for the black-box tests, reached only as the server reaches real
// ones: a scripted GRBL controller on a loopback TCP port, and the simulator
// on a pseudo-terminal (testing/tessaline-simulator-pty); and paired apps on
// the npm socket.io client.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import { io } from 'socket.io-client';
import { buildDir } from './server.mjs';
import { call, until } from './pair_client.mjs';

const WELCOME = "\r\nGrbl 1.1h ['$' for help]\r\n";
const STATUS = '<Idle|MPos:0.000,0.000,0.000|FS:0,0|WCO:0.000,0.000,0.000>\r\n';
const PARSER = '[GC:G0 G54 G17 G21 G90 G94 M5 M9 T0 F0 S0]\r\n';

// A networked GRBL controller that answers "?" with an idle report, "$G" with
// its parser state and every other line with "ok". `restart()` drops every
// connection and listens again on the same port.
export async function startTcpGrbl(port = 0) {
  const grbl = { port, connections: 0, statusQueries: 0, lines: [], sockets: new Set(), closedByPeer: 0 };
  const serve = (socket) => {
    grbl.connections += 1;
    grbl.sockets.add(socket);
    let pending = '';
    socket.on('data', (data) => {
      for (const ch of data.toString('latin1')) {
        if (ch === '?') {
          grbl.statusQueries += 1;
          socket.write(STATUS);
        } else if (ch === '\n') {
          const line = pending.trim();
          pending = '';
          grbl.lines.push(line);
          socket.write(line === '$G' ? `${PARSER}ok\r\n` : 'ok\r\n');
        } else if (ch.charCodeAt(0) >= 0x20 || ch === '\t') {
          pending += ch;
        }
      }
    });
    socket.on('end', () => { grbl.closedByPeer += 1; });
    socket.on('close', () => grbl.sockets.delete(socket));
    socket.on('error', () => {});
    socket.write(WELCOME);
  };
  const listen = () => new Promise((resolve, reject) => {
    grbl.server = net.createServer(serve);
    grbl.server.once('error', reject);
    grbl.server.listen(grbl.port, '127.0.0.1', () => {
      grbl.port = grbl.server.address().port;
      resolve();
    });
  });
  const close = () => new Promise((resolve) => {
    for (const socket of grbl.sockets) socket.destroy();
    grbl.server.close(() => resolve());
  });
  await listen();
  grbl.name = () => `tcp://127.0.0.1:${grbl.port}`;
  grbl.restart = async () => { await close(); await listen(); };
  grbl.stop = close;
  return grbl;
}

// The simulator on a pseudo-terminal: { path, stop() }.
export async function startSimulatorPty(args = []) {
  const child = spawn(path.join(buildDir(), 'testing', 'tessaline-simulator-pty'), args,
    { stdio: ['pipe', 'pipe', 'pipe'] });
  let out = '';
  child.stdout.on('data', (d) => { out += d; });
  const exited = new Promise((resolve) => child.on('exit', resolve));
  const ptyPath = await until(() => (out.includes('\n') ? out.split('\n')[0].trim() : null), 10000);
  return {
    path: ptyPath,
    child,
    async stop() {
      if (child.exitCode === null && child.signalCode === null) child.kill('SIGKILL');
      await exited;
    },
  };
}

// The first device pairs at once while the first-boot window is open.
export async function pairFirstDevice(server, name = 'Phone') {
  const answer = await call(server, 'POST', '/api/pair/request', { body: { deviceName: name, clientUUID: `uuid-${name}` } });
  const devices = await call(server, 'GET', '/api/pair/devices', { token: answer.json.token });
  return { token: answer.json.token, deviceId: devices.json.devices.find((d) => d.is_self).device_id };
}

// A second device, approved by a paired one.
export async function pairApproved(server, approver, name, from) {
  const waiting = call(server, 'POST', '/api/pair/request', { body: { deviceName: name, clientUUID: `uuid-${name}` }, from });
  const pending = await until(async () => (await call(server, 'GET', '/api/pair/pending', { token: approver.token })).json.request);
  await call(server, 'POST', '/api/pair/approve', { body: { requestId: pending.request_id }, token: approver.token });
  const answer = (await waiting).json;
  const devices = await call(server, 'GET', '/api/pair/devices', { token: answer.token });
  return { token: answer.token, deviceId: devices.json.devices.find((d) => d.is_self).device_id };
}

// A connected app (over a WebSocket unless `transports` says otherwise): its
// socket, and every event it has received, in order.
export async function connectApp(server, token, transports = ['websocket']) {
  const socket = io(server.url(''), {
    transports, reconnection: false, rejectUnauthorized: false, forceNew: true, query: { token },
  });
  const app = { socket, events: [], disconnected: null };
  socket.onAny((event, ...args) => app.events.push({ event, args }));
  socket.on('disconnect', (reason) => { app.disconnected = reason; });
  await new Promise((resolve, reject) => {
    socket.once('connect', resolve);
    socket.once('connect_error', reject);
  });
  app.next = (event, limitMs = 10000) => until(() => app.events.find((e) => e.event === event), limitMs);
  app.all = (event) => app.events.filter((e) => e.event === event);
  app.ask = (event, ...args) => new Promise((resolve) => socket.emit(event, ...args, (...answer) => resolve(answer)));
  app.close = () => socket.close();
  return app;
}

// A raw pseudo-terminal pair joined by socat: the server opens `path`, the
// test plays the controller on the other end, hearing what the server sends
// through `onData(bytes)` and answering through `write(text)`, in order.
// `stop()` kills socat, which loses the port, and may be called again.
export async function openControllerPty(onData) {
  const child = spawn('socat', ['-d', '-d', 'pty,raw,echo=0', 'pty,raw,echo=0'], { stdio: ['ignore', 'ignore', 'pipe'] });
  let err = '';
  child.stderr.on('data', (d) => { err += d; });
  const exited = new Promise((resolve) => child.on('exit', resolve));
  const ends = await until(() => {
    const found = [...err.matchAll(/PTY is (\S+)/g)].map((m) => m[1]);
    return found.length === 2 ? found : null;
  }, 10000);
  const fd = fs.openSync(ends[1], 'r+');
  let open = true;
  // Each write waits for the one before it: fs.write goes through a pool of
  // threads, and two in flight at once can reach the port in either order.
  let written = Promise.resolve();
  const write = (text) => {
    written = written.then(() => open && new Promise((resolve) => fs.write(fd, text, () => resolve())));
  };
  // Not closed on its own at the port's end, which a write may still be using.
  const reader = fs.createReadStream(null, { fd, autoClose: false });
  reader.on('error', () => {});
  reader.on('data', onData);
  let stopped = null;
  const stop = () => {
    stopped ??= (async () => {
      open = false;
      if (child.exitCode === null && child.signalCode === null) child.kill('SIGKILL');
      await exited;
      // The descriptor's number goes to the next file or socket this process
      // opens, so it is closed once, by the reader, once no write of it is in
      // flight; the reader itself waits for its own read.
      await written;
      await new Promise((resolve) => { reader.once('close', resolve); reader.destroy(); });
    })();
    return stopped;
  };
  return { path: ends[0], write, stop };
}

// A raw pseudo-terminal pair (socat): the server opens `path` as a serial
// port, the test plays GRBL on the other end. From the first line for which
// `silent(line)` holds no line is answered any more (GRBL answers in order,
// so a busy controller holds back every later answer too); "?" still is.
// `slow(line)` is how many milliseconds that line's answer takes, and the
// later answers wait behind it. Killing socat loses the port.
export async function startPtyGrbl({ silent = () => false, slow = () => 0 } = {}) {
  const grbl = { lines: [], welcomed: false, stalled: false };
  let pending = '';
  let answered = Promise.resolve();
  const pty = await openControllerPty((data) => {
    if (!grbl.welcomed) {
      grbl.welcomed = true;
      pty.write(WELCOME);
    }
    for (const ch of data.toString('latin1')) {
      if (ch === '?') pty.write(STATUS);
      else if (ch === '\n') {
        const line = pending.trim();
        pending = '';
        grbl.lines.push(line);
        if (silent(line)) grbl.stalled = true;
        if (grbl.stalled) continue;
        const answer = line === '$G' ? `${PARSER}ok\r\n` : 'ok\r\n';
        const ms = slow(line);
        answered = answered.then(() => ms > 0 && new Promise((resolve) => setTimeout(resolve, ms))).then(() => pty.write(answer));
      } else if (ch.charCodeAt(0) >= 0x20) pending += ch;
    }
  });
  grbl.path = pty.path;
  grbl.stop = pty.stop;
  return grbl;
}
