// Pairing as apps meet it: the first device pairs at once, later ones wait
// in the long poll for a paired device's decision; the device routes list,
// rename, revoke and keep registrations; the state file's exact text after
// each change and across a restart.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { startCore } from './support/core_server.mjs';
import { call, until } from './support/pair_client.mjs';
import { buildVersion } from './support/server.mjs';

const sha256 = (text) => crypto.createHash('sha256').update(text).digest('hex');
const TIME = /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$/;
const UUID4 = /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/;

// Log lines reach the pipe a little after the answer.
const logged = (server, re) => until(() => re.test(server.log()));

const stateFile = (server) => path.join(server.dir, 'tessaline-core.json');
const readState = (server) => fs.readFileSync(stateFile(server), 'utf8');

// The file as the server must write it: members in their fixed order,
// two-space indentation, no final line break (JSON.stringify's pretty form).
function expectedStateText(state) {
  const device = (d) => {
    const { device_id, device_name, issued_at, fingerprint, ...other } = d;
    const sorted = Object.fromEntries(Object.keys(other).sort().map((k) => [k, other[k]]));
    return { device_id, device_name, issued_at, fingerprint, ...sorted };
  };
  const out = {
    secret: state.secret,
    server_id: state.server_id,
    paired_devices: state.paired_devices.map(device),
    pending_pairing_request: state.pending_pairing_request ?? null,
  };
  if (state.pairing_window_seconds !== undefined) out.pairing_window_seconds = state.pairing_window_seconds;
  return JSON.stringify(out, null, 2);
}

