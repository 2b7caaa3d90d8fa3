// A run that ends while the data folder's file system is full: its record
// waits (in memory and, where it fits, as the progress file) and is written
// once there is room again, at the server's end or else at the next start;
// the start leaves none of the history's temporary files behind. The data
// folder is a small tmpfs of its own, filled for real during the run.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { makeDataDir, startCore } from './support/core_server.mjs';
import { call, until } from './support/pair_client.mjs';
import { connectApp, pairFirstDevice } from './support/machine.mjs';
import { startJob, uploadJob } from './support/job_flow.mjs';

// 1,500 short moves: a run of a few seconds on the simulated machine.
const MOVES = Array.from({ length: 1500 }, (_, i) => `G1 X${((i % 20) / 10).toFixed(1)} F3000`);
const SOURCE = ['G21 G90', ...MOVES, 'G0 X0', ''].join('\n');
const STOPPED = { code: 0, signal: null };

function start(dir) {
  return startCore({ tls: false, dir, args: ['--simulated-machine'], env: { HOME: dir } });
}

// A data folder on a tmpfs of its own, or a reason why there is none.
function mountSmallFolder() {
  const dir = makeDataDir();
  try {
    execFileSync('mount', ['-t', 'tmpfs', '-o', 'size=8m,mode=0700', 'tmpfs', dir], { stdio: 'pipe' });
  } catch (error) {
    return { reason: `cannot mount a tmpfs here: ${String(error.stderr || error.message).trim()}` };
  }
  return { dir };
}

function unmount(dir) {
  try {
    execFileSync('umount', [dir], { stdio: 'pipe' });
  } catch {
    execFileSync('umount', ['-l', dir], { stdio: 'pipe' });
  }
}

// Fills the file system of `dir` to the last byte with one file: its path.
function fill(dir) {
  const filler = path.join(dir, 'filler');
  const fd = fs.openSync(filler, 'w');
  try {
    for (const size of [1024 * 1024, 4096, 1]) {
      const chunk = Buffer.alloc(size, 0x55);
      try {
        for (;;) fs.writeSync(fd, chunk);
      } catch (error) {
        if (error.code !== 'ENOSPC') throw error;
      }
    }
  } finally {
    fs.closeSync(fd);
  }
  return filler;
}

// Every name under `dir` that ends in ".tmp".
function temporaryFiles(dir) {
  return fs.readdirSync(dir, { recursive: true }).filter((name) => String(name).endsWith('.tmp'));
}

// A server on a small folder with an app on the simulator, a job of SOURCE
// started and the folder then filled; `body` gets what it needs to go on.
async function withRunOnFullDisk(t, body) {
  const mounted = mountSmallFolder();
  if (!mounted.dir) {
    t.skip(mounted.reason);
    return;
  }
  const { dir } = mounted;
  const s = { dir, server: null, app: null };
  try {
    s.server = await start(dir);
    ({ token: s.token } = await pairFirstDevice(s.server));
    await until(() => s.server.log().includes('opened simulator at 115200 baud'), 10000);
    s.app = await connectApp(s.server, s.token);
    assert.deepEqual(await s.app.ask('open', 'simulator', { controllerType: 'Grbl', baudrate: 115200 }), [null]);
    const made = await uploadJob(s.server, s.app, s.token, 'simulator', SOURCE);
    s.started = await startJob(s.app, made);
    // Its first save is on disk before the run says "running".
    assert.ok(fs.existsSync(path.join(dir, 'history', 'running.json')));
    s.filler = fill(dir);
    await until(() => /WARN .*cannot record the job/.test(s.server.log()), 60000)
      .catch(() => assert.fail(`the run did not end unrecorded:\n${s.server.log()}`));
    s.app.close();
    s.app = null;
    await body(s);
  } finally {
    s.app?.close();
    await s.server?.stop('SIGKILL');
    unmount(dir);
  }
}

// The runs GET /api/jobs lists: [outcome, programHash].
async function listedRuns(server, token) {
  const listing = await call(server, 'GET', '/api/jobs', { token });
  assert.equal(listing.status, 200, listing.text);
  return listing.json.jobs.map((r) => [r.outcome, r.programHash]);
}

describe('a run that ends on a full disk', () => {
  test('is recorded at the server\'s end once there is room again, as it ended', (t) => withRunOnFullDisk(t, async (s) => {
    assert.deepEqual(await listedRuns(s.server, s.token), []);
    fs.rmSync(s.filler);
    assert.deepEqual(await s.server.stop('SIGINT'), STOPPED, s.server.log());
    assert.match(s.server.log(), /recorded the run \S+ of .*, which had waited for its record/);

    s.server = await start(s.dir);
    assert.deepEqual(await listedRuns(s.server, s.token), [['completed', s.started.checksum]]);
    assert.deepEqual(temporaryFiles(path.join(s.dir, 'history')), []);
    assert.equal(fs.existsSync(path.join(s.dir, 'history', 'running.json')), false);
  }));

  test('is recorded at the next start when the disk stayed full through the end', (t) => withRunOnFullDisk(t, async (s) => {
    assert.deepEqual(await s.server.stop('SIGINT'), STOPPED, s.server.log());
    assert.match(s.server.log(), /WARN .*: 1 jobs are not recorded; the next start records the first from \S+running\.json/);
    fs.rmSync(s.filler);

    s.server = await start(s.dir);
    const runs = await listedRuns(s.server, s.token);
    assert.equal(runs.length, 1, JSON.stringify(runs));
    // As it ended when its whole record fitted in the progress file, else
    // cut short at the last save that did.
    assert.ok(['completed', 'disconnected'].includes(runs[0][0]), JSON.stringify(runs));
    assert.equal(runs[0][1], s.started.checksum);
    assert.deepEqual(temporaryFiles(path.join(s.dir, 'history')), []);
    assert.equal(fs.existsSync(path.join(s.dir, 'history', 'running.json')), false);
  }));
});
