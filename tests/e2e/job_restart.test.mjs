// A job through what befalls the server and the machine outside the apps'
// requests: a restart keeps the job and trusts its product only when this
// engine made it, a server stopped or killed mid-run brings the run back
// ended by the lost machine, in the job and in the history, and resumable
// from the line it names, and a port lost under a running job ends its run
// "disconnected".
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { makeDataDir, startCore } from './support/core_server.mjs';
import { call, until } from './support/pair_client.mjs';
import { connectApp, pairFirstDevice, startSimulatorPty } from './support/machine.mjs';
import { changedJob, startJob, uploadJob, workflowState } from './support/job_flow.mjs';
import { startPlannerGrbl } from './support/planner_grbl.mjs';

// Slow moves: the run lasts far longer than a test needs to end it.
const MOVES = Array.from({ length: 100 }, (_, i) => `G1 X${(i + 1) % 2} Y${((i + 1) / 10).toFixed(1)} F300`);
const SOURCE = ['G21 G90', 'G0 X0 Y0', ...MOVES, 'G0 X0 Y0', ''].join('\n');

// A server on `dir`, whose watch folder is there too.
function start(dir, args = ['--simulated-machine', '-v']) {
  return startCore({ tls: false, dir, args, env: { HOME: dir } });
}

// An app that has opened `port`, and the replay's "job:changed" job (null
// when the replay has "job:unloaded").
async function join(server, token, port = 'simulator') {
  const app = await connectApp(server, token);
  assert.deepEqual(await app.ask('open', port, { controllerType: 'Grbl', baudrate: 115200 }), [null]);
  const replayed = await until(() => app.events.find((e) => e.event === 'job:changed' || e.event === 'job:unloaded'), 10000);
  return { app, job: replayed.event === 'job:changed' ? replayed.args[0].job : null };
}

// Runs `body` with a server with the simulator on a new data folder, a
// paired app on its port and `made`, a job of SOURCE whose product is ready.
// `again` stops the server with a signal, does `meanwhile`, and starts
// another on the folder with an app on its port: the replay's job. Whatever
// runs at the end is stopped.
async function withJob(body) {
  const dir = makeDataDir();
  const s = { dir, server: await start(dir), app: null };
  try {
    ({ token: s.token } = await pairFirstDevice(s.server));
    await until(() => s.server.log().includes('opened simulator at 115200 baud'), 10000);
    ({ app: s.app } = await join(s.server, s.token));
    s.made = await uploadJob(s.server, s.app, s.token, 'simulator', SOURCE);
    s.again = async (signal, exit, meanwhile = () => {}) => {
      s.app.close();
      assert.deepEqual(await s.server.stop(signal), exit);
      meanwhile();
      s.server = await start(dir);
      let job;
      ({ app: s.app, job } = await join(s.server, s.token));
      return job;
    };
    await body(s);
  } finally {
    s.app?.close();
    await s.server.stop();
  }
}

const STOPPED = { code: 0, signal: null };

function jobFile(dir, id) {
  return path.join(dir, 'jobs', `${id}.json`);
}

function keptJob(dir, id) {
  return JSON.parse(fs.readFileSync(jobFile(dir, id), 'utf8'));
}

// The job file with its product replaced by what `change` makes of it.
function rewriteProduct(dir, id, change) {
  const document = keptJob(dir, id);
  document.product = change(document.product);
  fs.writeFileSync(jobFile(dir, id), JSON.stringify(document));
}

function withoutEstimate({ estimate, ...product }) {
  return product;
}

