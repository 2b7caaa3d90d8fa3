// A controller that restarts by itself mid-job, on the same port (its power
// cut and back, homing off or on): the run ends at once, lost, at the line
// the machine was on, the apps hear of it, and a resume waits until the
// machine was homed or given its work zero again. A run records the work
// zero and the homing it ran with, and a resume compares them.
import { afterEach, beforeEach, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { until } from './support/pair_client.mjs';
import { startServerOnPlannerGrbl } from './support/planner_grbl.mjs';
import { changedJob, startJob, uploadJob, workflowState } from './support/job_flow.mjs';

// Short moves, each about a tenth of a second: line n is the move to Y n/100.
const LAST = 60;
function program() {
  const lines = ['G21 G90 G1 F600'];
  for (let n = 2; n <= LAST; n += 1) lines.push(`G1 X${n % 2} Y${(n / 100).toFixed(2)}`);
  return lines;
}
const PROGRAM = program();
const lineOf = (text) => PROGRAM.indexOf(text) + 1;

function jobEvent(app, from, name, limitMs = 10000) {
  return until(() => app.events.slice(from).find((e) => e.event === 'job:event' && e.args[0].event === name)?.args[0],
    limitMs);
}

describe('a controller that restarts by itself mid-job', () => {
  let rig;
  afterEach(() => rig?.stop());

  for (const homing of [false, true]) {
    test(`ends the run lost where the machine was and holds the resume until the machine is set again (homing ${homing ? 'on' : 'off'})`, async () => {
      rig = await startServerOnPlannerGrbl();
      const { server, grbl, app, token } = rig;
      const job = await uploadJob(server, app, token, grbl.path, `${PROGRAM.join('\n')}\n`);
      const started = await startJob(app, job);
      assert.ok(started.checksum);
      await until(() => lineOf(grbl.executing()) >= 20, 20000);

      const from = app.events.length;
      await grbl.powerCycle({ homing, offMs: 300 });
      const onLine = lineOf(grbl.powerCycles[0].executing);
      assert.ok(onLine >= 20, String(onLine));

      const ended = await changedJob(app, from, (j) => j.id === job.id && j.run?.state === 'interrupted' && j.run.stoppedAt,
        10000);
      assert.equal(ended.run.machineLost, true, JSON.stringify(ended.run));
      // The last report before the restart placed the machine; what the
      // restarted one reports (at 0,0,0) moves nothing.
      const { sourceLine } = ended.run.stoppedAt;
      assert.ok(sourceLine <= onLine && sourceLine >= onLine - 5, `${sourceLine} with the machine on ${onLine}`);
      await workflowState(app, from, 'idle', 5000);
      const told = await jobEvent(app, from, 'alarm');
      assert.match(told.body, /restarted/);
      assert.match(told.body, /home/);
      // No line answered after the restart counts for the run: the lines it
      // held were never answered.
      await new Promise((resolve) => { setTimeout(resolve, 500); });
      const after = app.events.slice(from).filter((e) => e.event === 'job:changed').map((e) => e.args[0].job.run);
      assert.deepEqual(after.at(-1).stoppedAt, ended.run.stoppedAt);

      if (homing) {
        await until(() => app.all('controller:state').at(-1)?.args[1]?.status?.activeState === 'Alarm', 5000);
        app.socket.emit('command', grbl.path, 'unlock');
        await until(() => app.all('controller:state').at(-1)?.args[1]?.status?.activeState === 'Idle', 5000);
      }

      const ask = { id: job.id, revision: job.revision, piece: 1, line: sourceLine };
      const plan = await app.ask('job:resumePlan', ask);
      assert.equal(plan[0], null, JSON.stringify(plan));
      assert.equal(plan[1].warnings[0].kind, 'positionLost', JSON.stringify(plan[1].warnings));
      assert.match(plan[1].warnings[0].message, /home the machine and check the work zero/);
      const startFrom = { ...ask, fingerprint: plan[1].fingerprint };
      const sent = grbl.lines.length;
      const refused = await app.ask('job:startFrom', startFrom);
      assert.equal(refused[0]?.code, 'positionUnconfirmed', JSON.stringify(refused));
      assert.match(refused[0].message, /home the machine/);
      await new Promise((resolve) => { setTimeout(resolve, 300); });
      assert.deepEqual(grbl.lines.slice(sent).filter((l) => l.startsWith('G1')), [], 'nothing of the program went out');

      // The operator sets the machine again: a homing cycle, or the work zero.
      if (homing) {
        app.socket.emit('command', grbl.path, 'homing');
        await until(() => grbl.homing(), 5000);
        grbl.finishHoming();
        await until(() => app.all('homing:state').at(-1)?.args[0]?.homed === true, 5000);
      } else {
        app.socket.emit('command', grbl.path, 'gcode', 'G10 L20 P1 X0 Y0 Z0');
        await until(() => grbl.lines.includes('G10 L20 P1 X0 Y0 Z0'), 5000);
      }
      const resumed = app.events.length;
      assert.deepEqual(await app.ask('job:startFrom', startFrom), [null]);
      await changedJob(app, resumed, (j) => j.id === job.id && j.run?.state === 'completed', 30000);
      assert.ok(grbl.lines.slice(sent).includes(PROGRAM[sourceLine - 1]));
    });
  }
});

describe('a run is compared with the machine it resumes on', () => {
  let rig;
  beforeEach(async () => {
    rig = await startServerOnPlannerGrbl();
  });
  afterEach(() => rig?.stop());

  test('the run keeps its work zero and homing; a stop without a restart resumes without a warning', async () => {
    const { server, grbl, app, token } = rig;
    const job = await uploadJob(server, app, token, grbl.path, `${PROGRAM.join('\n')}\n`);
    const from = app.events.length;
    await startJob(app, job);
    const running = await changedJob(app, from, (j) => j.id === job.id && j.run?.state === 'running');
    assert.deepEqual(running.run.workZero, { wcs: 'G54', wco: [0, 0, 0] });
    assert.equal(running.run.homed, false);
    await until(() => lineOf(grbl.executing()) >= 10, 20000);
    const stopping = app.events.length;
    app.socket.emit('command', grbl.path, 'gcode:stop', { force: true });
    const stopped = await changedJob(app, stopping, (j) => j.id === job.id && j.run?.state === 'interrupted'
      && j.run.stoppedAt, 10000);
    assert.equal(stopped.run.machineLost, false);
    await until(() => grbl.executing() === null, 10000);
    const plan = await app.ask('job:resumePlan',
      { id: job.id, revision: job.revision, piece: 1, line: stopped.run.stoppedAt.sourceLine });
    assert.equal(plan[0], null, JSON.stringify(plan));
    assert.deepEqual(plan[1].warnings.filter((w) => w.kind === 'positionLost' || w.kind === 'workZeroChanged'), []);
  });
});
