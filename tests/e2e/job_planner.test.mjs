// Jobs on a machine that answers as GRBL 1.1h does: "ok" once a line is
// planned, while the machine executes up to a planner's depth behind. Where a
// run stops, how an error near a program's end is told, what the apps hear of
// a port lost mid-job and what an alarm mid-job leaves behind.
import { afterEach, beforeEach, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { call, until } from './support/pair_client.mjs';
import { startServerOnPlannerGrbl } from './support/planner_grbl.mjs';
import { changedJob, startJob, uploadJob, workflowState } from './support/job_flow.mjs';

// Short moves around one long one: while the machine executes the long line
// 46 its planner holds lines 46 to 60, all of them acknowledged.
function programAroundLongMove() {
  const lines = ['G21 G90 G1 F6000'];
  for (let n = 2; n <= 80; n += 1) {
    lines.push(n === 46 ? 'G1 X60 Y0.46 F300' : `G1 X${n % 2} Y${(n / 100).toFixed(2)} F6000`);
  }
  return lines;
}

async function historyRecord(server, token, holds) {
  return until(async () => (await call(server, 'GET', '/api/jobs', { token })).json?.jobs?.find(holds) ?? null, 10000);
}

function statusQueries(grbl) {
  return grbl.raw.split('?').length - 1;
}

async function reportsAsked(grbl, count) {
  const asked = statusQueries(grbl);
  await until(() => statusQueries(grbl) >= asked + count, 5000);
}

function lastSender(app) {
  return app.all('sender:status').at(-1)?.args[0];
}

describe('jobs on a machine that plans ahead', () => {
  let rig;
  let server;
  let grbl;
  let app;
  let token;

  beforeEach(async () => {
    // The machine's travel ends at X 100.
    rig = await startServerOnPlannerGrbl({ softLimit: ({ x }) => x > 100 });
    ({ server, grbl, app, token } = rig);
  });
  afterEach(() => rig?.stop());

  test('a reset stops the run at the line the machine executes, not the last one acknowledged', async () => {
    const lines = programAroundLongMove();
    const job = await uploadJob(server, app, token, grbl.path, `${lines.join('\n')}\n`);
    await startJob(app, job);
    await until(() => grbl.executing() === lines[45] && lastSender(app)?.received >= 60, 20000);
    assert.equal(grbl.acknowledged.filter((text) => !text.startsWith('$')).at(-1), lines[59]);

    const from = app.events.length;
    app.socket.emit('command', grbl.path, 'reset');
    const stopped = await changedJob(app, from, (j) => j.id === job.id && j.run?.state === 'interrupted' && j.run.stoppedAt);
    // The server tells the apps of the stop without waiting for the machine
    // to read the reset byte, so the scripted machine may read it later.
    await until(() => grbl.resets.length > 0, 5000);
    assert.deepEqual(grbl.resets.at(-1), { executing: lines[45], inMotion: true });
    assert.deepEqual(stopped.run.stoppedAt, { piece: 1, productLine: 46, sourceLine: 46 });
    const record = await historyRecord(server, token, (r) => r.outcome === 'stopped');
    assert.equal(record.stoppedLine, 46);
    await until(() => lastSender(app)?.stoppedLine === 46, 5000);

    const plan = await app.ask('job:resumePlan',
      { id: job.id, revision: job.revision, piece: stopped.run.stoppedAt.piece, line: stopped.run.stoppedAt.sourceLine });
    assert.equal(plan[0], null, JSON.stringify(plan));
    assert.equal(plan[1].productLine, 46);
  });

  test('a line refused among the last buffered ones holds the run until the operator stops it', async () => {
    const lines = ['G21 G90 G1 F3000', 'G1 X1', 'G1 X2', 'G1 X3', 'G5 X1', 'G1 X5', 'G1 X6', 'G1 X7', 'G1 X8', 'G1 X9', 'G1 X10'];
    const job = await uploadJob(server, app, token, grbl.path, `${lines.join('\n')}\n`);
    const from = app.events.length;
    await startJob(app, job);
    await workflowState(app, from, 'paused');
    // The machine ran every other line and answered the closing wait.
    await until(() => grbl.acknowledged.includes('G4 P0.5') && grbl.executing() === null, 20000);
    const held = await until(() => {
      const status = lastSender(app);
      return status?.received === status?.total && status.holdReason?.err ? status : null;
    }, 5000);
    assert.match(held.holdReason.msg, /^Line 5: error:20 \(/);
    const told = await until(() => app.all('job:event').find((e) => e.args[0].event === 'paused'), 10000);
    assert.match(told.args[0].body, /^Line 5: error:20 \(/);
    // Well past the idle time that ends a finished run, it is still held.
    await new Promise((resolve) => setTimeout(resolve, 1500));
    assert.equal(app.all('job:changed').map((e) => e.args[0].job).find((j) => j.run?.state === 'completed'), undefined);
    assert.equal(app.all('job:event').find((e) => e.args[0].event === 'completed'), undefined);
    assert.equal(app.all('workflow:state').at(-1).args[0], 'paused');

    const stopping = app.events.length;
    app.socket.emit('command', grbl.path, 'gcode:stop');
    const stopped = await changedJob(app, stopping, (j) => j.id === job.id && j.run?.state === 'interrupted' && j.run.stoppedAt);
    assert.equal(stopped.run.reason, 'stopped');
    // A resume from where it stopped runs the refused line again.
    assert.ok(stopped.run.stoppedAt.productLine <= 5, JSON.stringify(stopped.run));
    const record = await historyRecord(server, token, () => true);
    assert.equal(record.outcome, 'stopped');
    assert.ok(record.stoppedLine <= 5, JSON.stringify(record));
  });

  test('a port lost mid-job tells the joined app of the job\'s end before the port\'s', async () => {
    const lines = programAroundLongMove();
    const job = await uploadJob(server, app, token, grbl.path, `${lines.join('\n')}\n`);
    await startJob(app, job);
    await until(() => grbl.executing() === lines[45] && lastSender(app)?.received >= 60, 20000);
    // The server places the machine on line 46 from a report it asked for
    // while that line runs: the second query from now comes after one.
    await reportsAsked(grbl, 2);
    const from = app.events.length;
    await grbl.stop();
    await app.next('serialport:close');
    const after = app.events.slice(from);
    const closed = after.findIndex((e) => e.event === 'serialport:close');
    const ended = after.findIndex((e) => e.event === 'job:changed' && e.args[0].job.run?.state === 'interrupted');
    const idle = after.findIndex((e) => e.event === 'workflow:state' && e.args[0] === 'idle');
    assert.ok(ended >= 0 && ended < closed, JSON.stringify(after.map((e) => e.event)));
    assert.ok(idle >= 0 && idle < closed, JSON.stringify(after.map((e) => e.event)));
    const { run } = after[ended].args[0].job;
    assert.equal(run.reason, 'disconnected');
    assert.equal(run.machineLost, true);
    const record = await historyRecord(server, token, () => true);
    assert.equal(record.outcome, 'disconnected');
    assert.equal(record.stoppedLine, 46);
  });

  test('after an alarm mid-job the run has ended and the alarm\'s commands go through', async () => {
    const lines = ['G21 G90 G1 F6000', ...Array.from({ length: 10 }, (_, i) => `G1 X${i + 1}`), 'G1 X500', 'G1 X2', 'G1 X1'];
    const job = await uploadJob(server, app, token, grbl.path, `${lines.join('\n')}\n`);
    const from = app.events.length;
    await startJob(app, job);
    const ended = await changedJob(app, from, (j) => j.id === job.id && j.run?.state === 'interrupted');
    assert.equal(ended.run.reason, 'alarm');
    await workflowState(app, from, 'idle');
    const record = await historyRecord(server, token, () => true);
    assert.equal(record.outcome, 'alarm');
    assert.equal(record.alarm, 'Soft limit');

    // The firmware waits for a reset, then for an unlock or homing.
    const asking = app.events.length;
    app.socket.emit('command', grbl.path, 'reset');
    await until(() => grbl.resets.length === 1, 5000);
    app.socket.emit('command', grbl.path, 'unlock');
    await until(() => grbl.lines.includes('$X'), 5000);
    app.socket.emit('command', grbl.path, 'homing');
    await until(() => grbl.lines.includes('$H'), 5000);
    assert.deepEqual(app.events.slice(asking).filter((e) => e.event === 'command:rejected').map((e) => e.args[0]), []);
  });
});