describe('a job across restarts of the server', () => {
  test('a made product is kept as stored; a pending one, or one of another engine, is made again', () => withJob(async (s) => {
    const { dir, made } = s;
    // A product made by this engine is trusted: a mark in its estimate
    // comes back untouched, which a build made again would not leave.
    const mark = (product) => ({ ...product, estimate: { ...product.estimate, seconds: 4242 } });
    const trusted = await s.again('SIGINT', STOPPED, () => rewriteProduct(dir, made.id, mark));
    assert.deepEqual(trusted, { ...made, product: mark(made.product) });

    const distrusted = [
      ['a pending product', () => ({ engine: 1, state: 'pending' })],
      ['a product of another engine', (product) => ({ ...product, engine: 2 })],
    ];
    for (const [name, change] of distrusted) {
      const job = await s.again('SIGINT', STOPPED, () => rewriteProduct(dir, made.id, change));
      assert.equal(job.id, made.id, name);
      assert.equal(job.revision, made.revision, name);
      // The replay may come before or after the build made again.
      const remade = job.product.state === 'ready' ? job : await changedJob(s.app, 0, (j) => j.product.state === 'ready');
      // The estimate is made again with what the controller reported by
      // then, which may be less than before the restart.
      assert.deepEqual(withoutEstimate(remade.product), withoutEstimate(made.product), name);
      assert.equal(remade.product.estimate.version, 1, name);
      assert.ok(remade.product.estimate.seconds > 0, name);
      assert.deepEqual(keptJob(dir, made.id).product, remade.product, name);
    }
  }));

  // The simulated machine comes back from a restart with its own work
  // offset, not the one the operator set: the run's rest would be cut
  // 360 × 230 mm away. The run's work offset tells the resume so.
  test('a run resumed on a machine whose work offset changed since is held until its zero is set', () => withJob(async (s) => {
    const { made } = s;
    const wco = (app) => app.all('controller:state').at(-1)?.args[1]?.status?.wco;
    s.app.socket.emit('command', 'simulator', 'gcode', 'G10 L2 P1 X-200 Y-150 Z-70');
    await until(() => wco(s.app)?.x === '-200.000', 10000);
    const from = s.app.events.length;
    await startJob(s.app, made);
    const running = await changedJob(s.app, from, (j) => j.id === made.id && j.run?.state === 'running');
    assert.deepEqual(running.run.workZero, { wcs: 'G54', wco: [-200, -150, -70] });
    s.app.socket.emit('command', 'simulator', 'gcode:stop', { force: true });
    const stopped = await changedJob(s.app, from, (j) => j.id === made.id && j.run?.state === 'interrupted', 10000);
    assert.equal(stopped.run.machineLost, false);

    const job = await s.again('SIGINT', STOPPED);
    await until(() => wco(s.app)?.x === '-560.000', 10000);
    const line = 20;
    const plan = await s.app.ask('job:resumePlan', { id: job.id, revision: job.revision, piece: 1, line });
    assert.equal(plan[0], null, JSON.stringify(plan));
    assert.ok(plan[1].warnings.some((w) => w.kind === 'workZeroChanged'), JSON.stringify(plan[1].warnings));
    const startFrom = { id: job.id, revision: job.revision, piece: 1, line, fingerprint: plan[1].fingerprint };
    const refused = await s.app.ask('job:startFrom', startFrom);
    assert.equal(refused[0]?.code, 'positionUnconfirmed', JSON.stringify(refused));
    s.app.socket.emit('command', 'simulator', 'gcode', 'G10 L2 P1 X-200 Y-150 Z-70');
    await until(() => wco(s.app)?.x === '-200.000', 10000);
    const again = await s.app.ask('job:resumePlan', { id: job.id, revision: job.revision, piece: 1, line });
    assert.ok(!again[1].warnings.some((w) => w.kind === 'workZeroChanged'), JSON.stringify(again[1].warnings));
    assert.deepEqual(await s.app.ask('job:startFrom', { ...startFrom, fingerprint: again[1].fingerprint }), [null]);
  }));

  // A stopping server still ends the run it closes the port under and
  // records it; a killed one left the run's progress on disk, which the
  // next start records.
  const ENDS = [
    { name: 'a server stopped mid-run', signal: 'SIGINT', exit: STOPPED },
    { name: 'a server killed mid-run', signal: 'SIGKILL', exit: { code: null, signal: 'SIGKILL' } },
  ];
  for (const end of ENDS) {
    test(`${end.name} brings the run back ended by the lost machine`, () => withJob(async (s) => {
      const { dir, made } = s;
      const started = await startJob(s.app, made);
      // The run is on disk before the server goes.
      const running = await until(() => {
        const kept = keptJob(dir, made.id);
        return kept.run?.state === 'running' ? kept.run : null;
      }, 10000);
      assert.equal(running.product, started.checksum);

      const job = await s.again(end.signal, end.exit);
      assert.equal(job.id, made.id);
      const { endedAt, stoppedAt, ...rest } = job.run;
      assert.deepEqual(rest, { ...running, state: 'interrupted', reason: 'disconnected', machineLost: true });
      assert.ok(Number.isInteger(endedAt) && endedAt >= running.startedAt, JSON.stringify(job.run));
      // The ended run is what the job file holds, so that a later start finds it ended too.
      assert.deepEqual(keptJob(dir, made.id).run, job.run);
      await workflowState(s.app, 0, 'idle');
      const listing = await call(s.server, 'GET', '/api/jobs', { token: s.token });
      assert.deepEqual(listing.json.jobs.map((r) => [r.outcome, r.programHash, r.startedAt]),
        [['disconnected', started.checksum, running.startedAt]]);
    }));
  }
});

