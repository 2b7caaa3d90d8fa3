// An alarm, a probe that finds nothing, a restart of the controller and an
// app that goes away, as the apps live them on the built server: with the
// simulator on a pseudo-terminal and with a scripted GRBL 1.1h. Lines queued
// before the alarm (the probe's own last line), lines sent during it, and
// lines a departed app left queued never reach the machine later, at the
// next unlock or after a restart; the apps hear what was dropped and why,
// and each command a machine in alarm cannot take is refused with a reason.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { makeDataDir, startCore } from './support/core_server.mjs';
import { until } from './support/pair_client.mjs';
import { connectApp, pairFirstDevice, startSimulatorPty } from './support/machine.mjs';
import { startServerOnPlannerGrbl } from './support/planner_grbl.mjs';

const IN_ALARM = 'The machine is in alarm. Unlock it or home it, then send the command again.';
// With nothing under it, the probe ends in "ALARM:5" before the probe's last
// line ("G90") is written.
const PROBE = ['G91', 'G38.2 Z-5 F500', 'G90'];

function lastState(app) {
  return app.all('controller:state').at(-1)?.args[1]?.status?.activeState;
}

function written(app, from) {
  return app.events.slice(from).filter((e) => e.event === 'serialport:write').map((e) => e.args[0].trim());
}

function sleep(ms) {
  return new Promise((resolve) => setTimeout(resolve, ms));
}

// The command's "command:rejected", or null when none came within `ms`.
async function rejection(app, port, command, args, ms = 1500) {
  const from = app.events.length;
  app.socket.emit('command', port, command, ...args);
  try {
    return (await until(() => app.events.slice(from).find((e) => e.event === 'command:rejected'), ms)).args[0];
  } catch {
    return null;
  }
}

// A probe that touches nothing: its answer is the alarm, the line queued
// behind it is dropped and told, and the feeder is empty and waits for
// nothing.
async function failedProbe(app, port) {
  const from = app.events.length;
  const answer = await app.ask('command', port, 'probe:run', PROBE);
  assert.equal(answer[0], 'ALARM:5 (Probe fail)');
  const dropped = await until(() => app.events.slice(from).find((e) => e.event === 'feeder:dropped'), 5000);
  assert.deepEqual(dropped.args[0], { reason: 'ALARM:5 (Probe fail)', lines: ['G90'] });
  await until(() => {
    const feeder = app.all('feeder:status').at(-1)?.args[0];
    return feeder && feeder.queue === 0 && !feeder.pending;
  }, 5000);
  await until(() => lastState(app) === 'Alarm', 5000);
}

// In alarm a zero, a jog, a move, a probe and G-code lines are refused each
// with the reason; a status query and a settings read pass.
async function commandsInAlarm(app, port) {
  const refused = [
    ['wcs:zero', [{ axes: { X: 0, Y: 0 } }]],
    ['jog', [{ axes: { X: 1 }, feedrate: 500 }]],
    ['move:to', [{ axes: { X: 0 } }]],
    ['gcode', ['G10 L20 P1 X0 Y0']],
    ['gcode', ['G53 G0 X-50 Y-50']],
    ['probe:run', [['G38.2 Z-5 F500']]],
  ];
  for (const [command, args] of refused) {
    assert.deepEqual(await rejection(app, port, command, args), { command, port, reason: IN_ALARM }, command);
  }
  for (const [command, args] of [['statusreport', []], ['settings:read', []]]) {
    assert.equal(await rejection(app, port, command, args, 500), null, command);
  }
}

// The unlock writes itself and nothing queued before: a new probe is not
// refused as still running.
async function unlockWritesOnlyItself(app, port, machineLines) {
  const from = app.events.length;
  const before = machineLines?.().length;
  app.socket.emit('command', port, 'unlock');
  await until(() => lastState(app) === 'Idle', 5000);
  await sleep(800);
  assert.deepEqual(written(app, from), ['$X']);
  if (machineLines) {
    const lines = machineLines().slice(before);
    assert.ok(lines.includes('$X'));
    assert.deepEqual(lines.filter((l) => !l.startsWith('$')), []);
  }
  const answer = await app.ask('command', port, 'probe:run', ['G90']);
  assert.equal(answer[0], null, JSON.stringify(answer));
}

