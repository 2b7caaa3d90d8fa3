// The clocks of a running job as an app reads them from "sender:status" on
// the built server and its simulator: a grid whose links climb to a machine
// height far above the work (the simulator's work origin is 70 mm below the
// machine's), so that the links take much of the run. The elapsed time
// follows the clock through the links, where no line is answered for
// seconds, and leaves the operator's pause out; the remaining time does not
// climb around the links nor read 0 before the end; the estimate counts the
// links' moves from where the work origin is at the start.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { makeDataDir, startCore } from './support/core_server.mjs';
import { until } from './support/pair_client.mjs';
import { connectApp, pairFirstDevice } from './support/machine.mjs';
import { changedJob, startJob, uploadJob, workflowState } from './support/job_flow.mjs';

// One piece: down, a 10 mm square, up again; at the simulator's rates about
// four seconds, and each link about eight (64 mm up to machine Z -1 and as
// far down again).
const SOURCE = ['G21 G90', 'G0 Z5', 'G0 X0 Y0', 'G1 Z-1 F300', 'G1 X10 F600', 'G1 Y10', 'G1 X0', 'G1 Y0', 'G0 Z5', '']
  .join('\n');
const GRID = {
  version: 1,
  operations: [{
    type: 'grid',
    version: 1,
    feature: 'repeat_in_grid',
    params: {
      columns: 2, rows: 1, gap: 1, pitch: { x: 20, y: 0 }, kept: [[1, 1], [2, 1]], order: 'rows',
      link: { machineZ: -1, spindleDwellSeconds: 0 },
    },
  }],
};
const PAUSE_MS = 2000;

function sleep(ms) {
  return new Promise((resolve) => setTimeout(resolve, ms));
}

describe('the clocks of a grid job on the simulator', () => {
  let server;
  let app;
  let token;

  before(async () => {
    const dir = makeDataDir();
    server = await startCore({ tls: false, dir, args: ['--simulated-machine', '-v'], env: { HOME: dir } });
    ({ token } = await pairFirstDevice(server));
    await until(() => server.log().includes('opened simulator at 115200 baud'), 10000);
    app = await connectApp(server, token);
    assert.deepEqual(await app.ask('open', 'simulator', { controllerType: 'Grbl' }), [null]);
    await until(() => app.all('controller:state').at(-1)?.args[1]?.status?.activeState === 'Idle', 10000);
  });
  after(async () => {
    app?.close();
    await server?.stop();
  });

  test('elapsed time follows the clock, pauses apart; remaining time does not climb or end early; the estimate holds', async () => {
    const uploaded = await uploadJob(server, app, token, 'simulator', SOURCE);
    let from = app.events.length;
    assert.deepEqual(await app.ask('job:update', { id: uploaded.id, baseRevision: uploaded.revision, recipe: GRID }),
      [null, { revision: uploaded.revision + 1 }]);
    const job = await changedJob(app, from, (j) => j.revision === uploaded.revision + 1 && j.product.state === 'ready');

    const samples = [];
    const take = (status) => samples.push({ at: Date.now(), status });
    app.socket.on('sender:status', take);
    from = app.events.length;
    const startedAt = Date.now();
    await startJob(app, job);

    // A pause of the operator's, once the run is well in.
    await sleep(6000);
    let pausedAt = Date.now();
    app.socket.emit('command', 'simulator', 'gcode:pause');
    await workflowState(app, from, 'paused');
    pausedAt = Math.min(pausedAt, Date.now());
    await sleep(PAUSE_MS);
    const resumedAt = Date.now();
    from = app.events.length;
    app.socket.emit('command', 'simulator', 'gcode:resume');
    await workflowState(app, from, 'running');
    await workflowState(app, from, 'idle', 90000);
    const endedAt = Date.now();
    app.socket.off('sender:status', take);

    const paused = resumedAt - pausedAt;
    const ran = endedAt - startedAt - paused;
    const during = samples.filter((s) => s.at > startedAt + 500 && s.at < endedAt - 300 && s.status.startTime > 0);
    assert.ok(during.length > 10, JSON.stringify(samples.length));

    // Told at least every second and a half, and within a second and a half
    // of the clock: before the pause the time since the start, after it that
    // less the pause.
    for (let i = 1; i < during.length; i += 1) {
      const gap = during[i].at - during[i - 1].at;
      assert.ok(gap <= 1600 || (during[i - 1].at <= resumedAt && during[i].at >= pausedAt),
        `no news for ${gap} ms at ${during[i].at - startedAt} ms`);
    }
    for (const { at, status } of during) {
      if (at >= pausedAt && at <= resumedAt + 500) continue;
      const expected = at < pausedAt ? at - startedAt : at - startedAt - paused;
      assert.ok(Math.abs(status.elapsedTime - expected) <= 1500,
        `elapsed ${status.elapsedTime} ms where ${expected} ms had run`);
    }

    // The estimate made for the run is within a tenth of how long it ran.
    const estimated = during.findLast((s) => s.status.estimatedTime > 0)?.status.estimatedTime;
    assert.ok(estimated, 'no estimate');
    assert.ok(Math.abs(estimated - ran) <= ran * 0.1, `estimated ${estimated} ms for a run of ${ran} ms`);

    // The time left goes down with the run: it never climbs by more than a
    // second and a half, and does not read 0 before the last second and a half.
    const left = during.filter((s) => typeof s.status.remainingTime === 'number');
    assert.ok(left.length > 10);
    for (let i = 1; i < left.length; i += 1) {
      const rise = left[i].status.remainingTime - left[i - 1].status.remainingTime;
      assert.ok(rise <= 1500, `remaining time rose by ${rise} ms at ${left[i].at - startedAt} ms`);
    }
    for (const { at, status } of left) {
      if (endedAt - at > 1500) assert.ok(status.remainingTime > 0, `0 left ${endedAt - at} ms before the end`);
    }
  });
});
