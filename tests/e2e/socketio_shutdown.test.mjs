// The built server stopped by a signal while paired apps are connected, with
// LeakSanitizer loaded into it: it ends with exit 0 and leaves nothing
// allocated, also when a session is still in its closing wait (the app said
// goodbye and the close packet waits for a poll that never comes). A job's
// product is built first, so that the blocking pool's threads have used
// OpenSSL by then.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { makeDataDir, startCore } from './support/core_server.mjs';
import { uploadJob } from './support/job_flow.mjs';
import { connectApp, pairFirstDevice } from './support/machine.mjs';
import { call, until } from './support/pair_client.mjs';

const LSAN = '/usr/lib/x86_64-linux-gnu/liblsan.so.0';
const noLsan = !fs.existsSync(LSAN) && `${LSAN} is not installed`;

// A polling session, raw, that connects its socket and then leaves the
// namespace: the server queues the close and waits for the app to poll for it.
async function leaveMidClose(server, token) {
  const base = `/socket.io/?EIO=4&transport=polling&token=${encodeURIComponent(token)}`;
  const open = await call(server, 'GET', base);
  assert.equal(open.status, 200, open.text);
  const target = `${base}&sid=${JSON.parse(open.text.slice(1)).sid}`;
  assert.equal((await call(server, 'POST', target, { raw: '40' })).text, 'ok');
  assert.match((await call(server, 'GET', target)).text, /^40\{"sid":/);
  // The answer comes once the server has taken the packet: the session is closing.
  assert.equal((await call(server, 'POST', target, { raw: '41' })).text, 'ok');
}

// Apps on polling, on a WebSocket and upgraded, in each case.
const cases = [
  { name: 'SIGINT with the apps', tls: false, signal: 'SIGINT', midClose: false },
  { name: 'SIGINT with the apps and a session in its closing wait', tls: false, signal: 'SIGINT', midClose: true },
  { name: 'SIGTERM over TLS with the apps and a session in its closing wait', tls: true, signal: 'SIGTERM', midClose: true },
];

for (const { name, tls, signal, midClose } of cases) {
  test(`stopped by ${name}: exit 0 and no leak`, { skip: noLsan, timeout: 120000 }, async () => {
    const dir = makeDataDir();
    const server = await startCore({
      tls, dir, args: ['--simulated-machine'],
      env: { HOME: dir, LD_PRELOAD: LSAN, LSAN_OPTIONS: 'exitcode=23' },
    });
    const apps = [];
    try {
      const phone = await pairFirstDevice(server);
      await until(() => server.log().includes('opened simulator at 115200 baud'), 10000);
      for (const transports of [['websocket'], ['polling'], ['polling', 'websocket']]) {
        apps.push(await connectApp(server, phone.token, transports));
      }
      assert.deepEqual(await apps[0].ask('open', 'simulator', { controllerType: 'Grbl' }), [null]);
      await apps[0].next('serialport:open');
      await uploadJob(server, apps[0], phone.token, 'simulator', 'G21\nG0 X1 Y1\nG1 X2 F300\n');
      await until(() => apps[2].socket.io.engine.transport.name === 'websocket', 10000);
      if (midClose) await leaveMidClose(server, phone.token);
      for (const app of apps) assert.equal(app.disconnected, null);
    } catch (error) {
      await server.stop('SIGKILL');
      throw error;
    }
    const exit = await server.stop(signal);
    for (const app of apps) app.close();
    const log = server.log();
    assert.doesNotMatch(log, /LeakSanitizer/, log.slice(-8000));
    assert.deepEqual(exit, { code: 0, signal: null }, log.slice(-4000));
  });
}
