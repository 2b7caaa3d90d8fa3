// Native mode's machine service in the built server: the machine it opens at
// start (the simulator, a remembered network controller), the polling, the
// reopening after the controller comes back, the close at shutdown, and the
// apps' port requests, revoked devices and pairing offers over socket.io.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { makeDataDir, startCore } from './support/core_server.mjs';
import { call, until } from './support/pair_client.mjs';
import { connectApp, pairApproved, pairFirstDevice, startSimulatorPty, startTcpGrbl } from './support/machine.mjs';

// Every server here keeps its watch folder and files in its own data folder.
function start(options = {}) {
  const dir = options.dir ?? makeDataDir();
  return startCore({ tls: false, ...options, dir, env: { HOME: dir, ...(options.env ?? {}) } });
}

function machineConfig(dir) {
  return JSON.parse(fs.readFileSync(path.join(dir, 'tessaline-config.json'), 'utf8'));
}

function count(text, part) {
  return text.split(part).length - 1;
}

describe('the machine at start', () => {
  test('--simulated-machine opens the simulator and remembers it', async () => {
    const server = await start({ args: ['--simulated-machine'] });
    try {
      await until(() => server.log().includes('opened simulator at 115200 baud'), 10000);
      assert.match(server.log(), /driving the machine from the core/);
      assert.equal(machineConfig(server.dir).connection.port, 'simulator');
    } finally {
      await server.stop();
    }
  });

  test('a network controller taken over from .cncrc opens, is polled, comes back after a restart and is closed at shutdown', async () => {
    const grbl = await startTcpGrbl();
    const name = grbl.name();
    const server = await start({ config: { connection: { port: name, controllerType: 'Grbl', baudrate: 115200 } } });
    try {
      await until(() => server.log().includes(`opened ${name} at 115200 baud`), 10000);
      assert.equal(machineConfig(server.dir).connection.port, name);
      const polled = grbl.statusQueries;
      await until(() => grbl.statusQueries > polled + 2, 5000);

      await grbl.restart();
      await until(() => server.log().includes(`lost ${name}`) || server.log().includes(`closed ${name}`), 5000);
      await until(() => grbl.connections === 2, 12000);
      await until(() => count(server.log(), `opened ${name} at 115200 baud`) === 2, 5000);
    } finally {
      const exit = await server.stop('SIGINT');
      assert.deepEqual(exit, { code: 0, signal: null });
      await grbl.stop();
    }
    assert.equal(count(server.log(), `closing ${name}`), 1);
    assert.equal(grbl.closedByPeer, 1);
  });

  test('the remembered connection of the machine configuration file is opened at start', async () => {
    const grbl = await startTcpGrbl();
    const dir = makeDataDir();
    const config = {
      machineSettings: {},
      connection: { port: grbl.name(), controllerType: 'Grbl', baudrate: 57600, rtscts: false },
      tool: {},
      macros: [],
      migrated: ['machineSettings', 'connection', 'surfaceMap', 'tool', 'macros'],
    };
    fs.writeFileSync(path.join(dir, 'tessaline-config.json'), JSON.stringify(config, null, 2));
    const server = await start({ dir });
    try {
      await until(() => server.log().includes(`opened ${grbl.name()} at 57600 baud`), 10000);
    } finally {
      await server.stop();
      await grbl.stop();
    }
  });

  test('a machine configuration file that cannot be read ends the start', async () => {
    const dir = makeDataDir();
    fs.writeFileSync(path.join(dir, 'tessaline-config.json'), '{ "machineSettings": ');
    await assert.rejects(start({ dir }), /the machine configuration/);
  });
});

describe('apps and their ports', () => {
  let server;
  let phone;
  let pty;

  before(async () => {
    server = await start({ args: ['-v'] });
    phone = await pairFirstDevice(server);
    pty = await startSimulatorPty(['--speed-factor', '50']);
  });
  after(async () => {
    await server.stop();
    await pty.stop();
  });

  test('"list" answers with "serialport:list"', async () => {
    const app = await connectApp(server, phone.token);
    try {
      app.socket.emit('list');
      const listed = await app.next('serialport:list');
      assert.ok(Array.isArray(listed.args[0]));
      for (const entry of listed.args[0]) assert.equal(typeof entry.port, 'string');
    } finally {
      app.close();
    }
  });

  test('"open" of a pseudo-terminal opens it, and "close" closes it', async () => {
    const app = await connectApp(server, phone.token);
    try {
      const opened = await app.ask('open', pty.path, { controllerType: 'Grbl', baudrate: 115200 });
      assert.deepEqual(opened, [null]);
      const open = await app.next('serialport:open');
      assert.equal(open.args[0].port, pty.path);
      await until(() => server.log().includes(`opened ${pty.path} at 115200 baud`));
      const closed = await app.ask('close', pty.path);
      assert.deepEqual(closed, [null]);
      await app.next('serialport:close');
      await until(() => server.log().includes(`closed ${pty.path}`));
    } finally {
      app.close();
    }
  });

  test('a revoked device loses its socket and a waiting pairing request is offered', async () => {
    const phoneApp = await connectApp(server, phone.token);
    const tablet = await pairApproved(server, phone, 'Tablet', '127.0.0.2');
    const tabletApp = await connectApp(server, tablet.token);
    try {
      const before = count(server.log(), 'closing the connection of a revoked device');
      const revoked = await call(server, 'DELETE', `/api/pair/devices/${tablet.deviceId}`, { token: phone.token });
      assert.equal(revoked.status, 200);
      await until(() => tabletApp.disconnected !== null);
      await until(() => count(server.log(), 'closing the connection of a revoked device') === before + 1);
      assert.equal(phoneApp.disconnected, null);

      const waiting = call(server, 'POST', '/api/pair/request',
        { body: { deviceName: 'Laptop', clientUUID: 'uuid-laptop' }, from: '127.0.0.3' });
      const laptopOffers = (app) => app.all('pair:request').filter((e) => e.args[0].device_name === 'Laptop');
      const [offer] = await until(() => laptopOffers(phoneApp).length > 0 && laptopOffers(phoneApp));
      // A later app is offered the same request when it connects.
      const late = await connectApp(server, phone.token);
      const [lateOffer] = await until(() => laptopOffers(late).length > 0 && laptopOffers(late));
      assert.equal(lateOffer.args[0].request_id, offer.args[0].request_id);
      late.close();
      assert.equal(laptopOffers(phoneApp).length, 1);
      const pending = await call(server, 'GET', '/api/pair/pending', { token: phone.token });
      await call(server, 'POST', '/api/pair/deny', { body: { requestId: pending.json.request.request_id }, token: phone.token });
      await waiting;
    } finally {
      phoneApp.close();
      tabletApp.close();
    }
  });
});