describe('an alarm on the simulator', () => {
  let server;
  let pty;
  let phone;
  let app;

  before(async () => {
    const dir = makeDataDir();
    server = await startCore({ tls: false, dir, args: ['-v'], env: { HOME: dir } });
    phone = await pairFirstDevice(server);
    pty = await startSimulatorPty();
    app = await connectApp(server, phone.token);
    assert.deepEqual(await app.ask('open', pty.path, { controllerType: 'Grbl', baudrate: 115200 }), [null]);
    await until(() => lastState(app) === 'Idle', 10000);
  });
  after(async () => {
    app?.close();
    await server?.stop();
    await pty?.stop();
  });

  test('a failed probe drops what was queued behind it, commands in alarm are refused, and the unlock sends only itself', async () => {
    await failedProbe(app, pty.path);
    await commandsInAlarm(app, pty.path);
    await unlockWritesOnlyItself(app, pty.path);
  });

  test('the lines an app left queued go with it', async () => {
    await until(() => lastState(app) === 'Idle', 5000);
    const other = await connectApp(server, phone.token);
    const from = app.events.length;
    other.socket.emit('command', pty.path, 'gcode', 'G4 P1.5\nG0 Z9');
    await until(() => written(app, from).includes('G4 P1.5'), 5000);
    other.close();
    const dropped = await until(() => app.events.slice(from).find((e) => e.event === 'feeder:dropped'), 5000);
    assert.deepEqual(dropped.args[0], { reason: 'The app that sent them went away.', lines: ['G0 Z9'] });
    await sleep(2500);
    assert.deepEqual(written(app, from), ['G4 P1.5']);
  });
});

describe('an alarm on a scripted GRBL', () => {
  let rig;

  before(async () => {
    rig = await startServerOnPlannerGrbl({ probing: true, softLimit: ({ x }) => x < -1000 });
    await until(() => lastState(rig.app) === 'Idle', 10000);
  });
  after(async () => {
    await rig?.stop();
  });

  test('a failed probe drops what was queued behind it, commands in alarm are refused, and the unlock sends only itself', async () => {
    const { app, grbl } = rig;
    await failedProbe(app, grbl.path);
    assert.ok(!grbl.lines.includes('G90'));
    await commandsInAlarm(app, grbl.path);
    await unlockWritesOnlyItself(app, grbl.path, () => grbl.lines);
  });

  test('after a soft limit the moves are refused with a reason, and unlock, status and reset still pass', async () => {
    const { app, grbl } = rig;
    await until(() => lastState(app) === 'Idle', 5000);
    const from = app.events.length;
    app.socket.emit('command', grbl.path, 'gcode', 'G90 G53 G0 X-2000');
    await until(() => app.events.slice(from).some((e) => e.event === 'controller:alarm'), 5000);
    await until(() => lastState(app) === 'Alarm', 5000);
    await commandsInAlarm(app, grbl.path);
    // This alarm waits for a reset: the unlock goes out unanswered.
    for (const command of ['unlock', 'reset']) {
      assert.equal(await rejection(app, grbl.path, command, [], 500), null, command);
    }
    await until(() => grbl.resets.length > 0, 5000);
  });

  test('lines queued before the controller restarts do not run after it', async () => {
    const { app, grbl } = rig;
    app.socket.emit('command', grbl.path, 'unlock');
    await until(() => lastState(app) === 'Idle', 5000);
    const from = app.events.length;
    app.socket.emit('command', grbl.path, 'gcode', 'G4 P1\nG0 X5\nG0 X6');
    await until(() => grbl.lines.includes('G4 P1'), 5000);
    const before = grbl.lines.length;
    grbl.restart();
    const dropped = await until(() => app.events.slice(from).find((e) => e.event === 'feeder:dropped'), 5000);
    assert.deepEqual(dropped.args[0], { reason: 'The controller restarted.', lines: ['G0 X5', 'G0 X6'] });
    await sleep(1500);
    assert.deepEqual(grbl.lines.slice(before).filter((l) => !l.startsWith('$')), []);
  });
});
