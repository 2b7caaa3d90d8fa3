// Homing as the apps follow it on the built server, with the simulator and
// with a scripted GRBL 1.1h whose cycle lasts until the test ends it: the
// cycle ends for the apps when the machine answers "$H" (GRBL answers it
// once the cycle is over), whether or not a status report caught the machine
// homing, whatever is queued behind it (lines, or a job started meanwhile,
// which the machine runs after the cycle), and a pause asked meanwhile does
// not hold a cycle that the machine does not hold.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { makeDataDir, startCore } from './support/core_server.mjs';
import { until } from './support/pair_client.mjs';
import { connectApp, pairFirstDevice } from './support/machine.mjs';
import { changedJob, startJob, uploadJob, workflowState } from './support/job_flow.mjs';
import { startServerOnPlannerGrbl } from './support/planner_grbl.mjs';

function homingStates(app, from = 0) {
  return app.events.slice(from).filter((e) => e.event === 'homing:state').map((e) => e.args[0]);
}

function lastState(app) {
  return app.all('controller:state').at(-1)?.args[1]?.status?.activeState;
}

// Settings are written only to a machine at rest.
async function writeSettings(app, pairs) {
  return until(async () => {
    if (lastState(app) !== 'Idle') return null;
    const answer = await app.ask('command', 'simulator', 'settings:write', pairs);
    return answer[0] === 'The machine must be stopped to change its settings.' ? null : answer;
  }, 10000);
}

// Homes and waits until the apps are told the cycle ended homed.
async function home(app) {
  const from = app.events.length;
  app.socket.emit('command', 'simulator', 'homing');
  await until(() => homingStates(app, from).some((s) => s.homing === false && s.homed === true), 15000);
  return from;
}

// Takes the machine well away from home and starts a cycle there, long
// enough for the status reports to see it: the index of the first event of
// the cycle.
async function homeFromAfar(app) {
  await until(() => lastState(app) === 'Idle', 10000);
  app.socket.emit('command', 'simulator', 'gcode', 'G53 G0 X-300 Y-200 Z-30');
  await until(() => lastState(app) === 'Run', 10000);
  await until(() => lastState(app) === 'Idle', 10000);
  const from = app.events.length;
  app.socket.emit('command', 'simulator', 'homing');
  return from;
}

