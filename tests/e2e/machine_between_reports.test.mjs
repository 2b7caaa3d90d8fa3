// Stops and pauses in the moments when the last status report does not
// describe the machine: a dwell or a spindle wait that grblHAL and FluidNC
// report as Idle while the program's next lines wait unread behind it, a
// feed hold that keeps what it planned, a refused line read while the lines
// before it still run. The machines are scripted controllers that answer as
// the firmware does; the app is an npm socket.io client.
import { afterEach, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { call, until } from './support/pair_client.mjs';
import { startServerOnPlannerGrbl } from './support/planner_grbl.mjs';
import { changedJob, startJob, uploadJob, workflowState } from './support/job_flow.mjs';

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

function lastState(app) {
  return app.all('controller:state').at(-1)?.args[1]?.status?.activeState;
}

async function historyRecord(server, token, holds) {
  return until(async () => (await call(server, 'GET', '/api/jobs', { token })).json?.jobs?.find(holds) ?? null, 10000);
}

const moves = (n, from = 0) => Array.from({ length: n }, (_, i) => `G1 X${(from + i) % 2 ? 0 : 4} Y${from + i}`);

// A job whose spindle starts with a spin-up wait at its start, or one that
// dwells after a few cuts; the lines after the wait plunge and cut.
const MOMENTS = [
  {
    name: 'during the spindle\'s spin-up wait at the start of a job',
    options: { spindleDelayMs: 3000 },
    lines: ['G21 G90 G1 F1200', 'M3 S1000', 'G1 Z-1 F300', ...moves(30)],
    wait: 'M3 S1000',
  },
  {
    name: 'during a dwell mid-job',
    options: {},
    lines: ['G21 G90 G1 F1200', 'M3 S1000', ...moves(6), 'G4 P3', 'G1 Z-1 F300', ...moves(30, 6)],
    wait: 'G4 P3',
  },
];

describe('a forced stop while the machine reports Idle but holds lines', () => {
  let rig;
  afterEach(() => rig?.stop());

  for (const firmware of ['grblHAL', 'FluidNC']) {
    for (const moment of MOMENTS) {
      test(`${firmware}: ${moment.name}, it is reset and runs nothing more; the run ends where it stood`, async () => {
        rig = await startServerOnPlannerGrbl({ firmware, spindle: true, ...moment.options });
        const { server, grbl, app, token } = rig;
        const job = await uploadJob(server, app, token, grbl.path, `${moment.lines.join('\n')}\n`);
        await startJob(app, job);
        await until(() => grbl.executing() === moment.wait && grbl.unread().length > 0 && lastState(app) === 'Idle', 10000);
        const [x, y, z] = grbl.position();
        const answered = grbl.acknowledged.length;
        const waitLine = moment.lines.indexOf(moment.wait) + 1;

        const from = app.events.length;
        app.socket.emit('command', grbl.path, 'gcode:stop', { force: true });
        await until(() => grbl.resets.length > 0, 3000);
        assert.equal(grbl.spindle(), 0);
        const stopped = await changedJob(app, from, (j) => j.id === job.id && j.run?.state === 'interrupted'
          && j.run.stoppedAt, 10000);
        assert.equal(stopped.run.reason, 'stopped');
        // The machine stood in the wait, at the start of the line after it:
        // a resume goes on from one of the two, never from further on.
        const { productLine } = stopped.run.stoppedAt;
        assert.ok(productLine === waitLine || productLine === waitLine + 1, JSON.stringify(stopped.run));

        // Well past the wait's end nothing more was planned or moved.
        await sleep(3500);
        assert.deepEqual(grbl.acknowledged.slice(answered).filter((t) => !t.startsWith('$')), []);
        assert.deepEqual(grbl.position(), [x, y, z]);
        assert.equal(grbl.spindle(), 0);
        const record = await historyRecord(server, token, (r) => r.outcome === 'stopped');
        assert.equal(record.stoppedLine, productLine);
      });
    }
  }
});

// A long program of short cuts, the spindle on.
const cuts = () => ['G21 G90 G1 F600', 'M3 S800', ...moves(120)];

describe('a job paused, then stopped without force, on GRBL 1.1h', () => {
  let rig;
  afterEach(() => rig?.stop());

  test('the held machine is reset, its spindle stops, and the run is recorded where it held', async () => {
    rig = await startServerOnPlannerGrbl({ spindle: true });
    const { server, grbl, app, token } = rig;
    const lines = cuts();
    const job = await uploadJob(server, app, token, grbl.path, `${lines.join('\n')}\n`);
    await startJob(app, job);
    await until(() => grbl.acknowledged.filter((t) => /^G1 X/.test(t)).length >= 30, 20000);
    const pausing = app.events.length;
    app.socket.emit('command', grbl.path, 'gcode:pause');
    await workflowState(app, pausing, 'paused');
    await until(() => lastState(app) === 'Hold', 5000);
    // Held, the machine keeps what it planned and the rest unread.
    assert.ok(grbl.unread().length > 0);
    assert.equal(grbl.spindle(), 800);
    const executing = grbl.executing();

    const from = app.events.length;
    app.socket.emit('command', grbl.path, 'gcode:stop');
    await until(() => grbl.resets.length > 0, 5000);
    assert.equal(grbl.resets[0].executing, executing);
    assert.equal(grbl.spindle(), 0);
    const stopped = await changedJob(app, from, (j) => j.id === job.id && j.run?.state === 'interrupted'
      && j.run.stoppedAt, 10000);
    assert.equal(stopped.run.reason, 'stopped');
    assert.equal(stopped.run.stoppedAt.productLine, lines.indexOf(executing) + 1, JSON.stringify(stopped.run));
    const record = await historyRecord(server, token, (r) => r.outcome === 'stopped');
    assert.equal(record.stoppedLine, lines.indexOf(executing) + 1);
  });

  test('a stop without force while the machine cuts lets it run out; a new start waits until it has', async () => {
    rig = await startServerOnPlannerGrbl({ spindle: true });
    const { server, grbl, app, token } = rig;
    const lines = cuts();
    const job = await uploadJob(server, app, token, grbl.path, `${lines.join('\n')}\n`);
    await startJob(app, job);
    await until(() => grbl.acknowledged.filter((t) => /^G1 X/.test(t)).length >= 30 && grbl.unread().length > 60, 20000);
    const from = app.events.length;
    app.socket.emit('command', grbl.path, 'gcode:stop');
    await workflowState(app, from, 'idle');

    const { id, revision } = job;
    const { checksum } = job.product;
    const checked = await app.ask('job:check', { id, revision, checksum });
    assert.equal(checked[0], null, JSON.stringify(checked));
    const sentBefore = grbl.lines.length;
    const refused = await app.ask('job:start', { id, revision, checksum, check: checked[1].fingerprint });
    assert.equal(refused[0]?.code, 'machineBusy', JSON.stringify(refused));
    assert.match(refused[0].message, /still holds lines/);
    const fromLine = await app.ask('job:startFrom', { id, revision, piece: 1 });
    assert.equal(fromLine[0]?.code, 'machineBusy', JSON.stringify(fromLine));
    assert.equal(grbl.resets.length, 0);

    // Once it has run them out, the job starts, and its lines never overrun
    // the receive buffer.
    await until(() => grbl.executing() === null && grbl.unread() === '', 30000);
    await until(async () => {
      const again = await app.ask('job:check', { id, revision, checksum });
      const started = await app.ask('job:start', { id, revision, checksum, check: again[1].fingerprint });
      return started[0] === null;
    }, 5000);
    await until(() => grbl.lines.length > sentBefore + 20, 10000);
    assert.equal(grbl.overflowed, false);
  });
});

describe('a refused line read while the lines before it still run', () => {
  let rig;
  afterEach(() => rig?.stop());

  for (const firmware of ['grblHAL', 'FluidNC']) {
    test(`${firmware}: the pause and its reason are told once the machine has run the lines before it`, async () => {
      rig = await startServerOnPlannerGrbl({ firmware });
      const { server, grbl, app, token } = rig;
      // Each cut takes about half a second: the refused line is read at once.
      const before = ['G21 G90 G1 F600', ...moves(6)];
      const lines = [...before, 'G5 X3 Y3', ...moves(6, 6)];
      const job = await uploadJob(server, app, token, grbl.path, `${lines.join('\n')}\n`);
      // What the machine executes as each notice reaches the app.
      const seen = [];
      app.socket.on('job:event', (e) => { if (e.event === 'paused') seen.push(['paused', grbl.executing()]); });
      app.socket.on('sender:status', (s) => { if (s.holdReason?.err) seen.push(['holdReason', grbl.executing()]); });
      app.socket.on('workflow:state', (s) => { if (s === 'paused') seen.push(['paused state', grbl.executing()]); });
      const from = app.events.length;
      await startJob(app, job);
      await until(() => grbl.refused.length > 0, 10000);
      assert.ok(before.includes(grbl.executing()), 'the machine still runs the lines before the refused one');
      await workflowState(app, from, 'paused');
      const told = await until(() => app.all('job:event').find((e) => e.args[0].event === 'paused'), 10000);
      assert.match(told.args[0].body, /^Line 8: error:/);
      await until(() => seen.some(([what]) => what === 'holdReason'), 5000);
      for (const [what, executing] of seen) {
        assert.ok(!before.includes(executing), `${what} came while the machine ran ${executing}`);
      }
    });
  }
});
