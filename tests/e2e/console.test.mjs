// The console program as a user meets it: help, version, refused lines, the
// error layout and exit codes, the crash record, and a run stopped by a signal.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { corePath, fakeSystemctlPath, testHooksBuilt } from './support/server.mjs';

function core(args, env = {}) {
  const clean = { ...process.env, ...env };
  delete clean.SPDLOG_LEVEL;
  if (!('TESSALINE_TEST_PANIC' in env)) delete clean.TESSALINE_TEST_PANIC;
  if (!('TESSALINE_MACHINE' in env)) delete clean.TESSALINE_MACHINE;
  return spawnSync(corePath(), args, { encoding: 'utf8', env: clean, timeout: 10000 });
}

function tempDir() {
  return fs.mkdtempSync(path.join(os.tmpdir(), 'tessaline-e2e-'));
}

test('help lists the visible commands and options on standard output', () => {
  const run = core(['--help']);
  assert.equal(run.status, 0);
  assert.equal(run.stderr, '');
  assert.match(run.stdout, /^Tessaline server\n/);
  for (const name of ['run', 'pair', 'service', 'help']) assert.match(run.stdout, new RegExp(`\\n  ${name} `));
  assert.doesNotMatch(run.stdout, /update-apply|setup|--update-url|--simulated-machine/);
  assert.match(run.stdout, /\[default: 8000\]/);
  assert.match(run.stdout, /\[env: TESSALINE_MACHINE\]/);
});

test('every subcommand has its help, with exit code 0', () => {
  for (const args of [['run', '--help'], ['pair', '--help'], ['service', '--help'], ['service', 'install', '--help'],
    ['service', 'autostart', '--help'], ['update-apply', '--help'], ['setup', '--help'], ['help', 'pair']]) {
    const run = core(args);
    assert.equal(run.status, 0, args.join(' '));
    assert.match(run.stdout, /Usage: tessaline-core/, args.join(' '));
  }
  assert.doesNotMatch(core(['service', '--help']).stdout, /\n  run /);
});

test('version on standard output', () => {
  for (const flag of ['--version', '-V']) {
    const run = core([flag]);
    assert.equal(run.status, 0);
    assert.equal(run.stdout, 'tessaline-core 0.6.0\n');
  }
});

test('refused command lines exit with code 2 and say why on standard error', () => {
  const cases = [
    [['--port', '65536'], /65536/],
    [['--machine', 'Driver'], /possible values: native, driver/],
    [['--bogus'], /unexpected argument '--bogus'/],
    [['pair', '--version'], /unexpected argument '--version'/],
    [['service', 'autostart', 'ON'], /possible values: on, off/],
    [['update-apply'], /--plan/],
    [['--port', '1', 'run', '--port', '1', '--port', '2'], /multiple times/],
  ];
  for (const [args, message] of cases) {
    const run = core(args);
    assert.equal(run.status, 2, args.join(' '));
    assert.equal(run.stdout, '');
    assert.match(run.stderr, message);
    assert.match(run.stderr, /Usage: tessaline-core/);
  }
  const env = core([], { TESSALINE_MACHINE: 'Native' });
  assert.equal(env.status, 2);
});

test('service without an action prints its help on standard error with code 2', () => {
  const run = core(['service']);
  assert.equal(run.status, 2);
  assert.equal(run.stdout, '');
  assert.match(run.stderr, /^Install or remove the server as a system service\n/);
});

test('a failing command prints "Error: " and exits with code 1', () => {
  // Never the real service manager or data folder: an empty unit folder of
  // the fake systemctl, a data folder under a regular file.
  const dir = tempDir();
  if (testHooksBuilt()) {
    const run = core(['service', 'start'], { TESSALINE_TEST_SYSTEMCTL: fakeSystemctlPath(), TESSALINE_TEST_UNIT_DIR: dir,
      TESSALINE_FAKE_SYSTEMCTL_STATE: dir });
    assert.equal(run.status, 1);
    assert.match(run.stderr, /^Error: open the Tessaline service .+\n\nCaused by:\n    .+\n$/);
  }
  fs.writeFileSync(path.join(dir, 'file'), '');
  const setup = core(['setup'], { PROGRAMDATA: path.join(dir, 'file') });
  assert.equal(setup.status, 1);
  assert.match(setup.stderr, /^Error: cannot create .+\n\nCaused by:\n    .+\n$/);
  fs.rmSync(dir, { recursive: true });
  const driver = core(['--machine', 'driver', '--no-discovery']);
  assert.equal(driver.status, 1);
  assert.equal(driver.stderr, 'Error: no machine driver: install tessaline-driver next to this program, or pass --driver\n');
});

