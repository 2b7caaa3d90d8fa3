// "service run" as systemd starts it: the notify socket is a datagram socket
// bound by socat, which prints every report it gets.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { corePath } from './support/server.mjs';
import { freePort } from './support/core_server.mjs';

async function until(predicate) {
  while (!predicate()) await new Promise((resolve) => setTimeout(resolve, 20));
}

function notifySocket(dir) {
  const socketPath = path.join(dir, 'notify');
  const socat = spawn('socat', ['-u', `UNIX-RECV:${socketPath}`, 'STDOUT'], { stdio: ['ignore', 'pipe', 'inherit'] });
  let reports = '';
  socat.stdout.on('data', (d) => { reports += d; });
  return { socketPath, socat, reports: () => reports };
}

// A datagram of the test's own: the socket keeps datagrams in the order they
// were sent, so once socat has printed this one, every report the server
// sent before it has been printed too.
function mark(notify, text) {
  const sent = spawnSync('socat', ['-u', '-', `UNIX-SENDTO:${notify.socketPath}`], { input: text });
  assert.equal(sent.status, 0, String(sent.stderr));
  return until(() => notify.reports().includes(text));
}

function serviceRun(dir, port, env, config = path.join(dir, '.cncrc')) {
  const clean = { ...process.env, ...env };
  delete clean.SPDLOG_LEVEL;
  const args = ['service', 'run', '--config', config, '--host', '127.0.0.1', '--port', String(port),
    '--no-discovery', '--no-tls', '--log-file', path.join(dir, 'logs', 'server.log')];
  const child = spawn(corePath(), args, { stdio: ['ignore', 'pipe', 'pipe'], env: clean });
  let stderr = '';
  child.stderr.on('data', (d) => { stderr += d; });
  const exited = new Promise((resolve) => child.on('exit', (code, signal) => resolve({ code, signal })));
  return { child, exited, stderr: () => stderr };
}

const logOf = (dir) => {
  try { return fs.readFileSync(path.join(dir, 'logs', 'server.log'), 'utf8'); } catch { return ''; }
};

test('service run reports ready, serves, and on SIGTERM reports stopping and exits 0', async () => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tessaline-e2e-'));
  const notify = notifySocket(dir);
  try {
    await until(() => fs.existsSync(notify.socketPath));
    const port = await freePort();
    const run = serviceRun(dir, port, { NOTIFY_SOCKET: notify.socketPath });
    await until(() => notify.reports().includes('READY=1') && /listening at/.test(logOf(dir)));
    const health = await (await fetch(`http://127.0.0.1:${port}/api/health`)).json();
    assert.equal(health.status, 'ok');
    // A second stop request before the end changes nothing.
    run.child.kill('SIGTERM');
    run.child.kill('SIGTERM');
    const end = await run.exited;
    assert.deepEqual(end, { code: 0, signal: null });
    await until(() => notify.reports().includes('STOPPING=1'));
    assert.ok(notify.reports().indexOf('READY=1') < notify.reports().indexOf('STOPPING=1'));
    assert.doesNotMatch(logOf(dir), /ERROR/);
  } finally {
    notify.socat.kill();
    fs.rmSync(dir, { recursive: true, force: true });
  }
});

test('service run reports ready only once it serves', async () => {
  // A configuration file can no longer hold the start (a FIFO is refused
  // without being opened for reading), so the order is checked from the
  // other side: the moment READY=1 arrives, the health route answers at the
  // first try, and the log already says the server listens.
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tessaline-e2e-'));
  const notify = notifySocket(dir);
  try {
    await until(() => fs.existsSync(notify.socketPath));
    const port = await freePort();
    const run = serviceRun(dir, port, { NOTIFY_SOCKET: notify.socketPath });
    await until(() => notify.reports().includes('READY=1'));
    assert.match(logOf(dir), /listening at/);
    const health = await (await fetch(`http://127.0.0.1:${port}/api/health`)).json();
    assert.equal(health.status, 'ok');
    run.child.kill('SIGTERM');
    assert.deepEqual(await run.exited, { code: 0, signal: null });
  } finally {
    notify.socat.kill();
    fs.rmSync(dir, { recursive: true, force: true });
  }
});

test('service run whose port is taken logs the failure and exits 1, so systemd restarts it', async () => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tessaline-e2e-'));
  const notify = notifySocket(dir);
  const blocker = net.createServer();
  try {
    await until(() => fs.existsSync(notify.socketPath));
    await new Promise((resolve) => blocker.listen(0, '127.0.0.1', resolve));
    const run = serviceRun(dir, blocker.address().port, { NOTIFY_SOCKET: notify.socketPath });
    const end = await run.exited;
    assert.equal(end.code, 1);
    const lines = logOf(dir).trimEnd().split('\n');
    assert.match(lines.at(-1), / ERROR tessaline_core::service::linux::platform: service failed: .+/);
    // Never ready: systemd counts the start as failed.
    await mark(notify, 'ENDED');
    assert.equal(notify.reports(), 'ENDED');
  } finally {
    blocker.close();
    notify.socat.kill();
    fs.rmSync(dir, { recursive: true, force: true });
  }
});

test('service run from a console, without NOTIFY_SOCKET, fails with exit code 1', () => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tessaline-e2e-'));
  try {
    const env = { ...process.env };
    delete env.NOTIFY_SOCKET;
    const run = spawnSync(corePath(), ['service', 'run', '--config', path.join(dir, '.cncrc'), '--no-discovery',
      '--host', '127.0.0.1', '--port', '0', '--log-file', path.join(dir, 'server.log')], { encoding: 'utf8', env });
    assert.equal(run.status, 1);
    assert.equal(run.stderr, 'Error: IO error in systemd call\n\nCaused by:\n    NOTIFY_SOCKET is not set\n');
    assert.doesNotMatch(fs.existsSync(path.join(dir, 'server.log')) ? fs.readFileSync(path.join(dir, 'server.log'), 'utf8') : '', /listening/);
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
});
