// A resume plan after a stopped run, as an operator asks for it on a
// scripted GRBL: without a line it starts where the run stopped, and its
// plunge enters the material at the feed the program plunged at, not at the
// faster feed the program cut at last.
import { afterEach, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { until } from './support/pair_client.mjs';
import { startServerOnPlannerGrbl } from './support/planner_grbl.mjs';
import { changedJob, startJob, uploadJob } from './support/job_flow.mjs';

// A plunge at F300, then 1 mm cuts at F2000 (30 ms each) along X.
const PLUNGE = 'G1 Z-1 F300';
const LINES = ['G21 G90', 'G0 Z5', 'G0 X0 Y0', PLUNGE, 'G1 X1 F2000'];
for (let x = 2; x <= 120; x += 1) LINES.push(`G1 X${x}`);

// The 1-based number of the program line the machine executes, or null.
function executingLine(grbl) {
  const text = grbl.executing();
  return text === null ? null : LINES.indexOf(text) + 1;
}

// A run of LINES reset with the machine past line 20: the job as the run's
// end left it, with its stop line.
async function stoppedRun(rig) {
  const { server, grbl, app, token } = rig;
  const job = await uploadJob(server, app, token, grbl.path, `${LINES.join('\n')}\n`);
  await startJob(app, job);
  await until(() => executingLine(grbl) >= 20, 20000);
  const from = app.events.length;
  app.socket.emit('command', grbl.path, 'reset');
  const stopped = await changedJob(app, from, (j) => j.id === job.id && j.run?.state === 'interrupted' && j.run.stoppedAt);
  await until(() => grbl.executing() === null, 10000);
  assert.ok(stopped.run.stoppedAt.sourceLine >= 20, JSON.stringify(stopped.run));
  return stopped;
}

describe('a resume plan after a stopped run', () => {
  let rig;
  afterEach(() => rig?.stop());

  test('asked without a line, it starts at the run\'s stop line, and the start from it sends nothing before', async () => {
    rig = await startServerOnPlannerGrbl();
    const { grbl, app } = rig;
    const job = await stoppedRun(rig);
    const { sourceLine } = job.run.stoppedAt;
    const plan = await app.ask('job:resumePlan', { id: job.id, revision: job.revision, piece: 1 });
    assert.equal(plan[0], null, JSON.stringify(plan));
    assert.equal(plan[1].sourceLine, sourceLine);
    assert.equal(plan[1].productLine, sourceLine);

    const unlocked = grbl.lines.length;
    app.socket.emit('command', grbl.path, 'unlock');
    await until(() => grbl.lines.slice(unlocked).includes('$X')
      && app.all('controller:state').at(-1)?.args[1]?.status?.activeState === 'Idle', 5000);
    const from = grbl.lines.length;
    const running = app.events.length;
    const started = await app.ask('job:startFrom',
      { id: job.id, revision: job.revision, piece: 1, fingerprint: plan[1].fingerprint });
    assert.deepEqual(started, [null]);
    await changedJob(app, running, (j) => j.id === job.id && j.run?.state === 'completed', 30000);
    const moves = grbl.lines.slice(from).filter((text) => /^G1 X\d+$/.test(text));
    assert.equal(moves[0], LINES[sourceLine - 1], JSON.stringify(moves.slice(0, 3)));
    assert.equal(moves.at(-1), LINES.at(-1));
  });

  test('its plunge takes the feed of the program\'s last plunge before the line, then cuts at the last feed', async () => {
    rig = await startServerOnPlannerGrbl();
    const { app } = rig;
    const job = await stoppedRun(rig);
    const { sourceLine } = job.run.stoppedAt;
    const plan = await app.ask('job:resumePlan', { id: job.id, revision: job.revision, piece: 1, line: sourceLine });
    assert.equal(plan[0], null, JSON.stringify(plan));
    const { preamble } = plan[1];
    assert.deepEqual(preamble.slice(-2), [PLUNGE, 'F2000'], JSON.stringify(preamble));
  });
});