describe('pairing flow', () => {
  let server;
  let phone; // { token, deviceId }
  before(async () => { server = await startCore({ tls: false }); });
  after(async () => { await server.stop(); });

  test('the first device pairs at once; the state file is written for its owner only', async () => {
    const info = await call(server, 'GET', '/api/pair/info');
    assert.equal(info.status, 200);
    assert.deepEqual(Object.keys(info.json), ['controller', 'name', 'pairedCount', 'pairingAtBoot', 'pairingOpen',
      'pairingWindowExpiresAt', 'platform', 'scheme', 'serverId', 'tlsExpiresAt', 'tlsFingerprint', 'version']);
    assert.equal(info.json.pairingOpen, true);
    assert.equal(info.json.pairedCount, 0);
    assert.equal(info.json.pairingWindowExpiresAt, null);
    assert.equal(info.json.scheme, 'http');
    assert.equal(info.json.tlsFingerprint, '');
    assert.equal(info.json.tlsExpiresAt, '');
    assert.equal(info.json.platform, 'linux');
    assert.equal(info.json.version, buildVersion());
    assert.equal(info.json.pairingAtBoot, false);
    assert.match(info.json.serverId, UUID4);

    const res = await call(server, 'POST', '/api/pair/request', { body: { deviceName: 'Phone', clientUUID: 'uuid-phone' } });
    assert.equal(res.status, 200);
    assert.deepEqual(Object.keys(res.json), ['deviceId', 'status', 'token']);
    assert.equal(res.json.status, 'paired');
    assert.match(res.json.deviceId, UUID4);
    phone = { token: res.json.token, deviceId: res.json.deviceId };

    const state = JSON.parse(readState(server));
    assert.equal(state.server_id, info.json.serverId);
    assert.match(state.secret, /^[0-9a-f]{64}$/);
    assert.equal(state.paired_devices.length, 1);
    assert.match(state.paired_devices[0].issued_at, TIME);
    assert.equal(readState(server), expectedStateText({
      ...state,
      paired_devices: [{ device_id: phone.deviceId, device_name: 'Phone', issued_at: state.paired_devices[0].issued_at, fingerprint: sha256('uuid-phone') }],
    }));
    assert.equal(fs.statSync(stateFile(server)).mode & 0o777, 0o600);
    assert.doesNotMatch(server.log(), new RegExp(state.secret));
    assert.doesNotMatch(server.log(), new RegExp(phone.token.split('.')[2]));
    assert.doesNotMatch(server.log(), /uuid-phone/);

    const after = await call(server, 'GET', '/api/pair/info');
    assert.equal(after.json.pairingOpen, false);
    assert.equal(after.json.pairedCount, 1);
    await logged(server, /pairing window closed \(device-paired\)/);
  });

  test('refused inputs', async () => {
    const cases = [
      ['POST', '/api/pair/request', { body: { deviceName: '', clientUUID: 'x' } }, 400, '{"error":"deviceName and clientUUID are required"}'],
      ['POST', '/api/pair/request', { body: { deviceName: 'n' } }, 400, '{"error":"deviceName and clientUUID are required"}'],
      ['POST', '/api/pair/request', { body: { deviceName: 5, clientUUID: 'x' } }, 400, '{"error":"deviceName and clientUUID are required"}'],
      ['POST', '/api/pair/request', { raw: 'not json' }, 400, '{"error":"deviceName and clientUUID are required"}'],
      ['POST', '/api/pair/request', { body: [1, 2] }, 400, '{"error":"deviceName and clientUUID are required"}'],
      ['GET', '/api/pair/status', {}, 400, '{"error":"requestId is required"}'],
      ['GET', '/api/pair/status?requestId=', {}, 400, '{"error":"requestId is required"}'],
      ['GET', '/api/pair/status?requestId=nope&other=1', {}, 200, '{"status":"unknown"}'],
      ['GET', '/api/pair/pending', {}, 401, 'Unauthorized'],
      ['POST', '/api/pair/approve', { body: { requestId: 'x' } }, 401, 'Unauthorized'],
      ['POST', '/api/pair/deny', { body: { requestId: 'x' }, token: 'forged.token.here' }, 401, 'Unauthorized'],
      ['POST', '/api/pair/approve', { body: {}, token: 'PHONE' }, 400, '{"error":"requestId is required"}'],
      ['POST', '/api/pair/deny', { body: { requestId: '' }, token: 'PHONE' }, 400, '{"error":"requestId is required"}'],
      ['POST', '/api/pair/deny', { body: { requestId: 'nope' }, token: 'PHONE' }, 404, '{"error":"no matching pending request"}'],
    ];
    for (const [method, p, options, status, text] of cases) {
      const res = await call(server, method, p, { ...options, token: options.token === 'PHONE' ? phone.token : options.token });
      assert.equal(res.status, status, `${method} ${p}`);
      assert.equal(res.text, text, `${method} ${p}`);
      assert.equal(res.type, status === 401 ? 'text/plain; charset=utf-8' : 'application/json');
    }
    const twice = await call(server, 'GET', '/api/pair/status?requestId=a&requestId=b');
    assert.equal(twice.status, 400);
    assert.match(twice.type, /^text\/plain/);
  });

  test('a second device waits and is approved', async () => {
    const waiting = call(server, 'POST', '/api/pair/request', { body: { deviceName: 'Tablet', clientUUID: 'uuid-tablet' }, from: '127.0.0.2' });
    const pending = await until(async () => (await call(server, 'GET', '/api/pair/pending', { token: phone.token })).json.request);
    assert.deepEqual(Object.keys(pending), ['created_at', 'device_name', 'expires_at', 'fingerprint', 'request_id']);
    assert.equal(pending.device_name, 'Tablet');
    assert.equal(pending.fingerprint, sha256('uuid-tablet'));
    assert.equal(Date.parse(pending.expires_at) - Date.parse(pending.created_at), 1_800_000);
    assert.deepEqual((await call(server, 'GET', `/api/pair/status?requestId=${pending.request_id}`)).json, { status: 'waiting' });
    await logged(server, /pairing request from "Tablet" awaits approval/);

    const approved = await call(server, 'POST', '/api/pair/approve', { body: { requestId: pending.request_id }, token: phone.token });
    assert.equal(approved.status, 200);
    assert.deepEqual(Object.keys(approved.json), ['deviceId', 'status']);
    assert.equal(approved.json.status, 'approved');

    const answer = await waiting;
    assert.equal(answer.status, 200);
    assert.deepEqual(Object.keys(answer.json), ['requestId', 'status', 'token']);
    assert.equal(answer.json.status, 'approved');
    assert.equal(answer.json.requestId, pending.request_id);
    await logged(server, /new device paired: "Tablet"/);

    const status = await call(server, 'GET', `/api/pair/status?requestId=${pending.request_id}`);
    assert.equal(status.text, JSON.stringify({ status: 'approved', token: answer.json.token }));
    const again = await call(server, 'POST', '/api/pair/approve', { body: { requestId: pending.request_id }, token: phone.token });
    assert.equal(again.status, 409);
    assert.equal(again.text, '{"error":"cannot approve request in status approved"}');
    assert.equal((await call(server, 'GET', '/api/pair/pending', { token: phone.token })).text, '{"request":null}');

    const list = await call(server, 'GET', '/api/pair/devices', { token: answer.json.token });
    assert.equal(list.status, 200);
    assert.deepEqual(list.json.devices.map((d) => [d.device_name, d.is_self]), [['Phone', false], ['Tablet', true]]);
    assert.equal(list.json.devices[1].device_id, approved.json.deviceId);

    const state = JSON.parse(readState(server));
    assert.deepEqual(state.pending_pairing_request, {
      request_id: pending.request_id, fingerprint: sha256('uuid-tablet'), device_name: 'Tablet', client_uuid: 'uuid-tablet',
      created_at: pending.created_at, expires_at: pending.expires_at, status: 'approved', issued_token: answer.json.token,
    });
    assert.equal(readState(server), expectedStateText(state));
  });

  test('a denied request hears 403; a newer one supersedes the older with 409', async () => {
    const denied = call(server, 'POST', '/api/pair/request', { body: { deviceName: 'Kiosk', clientUUID: 'uuid-kiosk' }, from: '127.0.0.3' });
    const pending = await until(async () => (await call(server, 'GET', '/api/pair/pending', { token: phone.token })).json.request);
    const deny = await call(server, 'POST', '/api/pair/deny', { body: { requestId: pending.request_id }, token: phone.token });
    assert.equal(deny.text, '{"status":"denied"}');
    const answer = await denied;
    assert.equal(answer.status, 403);
    assert.equal(answer.text, JSON.stringify({ requestId: pending.request_id, status: 'denied' }));
    assert.equal((await call(server, 'GET', `/api/pair/status?requestId=${pending.request_id}`)).text, '{"status":"denied"}');
    const denyAgain = await call(server, 'POST', '/api/pair/deny', { body: { requestId: pending.request_id }, token: phone.token });
    assert.equal(denyAgain.text, '{"error":"cannot deny request in status denied"}');

    const older = call(server, 'POST', '/api/pair/request', { body: { deviceName: 'Old', clientUUID: 'uuid-old' }, from: '127.0.0.4' });
    const first = await until(async () => (await call(server, 'GET', '/api/pair/pending', { token: phone.token })).json.request);
    const newer = call(server, 'POST', '/api/pair/request', { body: { deviceName: 'New', clientUUID: 'uuid-new' }, from: '127.0.0.5' });
    const superseded = await older;
    assert.equal(superseded.status, 409);
    assert.equal(superseded.text, JSON.stringify({ requestId: first.request_id, status: 'superseded' }));
    const second = await until(async () => {
      const r = (await call(server, 'GET', '/api/pair/pending', { token: phone.token })).json.request;
      return r && r.request_id !== first.request_id ? r : null;
    });
    assert.equal((await call(server, 'GET', `/api/pair/status?requestId=${first.request_id}`)).text, '{"status":"unknown"}');
    // settle the newer one so that its long poll ends
    await call(server, 'POST', '/api/pair/deny', { body: { requestId: second.request_id }, token: phone.token });
    assert.equal((await newer).status, 403);
  });

  test('one address may ask once per 10 seconds', async () => {
    const first = call(server, 'POST', '/api/pair/request', { body: { deviceName: 'A', clientUUID: 'uuid-a' }, from: '127.0.0.6' });
    const pending = await until(async () => (await call(server, 'GET', '/api/pair/pending', { token: phone.token })).json.request);
    const second = await call(server, 'POST', '/api/pair/request', { body: { deviceName: 'A', clientUUID: 'uuid-a' }, from: '127.0.0.6' });
    assert.equal(second.status, 429);
    // How long to wait, in the text and in Retry-After.
    const wait = second.text.match(/^\{"error":"rate limit exceeded: ask again in (\d+) s"\}$/);
    assert.ok(wait, second.text);
    assert.ok(Number(wait[1]) >= 1 && Number(wait[1]) <= 10, second.text);
    assert.equal(second.headers['retry-after'], wait[1]);
    await call(server, 'POST', '/api/pair/deny', { body: { requestId: pending.request_id }, token: phone.token });
    assert.equal((await first).status, 403);
  });

  test('the window opened from this computer admits the next request at once', async () => {
    const res = await call(server, 'POST', '/api/pair/window/open', { from: '127.0.0.1' });
    assert.equal(res.status, 200);
    assert.deepEqual(Object.keys(res.json), ['status', 'window']);
    assert.deepEqual(Object.keys(res.json.window), ['expiresAt', 'open', 'remainingSeconds', 'restrictedToFingerprint']);
    assert.equal(res.json.window.open, true);
    assert.equal(res.json.window.remainingSeconds, 120);
    assert.equal(res.json.window.restrictedToFingerprint, null);
    await logged(server, /pairing window opened via local request/);
    const info = await call(server, 'GET', '/api/pair/info');
    assert.equal(info.json.pairingOpen, true);
    assert.equal(info.json.pairingWindowExpiresAt, new Date(res.json.window.expiresAt).toISOString());

    const laptop = await call(server, 'POST', '/api/pair/request', { body: { deviceName: 'Laptop', clientUUID: 'uuid-laptop' }, from: '127.0.0.7' });
    assert.equal(laptop.json.status, 'paired');
    assert.equal((await call(server, 'GET', '/api/pair/info')).json.pairingOpen, false);
    // a request admitted at once takes the stored request away
    assert.equal(JSON.parse(readState(server)).pending_pairing_request, null);
  });
});