test('pair logs to standard error only and creates no log file', () => {
  const dir = tempDir();
  const log = path.join(dir, 'pair.log');
  const run = core(['pair', '-v', '--log-file', log, '-p', '1']);
  assert.equal(run.status, 1);
  assert.match(run.stderr, /^Error: /m);
  assert.equal(fs.existsSync(log), false);
  fs.rmSync(dir, { recursive: true });
});

test('the test panic leaves a crash record and exits with code 101', () => {
  const stderr = core(['--no-discovery'], { TESSALINE_TEST_PANIC: '1' });
  assert.equal(stderr.status, 101);
  assert.match(stderr.stderr, /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z ERROR tessaline_core::crash: panic in thread 'main' at .+:\d+:\d+: TESSALINE_TEST_PANIC=1: deliberate panic, to test crash reports\ncrash program=tessaline-core version=0\.6\.0 platform=linux-(x64|arm64) build-id=[0-9a-f]+ base=0x[0-9a-f]+\ncrash frame 0 /);
  assert.equal(stderr.stderr.match(/panic in thread/g).length, 1);

  const dir = tempDir();
  const log = path.join(dir, 'logs', 'server.log');
  const file = core(['--log-file', log], { TESSALINE_TEST_PANIC: '1' });
  assert.equal(file.status, 101);
  assert.match(fs.readFileSync(log, 'utf8'), /ERROR tessaline_core::crash: panic in thread 'main'/);
  assert.match(file.stderr, /panic in thread 'main' at .*deliberate panic/);

  const clean = { ...process.env };
  delete clean.SPDLOG_LEVEL;
  // A program file name that is not valid UTF-8 is written with the replacement character.
  const copy = spawnSync('bash', ['-c', 'cp "$0" "$1"$\'\\xff\' && exec "$1"$\'\\xff\' --no-discovery',
    corePath(), path.join(dir, 'core')], { env: { ...clean, TESSALINE_TEST_PANIC: '1' }, timeout: 10000 });
  assert.equal(copy.status, 101);
  assert.ok(copy.stderr.includes(Buffer.from('crash program=core\uFFFD version=0.6.0 ')), copy.stderr.toString());

  for (const value of ['true', '01', '1 ']) {
    assert.equal(core(['pair', '-p', '1'], { TESSALINE_TEST_PANIC: value }).status, 1, value);
  }
  fs.rmSync(dir, { recursive: true });
});

test('run logs its start to the log file and stops cleanly on SIGTERM', async () => {
  const dir = tempDir();
  const log = path.join(dir, 'logs', 'server.log');
  const env = { ...process.env };
  delete env.SPDLOG_LEVEL;
  const child = spawn(corePath(), ['--simulated-machine', '--no-discovery', '--no-tls', '--host', '127.0.0.1',
    '--port', '0', '--config', path.join(dir, '.cncrc'), '--log-file', log, 'run'], { env, stdio: 'ignore' });
  const exited = new Promise((resolve) => child.on('exit', (c, signal) => resolve(signal ?? c)));
  const deadline = Date.now() + 15000;
  const text = () => (fs.existsSync(log) ? fs.readFileSync(log, 'utf8') : '');
  while (!text().includes('listening at') && Date.now() < deadline) {
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
  // The run catches SIGTERM only from just after the listener is bound; one
  // sent before that ends the process. Wait until the kernel says it is caught.
  const catchesTerm = () => {
    try {
      const mask = fs.readFileSync(`/proc/${child.pid}/status`, 'utf8').match(/^SigCgt:\s*([0-9a-f]+)$/m);
      return mask !== null && ((BigInt(`0x${mask[1]}`) >> 14n) & 1n) === 1n;
    } catch {
      return false;
    }
  };
  while (!catchesTerm() && Date.now() < deadline) {
    await new Promise((resolve) => setTimeout(resolve, 20));
  }
  child.kill('SIGTERM');
  assert.equal(await exited, 0);
  assert.match(text(), /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z  INFO tessaline_core::run: /);
  assert.match(text(), /INFO tessaline_core::run: shutting down\n/);
  fs.rmSync(dir, { recursive: true });
});
