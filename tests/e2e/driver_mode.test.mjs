// Driver mode end to end: the built server starts the test driver, shows its
// health, restarts it after a crash on a new port, and stops it through its
// standard input; no driver outlives the server.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';
import { makeDataDir } from './support/core_server.mjs';
import { fakeDriver, journalOf, startWithDriver } from './support/driver_events.mjs';
import { call, until } from './support/pair_client.mjs';
import { buildVersion } from './support/server.mjs';

function alive(pid) {
  try {
    process.kill(pid, 0);
    return true;
  } catch {
    return false;
  }
}

async function driverHealth(server) {
  const res = await call(server, 'GET', '/api/health');
  return res.json.driver;
}

function starts(journal) {
  return journal.filter((e) => e.argv);
}

test('the driver comes up running, with the port, key and environment it was given', async () => {
  const { server, journal } = await startWithDriver(['job=true']);
  try {
    await until(async () => (await driverHealth(server)) === 'running', 15000);
    const [start] = starts(journal());
    const portAt = start.argv.lastIndexOf('--port');
    const port = Number(start.argv[portAt + 1]);
    assert.equal(portAt, start.argv.length - 2);
    assert.deepEqual(start.argv.slice(0, 3), ['job=true', '--config', path.join(server.dir, '.cncrc')]);
    assert.match(start.env.TESSALINE_DRIVER_KEY, /^[0-9a-f]{64}$/);
    assert.equal(start.env.TESSALINE_SERVER_VERSION, buildVersion());
    assert.equal(start.env.FORCE_COLOR, '0');
    assert.equal(start.env.TESSALINE_FAKE_DRIVER_MARK, 'inherited');
    // The log comes through a pipe, the health through a socket: either may come first.
    for (const line of [`machine driver started (pid Some(${start.pid})) on 127.0.0.1:${port}`, 'machine driver ready',
      'WARN driver: fake driver stderr says hi', 'machine driver fake-driver connected (driver protocol 1)']) {
      await until(() => server.log().includes(line), 10000);
    }
    assert.ok(!server.log().includes(start.env.TESSALINE_DRIVER_KEY), 'the core key is never logged');
    const stdin = journal().filter((e) => e.stdin !== undefined).map((e) => e.stdin);
    assert.equal(stdin[0], `\x1e{"type":"welcome","protocol":1,"core":"${buildVersion()}"}`);
    const { code } = await server.stop('SIGTERM');
    assert.equal(code, 0);
    assert.ok(journal().some((e) => e.stdin_end), 'stopped through its standard input');
    assert.equal(alive(start.pid), false);
  } finally {
    await server.stop('SIGKILL');
  }
});

test('a killed driver comes back on another port after the back-off', async () => {
  const { server, journal } = await startWithDriver();
  try {
    await until(async () => (await driverHealth(server)) === 'running', 15000);
    const [first] = starts(journal());
    process.kill(first.pid, 'SIGKILL');
    await until(() => server.log().includes('machine driver exited: signal: 9 (SIGKILL)'), 10000);
    await until(() => server.log().includes('machine driver restarting in 2s'), 10000);
    assert.equal(await driverHealth(server), 'restarting');
    await until(async () => starts(journal()).length === 2 && (await driverHealth(server)) === 'running', 20000);
    const second = starts(journal())[1];
    const portOf = (s) => s.argv[s.argv.lastIndexOf('--port') + 1];
    assert.notEqual(portOf(second), portOf(first));
    await server.stop('SIGTERM');
    assert.equal(alive(second.pid), false);
  } finally {
    await server.stop('SIGKILL');
  }
});

test('a Ctrl-C to the server\'s process group misses the driver, which the server then stops', async () => {
  const { server, journal } = await startWithDriver();
  try {
    await until(async () => (await driverHealth(server)) === 'running', 15000);
    const [start] = starts(journal());
    // the driver runs in a process group of its own
    const group = fs.readFileSync(`/proc/${start.pid}/stat`, 'utf8').split(') ')[1].split(' ')[2];
    assert.equal(Number(group), start.pid);
    const { code } = await server.stop('SIGINT');
    assert.equal(code, 0);
    assert.equal(alive(start.pid), false);
  } finally {
    await server.stop('SIGKILL');
  }
});

test('a driver that ignores the end of its input is killed after the grace', async () => {
  const { server, journal } = await startWithDriver(['ignore-stdin-end']);
  try {
    await until(async () => (await driverHealth(server)) === 'running', 15000);
    const [start] = starts(journal());
    const { code } = await server.stop('SIGTERM');
    assert.equal(code, 0);
    assert.ok(server.log().includes('machine driver did not exit in 5s, killing it'));
    assert.equal(alive(start.pid), false);
  } finally {
    await server.stop('SIGKILL');
  }
});

test('health follows the driver: degraded answers, not ready', async () => {
  const { server } = await startWithDriver(['health=busy']);
  try {
    await until(() => server.log().includes('machine driver started'), 10000);
    assert.equal(await driverHealth(server), 'starting');
  } finally {
    await server.stop('SIGTERM');
  }
});

test('a server whose port is taken exits 1 and leaves no driver behind', async () => {
  const { spawn } = await import('node:child_process');
  const net = await import('node:net');
  const { corePath } = await import('./support/server.mjs');
  const blocker = net.createServer();
  await new Promise((resolve) => blocker.listen(0, '127.0.0.1', resolve));
  const dir = makeDataDir();
  const journal = path.join(dir, 'driver-journal.jsonl');
  try {
    const child = spawn(corePath(), ['run', '--config', path.join(dir, '.cncrc'), '--host', '127.0.0.1',
      '--port', String(blocker.address().port), '--no-discovery', '--no-tls', '--machine', 'driver',
      '--driver', `node ${fakeDriver}`], { stdio: 'ignore', env: { ...process.env, TESSALINE_FAKE_DRIVER_JOURNAL: journal } });
    const code = await new Promise((resolve) => child.on('exit', (c) => resolve(c)));
    assert.equal(code, 1);
    for (const start of starts(journalOf(journal))) assert.equal(alive(start.pid), false);
  } finally {
    blocker.close();
  }
});
