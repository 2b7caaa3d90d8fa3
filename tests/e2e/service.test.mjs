// The service command against the fake systemctl: install, uninstall,
// start, stop and autostart, with the unit it writes, the calls it makes in
// order, the rights of the shared data folder and the lines it prints.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { corePath, testHooksBuilt } from './support/server.mjs';
import { fakeSystemd, UNIT } from './support/fake_systemd.mjs';
import { freePort } from './support/core_server.mjs';

const hooks = testHooksBuilt();
const root = process.getuid() === 0;
const skip = !hooks ? 'the build has no test hooks' : !root ? 'the data folder rights need root' : false;

const show = (property) => ['show', `--property=${property}`, '--', UNIT];
const unitCall = (...verb) => [...verb, '--', UNIT];

function expectedUnit(world, port, extra = []) {
  const exec = [corePath(), 'service', 'run', '--config', path.join(world.dataFolder, '.cncrc'), '--port', String(port),
    '--host', '127.0.0.1', ...extra, '--no-discovery', '--no-tls', '--log-file',
    path.join(world.dataFolder, 'logs', 'server.log')].join(' ');
  return '# Lets the Tessaline app drive the machine connected to this computer.\n'
    + '[Unit]\nDescription=Tessaline server\nAfter=network.target\n\n'
    + `[Service]\nType=notify\nNotifyAccess=main\nExecStart=${exec}\nRestart=on-failure\nRestartSec=2\nKillMode=mixed\nLimitNOFILE=65536\n\n`
    + '[Install]\nWantedBy=multi-user.target\n';
}

async function health(port) {
  const answer = await fetch(`http://127.0.0.1:${port}/api/health`);
  return answer.json();
}

function install(world, port, extra = []) {
  return world.core(['service', 'install', '--host', '127.0.0.1', '--port', String(port), '--no-discovery', '--no-tls', ...extra]);
}

test('install writes the unit, enables and starts it, and the server answers', { skip }, async () => {
  const world = fakeSystemd();
  try {
    const port = await freePort();
    const run = install(world, port, ['--log-file', path.join(world.root, 'ignored.log')]);
    assert.equal(run.stderr, '');
    assert.equal(run.status, 0);
    const log = path.join(world.dataFolder, 'logs', 'server.log');
    assert.equal(run.stdout, `Tessaline runs as a Linux service and starts with Linux; logs: ${log}\n`);
    assert.equal(fs.readFileSync(world.unitFile, 'utf8'), expectedUnit(world, port));
    assert.deepEqual(world.calls(), [show('LoadState'), ['daemon-reload'], unitCall('enable'), unitCall('start', '--no-block')]);
    assert.equal(world.state('enabled'), 'enabled');

    const users = fs.readFileSync('/etc/group', 'utf8').match(/^users:[^:]*:(\d+):/m);
    for (const folder of [world.dataFolder, path.join(world.dataFolder, 'logs')]) {
      const st = fs.statSync(folder);
      assert.equal(st.uid, 0);
      assert.equal(st.gid, Number(users[1]));
      assert.equal(st.mode & 0o7777, 0o3770);
    }

    await world.until(() => world.active() !== 'activating');
    assert.equal(world.active(), 'active');
    const answer = await health(port);
    assert.equal(answer.status, 'ok');
    assert.ok(fs.existsSync(log), 'the service logs into the shared folder');
    assert.equal(fs.existsSync(path.join(world.root, 'ignored.log')), false);

    // A second install stops the running service, waits, rewrites and starts it.
    const again = install(world, port);
    assert.equal(again.status, 0, again.stderr);
    const calls = world.calls();
    assert.deepEqual(calls.slice(0, 3), [show('LoadState'), show('ActiveState'), unitCall('stop', '--no-block')]);
    assert.deepEqual(calls.slice(-3), [['daemon-reload'], unitCall('enable'), unitCall('start', '--no-block')]);
    assert.ok(calls.slice(3, -3).every((call) => JSON.stringify(call) === JSON.stringify(show('ActiveState'))));
    assert.equal(world.state('exits'), '0', 'the first server stopped cleanly');
    await world.until(() => world.active() !== 'activating');
    assert.equal((await health(port)).status, 'ok');

    // stop, stop again, start, start again
    world.calls();
    assert.equal(world.core(['service', 'stop']).status, 0);
    assert.equal(world.active(), 'inactive');
    assert.deepEqual(world.calls().slice(0, 3), [show('LoadState'), show('ActiveState'), unitCall('stop', '--no-block')]);
    assert.equal(world.core(['service', 'stop']).status, 0);
    assert.deepEqual(world.calls(), [show('LoadState'), show('ActiveState'), show('ActiveState')]);
    assert.equal(world.core(['service', 'start']).status, 0);
    assert.equal(world.active(), 'active');
    assert.deepEqual(world.calls().slice(0, 3), [show('LoadState'), show('ActiveState'), unitCall('start', '--no-block')]);
    assert.equal(world.core(['service', 'start']).status, 0);
    assert.deepEqual(world.calls(), [show('LoadState'), show('ActiveState'), show('ActiveState')]);
    assert.equal((await health(port)).status, 'ok');

    // autostart off, then on
    const off = world.core(['service', 'autostart', 'off']);
    assert.equal(off.status, 0);
    assert.equal(off.stdout, '');
    assert.equal(world.core(['service', 'autostart', 'on']).status, 0);
    assert.deepEqual(world.calls(), [unitCall('disable'), unitCall('enable')]);
    assert.equal(world.state('enabled'), 'enabled');

    // uninstall: the stop is sent without a wait, the unit goes away
    const removed = world.core(['service', 'uninstall']);
    assert.equal(removed.status, 0, removed.stderr);
    assert.equal(removed.stdout, 'Tessaline service removed\n');
    assert.deepEqual(world.calls(), [show('LoadState'), show('ActiveState'), unitCall('stop', '--no-block'),
      unitCall('disable'), ['daemon-reload']]);
    assert.equal(fs.existsSync(world.unitFile), false);
    await world.until(() => world.active() === 'inactive');
  } finally {
    await world.cleanUp();
  }
});