// One move per source line, each of its own text, about 0.2 s long on the
// scripted machine: line n is MOVE(n).
const FIRST_MOVE = 3;
const LAST_MOVE = 62;
const MOVE = (n) => `G1 X${n % 2} Y${(n / 10).toFixed(1)} F300`;
const PLANNED = ['G21 G90', 'G0 X0 Y0'];
for (let n = FIRST_MOVE; n <= LAST_MOVE; n += 1) PLANNED.push(MOVE(n));
PLANNED.push('G0 X0 Y0', '');

// How often each move went to the machine among `lines`, by source line.
function movesSent(lines) {
  const counts = new Map();
  for (let n = FIRST_MOVE; n <= LAST_MOVE; n += 1) counts.set(n, lines.filter((l) => l === MOVE(n)).length);
  return counts;
}

// The source line of a move's text, or null.
function moveLine(text) {
  for (let n = FIRST_MOVE; n <= LAST_MOVE; n += 1) if (MOVE(n) === text) return n;
  return null;
}

// Runs `body` with the scripted GRBL, a server on a new data folder driving
// it with a paired app, and `made`, a job of PLANNED whose product is ready.
// `again(signal, exit)` stops the server with the signal and starts another
// on the folder, whose app opens the port again: the job replayed to it.
async function withGrblJob(body) {
  const dir = makeDataDir();
  const s = { dir, grbl: await startPlannerGrbl(), server: null, app: null };
  try {
    s.server = await start(dir, ['-v']);
    ({ token: s.token } = await pairFirstDevice(s.server));
    ({ app: s.app } = await join(s.server, s.token, s.grbl.path));
    await until(() => s.grbl.acknowledged.includes('$$'), 10000);
    s.made = await uploadJob(s.server, s.app, s.token, s.grbl.path, PLANNED.join('\n'));
    s.again = async (signal, exit, meanwhile = () => {}) => {
      s.app.close();
      assert.deepEqual(await s.server.stop(signal), exit);
      meanwhile();
      s.server = await start(dir, ['-v']);
      let job;
      ({ app: s.app, job } = await join(s.server, s.token, s.grbl.path));
      return job;
    };
    await body(s);
  } finally {
    s.app?.close();
    await s.server?.stop();
    await s.grbl.stop();
  }
}

// The resume road as an operator takes it once the machine stands: unlock,
// the plan of `line`, the start from it with the plan's fingerprint, to the
// run's end. What the machine received meanwhile.
async function resumeFrom(s, job, line) {
  const { app, grbl } = s;
  // What the machine still held of the run before goes first: it parses
  // the lines of its receive buffer as its planner frees.
  await until(() => grbl.executing() === null, 20000);
  const from = grbl.lines.length;
  app.socket.emit('command', grbl.path, 'unlock');
  await until(() => grbl.lines.slice(from).includes('$X'), 5000);
  const plan = await app.ask('job:resumePlan', { id: job.id, revision: job.revision, piece: 1, line });
  assert.equal(plan[0], null, JSON.stringify(plan));
  assert.equal(plan[1].sourceLine, line);
  const startFrom = { id: job.id, revision: job.revision, piece: 1, line, fingerprint: plan[1].fingerprint };
  // A machine lost with its run is set again before the rest runs: the plan
  // says so, and the start waits for it.
  if (job.run?.machineLost) {
    assert.equal(plan[1].warnings[0]?.kind, 'positionLost', JSON.stringify(plan[1].warnings));
    const refused = await app.ask('job:startFrom', startFrom);
    assert.equal(refused[0]?.code, 'positionUnconfirmed', JSON.stringify(refused));
    app.socket.emit('command', grbl.path, 'gcode', 'G10 L20 P1 X0 Y0 Z0');
    await until(() => grbl.lines.slice(from).includes('G10 L20 P1 X0 Y0 Z0'), 5000);
  }
  const running = app.events.length;
  const started = await app.ask('job:startFrom', startFrom);
  assert.deepEqual(started, [null]);
  await changedJob(app, running, (j) => j.id === job.id && j.run?.state === 'completed', 60000);
  return grbl.lines.slice(from);
}

// Every move from `line` on went to the machine once, none before it.
function assertResumedFrom(lines, line) {
  const expected = new Map();
  for (let n = FIRST_MOVE; n <= LAST_MOVE; n += 1) expected.set(n, n >= line ? 1 : 0);
  assert.deepEqual(movesSent(lines), expected);
}

