// A job start on the built server with the simulator: the time from
// "job:start" to its answer and to "workflow:state" ["running"] for a grid job
// whose product is about 200 MB (the product program is made and stored when
// the job starts), beside writing and hashing the same bytes once on the same
// disk (`tee copy | sha256sum`: the least a start must do); then, for a job
// with an empty recipe (nothing to make), the same two times beside one
// "job:check" round trip. Same run, same server.
// Run after building tessaline-core and npm ci in tests/e2e:
//   node bench/job_start/run.mjs [source MB] [columns] [rows]
import { execFileSync } from 'node:child_process';
import { createRequire } from 'node:module';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { root } from '../socketio_fanout/peers.mjs';
import { makeDataDir, startCore } from '../../tests/e2e/support/core_server.mjs';
import { call, until } from '../../tests/e2e/support/pair_client.mjs';
import { pairFirstDevice } from '../../tests/e2e/support/machine.mjs';

const { io } = createRequire(path.join(root, 'tests/e2e/package.json'))('socket.io-client');

const SOURCE_MB = Number(process.argv[2] ?? 10);
const COLUMNS = Number(process.argv[3] ?? 5);
const ROWS = Number(process.argv[4] ?? 4);
const LIMIT_MS = 600000;
const step = (text) => { if (process.env.JOB_START_STEPS) console.error(text); };

function program(megabytes) {
  const lines = ['G21 G90', 'G0 X0 Y0'];
  let size = 0;
  for (let i = 0; size < megabytes * 1e6; ++i) {
    const line = `G1 X${(i % 100) / 10} Y${(Math.floor(i / 100) % 100) / 10} F3000`;
    lines.push(line);
    size += line.length + 1;
  }
  lines.push('G0 X0 Y0', '');
  return lines.join('\n');
}

function grid(columns, rows) {
  return {
    version: 1,
    operations: [{
      type: 'grid', version: 1, feature: 'repeat_in_grid',
      params: {
        columns, rows, gap: 1, pitch: { x: 12, y: 12 }, order: 'rows',
        kept: Array.from({ length: columns * rows }, (_, k) => [(k % columns) + 1, Math.floor(k / columns) + 1]),
        link: { machineZ: -1, spindleDwellSeconds: 0 },
      },
    }],
  };
}

function ms(from) { return Number(process.hrtime.bigint() - from) / 1e6; }

async function connect(server, token) {
  const socket = io(server.url(''), { transports: ['websocket'], query: { token }, forceNew: true, reconnection: false });
  const events = [];
  socket.onAny((event, ...args) => events.push({ event, args }));
  await new Promise((resolve, reject) => { socket.once('connect', resolve); socket.once('connect_error', reject); });
  const ask = (event, ...args) => new Promise((resolve) => socket.emit(event, ...args, (...answer) => resolve(answer)));
  return { socket, events, ask };
}

// Uploads the program as a job, applies the recipe and waits for its product.
async function readyJob(server, token, app, source, recipe) {
  const sha = crypto.createHash('sha256').update(source).digest('hex');
  const upload = await call(server, 'POST', `/api/job?port=simulator&sha256=${sha}`, { raw: source, token });
  if (upload.status !== 200) throw new Error(`upload: ${upload.status} ${upload.text}`);
  const { id } = upload.json;
  let revision = 1;
  const from = app.events.length;
  if (recipe) {
    const updated = await app.ask('job:update', { id, baseRevision: 1, recipe });
    if (updated[0] !== null) throw new Error(`update: ${JSON.stringify(updated)}`);
    revision = updated[1].revision;
  }
  const job = await until(() => app.events.slice(from).filter((e) => e.event === 'job:changed')
    .map((e) => e.args[0].job).findLast((j) => j.id === id && j.revision === revision && j.product.state !== 'pending'),
  LIMIT_MS);
  if (job.product.state !== 'ready') throw new Error(`product: ${JSON.stringify(job.product)}`);
  return job;
}

