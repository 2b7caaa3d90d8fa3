// Runs whose lines the controller refuses, on machines that answer as GRBL
// 1.1h and grblHAL do: a run never ends as plainly done when lines of it were
// skipped, the lines grblHAL refuses only because of an earlier refusal are
// sent again after ▶, the server's own polls leave grblHAL's error state
// alone, and a job does not start in alarm.
import { afterEach, beforeEach, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { call, until } from './support/pair_client.mjs';
import { startServerOnPlannerGrbl } from './support/planner_grbl.mjs';
import { changedJob, startJob, uploadJob, workflowState } from './support/job_flow.mjs';

async function historyRecord(server, token, holds) {
  return until(async () => (await call(server, 'GET', '/api/jobs', { token })).json?.jobs?.find(holds) ?? null, 10000);
}

function lastSender(app) {
  return app.all('sender:status').at(-1)?.args[0];
}

function jobEvent(app, from, name, limitMs = 20000) {
  return until(() => app.events.slice(from).find((e) => e.event === 'job:event' && e.args[0].event === name)?.args[0],
    limitMs);
}

// Short moves at a high feed: `count` of them after the units and feed line.
function moves(count) {
  return ['G21 G90 G1 F6000', ...Array.from({ length: count }, (_, i) => `G1 X${(i % 7) + 1} Y${i % 2}`)];
}

// Presses ▶ once the paused run has every line answered and the machine has
// run what it planned; the run's end event after it.
async function resumeToEnd(rig, from) {
  const { app, grbl } = rig;
  await workflowState(app, from, 'paused');
  await until(() => {
    const status = lastSender(app);
    return status?.hold && status.holdReason?.err && status.sent === status.received && grbl.executing() === null;
  }, 20000);
  const resumed = app.events.length;
  app.socket.emit('command', grbl.path, 'gcode:resume');
  return { resumed, completed: await jobEvent(app, resumed, 'completed') };
}

describe('lines refused by GRBL 1.1h', () => {
  let rig;
  beforeEach(async () => { rig = await startServerOnPlannerGrbl({ softLimit: ({ x }) => x > 100 }); });
  afterEach(() => rig?.stop());

  test('a run whose lines were refused ends completed and names every refused line', async () => {
    const { server, grbl, app, token } = rig;
    const lines = ['G21 G90 G1 F6000', 'G1 X1', 'G5 X3 Y3', 'G1 X2', 'G1 X10 Y10 Z', 'G1 X3', 'G1 X0 Q5', 'G1 X4'];
    const job = await uploadJob(server, app, token, grbl.path, `${lines.join('\n')}\n`);
    const from = app.events.length;
    await startJob(app, job);
    const { completed } = await resumeToEnd(rig, from);

    const refused = [[3, 'G5 X3 Y3', 20], [5, 'G1 X10 Y10 Z', 2], [7, 'G1 X0 Q5', 20]];
    assert.deepEqual(grbl.refused.map((r) => [r.text, r.code]), refused.map(([, text, code]) => [text, code]));
    assert.equal(completed.refused, 3);
    assert.deepEqual(completed.refusedLines.map((l) => [l.line, l.text, l.code]), refused);
    assert.match(completed.refusedLines[0].error, /^error:20 /);
    assert.doesNotMatch(completed.body, /is done\./);
    assert.match(completed.body, /refused 3 lines .*line 3 \(G5 X3 Y3\): error:20/);

    const record = await historyRecord(server, token, (r) => r.outcome === 'completed');
    assert.equal(record.refused, 3);
    assert.deepEqual(record.refusedLines.map((l) => [l.line, l.text, l.code]), refused);
    // The log names the program in each line of the run.
    const name = record.name.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');
    for (const [line, text] of refused) {
      assert.match(server.log(), new RegExp(`INFO .*${name}: line ${line} refused: ${text}: error:`), server.log());
    }
    assert.match(server.log(), new RegExp(`INFO .*${name}: paused: Line 3: error:20`));
    await until(() => new RegExp(`recorded the run \\S+ of ${name} \\(Completed, 3 lines refused\\)`).test(server.log()), 5000);
  });

  test('a clean run keeps its record and its end as they were', async () => {
    const { server, grbl, app, token } = rig;
    const job = await uploadJob(server, app, token, grbl.path, `${moves(6).join('\n')}\n`);
    const from = app.events.length;
    await startJob(app, job);
    const completed = await jobEvent(app, from, 'completed');
    assert.doesNotMatch(completed.body, /refused/);
    assert.equal(completed.refused, undefined);
    const record = await historyRecord(server, token, (r) => r.outcome === 'completed');
    assert.equal(record.refused, undefined);
    assert.equal(record.refusedLines, undefined);
  });

  test('a job does not start while the machine is in alarm', async () => {
    const { server, grbl, app, token } = rig;
    const job = await uploadJob(server, app, token, grbl.path, `${moves(4).join('\n')}\n`);
    app.socket.emit('command', grbl.path, 'gcode', 'G0 X500');
    await until(() => app.all('controller:state').at(-1)?.args[1]?.status?.activeState === 'Alarm', 10000);
    await until(() => /INFO .*alarm 2 on .*: Soft limit/.test(server.log()), 5000);

    const { id, revision } = job;
    const { checksum } = job.product;
    const checked = await app.ask('job:check', { id, revision, checksum });
    assert.equal(checked[0], null, JSON.stringify(checked));
    const received = grbl.lines.length;
    const started = await app.ask('job:start', { id, revision, checksum, check: checked[1].fingerprint });
    assert.equal(started[0]?.code, 'machineAlarm', JSON.stringify(started));
    assert.match(started[0].message, /alarm.*[Uu]nlock.*home/);
    const fromLine = await app.ask('job:startFrom', { id, revision, piece: 1 });
    assert.equal(fromLine[0]?.code, 'machineAlarm', JSON.stringify(fromLine));
    await new Promise((resolve) => setTimeout(resolve, 300));
    assert.deepEqual(grbl.lines.slice(received).filter((l) => !l.startsWith('$')), []);
  });
});

describe('lines refused by grblHAL', () => {
  let rig;
  beforeEach(async () => { rig = await startServerOnPlannerGrbl({ firmware: 'grblHAL' }); });
  afterEach(() => rig?.stop());

  test('a program runs to its end: the server asks nothing of the machine that it would refuse mid-run', async () => {
    const { server, grbl, app, token } = rig;
    const lines = moves(80);
    const job = await uploadJob(server, app, token, grbl.path, `${lines.join('\n')}\n`);
    const from = app.events.length;
    await startJob(app, job);
    const completed = await jobEvent(app, from, 'completed');
    assert.doesNotMatch(completed.body, /refused/);
    assert.deepEqual(grbl.refused, []);
    assert.deepEqual(grbl.acknowledged.filter((text) => !text.startsWith('$') && text !== 'G4 P0.5'), lines);
    const record = await historyRecord(server, token, (r) => r.outcome === 'completed');
    assert.equal(record.refused, undefined);
  });

  test('the lines refused behind a refused line are sent again after ▶ and run in order', async () => {
    const { server, grbl, app, token } = rig;
    const lines = moves(40);
    lines.splice(5, 0, 'G5 X3 Y3');
    const job = await uploadJob(server, app, token, grbl.path, `${lines.join('\n')}\n`);
    const from = app.events.length;
    await startJob(app, job);
    const { completed } = await resumeToEnd(rig, from);

    // Behind the refused line the machine refused the rest of its buffer.
    assert.ok(grbl.refused.length > 10, JSON.stringify(grbl.refused));
    assert.ok(grbl.refused.every((r) => r.code === 20));
    // Every other line ran, once and in the program's order.
    assert.deepEqual(grbl.acknowledged.filter((text) => !text.startsWith('$') && text !== 'G4 P0.5'), lines.filter((l) => l !== 'G5 X3 Y3'));
    assert.equal(completed.refused, 1);
    assert.deepEqual(completed.refusedLines.map((l) => [l.line, l.text, l.code]), [[6, 'G5 X3 Y3', 20]]);
    const record = await historyRecord(server, token, (r) => r.outcome === 'completed');
    assert.equal(record.refused, 1);
    assert.deepEqual(record.refusedLines.map((l) => l.line), [6]);
  });
});