describe('device routes', () => {
  let server;
  let phone;
  let tablet;
  const relayKey = Buffer.alloc(32, 7).toString('base64');

  async function pairSecond(name, uuid, from) {
    const waiting = call(server, 'POST', '/api/pair/request', { body: { deviceName: name, clientUUID: uuid }, from });
    const pending = await until(async () => (await call(server, 'GET', '/api/pair/pending', { token: phone.token })).json.request);
    await call(server, 'POST', '/api/pair/approve', { body: { requestId: pending.request_id }, token: phone.token });
    const answer = (await waiting).json;
    const list = await call(server, 'GET', '/api/pair/devices', { token: answer.token });
    return { token: answer.token, deviceId: list.json.devices.find((d) => d.is_self).device_id };
  }

  before(async () => {
    server = await startCore({ tls: false });
    const res = await call(server, 'POST', '/api/pair/request', { body: { deviceName: 'Phone', clientUUID: 'uuid-phone' } });
    phone = { token: res.json.token, deviceId: res.json.deviceId };
    tablet = await pairSecond('Tablet', 'uuid-tablet', '127.0.0.2');
  });
  after(async () => { await server.stop(); });

  test('rename rules', async () => {
    const wide = 'é'.repeat(64);
    const cases = [
      [{ deviceName: '  Shop tablet \u00a0' }, 200, 'Shop tablet'],
      [{ deviceName: wide }, 200, wide],
      [{ deviceName: 'x'.repeat(65) }, 400],
      [{ deviceName: '   ' }, 400],
      [{ deviceName: '' }, 400],
      [{ deviceName: 12 }, 400],
      [{}, 400],
      ['not json', 400],
    ];
    for (const [body, status, stored] of cases) {
      const options = typeof body === 'string' ? { raw: body } : { body };
      const res = await call(server, 'PATCH', `/api/pair/devices/${tablet.deviceId}`, { ...options, token: phone.token });
      assert.equal(res.status, status, JSON.stringify(body));
      if (status === 400) {
        assert.equal(res.text, '{"error":"deviceName must be 1-64 characters"}');
      } else {
        assert.deepEqual(Object.keys(res.json.device), ['device_id', 'device_name', 'fingerprint', 'is_self', 'issued_at']);
        assert.equal(res.json.device.device_name, stored);
        assert.equal(res.json.device.is_self, false);
        assert.equal(JSON.parse(readState(server)).paired_devices[1].device_name, stored);
      }
    }
    const unknown = await call(server, 'PATCH', '/api/pair/devices/nobody', { body: { deviceName: 'X' }, token: phone.token });
    assert.equal(unknown.status, 404);
    assert.equal(unknown.text, '{"error":"device not found"}');
    const self = await call(server, 'PATCH', `/api/pair/devices/${phone.deviceId}`, { body: { deviceName: 'My phone' }, token: phone.token });
    assert.equal(self.json.device.is_self, true);
    const me = await call(server, 'PATCH', '/api/pair/devices/me', { body: { deviceName: 'X' }, token: phone.token });
    assert.equal(me.status, 405);
  });

  test('registrations are stored in the device record and cleared', async () => {
    const refusedPush = '{"error":"expected { relay: { url, ticket }, key } or { token, environment }"}';
    for (const options of [{ raw: 'not json' }, { body: {} }, { body: { relay: { url: 'http://relay.example', ticket: 't' }, key: relayKey } }]) {
      const res = await call(server, 'PUT', '/api/pair/devices/me/push', { ...options, token: tablet.token });
      assert.equal(res.status, 400);
      assert.equal(res.text, refusedPush);
    }
    const put = await call(server, 'PUT', '/api/pair/devices/me/push', {
      body: { relay: { url: 'https://Relay.example/v1/', ticket: 'tk-1' }, key: relayKey, events: { paused: false, other: true } },
      token: tablet.token,
    });
    assert.equal(put.text, '{"registered":true}');

    const refusedActivity = '{"error":"expected { start?, update? } with { url, ticket } or null"}';
    assert.equal((await call(server, 'PUT', '/api/pair/devices/me/activity', { body: {}, token: tablet.token })).text, refusedActivity);
    const activity = await call(server, 'PUT', '/api/pair/devices/me/activity', {
      body: { start: { url: 'https://relay.example:8443/a', ticket: 's' }, update: { url: 'https://relay.example', ticket: 'u' } },
      token: tablet.token,
    });
    assert.equal(activity.text, '{"registered":true}');
    assert.equal((await call(server, 'PUT', '/api/pair/devices/me/activity', { body: { start: null }, token: tablet.token })).text,
      '{"registered":true}');

    let state = JSON.parse(readState(server));
    const device = state.paired_devices[1];
    assert.deepEqual(Object.keys(device), ['device_id', 'device_name', 'issued_at', 'fingerprint', 'activity', 'push']);
    assert.deepEqual(device.push, { events: { paused: false }, key: relayKey, relayUrl: 'https://relay.example', ticket: 'tk-1' });
    assert.deepEqual(device.activity, { update: { relayUrl: 'https://relay.example', ticket: 'u' } });
    assert.equal(readState(server), expectedStateText(state));
    // not part of the device view
    const list = await call(server, 'GET', '/api/pair/devices', { token: phone.token });
    assert.deepEqual(Object.keys(list.json.devices[1]), ['device_id', 'device_name', 'fingerprint', 'is_self', 'issued_at']);

    const cleared = await call(server, 'DELETE', '/api/pair/devices/me/push', { token: tablet.token });
    assert.equal(cleared.text, '{"registered":false}');
    fs.unlinkSync(stateFile(server));
    // clearing what is not there still saves
    assert.equal((await call(server, 'DELETE', '/api/pair/devices/me/push', { token: tablet.token })).text, '{"registered":false}');
    state = JSON.parse(readState(server));
    assert.equal(state.paired_devices[1].push, undefined);

    const token = await call(server, 'PUT', '/api/pair/devices/me/push', {
      body: { token: ` ${'AB'.repeat(16)} `, environment: 'sandbox' }, token: tablet.token,
    });
    assert.equal(token.text, '{"registered":true}');
    assert.deepEqual(JSON.parse(readState(server)).paired_devices[1].push, { environment: 'sandbox', token: 'ab'.repeat(16) });
  });

  test('the state file survives a restart unchanged', async () => {
    const before = JSON.parse(readState(server));
    assert.equal(before.pending_pairing_request.status, 'approved');
    await server.stop();
    server = await startCore({ tls: false, dir: server.dir });
    // a decided request does not outlive the restart; all else stays as it was
    assert.equal(readState(server), expectedStateText({ ...before, pending_pairing_request: null }));
    const mtime = fs.statSync(stateFile(server)).mtimeMs;
    await server.stop();
    server = await startCore({ tls: false, dir: server.dir });
    assert.equal(fs.statSync(stateFile(server)).mtimeMs, mtime, 'nothing to drop: the file is not rewritten');
    const list = await call(server, 'GET', '/api/pair/devices', { token: tablet.token });
    assert.equal(list.status, 200);
    assert.equal(list.json.devices.length, 2);
  });

  test('revoke and sign out', async () => {
    const own = await call(server, 'DELETE', `/api/pair/devices/${phone.deviceId}`, { token: phone.token });
    assert.equal(own.status, 400);
    assert.equal(own.text, '{"error":"use DELETE /api/pair/devices/me to remove this device"}');
    const before = readState(server);
    const unknown = await call(server, 'DELETE', '/api/pair/devices/nobody', { token: phone.token });
    assert.equal(unknown.status, 404);
    assert.equal(unknown.text, '{"error":"device not found"}');
    assert.equal(readState(server), before);

    const revoked = await call(server, 'DELETE', `/api/pair/devices/${tablet.deviceId}`, { token: phone.token });
    assert.equal(revoked.text, '{"removed":true}');
    await logged(server, new RegExp(`device ${tablet.deviceId} revoked by ${phone.deviceId}`));
    for (const [method, p] of [['GET', '/api/pair/devices'], ['DELETE', '/api/pair/devices/me'], ['PUT', '/api/pair/devices/me/push']]) {
      const res = await call(server, method, p, { token: tablet.token, body: {} });
      assert.equal(res.status, 401, `${method} ${p}`);
      assert.equal(res.text, 'Unauthorized');
    }

    const out = await call(server, 'DELETE', '/api/pair/devices/me', { token: phone.token });
    assert.equal(out.text, '{"removed":true}');
    await logged(server, new RegExp(`device ${phone.deviceId} signed out`));
    const info = await call(server, 'GET', '/api/pair/info');
    assert.equal(info.json.pairedCount, 0);
    assert.equal(info.json.pairingOpen, true);
    assert.equal(info.json.pairingWindowExpiresAt, null);
    assert.deepEqual(JSON.parse(readState(server)).paired_devices, []);
    assert.match(readState(server), /"paired_devices": \[\],/);
  });
});

