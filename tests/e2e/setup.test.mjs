// The setup command the package scripts run: the shared data folder and its
// rights, no update task on this system, the removal, and the busy check
// against stand-in servers.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { corePath } from './support/server.mjs';

const root = process.getuid() === 0;
const here = path.dirname(fileURLToPath(import.meta.url));

function tempDir() {
  return fs.mkdtempSync(path.join(os.tmpdir(), 'tessaline-e2e-setup-'));
}

function setup(program, args, programData) {
  const env = { ...process.env, PROGRAMDATA: programData };
  delete env.SPDLOG_LEVEL;
  return spawnSync(program, ['setup', ...args], { encoding: 'utf8', env });
}

function rights(folder) {
  const st = fs.lstatSync(folder);
  return { uid: st.uid, gid: st.gid, mode: st.mode & 0o7777 };
}

const usersGid = () => Number(fs.readFileSync('/etc/group', 'utf8').match(/^users:[^:]*:(\d+):/m)[1]);

// The one line setup prints: the folder it made, and what a user needs.
const prepared = (data) => `Prepared the shared data folder ${data}: the desktop app runs for the members of the group users (add one with: sudo usermod -aG users NAME, then sign in again).\n`;

test('setup prepares the shared data folder for the group users and says so in one line', () => {
  const dir = tempDir();
  try {
    const data = path.join(dir, 'Tessaline');
    const run = setup(corePath(), [], dir);
    assert.ok(fs.statSync(path.join(data, 'logs')).isDirectory());
    if (!root) {
      assert.equal(run.status, 1);
      assert.match(run.stderr, new RegExp(`^Error: could not set who may use ${data}\n\nCaused by:\n    .+\n$`));
      return;
    }
    assert.equal(run.status, 0, run.stderr);
    assert.equal(run.stdout, prepared(data));
    assert.equal(run.stderr, '');
    for (const folder of [data, path.join(data, 'logs')]) assert.deepEqual(rights(folder), { uid: 0, gid: usersGid(), mode: 0o3770 });
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
});

test('a link planted at the data folder is refused and its target left untouched', () => {
  const dir = tempDir();
  try {
    const target = path.join(dir, 'target');
    fs.mkdirSync(target, { mode: 0o700 });
    fs.symlinkSync(target, path.join(dir, 'Tessaline'));
    const before = rights(target);
    const run = setup(corePath(), [], dir);
    assert.equal(run.status, 1);
    assert.match(run.stderr, new RegExp(`^Error: cannot create ${path.join(dir, 'Tessaline')}\n\nCaused by:\n    .+\n$`));
    assert.deepEqual(rights(target), before);
    assert.deepEqual(fs.readdirSync(target), []);
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
});

test('a data folder under a regular file ends setup with exit code 1', () => {
  const dir = tempDir();
  try {
    fs.writeFileSync(path.join(dir, 'file'), '');
    const run = setup(corePath(), [], path.join(dir, 'file'));
    assert.equal(run.status, 1);
    assert.match(run.stderr, /^Error: cannot create /);
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
});

test('from a managed install setup registers no task here and succeeds', { skip: !root && 'the data folder rights need root' }, () => {
  const dir = tempDir();
  try {
    const install = path.join(dir, 'install');
    fs.mkdirSync(path.join(install, 'versions', '0.6.0'), { recursive: true });
    const program = path.join(install, 'versions', '0.6.0', 'tessaline-core');
    fs.copyFileSync(corePath(), program);
    fs.chmodSync(program, 0o755);
    fs.symlinkSync(path.join('versions', '0.6.0'), path.join(install, 'current'));
    for (const started of [program, path.join(install, 'current', 'tessaline-core')]) {
      const run = setup(started, [], path.join(dir, 'programdata'));
      assert.equal(run.status, 0, run.stderr);
      assert.equal(run.stdout, prepared(path.join(dir, 'programdata', 'Tessaline')));
      assert.equal(run.stderr, '');
    }
    assert.deepEqual(fs.readdirSync(install).sort(), ['current', 'versions']);
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
});

// What this system has none of, and the folder it never removes.
const removed = 'No firewall rule to remove: this system\'s firewall has none for the desktop app.\n'
  + 'No update task to remove: this system schedules none.\n';

test('setup --remove leaves the data folder as it is and says so, and why', () => {
  const dir = tempDir();
  try {
    const data = path.join(dir, 'Tessaline');
    fs.mkdirSync(data);
    fs.writeFileSync(path.join(data, '.cncrc'), '{}');
    const run = setup(corePath(), ['--remove'], dir);
    assert.equal(run.status, 0, run.stderr);
    assert.equal(run.stderr, '');
    assert.equal(run.stdout, `${removed}Left the shared data folder ${data} as it is: it holds its users' settings, `
      + `paired devices, programs and run history; remove it yourself once nobody needs them (sudo rm -r ${data}).\n`);
    assert.equal(fs.readFileSync(path.join(data, '.cncrc'), 'utf8'), '{}');
    fs.rmSync(data, { recursive: true });
    const again = setup(corePath(), ['--remove'], dir);
    assert.equal(again.status, 0, again.stderr);
    assert.equal(again.stdout, `${removed}No shared data folder to leave: ${data} is not there.\n`);
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
});

// The busy check with stand-in servers. As root the check and its stand-ins
// run in a private PID namespace, so that /proc shows only them; elsewhere
// other servers of this computer may be asked too, and only the stand-ins'
// journals are looked at.
const unshare = root && spawnSync('unshare', ['--pid', '--fork', '--mount-proc', 'true']).status === 0;

function busyCase(standIns, extraArgs = []) {
  const work = tempDir();
  try {
    const runner = [path.join(here, 'support', 'busy_runner.mjs'), corePath(), work, JSON.stringify(standIns), ...extraArgs];
    const run = unshare
      ? spawnSync('unshare', ['--pid', '--fork', '--mount-proc', process.execPath, ...runner], { encoding: 'utf8' })
      : spawnSync(process.execPath, runner, { encoding: 'utf8' });
    assert.equal(run.status, 0, run.stderr);
    return JSON.parse(run.stdout.trim().split('\n').at(-1));
  } finally {
    fs.rmSync(work, { recursive: true, force: true });
  }
}

const blocker = (code, message) => ({ body: { handover: null, blocker: message === undefined ? { code } : { code, message } } });

test('--busy with no other server sends nothing and exits 0', { skip: !unshare && 'needs a private PID namespace' }, () => {
  const result = busyCase([]);
  assert.equal(result.status, 0);
  assert.equal(result.stderr, '');
});

test('--busy: a job without a message, an empty message, and control characters', () => {
  const cases = [
    { answer: blocker('job-active'), printed: 'the machine is busy\n' },
    { answer: blocker('job-active', ''), printed: '\n' },
    { answer: blocker('machine-busy', 'moving\u001b[2J\nERROR forged'), printed: 'moving\\x1b[2J\\nERROR forged\n' },
  ];
  for (const c of cases) {
    const result = busyCase([{ name: 'tessaline-core', answers: [c.answer] }]);
    assert.deepEqual(result.requests, [{ port: result.ports[0][0], method: 'GET', url: '/api/update/local' }]);
    if (unshare) {
      assert.equal(result.status, 3);
      assert.equal(result.stderr, c.printed);
      assert.equal(result.stdout, '');
    }
  }
});

test('--busy asks every port of every server in turn until one is busy', () => {
  const result = busyCase([
    { name: 'tessaline-core', answers: [blocker('driver-unavailable', 'x'), { status: 404, body: { error: 'no' } }] },
    { name: 'tessaline-app', answers: [{ raw: 'not json' }, blocker('machine-busy', 'moving')] },
  ]);
  const asked = result.requests.map((r) => r.port);
  assert.equal(new Set(asked).size, asked.length, 'each port once');
  assert.ok(asked.includes(result.ports[1][1]), 'the busy port was asked');
  assert.ok(result.requests.every((r) => r.method === 'GET' && r.url === '/api/update/local'));
  if (unshare) {
    assert.equal(result.status, 3);
    assert.equal(result.stderr, 'moving\n');
    // The first server's ports were all asked before the second's.
    assert.deepEqual(asked.slice(0, 2).sort(), [...result.ports[0]].sort());
  }
});

test('--busy counts no other answer as busy, and waits out a silent server', () => {
  const result = busyCase([
    { name: 'tessaline-core', answers: [blocker('recent-manual-activity', 'moments ago'), blocker('driver-unavailable'),
      { status: 500, body: blocker('job-active').body }, { raw: '{"blocker":' }, { silent: true }] },
    { name: 'tessaline-driver', answers: [blocker('job-active')] },
  ]);
  assert.deepEqual(result.requests.map((r) => r.port).sort(), [...result.ports[0]].sort());
  if (unshare) {
    assert.equal(result.status, 0);
    assert.equal(result.stderr, '');
  }
});

test('--busy --remove only checks', { skip: !unshare && 'needs a private PID namespace' }, () => {
  const result = busyCase([{ name: 'tessaline-app', answers: [blocker('job-active', 'a job runs')] }], ['--remove']);
  assert.equal(result.status, 3);
  assert.equal(result.stderr, 'a job runs\n');
});

test('--busy asks the real server, which is not busy', { skip: !unshare && 'needs a private PID namespace' }, () => {
  const result = busyCase([{ name: 'tessaline-core', real: true }]);
  assert.equal(result.status, 0);
  assert.equal(result.stderr, '');
});
