// update-apply --plan on the Linux road: a managed install whose service the
// fake systemctl runs, a plan in the updater's form with short timings, and
// the built program switching current, starting the new version and keeping
// it or going back.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import { corePath, testCaDir, testHooksBuilt } from './support/server.mjs';
import { fakeSystemd, UNIT } from './support/fake_systemd.mjs';
import { freePort } from './support/core_server.mjs';

const hooks = testHooksBuilt();
const root = process.getuid() === 0;
const skip = !hooks ? 'the build has no test hooks' : !root ? 'installing the service needs root' : false;

// <root>/install with versions/0.6.0 and versions/0.6.1 (the built program
// under both names, linked rather than copied: it is large), current on
// 0.6.0, and the service installed from current/ on a loopback port.
async function managedInstall(world, { tls = false } = {}) {
  const install = path.join(world.root, 'install');
  for (const version of ['0.6.0', '0.6.1']) {
    fs.mkdirSync(path.join(install, 'versions', version), { recursive: true });
    fs.linkSync(corePath(), path.join(install, 'versions', version, 'tessaline-core'));
  }
  fs.symlinkSync(path.join(install, 'versions', '0.6.0'), path.join(install, 'current'));
  const port = await freePort();
  const program = path.join(install, 'current', 'tessaline-core');
  const run = world.core(['service', 'install', '--host', '127.0.0.1', '--port', String(port), '--no-discovery',
    ...(tls ? [] : ['--no-tls'])], {}, program);
  assert.equal(run.status, 0, run.stderr);
  await world.until(() => world.active() !== 'activating');
  assert.equal(world.active(), 'active');
  // The service reports itself running before its server listens.
  await listening(port);
  return { install, port, current: () => fs.readlinkSync(path.join(install, 'current')) };
}

async function listening(port) {
  for (;;) {
    const open = await new Promise((resolve) => {
      const socket = net.connect(port, '127.0.0.1', () => { socket.destroy(); resolve(true); });
      socket.on('error', () => resolve(false));
    });
    if (open) return;
    await new Promise((resolve) => setTimeout(resolve, 20));
  }
}

function writePlan(world, port, expected, install) {
  const folder = fs.mkdtempSync(path.join(world.root, 'plan-'));
  const plan = path.join(folder, 'plan.json');
  const text = {
    from_version: '0.6.0',
    to_version: '0.6.1',
    expected_core_version: expected,
    switch: { links: [{ link: path.join(install, 'current'), from: path.join(install, 'versions', '0.6.0'), to: path.join(install, 'versions', '0.6.1') }] },
    strategy: { kind: 'systemd', unit: UNIT },
    pid: 1,
    health_port: port,
    settings_file: path.join(world.dataFolder, 'tessaline-update.json'),
    log_file: path.join(world.dataFolder, 'update', 'update-apply.log'),
    timings: { stop_within: 20000, healthy_within: 3000, stable_for: 1000, poll_every: 200 },
  };
  fs.writeFileSync(plan, JSON.stringify(text, null, 2), { mode: 0o600 });
  return plan;
}

async function health(port) {
  return (await fetch(`http://127.0.0.1:${port}/api/health`)).json();
}

const runningProgram = (world) => fs.readlinkSync(`/proc/${world.state('pid')}/exe`);
const applyLog = (world) => fs.readFileSync(path.join(world.dataFolder, 'update', 'update-apply.log'), 'utf8');

test('a plan whose version the new core reports switches current and keeps it', { skip }, async () => {
  const world = fakeSystemd();
  try {
    const { install, port, current } = await managedInstall(world);
    const started = (await health(port)).startedAt;
    const plan = writePlan(world, port, '0.6.0', install);
    world.calls();
    const run = world.core(['update-apply', '--plan', plan]);
    assert.equal(run.stderr, '');
    assert.equal(run.status, 0);
    assert.equal(current(), path.join(install, 'versions', '0.6.1'));
    assert.equal(world.active(), 'active');
    assert.equal(runningProgram(world), path.join(install, 'versions', '0.6.1', 'tessaline-core'));
    const answer = await health(port);
    assert.equal(answer.version, '0.6.0');
    assert.notEqual(answer.startedAt, started, 'the service was restarted');
    const calls = world.calls();
    assert.deepEqual(calls.find((call) => call[0] === 'stop'), ['stop', '--no-block', '--', UNIT]);
    assert.deepEqual(calls.find((call) => call[0] === 'start'), ['start', '--no-block', '--', UNIT]);
    assert.equal(fs.existsSync(path.join(world.dataFolder, 'tessaline-update.json')), false, 'nothing is recorded');
    const log = applyLog(world);
    assert.match(log, /INFO tessaline_core::update::apply: replacing 0\.6\.0 by 0\.6\.1\n/);
    assert.match(log, /INFO tessaline_core::update::apply: 0\.6\.1 is up and stable\n/);
  } finally {
    await world.cleanUp();
  }
});