test('install --no-autostart disables the unit, starts it all the same and says how it starts', { skip }, async () => {
  const world = fakeSystemd();
  try {
    const port = await freePort();
    const run = install(world, port, ['--no-autostart', '--controller', 'Grbl']);
    assert.equal(run.status, 0, run.stderr);
    assert.match(run.stdout, /^Tessaline runs as a Linux service and starts with `service start`; logs: /);
    assert.deepEqual(world.calls().slice(-2), [unitCall('disable'), unitCall('start', '--no-block')]);
    assert.equal(fs.readFileSync(world.unitFile, 'utf8'), expectedUnit(world, port, ['--controller', 'Grbl']));
    await world.until(() => world.active() !== 'activating');
    assert.equal(world.core(['service', 'stop']).status, 0);
  } finally {
    await world.cleanUp();
  }
});

test('the default port and host leave their options out of the unit', { skip }, () => {
  const world = fakeSystemd();
  try {
    world.failVerb('start', 0);  // the server is not started here
    const run = world.core(['service', 'install', '--no-discovery']);
    assert.equal(run.status, 0, run.stderr);
    const exec = fs.readFileSync(world.unitFile, 'utf8').match(/^ExecStart=(.*)$/m)[1];
    assert.equal(exec, `${corePath()} service run --config ${path.join(world.dataFolder, '.cncrc')} --no-discovery `
      + `--log-file ${path.join(world.dataFolder, 'logs', 'server.log')}`);
  } finally {
    fs.rmSync(world.root, { recursive: true, force: true });
  }
});

test('a configuration path with a line break is refused before anything is written', { skip }, () => {
  const world = fakeSystemd();
  try {
    const run = world.core(['service', 'install', '--config', '/tmp/a\nExecStartPre=/bin/false']);
    assert.equal(run.status, 1);
    assert.match(run.stderr, /^Error: cannot write \S+tessaline\.service: \/tmp\/a\\nExecStartPre=\/bin\/false holds a control character\n$/);
    assert.equal(fs.existsSync(world.unitFile), false);
  } finally {
    fs.rmSync(world.root, { recursive: true, force: true });
  }
});

test('an earlier install in the profile is taken over; a failing copy ends the install', { skip }, () => {
  const world = fakeSystemd();
  try {
    world.failVerb('start', 0);
    fs.writeFileSync(path.join(world.home, '.cncrc'), '{"controller":"Grbl"}');
    fs.mkdirSync(path.join(world.home, 'tessaline-core.json'));  // a folder cannot be copied as a file
    const run = world.core(['service', 'install', '--no-discovery']);
    assert.equal(run.status, 1);
    assert.match(run.stderr, new RegExp(`^Error: copying ${path.join(world.home, 'tessaline-core.json')}\n\nCaused by:\n    .+\n$`));
    assert.equal(fs.readFileSync(path.join(world.dataFolder, '.cncrc'), 'utf8'), '{"controller":"Grbl"}');
    assert.deepEqual(world.calls(), []);
    assert.equal(fs.existsSync(world.unitFile), false);

    // With .cncrc now in the data folder nothing more is copied.
    const again = world.core(['service', 'install', '--no-discovery']);
    assert.equal(again.status, 0, again.stderr);
  } finally {
    fs.rmSync(world.root, { recursive: true, force: true });
  }
});

test('start, stop and uninstall of a service that is not installed name the refusal', { skip: !hooks && 'the build has no test hooks' }, () => {
  const world = fakeSystemd();
  try {
    for (const action of ['start', 'stop', 'uninstall']) {
      const run = world.core(['service', action]);
      assert.equal(run.status, 1, action);
      assert.equal(run.stderr, 'Error: open the Tessaline service (is it installed? from an administrator prompt?)\n\n'
        + 'Caused by:\n    unit tessaline.service not found\n', action);
    }
  } finally {
    fs.rmSync(world.root, { recursive: true, force: true });
  }
});

test('where systemd does not run every action says so first and calls no systemctl', { skip }, () => {
  const world = fakeSystemd();
  try {
    for (const args of [['install', '--no-discovery'], ['start'], ['stop'], ['uninstall'], ['autostart', 'on'], ['autostart', 'off']]) {
      const run = world.core(['service', ...args], { TESSALINE_TEST_NO_SYSTEMD: '1' });
      assert.equal(run.status, 1, args.join(' '));
      assert.equal(run.stderr.split('\n')[0], 'Error: systemd does not run on this computer', args.join(' '));
      assert.doesNotMatch(run.stderr, /administrator/, args.join(' '));
      assert.deepEqual(world.calls(), [], args.join(' '));
    }
    assert.equal(fs.existsSync(world.unitFile), false);
  } finally {
    fs.rmSync(world.root, { recursive: true, force: true });
  }
});

test('a failing autostart names the way out', { skip: !hooks && 'the build has no test hooks' }, () => {
  const world = fakeSystemd();
  try {
    world.failVerb('enable', 1);
    const run = world.core(['service', 'autostart', 'on']);
    assert.equal(run.status, 1);
    assert.equal(run.stderr, 'Error: could not change how the service starts (run from an administrator prompt)\n');
  } finally {
    fs.rmSync(world.root, { recursive: true, force: true });
  }
});