describe('homing with the simulator', () => {
  let server;
  let app;
  let phone;

  before(async () => {
    const dir = makeDataDir();
    server = await startCore({ tls: false, dir, args: ['--simulated-machine', '-v'], env: { HOME: dir } });
    phone = await pairFirstDevice(server);
    await until(() => server.log().includes('opened simulator at 115200 baud'), 10000);
    app = await connectApp(server, phone.token);
    assert.deepEqual(await app.ask('open', 'simulator', { controllerType: 'Grbl' }), [null]);
    await until(() => lastState(app) === 'Idle', 10000);
    // About two seconds from the opening position to home, so that the
    // status reports see the cycle.
    assert.deepEqual(await writeSettings(app, [['$25', '20000']]), [null]);
    await home(app);
  });
  after(async () => {
    app?.close();
    await server.stop();
  });

  test('a second homing at the home position ends homed, and an app that joins later hears it ended', async () => {
    await until(() => lastState(app) === 'Idle', 10000);
    const from = await home(app);
    assert.deepEqual(homingStates(app, from), [{ homed: true, homing: true }, { homed: true, homing: false }]);

    const later = await connectApp(server, phone.token);
    try {
      await later.ask('open', 'simulator');
      const replayed = await later.next('homing:state');
      assert.deepEqual(replayed.args, [{ homed: true, homing: false }]);
    } finally {
      later.close();
    }
  });

  test('a homing cycle with lines queued behind it ends homed, and the lines run after it', async () => {
    const from = await homeFromAfar(app);
    app.socket.emit('command', 'simulator', 'gcode', 'G91\nG0 X-10\nG90');
    await until(() => homingStates(app, from).some((s) => s.homing === false), 15000);
    await until(() => app.events.slice(from).some((e) => e.event === 'serialport:write' && e.args[0] === 'G90\n'), 10000);
    await until(() => lastState(app) === 'Idle', 10000);
    assert.deepEqual(homingStates(app, from), [{ homed: true, homing: true }, { homed: true, homing: false }]);
    const position = app.all('controller:state').at(-1).args[1].status.mpos;
    assert.deepEqual([position.x, position.y, position.z].map(Number), [-10, 0, 0]);
  });

  // The pause reaches the machine as a feed hold, which it ignores while it
  // homes; it then runs the program lines it already holds.
  test('a pause asked during a homing cycle, with or without a run waiting behind it, tells the apps no pause', async () => {
    const job = await uploadJob(server, app, phone.token, 'simulator', 'G21 G90\nG0 X-5\nG0 X0\n');
    for (const withRun of [false, true]) {
      const from = await homeFromAfar(app);
      await until(() => lastState(app) === 'Home', 10000);
      if (withRun) await startJob(app, job);
      app.socket.emit('command', 'simulator', 'pause');
      await until(() => homingStates(app, from).some((s) => s.homing === false), 15000);
      if (withRun) await workflowState(app, from, 'idle', 20000);
      await until(() => lastState(app) === 'Idle', 10000);

      const told = app.events.slice(from);
      assert.deepEqual(told.filter((e) => e.event === 'workflow:state').map((e) => e.args[0]),
        withRun ? ['running', 'idle'] : [], `with a run: ${withRun}`);
      assert.equal(told.some((e) => e.event === 'controller:state' && /^Hold/.test(e.args[1]?.status?.activeState)), false);
      // The job started behind the cycle leaves it to end homed.
      assert.deepEqual(homingStates(app, from), [{ homed: true, homing: true }, { homed: true, homing: false }],
        `with a run: ${withRun}`);
    }
  });
});

describe('homing on a machine whose cycle the test ends', () => {
  let rig;
  let server;
  let grbl;
  let app;
  let token;

  before(async () => {
    rig = await startServerOnPlannerGrbl();
    ({ server, grbl, app, token } = rig);
  });
  after(() => rig?.stop());

  // GRBL answers "$H" after the cycle and holds the program in its receive
  // buffer meanwhile, so the job runs once the machine stands at home.
  test('a job started during a homing cycle runs after it, and the cycle ends homed', async () => {
    const program = ['G21 G90', 'G0 X-5 Y-3', 'G0 X-7'];
    const job = await uploadJob(server, app, token, grbl.path, `${program.join('\n')}\n`);
    const from = app.events.length;
    app.socket.emit('command', grbl.path, 'homing');
    await until(() => grbl.homing() && lastState(app) === 'Home', 10000);
    await startJob(app, job);
    assert.deepEqual(homingStates(app, from), [{ homed: false, homing: true }]);

    grbl.finishHoming();
    await changedJob(app, from, (j) => j.id === job.id && j.run?.state === 'completed');
    await workflowState(app, from, 'idle');
    assert.deepEqual(homingStates(app, from), [{ homed: false, homing: true }, { homed: true, homing: false }]);
    // The machine took up the program only after the cycle.
    const homing = grbl.lines.lastIndexOf('$H');
    assert.deepEqual(grbl.lines.slice(0, homing).filter((line) => program.includes(line)), []);
    assert.deepEqual(grbl.lines.slice(homing + 1).filter((line) => !line.startsWith('$')).slice(0, program.length),
      program);
    assert.equal(grbl.overflowed, false);
    await until(() => lastState(app) === 'Idle', 10000);
    const position = app.all('controller:state').at(-1).args[1].status.mpos;
    assert.deepEqual([position.x, position.y, position.z].map(Number), [-7, -3, 0]);
    assert.deepEqual(app.events.slice(from).filter((e) => e.event === 'command:rejected'), []);
  });
});
