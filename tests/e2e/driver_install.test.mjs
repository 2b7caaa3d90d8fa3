// The driver of an install: the built program run from an install without
// --driver starts the tessaline-driver of the current version, else the one
// beside it; with neither it refuses to start and says what to do.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';
import { startCore, makeDataDir } from './support/core_server.mjs';
import { fakeDriver, journalOf } from './support/driver_events.mjs';
import { call, until } from './support/pair_client.mjs';
import { corePath } from './support/server.mjs';

// <dir>/install/versions/<v>/tessaline-core for 0.5.0 and 0.6.0 (the built
// program, linked where the file system allows, else copied), current
// pointing at 0.6.0, and in each version of `drivers` a tessaline-driver
// script that runs the test driver with the word "from-<v>" first.
function makeInstall(dir, drivers) {
  const root = path.join(dir, 'install');
  for (const v of ['0.5.0', '0.6.0']) {
    const version = path.join(root, 'versions', v);
    fs.mkdirSync(version, { recursive: true });
    const program = path.join(version, 'tessaline-core');
    try { fs.linkSync(corePath(), program); } catch { fs.copyFileSync(corePath(), program); fs.chmodSync(program, 0o755); }
    if (drivers.includes(v)) {
      const script = path.join(version, 'tessaline-driver');
      fs.writeFileSync(script, `#!/bin/sh\nexec node '${fakeDriver}' from-${v} "$@"\n`);
      fs.chmodSync(script, 0o755);
    }
  }
  fs.symlinkSync('versions/0.6.0', path.join(root, 'current'));
  return (where) => path.join(root, where, 'tessaline-core');
}

const env = (dir) => ({ TESSALINE_FAKE_DRIVER_JOURNAL: path.join(dir, 'journal.jsonl'), TESSALINE_DRIVER: undefined });

// [name, versions with a driver, where the program runs from, the driver started]
const cases = [
  ['through current, the current version\'s driver', ['0.5.0', '0.6.0'], 'current', 'from-0.6.0'],
  ['from an older version folder, still the current version\'s driver', ['0.5.0', '0.6.0'], 'versions/0.5.0', 'from-0.6.0'],
  ['with none in the current version, the driver beside the program', ['0.5.0'], 'versions/0.5.0', 'from-0.5.0'],
];
for (const [name, drivers, where, word] of cases) {
  test(`an install without --driver runs ${name}`, async () => {
    const dir = makeDataDir();
    const program = makeInstall(dir, drivers)(where);
    const server = await startCore({ dir, tls: false, program, args: ['--machine', 'driver'], env: env(dir) });
    try {
      await until(async () => (await call(server, 'GET', '/api/health')).json.driver === 'running', 15000);
      const [start] = journalOf(env(dir).TESSALINE_FAKE_DRIVER_JOURNAL).filter((e) => e.argv);
      assert.deepEqual(start.argv.slice(0, 3), [word, '--config', path.join(dir, '.cncrc')]);
      const { code } = await server.stop('SIGTERM');
      assert.equal(code, 0);
    } finally {
      await server.stop('SIGKILL');
    }
  });
}

test('an install without a driver, and no --driver, does not start', async () => {
  const dir = makeDataDir();
  const program = makeInstall(dir, [])('current');
  const child = spawn(program, ['run', '--config', path.join(dir, '.cncrc'), '--host', '127.0.0.1', '--port', '0',
    '--no-discovery', '--no-tls', '--machine', 'driver'], { stdio: ['ignore', 'pipe', 'pipe'], env: { ...process.env, ...env(dir) } });
  let output = '';
  child.stdout.on('data', (d) => { output += d; });
  child.stderr.on('data', (d) => { output += d; });
  const code = await new Promise((resolve) => child.on('exit', (c) => resolve(c)));
  assert.equal(code, 1);
  assert.ok(output.includes('Error: no machine driver: install tessaline-driver next to this program, or pass --driver'), output);
  assert.ok(!output.includes('listening at'));
});
