// The console program as a user meets it: help, version, refused lines, the
// error layout and exit codes, the crash record, and a run stopped by a signal.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { buildVersion, corePath, fakeSystemctlPath, testHooksBuilt } from './support/server.mjs';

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
  // What this build does where it runs, and nothing of other systems.
  assert.match(run.stdout, /--controller <CONTROLLER> +CNC controller: .+The core itself \(--machine native\) drives only the Grbl family: Grbl, grblHAL and FluidNC\n/);
  assert.match(run.stdout, /--no-discovery +Do not advertise the server on the local network \(mDNS, through avahi-daemon\)\n/);
  assert.match(run.stdout, /-v, --verbose +More logging: -v debug, -vv trace\n/);
  for (const args of [['--help'], ['run', '--help'], ['pair', '--help'], ['service', 'install', '--help'], ['setup', '--help']]) {
    assert.doesNotMatch(core(args).stdout, /Windows|macOS|Bonjour|Raspberry/, args.join(' '));
  }
});

test('pair --help lists its own option, with its text, and none of the run options', () => {
  const run = core(['pair', '--help']);
  assert.equal(run.status, 0);
  assert.match(run.stdout, /\n  -p, --port <PORT>  The listen port of the server to open it on \[default: 8000\]\n/);
  assert.doesNotMatch(run.stdout, /--host|--config|--no-tls|--machine|--verbose/);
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

test('the service, setup and update-apply help texts list their own options, not the run options', () => {
  const own = {
    'service': [],
    'setup': ['--remove', '--busy'],
    'update-apply': ['--plan', '--windows-task'],
  };
  for (const [command, options] of Object.entries(own)) {
    const run = core([command, '--help']);
    assert.equal(run.status, 0, command);
    const listed = [...run.stdout.split('\nOptions:\n')[1].matchAll(/^ +(?:-\w, )?(--[\w-]+)/gm)].map((m) => m[1]);
    assert.deepEqual(listed, [...options, '--help'], `${command}:\n${run.stdout}`);
  }
  // The install hands the run options on to the service, and lists them.
  assert.match(core(['service', 'install', '--help']).stdout, /--no-autostart[\s\S]+--port <PORT>[\s\S]+--no-tls/);
});

test('version on standard output', () => {
  for (const flag of ['--version', '-V']) {
    const run = core([flag]);
    assert.equal(run.status, 0);
    assert.equal(run.stdout, `tessaline-core ${buildVersion()}\n`);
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
  assert.ok(copy.stderr.includes(Buffer.from(`crash program=core\uFFFD version=${buildVersion()} `)), copy.stderr.toString());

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

// A folder the server may not write: root writes every folder, so as root
// the server runs as nobody, with the test's folder handed to nobody and the
// folder in question left to root.
function blockedFolder(dir, blocked) {
  const nobody = 65534;
  fs.mkdirSync(blocked, { recursive: true });
  if (process.getuid() !== 0) {
    fs.chmodSync(blocked, 0o555);
    return [];
  }
  fs.chmodSync(dir, 0o755);
  for (const entry of [dir, ...fs.readdirSync(dir, { recursive: true }).map((p) => path.join(dir, p))]) {
    if (entry !== blocked) fs.chownSync(entry, nobody, nobody);
  }
  return ['setpriv', `--reuid=${nobody}`, `--regid=${nobody}`, '--clear-groups'];
}

function runArgs(dir, port, extra = []) {
  return ['run', '--config', path.join(dir, '.cncrc'), '--host', '127.0.0.1', '--port', String(port),
    '--no-discovery', '--no-tls', ...extra];
}

function coreAs(prefix, args, env = {}) {
  const clean = { ...process.env, ...env };
  delete clean.SPDLOG_LEVEL;
  const [program, ...words] = [...prefix, corePath(), ...args];
  return spawnSync(program, words, { encoding: 'utf8', env: clean, timeout: 20000 });
}

// Starts the server, waits for its "listening at" line, stops it; its log.
async function startAndStop(prefix, args, env = {}) {
  const clean = { ...process.env, ...env };
  delete clean.SPDLOG_LEVEL;
  const [program, ...words] = [...prefix, corePath(), ...args];
  const child = spawn(program, words, { stdio: ['ignore', 'ignore', 'pipe'], env: clean });
  let log = '';
  child.stderr.on('data', (d) => { log += d; });
  const exited = new Promise((resolve) => child.on('exit', (code) => resolve(code)));
  while (!/listening at \S+\n/.test(log) && child.exitCode === null) await new Promise((r) => setTimeout(r, 20));
  child.kill('SIGINT');
  assert.equal(await exited, 0, log);
  return log;
}

test('a start that cannot go on says what to do, and makes nothing first', { skip: spawnSync('setpriv', ['--version']).status !== 0 && 'setpriv is missing' }, async () => {
  const blocker = net.createServer();
  await new Promise((resolve) => blocker.listen(0, '127.0.0.1', resolve));
  const taken = blocker.address().port;
  const cases = [
    {
      name: 'the port is taken',
      port: taken,
      prepare: () => [],
      error: () => `Error: cannot listen on 127.0.0.1:${taken}\n\nCaused by:\n    Address already in use: another program `
        + '(maybe another Tessaline server) holds the port; stop it, or choose another port with --port\n',
    },
    {
      name: 'the data folder cannot be written',
      port: 0,
      prepare: (dir) => blockedFolder(dir, dir),
      error: (dir) => `Error: reading ${dir}/tessaline-core.json\n\nCaused by:\n    0: cannot create it: the data folder ${dir} `
        + 'cannot be written (the data folder is the configuration file\'s folder; --config chooses another)\n'
        + '    1: Permission denied\n',
    },
  ];
  try {
    for (const c of cases) {
      const dir = tempDir();
      const prefix = c.prepare(dir);
      const run = coreAs(prefix, runArgs(dir, c.port), { HOME: dir });
      assert.equal(run.status, 1, `${c.name}: ${run.stderr}`);
      assert.ok(run.stderr.endsWith(c.error(dir)), `${c.name}:\n${run.stderr}`);
      // Nothing of the server's state was made, and no pairing window opened.
      assert.deepEqual(fs.readdirSync(dir), [], c.name);
      assert.doesNotMatch(run.stderr, /pairing window opened/, c.name);
      fs.rmSync(dir, { recursive: true, force: true });
    }
  } finally {
    blocker.close();
  }
});

// A data folder that holds an earlier run's state files, since made read-only
// for this user: the start fails naming the folder and what to do, before
// anything of the machine is opened.
test('a data folder that holds state files and cannot be written is named at start', { skip: spawnSync('setpriv', ['--version']).status !== 0 && 'setpriv is missing' }, async () => {
  const dir = tempDir();
  try {
    await startAndStop([], runArgs(dir, 0, ['--simulated-machine']), { HOME: dir });
    assert.ok(fs.existsSync(path.join(dir, 'tessaline-core.json')));
    const prefix = blockedFolder(dir, dir);
    const run = coreAs(prefix, runArgs(dir, 0, ['--simulated-machine']), { HOME: dir });
    assert.equal(run.status, 1, run.stderr);
    assert.ok(run.stderr.endsWith(`Error: the data folder ${dir} cannot be written: make it writable for the user the `
      + 'server runs as, or choose another with --config (the data folder is the configuration file\'s folder)\n\n'
      + 'Caused by:\n    Permission denied\n'), run.stderr);
    assert.doesNotMatch(run.stderr, /remembering the simulator/);
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
});

// A configuration member of the wrong type is warned of as a broken file is:
// the setting it meant is not taken.
test('a configuration member of the wrong type is named at start', async () => {
  const dir = tempDir();
  try {
    fs.writeFileSync(path.join(dir, '.cncrc'), '{"tls": {"enabled": "no"}, "controller": 3}');
    const log = await startAndStop([], runArgs(dir, 0), { HOME: dir });
    for (const member of ['"tls"."enabled" is a string, not a boolean', '"controller" is a number, not a string'])
      assert.ok(log.includes(`WARN tessaline_core::run: the configuration ${dir}/.cncrc: ${member}; ignored, its default applies\n`), log);
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
});

test('settings that are not taken, and folders that cannot be written, are warned of at start', { skip: spawnSync('setpriv', ['--version']).status !== 0 && 'setpriv is missing' }, async () => {
  const driven = 'is not driven: the core drives only the Grbl family (Grbl, grblHAL and FluidNC) and speaks Grbl to the machine';
  const cases = [
    { name: 'no configuration file', expect: (dir) => [`INFO tessaline_core::run: configuration ${dir}/.cncrc (there is none: the defaults apply)\n`],
      refuse: [/WARN tessaline_core::run: cannot read the configuration/] },
    { name: 'a trailing comma', config: '{"tls": {"enabled": false},}',
      expect: (dir) => [`INFO tessaline_core::run: configuration ${dir}/.cncrc\n`,
        new RegExp(`WARN tessaline_core::run: cannot read the configuration ${dir}/\\.cncrc: it is not JSON: .+ at line 1 column \\d+; the defaults apply\\n`)] },
    { name: 'not JSON', config: 'port = 8000',
      expect: (dir) => [`WARN tessaline_core::run: cannot read the configuration ${dir}/.cncrc: it is not JSON: expected value at line 1 column 1; the defaults apply\n`] },
    { name: 'a folder', folder: true,
      expect: (dir) => [`WARN tessaline_core::run: cannot read the configuration ${dir}/.cncrc: it is a folder; the defaults apply\n`] },
    { name: '--controller Marlin', args: ['--controller', 'Marlin'],
      expect: () => [`WARN tessaline_core::run: --controller Marlin ${driven}\n`] },
    { name: 'the configuration\'s controller', config: '{"controller": "Smoothie"}',
      expect: (dir) => [`WARN tessaline_core::run: the controller Smoothie of ${dir}/.cncrc ${driven}\n`],
      refuse: [/cannot read the configuration/] },
    { name: 'a controller of the Grbl family', args: ['--controller', 'grblHAL'], expect: () => [],
      refuse: [/is not driven/] },
    { name: 'a programs folder that cannot be written', blocked: 'programs',
      expect: (dir) => [`WARN tessaline_core::programs: cannot write the programs' folder ${dir}/programs: Permission denied; uploads and jobs fail until it can be written\n`] },
  ];
  for (const c of cases) {
    const dir = tempDir();
    if (c.config !== undefined) fs.writeFileSync(path.join(dir, '.cncrc'), c.config);
    if (c.folder) fs.mkdirSync(path.join(dir, '.cncrc'));
    const prefix = c.blocked ? blockedFolder(dir, path.join(dir, c.blocked)) : [];
    const log = await startAndStop(prefix, runArgs(dir, 0, ['--simulated-machine', ...(c.args ?? [])]), { HOME: dir });
    for (const line of c.expect(dir)) {
      if (typeof line === 'string') assert.ok(log.includes(line), `${c.name}: no ${JSON.stringify(line)} in\n${log}`);
      else assert.match(log, line, c.name);
    }
    for (const line of c.refuse ?? []) assert.doesNotMatch(log, line, c.name);
    fs.rmSync(dir, { recursive: true, force: true });
  }
});
