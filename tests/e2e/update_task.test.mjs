// The elevated update task run by hand: from the build folder it refuses
// without a trace; from a managed install it answers the request it finds in
// the data folder with result.json and logs to update-apply.log.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { corePath } from './support/server.mjs';

function runTask(program, env = {}) {
  const clean = { ...process.env, ...env };
  delete clean.SPDLOG_LEVEL;
  return spawnSync(program, ['update-apply', '--windows-task'], { encoding: 'utf8', env: clean, timeout: 20000 });
}

// A managed install at 0.6.0 whose program is the built one (linked where
// the file system allows: the binary is large), and a data folder.
function makeInstall() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tessaline-e2e-task-'));
  const version = path.join(dir, 'T', 'versions', '0.6.0');
  fs.mkdirSync(version, { recursive: true });
  const program = path.join(version, 'tessaline-core');
  try {
    fs.linkSync(corePath(), program);
  } catch {
    fs.copyFileSync(corePath(), program);
    fs.chmodSync(program, 0o755);
  }
  fs.symlinkSync(path.join('versions', '0.6.0'), path.join(dir, 'T', 'current'));
  const staging = path.join(dir, 'data', 'Tessaline', 'update', 'staging');
  fs.mkdirSync(staging, { recursive: true });
  return { dir, root: path.join(dir, 'T'), program, staging, env: { PROGRAMDATA: path.join(dir, 'data') } };
}

test('from the build folder the task refuses and writes neither log nor result', () => {
  const run = runTask(corePath());
  assert.equal(run.status, 1);
  assert.match(run.stderr, /the update task runs from an install/);
  assert.equal(fs.existsSync(path.join(path.dirname(corePath()), 'update')), false);
});

test('a malformed request is answered with null id and version', (t) => {
  const install = makeInstall();
  t.after(() => fs.rmSync(install.dir, { recursive: true, force: true }));
  fs.writeFileSync(path.join(install.staging, 'request.json'), '{"id":"no spaces allowed","version":"0.6.1"}');
  const run = runTask(install.program, install.env);
  assert.equal(run.status, 1);
  assert.match(run.stderr, /request: malformed id/);
  assert.equal(fs.readFileSync(path.join(install.root, 'update', 'result.json'), 'utf8'),
    '{\n  "id": null,\n  "version": null,\n  "state": "refused",\n  "reason": "request: malformed id"\n}');
  assert.match(fs.readFileSync(path.join(install.root, 'update', 'update-apply.log'), 'utf8'),
    /update refused: request: malformed id/);
});

test('a request that no running server of the install asked for is refused with its id', (t) => {
  const install = makeInstall();
  t.after(() => fs.rmSync(install.dir, { recursive: true, force: true }));
  const id = '6f1c2b8e-4a5d-4e7f-9a0b-1c2d3e4f5a6b';
  fs.writeFileSync(path.join(install.staging, 'request.json'), JSON.stringify({ id, version: '0.6.1' }));
  const run = runTask(install.program, install.env);
  assert.equal(run.status, 1);
  const reason = 'no server runs from this install, so none asked for an update';
  assert.match(run.stderr, new RegExp(reason));
  assert.deepEqual(JSON.parse(fs.readFileSync(path.join(install.root, 'update', 'result.json'), 'utf8')),
    { id, version: '0.6.1', state: 'refused', reason });
  const log = fs.readFileSync(path.join(install.root, 'update', 'update-apply.log'), 'utf8');
  assert.match(log, /asked to install 0\.6\.1/);
  assert.match(log, /update refused: no server runs/);
  assert.deepEqual(fs.readdirSync(path.join(install.root, 'versions')), ['0.6.0']);
});
