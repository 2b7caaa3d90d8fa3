// What the server says of a run follows the line the machine executes, not
// the last one it answered: on a scripted GRBL (and grblHAL, with its planner
// of 100 blocks) that answers lines long before it runs them and whose
// step-segment buffer holds the tails of several more, the stop line of a
// reset, a forced stop and a stop without force, the progress after the last
// answer, and a tool change's notice.
import { afterEach, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { call, until } from './support/pair_client.mjs';
import { startServerOnPlannerGrbl } from './support/planner_grbl.mjs';
import { changedJob, startJob, uploadJob } from './support/job_flow.mjs';

// Short moves that never cross: each one is a few milliseconds of motion,
// shorter than one step segment, so the segment buffer holds six of them
// beyond the planner's fifteen.
function shortMoves(count) {
  const lines = ['G21 G90 G1 F1200'];
  for (let n = 2; n <= count; n += 1) lines.push(`G1 X${(n / 10).toFixed(1)} Y${n % 2 ? '0.1' : '0'}`);
  return lines;
}

// Moves of 1 mm at 600 mm/min: 100 ms each.
function steadyMoves(count) {
  const lines = ['G21 G90 G1 F600'];
  for (let n = 2; n <= count; n += 1) lines.push(`G1 X${n - 1} Y${n % 2}`);
  return lines;
}

async function historyRecord(server, token, holds) {
  return until(async () => (await call(server, 'GET', '/api/jobs', { token })).json?.jobs?.find(holds) ?? null, 10000);
}

function lastSender(app) {
  return app.all('sender:status').at(-1)?.args[0];
}

// The 1-based number of the program line the machine executes, or null.
function executingLine(grbl, lines) {
  const text = grbl.executing();
  return text === null ? null : lines.indexOf(text) + 1;
}

describe('the line a run stops at is the one the machine executes', () => {
  let rig;
  afterEach(() => rig?.stop());

  const machines = [
    { firmware: 'grbl', segments: 6 },      // a planner of 15 blocks
    { firmware: 'grblHAL', segments: 10 },  // a planner of 100 blocks
  ];
  const stops = [
    { name: 'a reset', stop: (app, port) => app.socket.emit('command', port, 'reset') },
    { name: 'a forced stop', stop: (app, port) => app.socket.emit('command', port, 'gcode:stop', { force: true }) },
  ];
  for (const machine of machines) for (const { name, stop } of stops) {
    test(`${name} among short moves on ${machine.firmware} names the line being cut, never one past it`, async () => {
      rig = await startServerOnPlannerGrbl(machine);
      const { server, grbl, app, token } = rig;
      const lines = shortMoves(400);
      const job = await uploadJob(server, app, token, grbl.path, `${lines.join('\n')}\n`);
      await startJob(app, job);
      await until(() => executingLine(grbl, lines) >= 120, 20000);
      const from = app.events.length;
      stop(app, grbl.path);
      const stopped = await changedJob(app, from, (j) => j.id === job.id && j.run?.state === 'interrupted' && j.run.stoppedAt);
      await until(() => grbl.resets.length > 0, 5000);
      const cut = lines.indexOf(grbl.resets.at(-1).executing) + 1;
      assert.ok(cut > 0, JSON.stringify(grbl.resets));
      const { sourceLine } = stopped.run.stoppedAt;
      assert.ok(sourceLine <= cut && sourceLine >= cut - 1, `stopped at ${sourceLine}, the machine cut ${cut}`);
      const record = await historyRecord(server, token, (r) => r.outcome === 'stopped');
      assert.equal(record.stoppedLine, sourceLine);
      await until(() => lastSender(app)?.stoppedLine === sourceLine, 5000);
      const plan = await app.ask('job:resumePlan',
        { id: job.id, revision: job.revision, piece: stopped.run.stoppedAt.piece, line: sourceLine });
      assert.equal(plan[0], null, JSON.stringify(plan));
      assert.equal(plan[1].productLine, sourceLine);
    });
  }

  test('a stop without force records the line after the last one the machine ran, once it has stopped', async () => {
    rig = await startServerOnPlannerGrbl({ segments: 6 });
    const { server, grbl, app, token } = rig;
    const lines = steadyMoves(80);
    const job = await uploadJob(server, app, token, grbl.path, `${lines.join('\n')}\n`);
    await startJob(app, job);
    await until(() => executingLine(grbl, lines) >= 10, 20000);
    let runningWhenEnded;
    app.socket.on('job:changed', ({ job: changed }) => {
      if (changed.run?.state === 'interrupted' && runningWhenEnded === undefined) runningWhenEnded = grbl.executing();
    });
    const from = app.events.length;
    app.socket.emit('command', grbl.path, 'gcode:stop');
    const stopped = await changedJob(app, from, (j) => j.id === job.id && j.run?.state === 'interrupted' && j.run.stoppedAt);
    // Nothing stops the machine: it ran what it held, and only then did the
    // run end.
    assert.equal(runningWhenEnded, null);
    assert.equal(grbl.resets.length, 0);
    const ran = grbl.lines.filter((text) => lines.includes(text));
    assert.deepEqual(ran, lines.slice(0, ran.length));
    assert.ok(ran.length > 25, `${ran.length} lines ran`);
    assert.equal(stopped.run.stoppedAt.sourceLine, ran.length + 1);
    const record = await historyRecord(server, token, (r) => r.outcome === 'stopped');
    assert.equal(record.stoppedLine, ran.length + 1);
  });
});

describe('progress follows the machine to its last line', () => {
  let rig;
  afterEach(() => rig?.stop());

  test('after the last answer the remaining time counts down while the machine cuts, and nothing holds', async () => {
    rig = await startServerOnPlannerGrbl({ segments: 6 });
    const { server, grbl, app, token } = rig;
    const lines = steadyMoves(40);
    const job = await uploadJob(server, app, token, grbl.path, `${lines.join('\n')}\n`);
    const seen = [];
    app.socket.on('sender:status', (status) => seen.push({ ...status, cutting: grbl.executing() }));
    const from = app.events.length;
    await startJob(app, job);
    await changedJob(app, from, (j) => j.id === job.id && j.run?.state === 'completed');
    // Every program line answered but the closing wait, which is answered
    // once the machine has run the rest.
    const answered = seen.findIndex((s) => s.total > 0 && s.received >= s.total - 1);
    assert.ok(answered >= 0, JSON.stringify(seen.at(-1)));
    assert.notEqual(seen[answered].cutting, null, 'the machine had stopped at the last answer');
    const after = seen.slice(answered).filter((s) => s.cutting !== null);
    assert.ok(after.length >= 3, JSON.stringify(after.map((s) => [s.received, s.remainingTime])));
    assert.ok(after[0].remainingTime >= 500, JSON.stringify(after[0]));
    for (let i = 1; i < after.length; i += 1) {
      assert.ok(after[i].remainingTime <= after[i - 1].remainingTime + 100, JSON.stringify(after.map((s) => s.remainingTime)));
    }
    assert.ok(after.at(-1).remainingTime < after[0].remainingTime);
    assert.deepEqual(seen.filter((s) => s.hold).map((s) => s.holdReason), [], 'held while the machine cut');
  });

  test('a tool change is told, and holds the run, once the machine has run every line before it', async () => {
    rig = await startServerOnPlannerGrbl({ segments: 6 });
    const { server, grbl, app, token } = rig;
    const lines = [...steadyMoves(25), 'T2 M6', 'G1 X0 Y0'];
    const job = await uploadJob(server, app, token, grbl.path, `${lines.join('\n')}\n`);
    const seen = {};
    const note = (what) => {
      if (!(what in seen)) seen[what] = { executing: grbl.executing(), acknowledged: grbl.acknowledged.length };
    };
    app.socket.on('workflow:state', (state) => { if (state === 'paused') note('paused'); });
    app.socket.on('job:event', (event) => { if (event.event === 'paused') note('told'); });
    app.socket.on('sender:status', (status) => { if (status.hold) note('held'); });
    await startJob(app, job);
    await until(() => seen.paused && seen.told && seen.held, 20000);
    for (const [what, at] of Object.entries(seen)) assert.equal(at.executing, null, `${what} while the machine cut`);
    const told = app.all('job:event').find((e) => e.args[0].event === 'paused').args[0];
    assert.match(told.body, /M6/);
    // The line after the tool change waits for the operator.
    assert.equal(grbl.lines.includes('G1 X0 Y0'), false);
  });
});
