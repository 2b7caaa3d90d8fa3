// What "job:check" tells an app before the cut, through the built server: the
// lines a GRBL 1.1h will refuse (named by the program's analysis as well), a
// machine in alarm, and grid links that run below the work zero or below the
// program's top, whose texts never say they rise.
import { after, afterEach, before, beforeEach, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { makeDataDir, startCore } from './support/core_server.mjs';
import { until } from './support/pair_client.mjs';
import { connectApp, pairFirstDevice } from './support/machine.mjs';
import { changedJob, uploadJob } from './support/job_flow.mjs';
import { startServerOnPlannerGrbl } from './support/planner_grbl.mjs';

function lastStatus(app) {
  return app.all('controller:state').at(-1)?.args[1]?.status;
}

async function check(app, job) {
  const answer = await app.ask('job:check', { id: job.id, revision: job.revision, checksum: job.product.checksum });
  assert.equal(answer[0], null, JSON.stringify(answer));
  return answer[1];
}

describe('the check on a machine that answers as GRBL 1.1h', () => {
  let rig;

  // The machine's travel ends at X 100.
  beforeEach(async () => { rig = await startServerOnPlannerGrbl({ softLimit: ({ x }) => x > 100 }); });
  afterEach(() => rig?.stop());

  test('names each line the controller will refuse, and why, before the cut', async () => {
    const { server, grbl, app, token } = rig;
    const lines = ['G21 G90 G1 F600', 'G0 X0 Y0', 'G5 X3 Y3', 'G1 X10 Y10 Z', 'G1 X0 Q5', 'G1 X5 Y5', 'M30'];
    const job = await uploadJob(server, app, token, grbl.path, `${lines.join('\n')}\n`);
    assert.deepEqual(job.source.analysis.refusedLines, {
      count: 3,
      lines: [
        { line: 3, text: 'G5 X3 Y3', error: 20 },
        { line: 4, text: 'G1 X10 Y10 Z', error: 2 },
        { line: 5, text: 'G1 X0 Q5', error: 20 },
      ],
    });
    const { warnings } = await check(app, job);
    assert.deepEqual(warnings, [
      {
        kind: 'refusedLine', line: 3, text: 'G5 X3 Y3', error: 20,
        message: 'The controller will refuse line 3 (G5 X3 Y3): a command or word it does not support (error:20).',
      },
      {
        kind: 'refusedLine', line: 4, text: 'G1 X10 Y10 Z', error: 2,
        message: 'The controller will refuse line 4 (G1 X10 Y10 Z): a word without a number, or a badly written '
          + 'number (error:2).',
      },
      {
        kind: 'refusedLine', line: 5, text: 'G1 X0 Q5', error: 20,
        message: 'The controller will refuse line 5 (G1 X0 Q5): a command or word it does not support (error:20).',
      },
    ]);
    // Nothing was sent for the check.
    assert.equal(grbl.lines.some((text) => text.startsWith('G5')), false);
  });

  test('a program the controller takes whole has no refused lines and no such warning', async () => {
    const { server, grbl, app, token } = rig;
    const job = await uploadJob(server, app, token, grbl.path, 'G21 G90\nG0 X1 Y1\nG1 X2 F600\nM30\n');
    assert.equal('refusedLines' in job.source.analysis, false);
    assert.deepEqual((await check(app, job)).warnings, []);
  });

  test('a check made in alarm says the machine must be unlocked or homed first', async () => {
    const { server, grbl, app, token } = rig;
    const job = await uploadJob(server, app, token, grbl.path, 'G21 G90\nG0 X1 Y1\nG1 X2 F600\nM30\n');
    const idle = await check(app, job);
    assert.deepEqual(idle.warnings, []);

    // A move past the travel: the firmware's soft-limit alarm, which waits
    // for a reset and then for an unlock.
    app.socket.emit('command', grbl.path, 'gcode', 'G0 X200');
    await until(() => lastStatus(app)?.activeState === 'Alarm', 10000);
    const alarmed = await check(app, job);
    assert.deepEqual(alarmed.warnings, [
      { kind: 'alarm', message: 'The machine is in alarm: unlock it or home it before the job starts.' },
    ]);
    assert.notEqual(alarmed.fingerprint, idle.fingerprint);

    app.socket.emit('command', grbl.path, 'reset');
    await until(() => grbl.resets.length === 1, 5000);
    app.socket.emit('command', grbl.path, 'unlock');
    await until(() => lastStatus(app)?.activeState === 'Idle', 10000);
    const unlocked = await check(app, job);
    assert.deepEqual(unlocked.warnings, []);
    assert.equal(unlocked.fingerprint, idle.fingerprint);
  });
});

describe('the check of grid links on the simulator', () => {
  let server;
  let app;
  let token;
  let job;

  // A program that cuts at Z -1 and travels at Z 5, its top.
  const SOURCE = 'G21 G90\nG0 Z5\nG0 X0 Y0\nG1 Z-1 F300\nG1 X10 Y0\nG0 Z5\nM30\n';
  const grid = (machineZ) => ({
    version: 1,
    operations: [{
      type: 'grid',
      version: 1,
      feature: 'repeat_in_grid',
      params: {
        columns: 2, rows: 1, gap: 1, pitch: { x: 20, y: 0 }, kept: [[1, 1], [2, 1]], order: 'rows',
        link: { machineZ, spindleDwellSeconds: 0 },
      },
    }],
  });

  // The job's grid with links at `machineZ`: its link warnings, by kind.
  async function linkWarnings(machineZ) {
    const from = app.events.length;
    const updated = await app.ask('job:update', { id: job.id, baseRevision: job.revision, recipe: grid(machineZ) });
    assert.equal(updated[0], null, JSON.stringify(updated));
    job = await changedJob(app, from, (j) => j.id === job.id && j.revision === updated[1].revision
      && j.product.state === 'ready');
    const { warnings } = await check(app, job);
    return Object.fromEntries(warnings.map((w) => [w.kind, w]));
  }

  before(async () => {
    const dir = makeDataDir();
    server = await startCore({ tls: false, dir, args: ['--simulated-machine', '-v'], env: { HOME: dir } });
    ({ token } = await pairFirstDevice(server));
    await until(() => server.log().includes('opened simulator at 115200 baud'), 10000);
    app = await connectApp(server, token);
    assert.deepEqual(await app.ask('open', 'simulator', { controllerType: 'Grbl' }), [null]);
    await app.next('serialport:open');
    // The work zero at machine Z -70.
    app.socket.emit('command', 'simulator', 'gcode', 'G10 L2 P1 Z-70');
    await until(() => Number(lastStatus(app)?.wco?.z) === -70, 10000);
    job = await uploadJob(server, app, token, 'simulator', SOURCE);
  });
  after(async () => {
    app?.close();
    await server?.stop();
  });

  test('links 5 mm below the work zero are their own warning, and nothing says they rise', async () => {
    const warnings = await linkWarnings(-75);
    assert.deepEqual(warnings.linkBelowWorkZero, {
      kind: 'linkBelowWorkZero', recipe: -75, workZero: -70, depth: 5,
      message: 'The links between pieces run at Z-75 in machine coordinates, 5.000 mm below the work zero (Z-70): '
        + 'the tool would move through the stock between pieces.',
    });
    assert.equal(warnings.linkZNotSet.message,
      'No safe height is set for this machine: the links run at Z-75 in machine coordinates.');
    for (const warning of Object.values(warnings)) assert.doesNotMatch(warning.message, /rise/);
  });

  test('links above the work zero but below the program\'s top are their own warning', async () => {
    const warnings = await linkWarnings(-68);
    assert.equal(warnings.linkBelowWorkZero, undefined);
    assert.deepEqual(warnings.linkBelowProgramTop, {
      kind: 'linkBelowProgramTop', recipe: -68, programTop: -65, depth: 3,
      message: 'The links between pieces run at Z-68 in machine coordinates, 3.000 mm below the highest point of '
        + 'the program (Z-65): the tool moves between pieces lower than the program itself goes.',
    });
    for (const warning of Object.values(warnings)) assert.doesNotMatch(warning.message, /rise/);
  });

  test('links above the program\'s top rise to their height', async () => {
    const warnings = await linkWarnings(-60);
    assert.equal(warnings.linkBelowWorkZero, undefined);
    assert.equal(warnings.linkBelowProgramTop, undefined);
    assert.equal(warnings.linkZNotSet.message,
      'No safe height is set for this machine: the links rise to Z-60 in machine coordinates.');
  });
});
