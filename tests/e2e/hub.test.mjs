// The hub as apps meet it through the built server: the greeting, joining
// the simulator's port with its replay, a second app, the port requests and
// their refusals, a reopen at another baud rate, echoes of what apps write,
// the apps' commands, and a machine lost while a settings write waits.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { makeDataDir, startCore } from './support/core_server.mjs';
import { until } from './support/pair_client.mjs';
import { connectApp, pairFirstDevice, startPtyGrbl } from './support/machine.mjs';

function start(args, dir = makeDataDir()) {
  return startCore({ tls: false, dir, args, env: { HOME: dir } });
}

const REPLAY = ['serialport:open', 'controller:settings', 'controller:capabilities', 'controller:state',
  'feeder:status', 'sender:status', 'job:unloaded', 'workflow:state', 'singleblock:state', 'homing:state'];

// The replay a joining app receives: the events from its "serialport:open" on,
// "controller:firmware" left out (it comes only once the firmware is known).
function replayOf(app, from = 0) {
  const events = app.events.slice(from);
  const first = events.findIndex((e) => e.event === 'serialport:open');
  if (first < 0) return null;
  const replay = events.slice(first).filter((e) => e.event !== 'controller:firmware').slice(0, REPLAY.length);
  return replay.length === REPLAY.length ? replay : null;
}

// Events are handled in order on one socket: once an answered request has
// come back, a request sent before it that has not been answered never will be.
async function unanswered(app, event, ...args) {
  let answered = false;
  app.socket.emit(event, ...args, () => { answered = true; });
  await app.ask('close', '/dev/ttyNOTHING');
  return !answered;
}