describe('the window at start', () => {
  const SECRET = 'b'.repeat(64);
  const DEVICE = { device_id: 'dev-1', device_name: 'Phone', issued_at: '2026-01-01T00:00:00.000Z', fingerprint: 'f'.repeat(64) };

  function dataDir(pending) {
    const dir = fs.mkdtempSync(path.join(fs.realpathSync('/tmp'), 'tessaline-e2e-'));
    fs.writeFileSync(path.join(dir, 'tessaline-core.json'), JSON.stringify({
      secret: SECRET, server_id: '00000000-0000-4000-8000-000000000000', paired_devices: [DEVICE],
      pending_pairing_request: pending ?? null, pairing_window_seconds: 0,
    }));
    return dir;
  }

  test('a request still waiting from before reopens the window for that requester only', async () => {
    const now = Date.now();
    const pending = {
      request_id: 'r-1', fingerprint: sha256('uuid-back'), device_name: 'Back', client_uuid: 'uuid-back',
      created_at: new Date(now - 60_000).toISOString(), expires_at: new Date(now + 600_000).toISOString(), status: 'waiting', issued_token: null,
    };
    const server = await startCore({ tls: false, dir: dataDir(pending) });
    try {
      const info = await call(server, 'GET', '/api/pair/info');
      assert.equal(info.json.pairingOpen, true);
      const left = Date.parse(info.json.pairingWindowExpiresAt) - Date.now();
      assert.ok(left > 100_000 && left <= 120_000, `window closes in ${left} ms`);
      // nothing was dropped, so the file is as it was written
      assert.equal(JSON.parse(readState(server)).pending_pairing_request.request_id, 'r-1');
      await logged(server, /pairing window opened; expires in 120s reason=FailsafeReboot/);

      // another requester only becomes the pending request
      const other = call(server, 'POST', '/api/pair/request', { body: { deviceName: 'Other', clientUUID: 'uuid-other' }, from: '127.0.0.2' });
      await until(() => JSON.parse(readState(server)).pending_pairing_request?.device_name === 'Other');
      await new Promise((r) => setTimeout(r, 300));
      const back = await call(server, 'POST', '/api/pair/request', { body: { deviceName: 'Back', clientUUID: 'uuid-back' }, from: '127.0.0.3' });
      assert.equal(back.json.status, 'paired');
      // pairing at once takes the pending request away: its long poll hears superseded
      const answer = await other;
      assert.equal(answer.status, 409);
      assert.equal(answer.json.status, 'superseded');
    } finally {
      await server.stop();
    }
  });

  test('--pairing-at-boot opens 600 seconds once a device is paired', async () => {
    const server = await startCore({ tls: false, dir: dataDir(), args: ['--pairing-at-boot'] });
    try {
      const info = await call(server, 'GET', '/api/pair/info');
      assert.equal(info.json.pairingAtBoot, true);
      assert.equal(info.json.pairingOpen, true);
      const left = Date.parse(info.json.pairingWindowExpiresAt) - Date.now();
      assert.ok(left > 590_000 && left <= 600_000, `window closes in ${left} ms`);
    } finally {
      await server.stop();
    }
  });
});
