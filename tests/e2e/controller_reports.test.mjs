// What the apps hear of the controller's reports during a job: one error for
// a line grblHAL refused (not one for every line it held back behind it), the
// run held while the safety door is open, a position that noise garbled
// never read as a wrong one, and the sender's status sent
// with the report that moved the run on.
import { afterEach, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { until } from './support/pair_client.mjs';
import { startServerOnPlannerGrbl } from './support/planner_grbl.mjs';
import { startJob, uploadJob, workflowState } from './support/job_flow.mjs';

const sleep = (ms) => new Promise((resolve) => { setTimeout(resolve, ms); });

// `count` moves of about `ms` each after the units and feed line.
function moves(count, ms = 100) {
  const lines = ['G21 G90 G1 F600'];
  const step = (600 * ms) / 60000;
  for (let n = 1; n <= count; n += 1) lines.push(`G1 X${((n % 2) * step).toFixed(3)} Y${(n / 1000).toFixed(3)}`);
  return lines;
}

describe('controller reports during a job', () => {
  let rig;
  afterEach(() => rig?.stop());

  test('grblHAL: a refused line is one error, however many lines it refuses behind it', async () => {
    rig = await startServerOnPlannerGrbl({ firmware: 'grblHAL' });
    const { server, grbl, app, token } = rig;
    const lines = moves(40);
    lines[5] = 'G5 X1';
    const job = await uploadJob(server, app, token, grbl.path, `${lines.join('\n')}\n`);
    const from = app.events.length;
    await startJob(app, job);
    await workflowState(app, from, 'paused');
    // grblHAL refused every line streamed behind it with the same error.
    await until(() => grbl.refused.length >= 5, 10000);
    await sleep(500);
    const errors = app.events.slice(from).filter((e) => e.event === 'controller:error');
    assert.equal(errors.length, 1, JSON.stringify(errors.map((e) => e.args[0])));
    assert.equal(errors[0].args[0].code, 20);
  });

  test('the safety door holds the run while it is open', async () => {
    let door = false;
    rig = await startServerOnPlannerGrbl({ noise: (r) => (door ? r.replace(/^<(Run|Idle)\|/, '<Door:0|') : r) });
    const { server, grbl, app, token } = rig;
    const job = await uploadJob(server, app, token, grbl.path, `${moves(60).join('\n')}\n`);
    await startJob(app, job);
    await until(() => grbl.executing() !== null, 10000);
    const from = app.events.length;
    door = true;
    const held = await until(() => app.events.slice(from).find((e) => e.event === 'sender:status' && e.args[0].hold), 5000);
    assert.equal(held.args[0].hold, true);
    const closed = app.events.length;
    door = false;
    await until(() => app.events.slice(closed).find((e) => e.event === 'sender:status' && !e.args[0].hold), 5000);
  });

  test('a report whose position noise garbled reaches no app as a position', async () => {
    let garble = false;
    rig = await startServerOnPlannerGrbl({
      noise: (r) => (garble ? r.replace(/MPos:([-0-9.]+),([-0-9.]+),[-0-9.]+/, 'MPos:$1,$2,-0]950') : r),
    });
    const { grbl, app } = rig;
    app.socket.emit('command', grbl.path, 'gcode', 'G0 Z-0.95');
    await until(() => app.all('controller:state').at(-1)?.args[1]?.status?.mpos?.z === '-0.950', 5000);
    const from = app.events.length;
    garble = true;
    await sleep(1200);
    garble = false;
    const states = app.events.slice(from).filter((e) => e.event === 'controller:state').map((e) => e.args[1].status.mpos);
    assert.deepEqual(states.filter((mpos) => mpos.z !== '-0.950'), []);
    // The polling goes on: the next good report is read at once.
    app.socket.emit('command', grbl.path, 'gcode', 'G0 Z-1');
    await until(() => app.all('controller:state').at(-1)?.args[1]?.status?.mpos?.z === '-1.000', 3000);
  });

  test('FluidNC: a settings write it refuses one line of says which was refused and which were written', async () => {
    rig = await startServerOnPlannerGrbl({
      firmware: 'FluidNC', settingRefusal: (text) => (text === '$110=99999' ? 162 : null),
    });
    const { grbl, app } = rig;
    const answer = await app.ask('command', grbl.path, 'settings:write',
      [['$100', '250'], ['$110', '99999'], ['$111', '500']]);
    assert.equal(answer.length, 1);
    assert.match(answer[0], /Not written: \$110=99999 \(error:162/);
    assert.match(answer[0], /Written: \$100=250, \$111=500\.$/);
    assert.ok(grbl.lines.includes('$111=500'), 'the line after the refused one was written');
  });

  test('FluidNC: the check quotes the code FluidNC refuses a line with', async () => {
    rig = await startServerOnPlannerGrbl({ firmware: 'FluidNC' });
    const { server, grbl, app, token } = rig;
    await until(() => app.all('controller:firmware').some((e) => /FluidNC/i.test(JSON.stringify(e.args[0]))), 5000);
    const job = await uploadJob(server, app, token, grbl.path, 'G21 G90 G1 F600\nG1 X10 E5\nG1 X0\n');
    const checked = await app.ask('job:check', { id: job.id, revision: job.revision, checksum: job.product.checksum });
    assert.equal(checked[0], null, JSON.stringify(checked));
    const refused = checked[1].warnings.find((w) => w.kind === 'refusedLine');
    assert.equal(refused?.error, 36, JSON.stringify(checked[1].warnings));
    assert.match(refused.message, /error:36/);
    // What the check said is what the firmware answers.
    const from = app.events.length;
    await startJob(app, job);
    const error = await until(() => app.events.slice(from).find((e) => e.event === 'controller:error'), 10000);
    assert.equal(error.args[0].code, 36);
  });

  test('the sender status goes out with the report that moved the run on, not a tick later', async () => {
    // When the controller sent each report.
    const reports = [];
    rig = await startServerOnPlannerGrbl({ noise: (r) => { reports.push(Date.now()); return r; } });
    const { server, grbl, app, token } = rig;
    const arrivals = [];
    app.socket.onAny((event) => arrivals.push({ event, at: Date.now() }));
    // Moves of 0.6 s: the planner is full, and the run moves on when the
    // machine enters its next line, which a report shows.
    const job = await uploadJob(server, app, token, grbl.path, `${moves(30, 600).join('\n')}\n`);
    await startJob(app, job);
    await sleep(2000);
    const from = arrivals.length;
    await sleep(3000);
    const gaps = arrivals.slice(from).filter((e) => e.event === 'sender:status').map((e) => {
      const report = reports.findLast((at) => at <= e.at);
      return e.at - report;
    });
    assert.ok(gaps.length >= 3, JSON.stringify(gaps));
    // Each goes with its report; at the next tick it would be about 240 ms
    // after it.
    assert.ok(gaps.filter((gap) => gap < 100).length >= gaps.length - 1, JSON.stringify(gaps));
  });
});
