// A network machine whose link is lost mid-job and which the server reaches
// again while it still runs what it holds: a scripted grblHAL on a loopback
// TCP port that refuses "$" lines with error:8 until it is Idle and keeps the
// start of a line the lost link cut in its receive buffer.
import { afterEach, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { until } from './support/pair_client.mjs';
import { connectApp } from './support/machine.mjs';
import { startServerOnPlannerGrbl } from './support/planner_grbl.mjs';
import { startJob, uploadJob } from './support/job_flow.mjs';

const SETTINGS = { $0: '10', $1: '25', $32: '0', $110: '3000', $111: '3000', $112: '1000', $120: '200' };

// Moves the planner holds whole, that take the machine a while to run.
function longRun() {
  const lines = ['G21 G90 G1 F400'];
  for (let n = 2; n <= 90; n += 1) lines.push(`G1 X${n % 2} Y${(n / 100).toFixed(2)}`);
  return lines;
}

describe('a network machine reached again while it runs', () => {
  let rig;
  afterEach(() => rig?.stop());

  test('is read again once it is Idle, and the half line the lost link left joins none of its queries', async () => {
    rig = await startServerOnPlannerGrbl({ firmware: 'grblHAL', network: true, settings: SETTINGS });
    const { server, grbl, app, token } = rig;
    const lines = longRun();
    const job = await uploadJob(server, app, token, grbl.path, `${lines.join('\n')}\n`);
    await startJob(app, job);
    await until(() => grbl.acknowledged.includes(lines.at(-1)), 20000);
    const before = grbl.lines.length;

    // The link breaks while a line is on its way: its start stays behind.
    grbl.dropLink('G1 X');
    await until(() => server.log().includes(`opened ${grbl.path}`) && grbl.lines.length > before + 1, 20000);
    assert.ok(grbl.executing() !== null, 'the machine still runs what it holds');
    assert.deepEqual(grbl.lines.slice(before, before + 2), ['G1 X', '$$']);
    assert.deepEqual(grbl.refused.at(-1), { text: 'G1 X', code: 2 });

    // Refused as busy, the settings and build queries are asked again once
    // the machine has run out.
    await until(() => grbl.executing() === null && grbl.acknowledged.filter((t) => t === '$$').length === 2
      && grbl.acknowledged.filter((t) => t === '$I').length >= 1, 30000);
    const late = await connectApp(server, token);
    try {
      assert.deepEqual(await late.ask('open', grbl.path, { controllerType: 'Grbl', baudrate: 115200 }), [null]);
      // The settings it reports, not an empty table.
      await until(() => late.all('controller:settings').at(-1)?.args[1].settings.$110 === '3000', 5000);
      // And the firmware it is, whose own alarm texts then apply.
      await until(() => late.all('controller:firmware').at(-1)?.args[0].family === 'grblHAL', 5000);
    } finally {
      late.close();
    }
  });
});
