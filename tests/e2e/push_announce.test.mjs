// The new-device announcement as the phones' relay receives it: encrypted
// for each registered device with its own key, never to the new device nor
// to the one that approved it, and a relay's refusal forgetting or keeping
// the registration as its status says.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { startCore } from './support/core_server.mjs';
import { decrypt, startFakeRelay, testCaDir } from './support/fake_relay.mjs';
import { call, until } from './support/pair_client.mjs';

const machine = os.hostname().replace(/\.+$/, '');
const keyOf = (n) => Buffer.alloc(32, n).toString('base64');

describe('the new-device announcement', () => {
  let server;
  let relay;
  let phone;

  const state = () => JSON.parse(fs.readFileSync(path.join(server.dir, 'tessaline-core.json'), 'utf8'));
  const register = (device, ticket, key, events) => call(server, 'PUT', '/api/pair/devices/me/push', {
    body: { relay: { url: relay.url, ticket }, key, ...(events ? { events } : {}) }, token: device.token,
  });
  // A device admitted at once through a window opened from this computer.
  async function pairThroughWindow(name, from) {
    await call(server, 'POST', '/api/pair/window/open', { from: '127.0.0.1' });
    const res = await call(server, 'POST', '/api/pair/request', { body: { deviceName: name, clientUUID: `uuid-${name}` }, from });
    return { token: res.json.token, deviceId: res.json.deviceId };
  }
  // A device approved by `approver`.
  async function pairApproved(name, from, approver) {
    const waiting = call(server, 'POST', '/api/pair/request', { body: { deviceName: name, clientUUID: `uuid-${name}` }, from });
    const pending = await until(async () => (await call(server, 'GET', '/api/pair/pending', { token: approver.token })).json.request);
    await call(server, 'POST', '/api/pair/approve', { body: { requestId: pending.request_id }, token: approver.token });
    return (await waiting).json;
  }
  const pushes = () => relay.requests.filter((r) => r.path === '/v1/push');

  before(async () => {
    relay = await startFakeRelay();
    server = await startCore({ tls: false, args: ['-vv'], env: { TESSALINE_TEST_TRUST_ROOT: path.join(testCaDir(), 'ca.pem') } });
    const first = await call(server, 'POST', '/api/pair/request', { body: { deviceName: 'Phone', clientUUID: 'uuid-phone' } });
    phone = { token: first.json.token, deviceId: first.json.deviceId };
    assert.equal((await register(phone, 'tk-phone', keyOf(1))).status, 200);
  });
  after(async () => { await server?.stop(); await relay?.close(); });

  test('a device admitted through a window is announced to the others, encrypted, and not to itself', async () => {
    const tablet = await pairThroughWindow('Tablet “β”', '127.0.0.2');
    await until(() => pushes().length === 1);
    const [push] = pushes();
    assert.deepEqual(Object.keys(push.body), ['ticket', 'ciphertext']);
    assert.equal(push.body.ticket, 'tk-phone');
    assert.equal(push.headers['content-type'], 'application/json');
    assert.match(push.headers['user-agent'], /^tessaline-core\/\d+\.\d+\.\d+/);
    assert.equal(decrypt(push.body.ciphertext, keyOf(1)), JSON.stringify({
      title: `New device paired with ${machine}`,
      body: '“Tablet “β”” can now control the machine. Not yours? Remove it in Settings › Server › Paired Devices.',
      event: 'paired',
      deviceName: 'Tablet “β”',
      machine,
    }));
    // the tablet registers too; switching job events off leaves these on
    assert.equal((await register(tablet, 'tk-tablet', keyOf(2), { completed: false, paired: false })).status, 200);
  });

  test('a device approved by the phone is announced to the others but not to the phone', async () => {
    const before = pushes().length;
    await pairApproved('Laptop', '127.0.0.3', phone);
    await until(() => pushes().length === before + 1);
    await until(() => /new device paired: "Laptop"/.test(server.log()));
    assert.equal(pushes().at(-1).body.ticket, 'tk-tablet');
    assert.equal(JSON.parse(decrypt(pushes().at(-1).body.ciphertext, keyOf(2))).deviceName, 'Laptop');
    relay.answers.set('tk-phone', { status: 410, body: '{"reason":"Unregistered"}' });
    await pairThroughWindow('Watch', '127.0.0.4');
    await until(() => pushes().length === before + 3);
    assert.deepEqual(pushes().slice(-2).map((p) => p.body.ticket).sort(), ['tk-phone', 'tk-tablet']);
  });

  test('410 forgets the registration with an INFO line; 500 keeps it with a WARN line', async () => {
    await until(() => !state().paired_devices[0].push);
    // The log comes through a pipe: the state file can show the change first.
    await until(() => new RegExp(`forgetting the push registration of device ${phone.deviceId} \\(410\\)`).test(server.log()));
    assert.equal((await register(phone, 'tk-phone-2', keyOf(3))).status, 200);
    relay.answers.set('tk-phone-2', { status: 500, body: '{"error":"relay busy"}' });
    await pairThroughWindow('Kiosk', '127.0.0.5');
    await until(() => new RegExp(`push refused for device ${phone.deviceId}: 500 relay busy`).test(server.log()));
    assert.equal(state().paired_devices[0].push.ticket, 'tk-phone-2');
  });

  test('a relay that sends 100 MB is cut off with its status kept; a silent one gives status 0 after the deadline', async () => {
    relay.answers.set('tk-phone-2', { status: 503, hugeBytes: 100 * 1024 * 1024 });
    await pairThroughWindow('Screen', '127.0.0.6');
    await until(() => new RegExp(`push refused for device ${phone.deviceId}: 503 \n`).test(server.log()), 30000);
    relay.answers.set('tk-phone-2', { silent: true });
    await pairThroughWindow('Clock', '127.0.0.8');
    await until(() => new RegExp(`push refused for device ${phone.deviceId}: 0 the relay did not answer in time`).test(server.log()), 30000);
    assert.equal(state().paired_devices[0].push.ticket, 'tk-phone-2');
  });

  test('the log never holds a key, a ticket or a token', () => {
    const log = server.log();
    for (const secret of [keyOf(1), keyOf(2), keyOf(3), 'tk-phone', 'tk-tablet', phone.token.split('.')[2]])
      assert.ok(!log.includes(secret), `the log holds ${secret}`);
  });
});

