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
import { connectApp, pairFirstDevice, startPtyGrbl, startSimulatorPty } from './support/machine.mjs';
import { buildVersion } from './support/server.mjs';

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

// The machine state an app last heard of ("Idle", "Jog", ...).
function lastState(app) {
  return app.all('controller:state').at(-1)?.args[1]?.status?.activeState;
}

// Settings are written only to a machine at rest: the moves of earlier cases end first.
function atRest(app) {
  return until(() => lastState(app) === 'Idle', 10000);
}

// A move an earlier case asked for may start only after the app last heard
// "Idle": a settings write refused for it is asked again once it is over.
function writeSettingsAtRest(app, pairs) {
  return until(async () => {
    await atRest(app);
    const answer = await app.ask('command', 'simulator', 'settings:write', pairs);
    return answer[0] === 'The machine must be stopped to change its settings.' ? null : answer;
  }, 10000);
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
    assert.equal(payload.version, buildVersion());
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

  test('an open that names a controller of another family joins the open port as Grbl, and the log says so', async () => {
    const other = await connectApp(server, phone.token);
    try {
      assert.deepEqual(await other.ask('open', 'simulator', { controllerType: 'Marlin' }), [null]);
      const replay = await until(() => replayOf(other));
      assert.deepEqual(replay[0].args, [{ baudrate: 115200, controllerType: 'Grbl', inuse: true, port: 'simulator' }]);
      await until(() => / WARN \S+: an app opens simulator as Marlin: only the Grbl family is driven, and simulator stays open as Grbl\n/.test(server.log()), 20000);
    } finally {
      other.close();
    }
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

  test('"settings:write" of pairs is answered once the controller took them', async () => {
    const from = app.events.length;
    const answer = await writeSettingsAtRest(app, [['$110', '500'], ['$111', '500']]);
    assert.deepEqual(answer, [null]);
    const written = app.events.slice(from).filter((e) => e.event === 'serialport:write').map((e) => e.args[0]);
    assert.deepEqual(written.filter((line) => line.startsWith('$11')), ['$110=500\n', '$111=500\n']);
  });

  // "jog:start" jogs 9999 mm towards the axis end, which a homed machine with
  // soft limits refuses outright: the simulator goes without them here.
  test('a jog started by an app that goes away is stopped; settings wait till it is', async () => {
    assert.deepEqual(await writeSettingsAtRest(app, [['$20', '0']]), [null]);
    const jogger = await connectApp(server, phone.token);
    try {
      await jogger.ask('open', 'simulator');
      jogger.socket.emit('command', 'simulator', 'jog:start', { axes: { X: 1 }, feedrate: 100 });
      await until(() => lastState(app) === 'Jog', 10000);
      assert.deepEqual(await app.ask('command', 'simulator', 'settings:write', [['$110', '600']]),
        ['The machine must be stopped to change its settings.']);
    } finally {
      jogger.close();
    }
    await until(() => server.log().includes('stopping the jog of a device that went away'), 10000);
    assert.deepEqual(await writeSettingsAtRest(app, [['$20', '1']]), [null]);
  });

  test('"probe:run" probes the simulator\'s surface and answers with the contact', async () => {
    // The simulated machine starts homed with its tool 10 mm above the surface.
    const answer = await app.ask('command', 'simulator', 'probe:run', ['G90', 'G38.2 Z-20 F500']);
    assert.equal(answer[0], null);
    assert.equal(answer[1].reports.length, 1);
    assert.equal(answer[1].reports[0].succeeded, true);
    assert.equal(answer[1].reports[0].z, -70);
    assert.ok(app.events.some((e) => e.event === 'serialport:read' && String(e.args[0]).startsWith('[PRB:')));
  });

  test('"$$", "ok" and errors written by an app are echoed', async () => {
    const from = app.events.length;
    const reads = () => app.events.slice(from).filter((e) => e.event === 'serialport:read').map((e) => e.args[0]);
    app.socket.emit('writeln', 'simulator', '$$');
    await until(() => reads().includes('$0=10 (Step pulse time, microseconds)') && reads().includes('ok'));
    app.socket.emit('writeln', 'simulator', 'G4 P0');
    await until(() => reads().filter((line) => line === 'ok').length >= 2);
    app.socket.emit('writeln', 'simulator', 'G999');
    const error = await until(() => app.events.slice(from).find((e) => e.event === 'controller:error'));
    const { code, message, type } = error.args[0];
    assert.equal(typeof code, 'number');
    assert.equal(typeof type, 'string');
    await until(() => reads().includes(`error:${code} (${message})`));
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
    // The log comes through a pipe, the answer through the socket: either may come first.
    await until(() => server.log().includes('opening simulator again at 57600 baud'));
    await until(() => server.log().includes('opened simulator at 57600 baud'));
  });
});

// The server's own queries ("$$" once the machine is ready, "$I" while its
// firmware is unknown) are answered before any line asked after them; once
// the firmware is known no other comes.
function ownQueriesAnswered(app) {
  const first = app.events.findIndex((e) => e.event === 'serialport:write' && e.args[0] === '$$\n');
  if (first < 0 || app.all('controller:firmware').length === 0) return false;
  const since = app.events.slice(first);
  const asked = since.filter((e) => e.event === 'serialport:write' && ['$$\n', '$I\n'].includes(e.args[0])).length;
  return since.filter((e) => e.event === 'serialport:read' && e.args[0] === 'ok').length >= asked;
}

function allThreadsStopped(pid) {
  const dir = `/proc/${pid}/task`;
  return fs.readdirSync(dir).every((tid) => {
    const stat = fs.readFileSync(path.join(dir, tid, 'stat'), 'utf8');
    return stat.slice(stat.lastIndexOf(')') + 2).startsWith('T');
  });
}

// Each machine keeps a settings write waiting its own way until it is killed:
// the scripted GRBL never answers that line, the simulator is stopped before
// the line reaches it.
const LOST_MACHINES = [
  {
    name: 'a scripted GRBL on a raw pseudo-terminal',
    async start() {
      const grbl = await startPtyGrbl({ silent: (line) => line.startsWith('$110=') });
      return {
        path: grbl.path,
        hold: async () => {},
        stop: () => grbl.stop(),
      };
    },
  },
  {
    name: 'the simulator on a pseudo-terminal',
    async start() {
      const pty = await startSimulatorPty();
      return {
        path: pty.path,
        hold: async () => {
          pty.child.kill('SIGSTOP');
          // Each thread stops only when it next runs, which on a loaded
          // machine can be after the write it should not answer.
          await until(() => allThreadsStopped(pty.child.pid), 10000);
        },
        stop: () => pty.stop(),
      };
    },
  },
];

// The server asks for the settings as soon as the machine is ready; a write
// asked while that answer is slow to come must wait for its own line's.
test('a settings write asked while the settings are still being read is answered by its own line', async () => {
  const server = await start(['-v']);
  const grbl = await startPtyGrbl({ silent: (line) => line.startsWith('$110='), slow: (line) => (line === '$$' ? 500 : 0) });
  try {
    const phone = await pairFirstDevice(server);
    const app = await connectApp(server, phone.token);
    assert.deepEqual(await app.ask('open', grbl.path, { controllerType: 'Grbl', baudrate: 115200 }), [null]);
    await until(() => app.events.some((e) => e.event === 'serialport:write' && e.args[0] === '$$\n'), 10000);
    const answer = new Promise((resolve) => {
      app.socket.emit('command', grbl.path, 'settings:write', [['$110', '500']], (...args) => resolve(args));
    });
    await until(() => grbl.lines.includes('$110=500') && ownQueriesAnswered(app), 10000);
    await grbl.stop();
    assert.deepEqual(await answer, ['The machine was disconnected.']);
    app.close();
  } finally {
    await server.stop();
    await grbl.stop();
  }
});

describe('a machine lost while an answer waits', () => {
  for (const machine of LOST_MACHINES) {
    test(`${machine.name}: a waiting settings write is answered "The machine was disconnected."`, async () => {
      const server = await start(['-v']);
      const port = await machine.start();
      try {
        const phone = await pairFirstDevice(server);
        const app = await connectApp(server, phone.token);
        assert.deepEqual(await app.ask('open', port.path, { controllerType: 'Grbl', baudrate: 115200 }), [null]);
        await until(() => replayOf(app));
        await until(() => app.all('controller:state').length > 0, 10000);
        // The write waits behind the server's own queries.
        await until(() => ownQueriesAnswered(app), 10000);
        await port.hold();
        const answer = new Promise((resolve) => {
          app.socket.emit('command', port.path, 'settings:write', [['$110', '500']], (...args) => resolve(args));
        });
        await until(() => app.events.some((e) => e.event === 'serialport:write' && e.args[0] === '$110=500\n'), 10000);
        await port.stop();
        assert.deepEqual(await answer, ['The machine was disconnected.']);
        await app.next('serialport:close');
        await until(() => server.log().includes(`lost ${port.path}`));
        app.close();
      } finally {
        await server.stop();
        await port.stop();
      }
    });
  }
});