describe('the hub with the simulator', () => {
  let server;
  let phone;
  let app;

  before(async () => {
    const dir = makeDataDir();
    const config = {
      machineSettings: {},
      tool: {},
      macros: [{ id: 'macro-1', name: 'Wait', content: 'G4 P0.01' }],
      migrated: ['machineSettings', 'connection', 'surfaceMap', 'tool', 'macros'],
    };
    fs.writeFileSync(path.join(dir, 'tessaline-config.json'), JSON.stringify(config, null, 2));
    server = await start(['--simulated-machine', '-v'], dir);
    phone = await pairFirstDevice(server);
    await until(() => server.log().includes('opened simulator at 115200 baud'), 10000);
    app = await connectApp(server, phone.token);
  });
  after(async () => {
    app?.close();
    await server.stop();
  });

  test('"startup" greets every app with the server\'s description', async () => {
    const startup = await app.next('startup');
    const payload = startup.args[0];
    assert.deepEqual(Object.keys(payload), ['baudrates', 'loadedControllers', 'ports', 'protocol', 'version']);
    assert.deepEqual(payload.baudrates, []);
    assert.deepEqual(payload.loadedControllers, ['Grbl']);
    assert.deepEqual(payload.ports, []);
    assert.equal(payload.version, '0.6.0');
    assert.equal(app.events[0].event, 'startup');
  });

  test('opening the open port joins it and replays its state in order', async () => {
    const answer = await app.ask('open', 'simulator', { controllerType: 'Grbl' });
    assert.deepEqual(answer, [null]);
    const replay = await until(() => replayOf(app));
    assert.deepEqual(replay.map((e) => e.event), REPLAY);
    assert.deepEqual(replay[0].args, [{ baudrate: 115200, controllerType: 'Grbl', inuse: true, port: 'simulator' }]);
    assert.equal(replay[1].args[0], 'Grbl');
    assert.equal(replay[3].args[0], 'Grbl');
    assert.deepEqual(replay[6].args, [{ id: null, version: 1 }]);
    assert.deepEqual(replay[7].args, ['idle']);
    assert.equal(typeof replay[8].args[0], 'boolean');
  });

  test('a second app joins as well and both follow the controller', async () => {
    const second = await connectApp(server, phone.token);
    try {
      assert.deepEqual(await second.ask('open', 'simulator'), [null]);
      await until(() => replayOf(second));
      const seen = app.all('controller:state').length;
      const seenBySecond = second.all('controller:state').length;
      second.socket.emit('writeln', 'simulator', 'G91 G0 X1');
      await until(() => app.all('controller:state').length > seen && second.all('controller:state').length > seenBySecond);
    } finally {
      second.close();
    }
  });

  test('another port, a wrong close and forgetting the open port are refused with their texts', async () => {
    assert.deepEqual(await app.ask('open', '/dev/ttyOTHER', {}),
      ['This server already drives the machine on simulator. Close it first.']);
    const rejected = await app.next('command:rejected');
    assert.deepEqual(rejected.args, [{
      command: 'open', port: '/dev/ttyOTHER', reason: 'This server already drives the machine on simulator. Close it first.',
    }]);
    assert.deepEqual(Object.keys(rejected.args[0]), ['command', 'port', 'reason']);

    const before = app.all('command:rejected').length;
    assert.deepEqual(await app.ask('close', '/dev/ttyOTHER'), ['Serial port "/dev/ttyOTHER" not accessible']);
    assert.equal(app.all('command:rejected').length, before);

    assert.deepEqual(await app.ask('forget', 'simulator'), ['Disconnect from this machine before removing it.']);
    await until(() => app.all('command:rejected').some((e) => e.args[0].command === 'forget'));
  });

  test('"?" and "$G" written by an app are echoed with their answers', async () => {
    const from = app.events.length;
    app.socket.emit('writeln', 'simulator', '$G');
    await until(() => app.events.slice(from).some((e) => e.event === 'serialport:read' && String(e.args[0]).startsWith('[GC:')));
    app.socket.emit('writeln', 'simulator', '?');
    await until(() => app.events.slice(from).some((e) => e.event === 'serialport:read' && String(e.args[0]).startsWith('<')));
  });

  test('"gcode" goes to the machine through the feeder and is echoed', async () => {
    const from = app.events.length;
    app.socket.emit('command', 'simulator', 'gcode', 'G91 G0 X5\nG90');
    const written = await until(() => app.events.slice(from).find((e) => e.event === 'serialport:write'));
    assert.deepEqual(written.args, ['G91 G0 X5\n', { source: 'feeder' }]);
    await until(() => app.events.slice(from).some((e) => e.event === 'serialport:read' && e.args[0] === 'ok'));
  });

  test('"jog" writes one jog line', async () => {
    const from = app.events.length;
    app.socket.emit('command', 'simulator', 'jog', { axes: { X: 1 }, feedrate: 500 });
    const written = await until(() => app.events.slice(from).find((e) => e.event === 'serialport:write'
      && String(e.args[0]).startsWith('$J=')));
    assert.match(written.args[0], /X1\b/);
    assert.match(written.args[0], /F500/);
  });

  // "jog:start" asks for a 9999 mm jog, which a machine with soft limits (the
  // simulator's $20=1) refuses with error:15, so no jog runs to be stopped.
  test('a jog started by an app that goes away is stopped',
    { todo: 'jog:start is refused by a machine with soft limits' }, async () => {
    const jogger = await connectApp(server, phone.token);
    await jogger.ask('open', 'simulator');
    jogger.socket.emit('command', 'simulator', 'jog:start', { axes: { X: 1 }, feedrate: 100 });
    await until(() => app.all('controller:state').some((e) => e.args[1]?.status?.activeState === 'Jog'), 10000);
    jogger.close();
    await until(() => server.log().includes('stopping the jog of a device that went away'), 10000);
    await until(() => app.events.slice(-5).some((e) => e.event === 'controller:state' && e.args[1]?.status?.activeState === 'Idle'), 10000);
  });

  test('"settings:write" of pairs is answered once the controller took them', async () => {
    const answer = await app.ask('command', 'simulator', 'settings:write', [['$110', '500'], ['$111', '500']]);
    assert.deepEqual(answer, [null]);
  });

  test('"macro:run" runs a macro of the machine configuration', async () => {
    const answer = await app.ask('command', 'simulator', 'macro:run', 'macro-1');
    assert.deepEqual(answer, [null]);
    await until(() => app.events.some((e) => e.event === 'serialport:write' && String(e.args[0]).startsWith('G4 P0.01')));
  });

  test('"controller:firmware" reaches an app once', async () => {
    const fresh = await connectApp(server, phone.token);
    try {
      await fresh.ask('open', 'simulator');
      await until(() => replayOf(fresh));
      const other = await fresh.ask('close', '/dev/ttyNOTHING');  // every event of the join is in by now
      assert.ok(other);
      assert.equal(fresh.all('controller:firmware').length, 1);
    } finally {
      fresh.close();
    }
  });

  test('a command for a port that is not open gets no answer', async () => {
    assert.equal(await unanswered(app, 'command', '/dev/ttyOTHER', 'homing'), true);
  });

  test('"homing" homes the machine and the apps see it', async () => {
    const from = app.events.length;
    app.socket.emit('command', 'simulator', 'homing');
    await until(() => app.events.slice(from).some((e) => e.event === 'homing:state'), 20000);
  });

  test('the open port reopens at another baud rate', async () => {
    const answer = await app.ask('open', 'simulator', { baudrate: 57600 });
    assert.deepEqual(answer, [null]);
    assert.match(server.log(), /opening simulator again at 57600 baud/);
    await until(() => server.log().includes('opened simulator at 57600 baud'));
  });
});

describe('a machine lost while an answer waits', () => {
  test('a settings write that waits when the port is lost is answered "The machine was disconnected."', async () => {
    const server = await start(['-v']);
    const grbl = await startPtyGrbl({ silent: (line) => line.startsWith('$110=') });
    try {
      const phone = await pairFirstDevice(server);
      const app = await connectApp(server, phone.token);
      assert.deepEqual(await app.ask('open', grbl.path, { controllerType: 'Grbl', baudrate: 115200 }), [null]);
      await until(() => replayOf(app));
      // The controller greeted and was asked its first questions.
      await until(() => grbl.welcomed && grbl.lines.length > 0, 10000);
      const answer = new Promise((resolve) => {
        app.socket.emit('command', grbl.path, 'settings:write', [['$110', '500']], (...args) => resolve(args));
      });
      await until(() => grbl.lines.includes('$110=500'), 10000);
      await grbl.stop();
      assert.deepEqual(await answer, ['The machine was disconnected.']);
      await app.next('serialport:close');
      await until(() => server.log().includes(`lost ${grbl.path}`));
      app.close();
    } finally {
      await server.stop();
      await grbl.stop();
    }
  });
});
