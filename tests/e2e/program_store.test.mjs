// The stores in a data folder that is the user's home, as it is with the
// default ~/.cncrc: the user's own files in "programs", "jobs",
// "surface-maps" and "history/jobs" (with the
// extensions the store uses, and names close to the ones it makes) live
// through a start, a job run on the simulator, a stop and a second start,
// byte for byte, while the store still sweeps what it made itself.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { makeDataDir, startCore } from './support/core_server.mjs';
import { call, until } from './support/pair_client.mjs';
import { connectApp, pairFirstDevice } from './support/machine.mjs';
import { changedJob, startJob, uploadJob } from './support/job_flow.mjs';

const SOURCE = 'G21 G90\nG0 X1 Y1\nG1 X2 Y2 F600\nG0 X0 Y0\n';

const sha256 = (text) => crypto.createHash('sha256').update(text).digest('hex');
const HEX = sha256('a name of the store, on a file of the user');
const UUID = '0b7c1d2e-3f40-4a51-8b62-7c83d94ea5f6';

// Files of the user's, by path under the data folder.
const USER_FILES = [
  'programs/bracket.gcode',
  'programs/notes.runs.json',
  'programs/x.part',
  `programs/${HEX.slice(1)}.gcode`,          // 63 digits
  `programs/${HEX.toUpperCase()}.gcode`,     // upper-case digits
  `programs/${HEX.toUpperCase()}.runs.json`,
  `programs/${HEX}.nc`,                      // a program's name, another extension
  `programs/${HEX}.gcode.bak`,
  `programs/upload-${UUID.toUpperCase()}.part`,
  'programs/upload-bracket.part',
  'programs/cuts/lid.gcode',                 // a folder of the user's, and what it holds
  'history/programs/lid.gcode',              // where the earlier history kept its programs
  'history/jobs/notes.bak',
  'history/jobs/plan.v1.bak.txt',
  'jobs/notes.bak',
  'jobs/plan.json.bak',
  'jobs/x.tmp',
  'surface-maps/plan.json',
  'surface-maps/x.tmp',
  'surface-maps/plan.json.tmp',
  `surface-maps/${HEX.slice(1)}.json`,
  `surface-maps/${HEX.toUpperCase()}.json`,
  'bracket.gcode',
];
// How many entries of "programs" the store leaves alone ("cuts" is one).
const FOREIGN = USER_FILES.filter((f) => f.startsWith('programs/') && !f.startsWith('programs/cuts/')).length + 1;

// What a stopped server left behind in the store: a program nothing holds
// any more with its runs file, and the writers' half-written files.
const ORPHAN = 'G0 X9\n';
const LEFT_BEHIND = [
  `programs/${sha256(ORPHAN)}.gcode`,
  `programs/${sha256(ORPHAN)}.runs.json`,
  `programs/upload-${UUID}.part`,
  `programs/runs-${UUID}.part`,
  'jobs/mine.v1.bak',                        // set aside by an earlier conversion
  `surface-maps/${HEX}.json.tmp`,            // an interrupted write of a map
];
// What only a job's end sweeps: the surface maps nothing uses.
const SWEPT_AT_A_RUN = [`surface-maps/${HEX}.json.tmp`];

function contentOf(file) {
  // Bytes that are not text too: the files are compared byte for byte.
  return Buffer.concat([Buffer.from(`the user's own ${file}\n`), Buffer.from([0, 0xff, 0x0d, 0x0a])]);
}

function plant(dir, files, bytes) {
  for (const file of files) {
    fs.mkdirSync(path.dirname(path.join(dir, file)), { recursive: true });
    fs.writeFileSync(path.join(dir, file), bytes(file));
  }
}

function assertUserFilesKept(dir, when) {
  for (const file of USER_FILES) {
    const at = path.join(dir, file);
    assert.ok(fs.existsSync(at), `${file} is gone ${when}`);
    assert.deepEqual(fs.readFileSync(at), contentOf(file), `${file} changed ${when}`);
  }
}

const leftAlone = (dir) => `leaving alone ${FOREIGN} files in ${path.join(dir, 'programs')} that the program store did not make`;

function start(dir) {
  // Home and data folder are one, as with the default configuration file.
  return startCore({ tls: false, dir, args: ['--simulated-machine', '-v'], env: { HOME: dir } });
}

describe('the program store in the user\'s home', () => {
  test('the user\'s files live through a start, a run, a stop and a second start', async () => {
    const dir = makeDataDir();
    plant(dir, USER_FILES, contentOf);
    plant(dir, LEFT_BEHIND, () => ORPHAN);

    let server = await start(dir);
    let app;
    try {
      // The sweep runs as the machine service starts, before it opens the
      // simulator, and says once how much it left alone.
      const { token } = await pairFirstDevice(server);
      await until(() => server.log().includes('opened simulator at 115200 baud'), 10000);
      assertUserFilesKept(dir, 'after the first start');
      for (const file of LEFT_BEHIND.filter((f) => !SWEPT_AT_A_RUN.includes(f))) {
        assert.ok(!fs.existsSync(path.join(dir, file)), `${file} is still there`);
      }
      assert.ok(server.log().includes(leftAlone(dir)), server.log());
      app = await connectApp(server, token);
      assert.deepEqual(await app.ask('open', 'simulator', { controllerType: 'Grbl', baudrate: 115200 }), [null]);
      const made = await uploadJob(server, app, token, 'simulator', SOURCE);
      const from = app.events.length;
      const started = await startJob(app, made);
      await changedJob(app, from, (j) => j.id === made.id && j.run?.state === 'completed', 60000);
      const recorded = await until(async () => {
        const listing = await call(server, 'GET', '/api/jobs', { token });
        return listing.json?.jobs?.find((r) => r.outcome === 'completed') ?? null;
      }, 10000);
      assert.equal(recorded.programHash, started.checksum);
      assertUserFilesKept(dir, 'after a run');
      for (const file of SWEPT_AT_A_RUN) assert.ok(!fs.existsSync(path.join(dir, file)), `${file} is still there`);

      app.close();
      app = null;
      assert.deepEqual(await server.stop('SIGINT'), { code: 0, signal: null });
      assertUserFilesKept(dir, 'after the stop');

      server = await start(dir);
      await until(() => server.log().includes('opened simulator at 115200 baud'), 10000);
      assertUserFilesKept(dir, 'after the second start');
      // The store still keeps what it made: the program of the recorded run.
      assert.ok(fs.existsSync(path.join(dir, 'programs', `${started.checksum}.gcode`)));
      const lines = server.log().split('\n').filter((line) => line.includes('that the program store did not make'));
      assert.equal(lines.length, 1, lines.join('\n'));
      assert.match(lines[0], /INFO/);
    } finally {
      app?.close();
      await server.stop();
    }
  });
});