describe('a job resumed from its line after a restart of the server', () => {
  test('a clean restart with the job idle gives the controller its program, and a start from a line runs it', () =>
    withGrblJob(async (s) => {
      const job = await s.again('SIGINT', STOPPED);
      assert.equal(job.id, s.made.id);
      // The joining app hears the program the controller holds.
      const status = await until(() => s.app.all('sender:status').map((e) => e.args[0]).findLast((st) => st.total > 0),
        10000);
      assert.equal(status.name, s.made.name);
      assert.ok(status.total >= s.made.product.lines, JSON.stringify(status));
      assertResumedFrom(await resumeFrom(s, job, 50), 50);
    }));

  // A stopped server records the run it ends; a killed one leaves its
  // progress on disk, which the next start records as the run's end.
  // A server that ends by itself may first stop the machine, and then
  // records a stop rather than the lost link.
  const ENDS = [
    { name: 'stopped', signal: 'SIGINT', exit: STOPPED, outcomes: ['disconnected', 'stopped'] },
    { name: 'killed', signal: 'SIGKILL', exit: { code: null, signal: 'SIGKILL' }, outcomes: ['disconnected'] },
  ];
  for (const end of ENDS) {
    test(`a server ${end.name} mid-run brings its run back with the line to resume from`, () => withGrblJob(async (s) => {
      const { grbl, made } = s;
      const started = await startJob(s.app, made);
      await until(() => (moveLine(grbl.executing()) ?? 0) >= 30, 30000);
      // A killed server's machine resets as the port goes, where it is; a
      // stopped one's runs on, or is held and reset by the server.
      let onLine;
      const job = await s.again(end.signal, end.exit, () => {
        if (end.signal === 'SIGKILL') grbl.restart();
        onLine = moveLine(grbl.resets.at(-1)?.executing ?? grbl.executing());
      });
      assert.ok(onLine >= 30, String(onLine));
      assert.equal(job.run.state, 'interrupted', JSON.stringify(job.run));
      assert.ok(end.outcomes.includes(job.run.reason), JSON.stringify(job.run));
      assert.equal(job.run.product, started.checksum);
      const { stoppedAt } = job.run;
      assert.ok(stoppedAt, JSON.stringify(job.run));
      // Never past the line the machine was on, and not far behind it.
      assert.ok(stoppedAt.sourceLine <= onLine && stoppedAt.sourceLine >= onLine - 20,
        `${JSON.stringify(stoppedAt)} with the machine on ${onLine}`);
      assert.equal(stoppedAt.productLine, stoppedAt.sourceLine);

      const listing = await until(async () => {
        const answer = await call(s.server, 'GET', '/api/jobs', { token: s.token });
        return answer.json?.jobs?.length > 0 ? answer.json.jobs : null;
      }, 10000);
      assert.deepEqual(listing.map((r) => [r.outcome, r.programHash, r.startedAt]),
        [[job.run.reason, started.checksum, job.run.startedAt]]);
      assert.equal(listing[0].stoppedLine, stoppedAt.productLine);

      assertResumedFrom(await resumeFrom(s, job, stoppedAt.sourceLine), stoppedAt.sourceLine);
    }));
  }
});

describe('a machine lost under a running job', () => {
  test('the pty bridge killed mid-run ends the run "disconnected", in the job and in the history', async () => {
    const dir = makeDataDir();
    const server = await start(dir, ['-v']);
    const pty = await startSimulatorPty();
    let app;
    try {
      const { token } = await pairFirstDevice(server);
      ({ app } = await join(server, token, pty.path));
      await until(() => server.log().includes(`opened ${pty.path} at 115200 baud`), 10000);
      const made = await uploadJob(server, app, token, pty.path, SOURCE);
      const from = app.events.length;
      await startJob(app, made);
      await pty.stop();

      const closed = await until(() => app.events.slice(from).find((e) => e.event === 'serialport:close'), 10000);
      assert.deepEqual(closed.args, [{ inuse: false, port: pty.path }]);
      // The port's sockets went with it: the job file tells the run's end.
      const ended = await until(() => {
        const kept = keptJob(dir, made.id);
        return kept.run?.state === 'interrupted' ? kept : null;
      }, 10000);
      assert.equal(ended.run.reason, 'disconnected');
      assert.equal(ended.run.machineLost, true);
      assert.ok(ended.run.endedAt >= ended.run.startedAt, JSON.stringify(ended.run));
      const record = await until(async () => {
        const listing = await call(server, 'GET', '/api/jobs', { token });
        return listing.json?.jobs?.find((r) => r.outcome === 'disconnected') ?? null;
      }, 10000);
      assert.equal(record.port, pty.path);
      assert.equal(record.programHash, ended.run.product);
    } finally {
      app?.close();
      await server.stop();
      await pty.stop();
    }
  });
});