test('a new core that never reports the expected version is rolled back and the failure recorded', { skip }, async () => {
  const world = fakeSystemd();
  try {
    const { install, port, current } = await managedInstall(world);
    const plan = writePlan(world, port, '0.6.1', install);
    const run = world.core(['update-apply', '--plan', plan]);
    assert.equal(run.status, 1);
    assert.equal(run.stderr, 'Error: 0.6.1 did not answer within 3s\n');
    assert.equal(current(), path.join(install, 'versions', '0.6.0'));
    assert.equal(world.active(), 'active');
    assert.equal(runningProgram(world), path.join(install, 'versions', '0.6.0', 'tessaline-core'));
    assert.equal((await health(port)).status, 'ok');
    const settings = JSON.parse(fs.readFileSync(path.join(world.dataFolder, 'tessaline-update.json'), 'utf8'));
    assert.equal(settings.failed.length, 1);
    assert.equal(settings.failed[0].version, '0.6.1');
    assert.equal(settings.failed[0].reason, '0.6.1 did not answer within 3s');
    assert.match(settings.failed[0].at, /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$/);
    assert.match(applyLog(world), /ERROR tessaline_core::update::apply: 0\.6\.1 did not answer within 3s: going back to 0\.6\.0\n/);
  } finally {
    await world.cleanUp();
  }
});

test('a plan others may change is refused before anything is stopped', { skip }, async () => {
  const world = fakeSystemd();
  try {
    const { install, port, current } = await managedInstall(world);
    const plan = writePlan(world, port, '0.6.0', install);
    world.calls();
    for (const [spoil, named] of [[() => fs.chmodSync(plan, 0o660), plan],
      [() => fs.chmodSync(path.dirname(plan), 0o777), path.dirname(plan)]]) {
      fs.chmodSync(plan, 0o600);
      fs.chmodSync(path.dirname(plan), 0o700);
      spoil();
      const run = world.core(['update-apply', '--plan', plan]);
      assert.equal(run.status, 1);
      assert.equal(run.stderr, `Error: ${named} may be changed by other users\n`);
    }
    assert.deepEqual(world.calls(), []);
    assert.equal(current(), path.join(install, 'versions', '0.6.0'));
    assert.equal(world.active(), 'active');
    assert.equal(fs.existsSync(path.join(world.dataFolder, 'update', 'update-apply.log')), false);
  } finally {
    await world.cleanUp();
  }
});

test('a plan that cannot be read fails before anything is logged', { skip: !hooks && 'the build has no test hooks' }, () => {
  const world = fakeSystemd();
  try {
    const plan = path.join(world.root, 'plan.json');
    fs.writeFileSync(plan, '{"from_version":"0.6.0"}', { mode: 0o600 });
    fs.chmodSync(world.root, 0o700);
    const run = world.core(['update-apply', '--plan', plan]);
    assert.equal(run.status, 1);
    assert.match(run.stderr, /^Error: missing field `to_version`/);
    assert.deepEqual(world.calls(), []);
  } finally {
    fs.rmSync(world.root, { recursive: true, force: true });
  }
});

test('over TLS the health of the new core is asked whatever certificate it presents', { skip }, async () => {
  const world = fakeSystemd();
  try {
    const { install, port, current } = await managedInstall(world, { tls: true });
    // The settings file's folder holds another certificate than the one the
    // server presents: the server on this computer's port is believed.
    const elsewhere = fs.mkdtempSync(path.join(world.root, 'elsewhere-'));
    fs.copyFileSync(path.join(testCaDir(), 'server.pem'), path.join(elsewhere, 'tessaline-cert.pem'));
    const plan = writePlan(world, port, '0.6.0', install);
    const text = JSON.parse(fs.readFileSync(plan, 'utf8'));
    text.settings_file = path.join(elsewhere, 'tessaline-update.json');
    fs.writeFileSync(plan, JSON.stringify(text));
    const run = world.core(['update-apply', '--plan', plan]);
    assert.equal(run.stderr, '');
    assert.equal(run.status, 0);
    assert.equal(current(), path.join(install, 'versions', '0.6.1'));
    assert.equal(runningProgram(world), path.join(install, 'versions', '0.6.1', 'tessaline-core'));
    assert.ok(fs.existsSync(path.join(world.dataFolder, 'tessaline-cert.pem')));
    assert.notEqual(fs.readFileSync(path.join(world.dataFolder, 'tessaline-cert.pem'), 'utf8'),
      fs.readFileSync(path.join(elsewhere, 'tessaline-cert.pem'), 'utf8'));
  } finally {
    await world.cleanUp();
  }
});
