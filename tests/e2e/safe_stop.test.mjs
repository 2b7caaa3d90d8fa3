// The server's own end (Ctrl-C, a service stop) while the machine cuts: the
// machine is held, reset (which stops its spindle) and only then is its port
// closed, and the run's record names the line where it held. The machines
// are scripted GRBL 1.1h controllers that answer "ok" once a line is planned
// and run their planner on after it, on a pseudo-terminal or as a network
// machine, whose link's end the test sees among the bytes it received.
import { afterEach, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { startCore } from './support/core_server.mjs';
import { call, until } from './support/pair_client.mjs';
import { startServerOnPlannerGrbl } from './support/planner_grbl.mjs';
import { startJob, uploadJob } from './support/job_flow.mjs';

// Short moves around one long one, with the spindle on: while the machine
// executes the long line 47 its planner holds it and the 14 lines after it.
const LONG_LINE = 47;
function spindleProgram() {
  const lines = ['G21 G90 G1 F6000', 'M3 S800'];
  for (let n = 3; n <= 80; n += 1) {
    lines.push(n === LONG_LINE ? 'G1 X60 Y0.47 F300' : `G1 X${n % 2} Y${(n / 100).toFixed(2)} F6000`);
  }
  return lines;
}

function lastSender(app) {
  return app.all('sender:status').at(-1)?.args[0];
}

// Starts the program and waits until the machine cuts its long line with
// its planner full behind it and has moved a millimetre along it, so that a
// hold from then on lands inside the line however late a loaded machine
// runs the test.
async function cutLongLine(rig, lines) {
  const { server, grbl, app, token } = rig;
  const job = await uploadJob(server, app, token, grbl.path, `${lines.join('\n')}\n`);
  await startJob(app, job);
  await until(() => grbl.executing() === lines[LONG_LINE - 1] && lastSender(app)?.received >= LONG_LINE + 14
    && grbl.position()[0] > 1, 20000);
  assert.equal(grbl.spindle(), 800);
  return job;
}

// The history's record of the run, read from the server started again on
// the same data folder.
async function recordAfterRestart(rig) {
  rig.server = await startCore({ tls: false, dir: rig.server.dir, args: ['-v'], env: { HOME: rig.server.dir } });
  return until(async () => (await call(rig.server, 'GET', '/api/jobs', { token: rig.token })).json?.jobs?.[0] ?? null,
    10000);
}

describe('the server ending while the machine cuts', () => {
  let rig;
  afterEach(() => rig?.stop());

  for (const { name, network, signal } of [
    { name: 'Ctrl-C on a serial machine', network: false, signal: 'SIGINT' },
    { name: 'a service stop (SIGTERM) on a network machine', network: true, signal: 'SIGTERM' },
  ]) {
    test(`${name} holds the feed, resets and then closes; the record names the line where it held`, async () => {
      rig = await startServerOnPlannerGrbl({ spindle: true, network });
      const { grbl } = rig;
      const lines = spindleProgram();
      await cutLongLine(rig, lines);
      const before = grbl.raw.length;

      assert.deepEqual(await rig.server.stop(signal), { code: 0, signal: null });
      const sent = grbl.raw.slice(before);
      const hold = sent.indexOf('!');
      const reset = sent.indexOf('\x18');
      assert.ok(hold >= 0 && reset > hold, `a feed hold, then a soft reset: ${JSON.stringify(sent)}`);
      assert.equal(sent.indexOf('\x18', reset + 1), -1, 'one soft reset');
      // The machine held inside the long line and the reset found it at rest.
      assert.deepEqual(grbl.resets, [{ executing: lines[LONG_LINE - 1], inMotion: false }]);
      assert.equal(grbl.spindle(), 0);
      const [x] = grbl.position();
      assert.ok(x > 1 && x < 60, `held inside the long move, at X ${x}`);
      if (network) {
        // The link ended after the reset had arrived, not before.
        assert.equal(grbl.closes.length, 1);
        assert.ok(grbl.closes[0] > before + reset, `closed at byte ${grbl.closes[0]}, reset at ${before + reset}`);
      }
      const log = rig.server.log();
      const said = ['holding the feed on', 'holds: soft reset', `closed ${grbl.path}`].map((text) => log.indexOf(text));
      assert.ok(said.every((at, i) => at >= 0 && (i === 0 || at > said[i - 1])), log);

      // Recorded as before, the run of a machine the server went away from,
      // now with the line where the machine held.
      const record = await recordAfterRestart(rig);
      assert.equal(record.outcome, 'disconnected');
      assert.ok(Math.abs(record.stoppedLine - LONG_LINE) <= 1, `stopped line ${record.stoppedLine}`);
    });
  }

  test('a machine slow to hold is reset when the bounded wait is over', async () => {
    rig = await startServerOnPlannerGrbl({ spindle: true, holdMs: 60000 });
    const { grbl } = rig;
    const lines = spindleProgram();
    await cutLongLine(rig, lines);
    const before = grbl.raw.length;

    assert.deepEqual(await rig.server.stop('SIGINT'), { code: 0, signal: null });
    const sent = grbl.raw.slice(before);
    assert.ok(sent.indexOf('!') >= 0 && sent.indexOf('\x18') > sent.indexOf('!'), JSON.stringify(sent));
    assert.equal(grbl.spindle(), 0);
    assert.match(rig.server.log(), /did not report a hold within 5 s: soft reset all the same/);
  });

  test('a second Ctrl-C during the wait for the hold ends the server at once', async () => {
    rig = await startServerOnPlannerGrbl({ spindle: true, holdMs: 60000 });
    const { grbl, server } = rig;
    await cutLongLine(rig, spindleProgram());
    const before = grbl.raw.length;

    server.child.kill('SIGINT');
    await until(() => server.log().includes('holding the feed on') && grbl.raw.indexOf('!', before) >= 0, 5000);
    server.child.kill('SIGINT');
    // Ended by the signal itself, not by the end of the wait and the reset.
    assert.deepEqual(await server.exited, { code: null, signal: 'SIGINT' });
    assert.equal(grbl.raw.indexOf('\x18', before), -1);
  });

  test('a machine at rest is neither held nor reset when the server ends', async () => {
    rig = await startServerOnPlannerGrbl({ spindle: true });
    const { grbl } = rig;
    const before = grbl.raw.length;
    assert.deepEqual(await rig.server.stop('SIGINT'), { code: 0, signal: null });
    const sent = grbl.raw.slice(before);
    assert.ok(!sent.includes('!') && !sent.includes('\x18'), JSON.stringify(sent));
    assert.doesNotMatch(rig.server.log(), /holding the feed/);
  });
});
