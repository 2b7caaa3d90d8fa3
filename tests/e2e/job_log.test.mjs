// What the log and the apps are told while a job runs on a machine that
// answers as GRBL 1.1h does: a line about the run every so often, the
// operator's pause, resume and stop with who asked, a job uploaded without a
// name, and a controller that stops answering while it reports Run at one
// place: a warning in the log and an event for the apps, and once more when
// it moves again. The run's report interval and the stall time are shortened
// through the test hooks.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { makeDataDir, startCore } from './support/core_server.mjs';
import { connectApp, pairFirstDevice } from './support/machine.mjs';
import { until } from './support/pair_client.mjs';
import { startPlannerGrbl } from './support/planner_grbl.mjs';
import { startJob, uploadJob, workflowState } from './support/job_flow.mjs';
import { testHooksBuilt } from './support/server.mjs';

const STALL_MS = 1500;

// Long slow moves (18 s each): the planner fills with them and answers
// nothing for seconds while the machine cuts, its position moving all the
// while.
function slowProgram() {
  const lines = ['G21 G90'];
  for (let n = 1; n <= 30; n += 1) lines.push(`G1 X${n * 3} F10`);
  return `${lines.join('\n')}\n`;
}

const logLines = (server, from) => server.log().slice(from).split('\n');

describe('the log and the apps through a job', { skip: !testHooksBuilt() && 'needs the test hooks' }, () => {
  let server;
  let grbl;
  let app;
  let device;
  let frozen = null;  // the report the stalled controller repeats

  before(async () => {
    const dir = makeDataDir();
    server = await startCore({
      tls: false, dir, env: { HOME: dir, TESSALINE_TEST_STALL_MS: String(STALL_MS), TESSALINE_TEST_RUN_REPORT_MS: '1000' },
    });
    grbl = await startPlannerGrbl({ noise: (report) => frozen ?? report });
    device = await pairFirstDevice(server, 'Shop phone');
    app = await connectApp(server, device.token);
    assert.deepEqual(await app.ask('open', grbl.path, { controllerType: 'Grbl', baudrate: 115200 }), [null]);
    await until(() => grbl.acknowledged.includes('$$') && app.all('controller:state').length > 0, 10000);
  });
  after(async () => {
    app?.close();
    await server?.stop();
    await grbl?.stop();
  });

  test('the first paired phone is named as the later ones are', () => {
    assert.match(server.log(), /INFO tessaline_core::\S+: new device paired: "Shop phone"\n/);
  });

  test('an app\'s mistakes are warnings, not errors', async () => {
    const from = server.log().length;
    app.socket.emit('command', grbl.path, 'no-such-command');
    app.socket.emit('command', grbl.path, 'macro:run', 'no-such-macro');
    await until(() => /cannot find the macro/.test(server.log().slice(from)), 5000);
    const text = server.log().slice(from);
    assert.match(text, / WARN tessaline_core::native::hub: unknown command: no-such-command\n/);
    assert.match(text, / WARN tessaline_core::native::hub: cannot find the macro: id=no-such-macro\n/);
    assert.doesNotMatch(text, / ERROR /);
  });

  test('a job without a name, its progress, who paused and resumed it, a stalled controller and the stop', async () => {
    const from = server.log().length;
    const job = await uploadJob(server, app, device.token, grbl.path, slowProgram());
    const { id } = job;
    await startJob(app, job);
    await until(() => grbl.executing() !== null, 10000);

    // Named by its id, never by an empty name.
    await until(() => server.log().slice(from).includes(`${id}: running from line 1 on ${grbl.path}`), 5000);
    assert.match(server.log().slice(from), new RegExp(`INFO \\S+: starting \\(unnamed\\) \\(job ${id} revision \\d+\\)\\n`));
    assert.doesNotMatch(server.log().slice(from), /starting {2}\(|: : running from line/);

    // Once a second here (once a minute by default): the line and how far.
    const progress = new RegExp(`INFO tessaline_core::native::hub::jobs: ${id}: line \\d+ of \\d+, \\d+ % done, \\d+ s running`);
    await until(() => progress.test(server.log().slice(from)), 5000);

    // The machine cuts and moves: no stall is told while it does.
    await new Promise((r) => setTimeout(r, STALL_MS + 1000));
    assert.doesNotMatch(server.log().slice(from), /answered no line/);
    assert.equal(app.all('controller:error').length, 0);

    const before = app.events.length;
    const marked = server.log().length;
    app.socket.emit('command', grbl.path, 'gcode:pause');
    await workflowState(app, before, 'paused');
    app.socket.emit('command', grbl.path, 'gcode:resume');
    await workflowState(app, before, 'running');
    await until(() => /resume asked by/.test(server.log().slice(marked)), 5000);
    const asked = server.log().slice(marked);
    assert.match(asked, new RegExp(`INFO \\S+: ${id}: pause asked by Shop phone \\(${device.deviceId}\\) at line \\d+\\n`));
    assert.match(asked, new RegExp(`INFO \\S+: ${id}: resume asked by Shop phone \\(${device.deviceId}\\) at line \\d+\\n`));

    // The controller stops answering and reports Run at one place.
    await until(() => grbl.executing() !== null && grbl.position()[0] > 0, 10000);
    const stalledFrom = server.log().length;
    const [x, y, z] = grbl.position().map((v) => v.toFixed(3));
    frozen = `<Run|MPos:${x},${y},${z}|FS:10,0>\r\n`;
    const stall = await until(() => app.all('controller:error').find((e) => e.args[0].type === 'notAnswering'), STALL_MS + 5000);
    assert.equal(stall.args[0].code, null);
    assert.match(stall.args[0].message, /^The controller has answered no line for \d+ s and reports Run without moving \(line \d+\)\. /);
    assert.match(server.log().slice(stalledFrom),
      new RegExp(`WARN tessaline_core::native::hub::jobs: ${id}: the controller has answered no line for \\d+ s and reports Run without moving, at line \\d+\\n`));
    // Said once, not at every report (the scripted machine still cuts behind
    // its frozen report, and a line it answers meanwhile ends the stall).
    await new Promise((r) => setTimeout(r, 1000));
    const told = (type) => app.all('controller:error').filter((e) => e.args[0].type === type).length;
    assert.ok(told('notAnswering') <= told('answering') + 1, JSON.stringify(app.all('controller:error')));

    frozen = null;  // it moves again
    const again = await until(() => app.all('controller:error').find((e) => e.args[0].type === 'answering'), 5000);
    assert.match(again.args[0].message, /^The controller (moves|answers) again: the program goes on at line \d+\.$/);
    assert.match(server.log().slice(stalledFrom), new RegExp(`WARN \\S+: ${id}: the controller (moves|answers) again at line \\d+\\n`));

    const stopFrom = server.log().length;
    app.socket.emit('command', grbl.path, 'gcode:stop', { force: true });
    await until(() => /forced stop asked by/.test(server.log().slice(stopFrom)), 5000);
    assert.match(server.log().slice(stopFrom), new RegExp(`INFO \\S+: ${id}: forced stop asked by Shop phone \\(${device.deviceId}\\) at line \\d+\\n`));
    await until(() => grbl.executing() === null, 10000);
    assert.ok(logLines(server, from).every((line) => !/ ERROR /.test(line)), server.log().slice(from));
  });
});