describe("the relay's kept connection", () => {
  let server;
  let relay;
  let phone;
  let admitted = 0;
  const pushes = () => relay.requests.filter((r) => r.path === '/v1/push');
  // One more device through a window: one announcement to the phone.
  async function announce() {
    admitted += 1;
    await call(server, 'POST', '/api/pair/window/open', { from: '127.0.0.1' });
    await call(server, 'POST', '/api/pair/request', { body: { deviceName: `Device ${admitted}`, clientUUID: `uuid-kept-${admitted}` }, from: `127.0.1.${admitted}` });
  }

  before(async () => {
    relay = await startFakeRelay();
    server = await startCore({ tls: false, env: { TESSALINE_TEST_TRUST_ROOT: path.join(testCaDir(), 'ca.pem') } });
    const first = await call(server, 'POST', '/api/pair/request', { body: { deviceName: 'Phone', clientUUID: 'uuid-phone' } });
    phone = { token: first.json.token, deviceId: first.json.deviceId };
    const registered = await call(server, 'PUT', '/api/pair/devices/me/push', {
      body: { relay: { url: relay.url, ticket: 'tk-kept' }, key: keyOf(1) }, token: phone.token,
    });
    assert.equal(registered.status, 200);
  });
  after(async () => { await server?.stop(); await relay?.close(); });

  test('a push the relay read and dropped is not sent again; one whose kept connection had closed goes on a new one', async () => {
    // An answered push leaves its connection kept for the next one.
    await announce();
    await until(() => pushes().length === 1 && pushes()[0].answered);
    const kept = pushes()[0].port;

    relay.answers.set('tk-kept', { drop: true });
    await announce();
    await until(() => new RegExp(`push refused for device ${phone.deviceId}: 0 `).test(server.log()), 10000);
    assert.equal(pushes().length, 2, 'the dropped push reached the relay once');
    assert.equal(pushes()[1].port, kept, 'it went over the kept connection');

    // Closed while idle: nothing of the next push was written on it, so it
    // goes on a new connection and arrives once.
    relay.answers.delete('tk-kept');
    await announce();
    await until(() => pushes().length === 3 && pushes()[2].answered);
    relay.closeIdle();
    await announce();
    await until(() => pushes().length === 4 && pushes()[3].answered);
    assert.notEqual(pushes()[3].port, pushes()[2].port);
    const refusals = server.log().match(/push refused for device/g) ?? [];
    assert.equal(refusals.length, 1, server.log());
    assert.equal(pushes().length, 4);
  });
});
