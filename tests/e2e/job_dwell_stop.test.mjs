// A run stopped just after a dwell, on scripted grblHAL and FluidNC: during
// the dwell they report Idle while the lines behind it wait unread, and when
// it ends they answer a burst of them and move at once, so the last report
// the server holds is still the dwell's Idle. A reset then must stop the run
// where the machine stands, not past every line of the burst.
import { afterEach, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { until } from './support/pair_client.mjs';
import { startServerOnPlannerGrbl } from './support/planner_grbl.mjs';
import { changedJob, startJob, uploadJob } from './support/job_flow.mjs';

const DWELL = 'G4 P0.8';
// Moves of 1 mm at 600 mm/min (100 ms each) along X, the dwell after the
// eighth, and 150 more moves behind it.
const LINES = ['G21 G90 G1 F600'];
for (let x = 1; x <= 8; x += 1) LINES.push(`G1 X${x} Y0`);
LINES.push(DWELL);
for (let x = 9; x <= 158; x += 1) LINES.push(`G1 X${x} Y0`);

describe('a reset just after a dwell', () => {
  let rig;
  afterEach(() => rig?.stop());

  for (const { firmware, burst } of [{ firmware: 'grblHAL', burst: 40 }, { firmware: 'FluidNC', burst: 8 }]) {
    test(`on ${firmware} stops the run on the line the machine cuts, not past the lines answered after the dwell`,
      async () => {
        rig = await startServerOnPlannerGrbl({ firmware });
        const { server, grbl, app, token } = rig;
        const job = await uploadJob(server, app, token, grbl.path, `${LINES.join('\n')}\n`);
        // The reset goes the moment the burst is answered, before the
        // server's next status poll.
        let reset = false;
        const push = grbl.acknowledged.push.bind(grbl.acknowledged);
        grbl.acknowledged.push = (...texts) => {
          const length = push(...texts);
          const dwell = grbl.acknowledged.indexOf(DWELL);
          if (!reset && dwell >= 0 && length - 1 - dwell >= burst) {
            reset = true;
            app.socket.emit('command', grbl.path, 'reset');
          }
          return length;
        };
        const from = app.events.length;
        await startJob(app, job);
        // The machine reported Idle during the dwell, after it had run.
        const told = (state) => (e) => e.event === 'controller:state' && e.args[1]?.status?.activeState === state;
        await until(() => {
          const since = app.events.slice(from);
          const ran = since.findIndex(told('Run'));
          return ran >= 0 && since.slice(ran).some(told('Idle'));
        }, 20000);
        const stopped = await changedJob(app, from,
          (j) => j.id === job.id && j.run?.state === 'interrupted' && j.run.stoppedAt, 20000);
        assert.ok(reset);
        const cut = LINES.indexOf(grbl.resets.at(-1)?.executing) + 1;
        assert.ok(cut > LINES.indexOf(DWELL), JSON.stringify(grbl.resets));
        const { sourceLine } = stopped.run.stoppedAt;
        assert.ok(sourceLine <= cut && sourceLine >= cut - 1, `stopped at ${sourceLine}, the machine cut ${cut}`);
      });
  }
});