// "job:check", then "job:start" timed to its answer and to the run.
async function timedStart(app, job) {
  const checkStarted = process.hrtime.bigint();
  const checked = await app.ask('job:check', { id: job.id, revision: job.revision, checksum: job.product.checksum });
  const checkMs = ms(checkStarted);
  const from = app.events.length;
  const started = process.hrtime.bigint();
  let answerMs = 0;
  const answered = app.ask('job:start', { id: job.id, revision: job.revision, checksum: job.product.checksum,
    check: checked[1].fingerprint }).then((answer) => { answerMs = ms(started); return answer; });
  await until(() => app.events.slice(from).find((e) => e.event === 'workflow:state' && e.args[0] === 'running'), LIMIT_MS);
  const runningMs = ms(started);
  const answer = await answered;
  if (answer[0] !== null) throw new Error(`start: ${JSON.stringify(answer)}`);
  return { checkMs, answerMs, runningMs, checksum: answer[1].checksum };
}

// Stops sending and waits for the machine to finish the moves it holds.
async function stop(app) {
  const from = app.events.length;
  app.socket.emit('command', 'simulator', 'gcode:stop');
  await until(() => app.events.slice(from).find((e) => e.event === 'workflow:state' && e.args[0] === 'idle'), LIMIT_MS);
  await until(() => app.events.slice(from).filter((e) => e.event === 'controller:state')
    .at(-1)?.args[1].status.activeState === 'Idle', LIMIT_MS);
}

const dir = makeDataDir();
const server = await startCore({ tls: false, dir, args: ['--simulated-machine'] });
try {
  const { token } = await pairFirstDevice(server);
  await until(() => server.log().includes('opened simulator at 115200 baud'), 10000);
  const app = await connect(server, token);
  const opened = await app.ask('open', 'simulator', { controllerType: 'Grbl' });
  if (opened[0] !== null) throw new Error(`open: ${JSON.stringify(opened)}`);

  const source = program(SOURCE_MB);
  step('grid job');
  const gridJob = await readyJob(server, token, app, source, grid(COLUMNS, ROWS));
  step('grid start');
  const gridStart = await timedStart(app, gridJob);
  step('stop');
  await stop(app);

  // The least a start must do: the product's bytes written once and hashed.
  const product = path.join(dir, 'programs', `${gridStart.checksum}.gcode`);
  const bytes = fs.statSync(product).size;
  const copy = path.join(dir, 'copy.gcode');
  const teeStarted = process.hrtime.bigint();
  execFileSync('sh', ['-c', `tee "${copy}" < "${product}" | sha256sum > /dev/null`]);
  const teeMs = ms(teeStarted);
  fs.rmSync(copy, { force: true });

  const plainJob = await readyJob(server, token, app, program(1), null);
  const plainStart = await timedStart(app, plainJob);
  await stop(app);

  const mb = bytes / 1e6;
  console.log(`grid job ${COLUMNS} x ${ROWS} of a ${SOURCE_MB} MB source: product ${mb.toFixed(1)} MB`);
  console.log(`  job:start answered ${gridStart.answerMs.toFixed(0)} ms, running after ${gridStart.runningMs.toFixed(0)} ms` +
    ` (${(mb / (gridStart.answerMs / 1000)).toFixed(1)} MB/s)`);
  console.log(`  tee copy | sha256sum of the same bytes: ${teeMs.toFixed(0)} ms (${(mb / (teeMs / 1000)).toFixed(1)} MB/s)`);
  console.log('empty recipe (1 MB source, nothing to make):');
  console.log(`  job:start answered ${plainStart.answerMs.toFixed(1)} ms, running after ${plainStart.runningMs.toFixed(1)} ms`);
  console.log(`  job:check round trip ${plainStart.checkMs.toFixed(1)} ms`);
  app.socket.close();
} finally {
  await server.stop();
}
