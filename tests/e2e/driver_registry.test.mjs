// The device registry in driver mode: the built server PUTs the paired
// devices and the pending request to the test driver whenever a driver is up
// and has not taken the current pairing state, keeps the registrations of
// pushes and Live Activities to itself, and retries a refusal every second.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';
import { startCore, makeDataDir } from './support/core_server.mjs';
import { fakeDriver, journalOf } from './support/driver_events.mjs';
import { call, until } from './support/pair_client.mjs';

const relayKey = Buffer.alloc(32, 7).toString('base64');
const SKIPPED = ['push', 'push_token', 'push_environment', 'activity'];

async function startWithDriver(words = [], args = []) {
  const dir = makeDataDir();
  const file = path.join(dir, 'driver-journal.jsonl');
  const server = await startCore({
    dir,
    tls: false,
    args: ['--machine', 'driver', '--driver', ['node', fakeDriver, ...words].join(' '), ...args],
    env: { TESSALINE_FAKE_DRIVER_JOURNAL: file },
  });
  return { server, journal: () => journalOf(file) };
}

const registryPuts = (journal) => journal.filter((e) => e.registry !== undefined);
const starts = (journal) => journal.filter((e) => e.argv);
const driverHealth = async (server) => (await call(server, 'GET', '/api/health')).json.driver;
// A healthy probe republishes "running" every 2 s: this lets one pass.
const pastOneProbe = () => new Promise((r) => setTimeout(r, 2500));

// The registry as the driver must receive it, from the server's own state
// file: the device records without their registrations, every object's
// members in byte order, no blanks.
function sortedJson(value) {
  if (Array.isArray(value)) return `[${value.map(sortedJson).join(',')}]`;
  if (value && typeof value === 'object') {
    return `{${Object.keys(value).sort().map((k) => `${JSON.stringify(k)}:${sortedJson(value[k])}`).join(',')}}`;
  }
  return JSON.stringify(value);
}
function expectedRegistry(server) {
  const state = JSON.parse(fs.readFileSync(path.join(server.dir, 'tessaline-core.json'), 'utf8'));
  const devices = state.paired_devices.map((d) => Object.fromEntries(Object.entries(d).filter(([k]) => !SKIPPED.includes(k))));
  return sortedJson({ devices, pending: state.pending_pairing_request ?? null });
}

async function pairFirst(server) {
  const res = await call(server, 'POST', '/api/pair/request', { body: { deviceName: 'Phone', clientUUID: 'uuid-phone' } });
  assert.equal(res.status, 200, res.text);
  return res.json.token;
}

// A second device asks from its own address (one request per address and
// 10 s); the phone's decision settles it.
async function askAndDecide(server, phone, decision, name, from) {
  const asked = call(server, 'POST', '/api/pair/request', { body: { deviceName: name, clientUUID: `uuid-${name}` }, from });
  const pending = await until(async () => (await call(server, 'GET', '/api/pair/pending', { token: phone })).json.request);
  const decided = await call(server, 'POST', `/api/pair/${decision}`, { body: { requestId: pending.request_id }, token: phone });
  assert.equal(decided.status, 200, decided.text);
  return { pending, answer: await asked };
}

test('one PUT once the driver runs, with the key, then nothing while nothing changes', async () => {
  const { server, journal } = await startWithDriver();
  try {
    await until(async () => (await driverHealth(server)) === 'running', 15000);
    await until(() => registryPuts(journal()).length === 1, 10000);
    await pastOneProbe();
    const puts = registryPuts(journal());
    assert.equal(puts.length, 1);
    const { at, ...put } = puts[0];
    assert.deepEqual(put, { registry: '{"devices":[],"pending":null}', type: 'application/json', keyOk: true, status: 204 });
    // the first PUT comes after the driver's first health probe answered
    const http = journal().filter((e) => e.http).map((e) => e.http);
    assert.equal(http[0], 'GET /api/health');
  } finally {
    await server.stop('SIGKILL');
  }
});

test('the exact registry: registrations stay, a denied request goes with a null token; an approval sends the new device', async () => {
  const { server, journal } = await startWithDriver();
  try {
    await until(async () => (await driverHealth(server)) === 'running', 15000);
    const phone = await pairFirst(server);
    const push = await call(server, 'PUT', '/api/pair/devices/me/push', {
      body: { relay: { url: 'https://relay.example', ticket: 'tk-1' }, key: relayKey }, token: phone,
    });
    assert.equal(push.text, '{"registered":true}');
    const activity = await call(server, 'PUT', '/api/pair/devices/me/activity', {
      body: { start: { url: 'https://relay.example', ticket: 's' }, update: { url: 'https://relay.example', ticket: 'u' } }, token: phone,
    });
    assert.equal(activity.text, '{"registered":true}');
    const { answer: denied } = await askAndDecide(server, phone, 'deny', 'Kiosk', '127.0.0.9');
    assert.equal(denied.status, 403);

    const expected = expectedRegistry(server);
    assert.match(expected, /"status":"denied"/);
    assert.match(expected, /"issued_token":null/);
    const last = await until(() => {
      const puts = registryPuts(journal());
      return puts.length && puts.at(-1).registry === expected ? puts.at(-1) : null;
    }, 10000);
    assert.equal(last.status, 204);
    for (const name of SKIPPED) assert.ok(!last.registry.includes(`"${name}"`), `${name} never sent`);
    assert.ok(!last.registry.includes('tk-1') && !last.registry.includes(relayKey));
    const [device] = JSON.parse(last.registry).devices;
    assert.deepEqual(Object.keys(device), ['device_id', 'device_name', 'fingerprint', 'issued_at']);

    const before = registryPuts(journal()).length;
    const { answer: approved } = await askAndDecide(server, phone, 'approve', 'Tablet', '127.0.0.10');
    assert.equal(approved.status, 200);
    const withTablet = await until(() => registryPuts(journal()).slice(before).find((p) => JSON.parse(p.registry).devices.length === 2), 10000);
    assert.deepEqual(JSON.parse(withTablet.registry).devices.map((d) => d.device_name), ['Phone', 'Tablet']);
    await until(() => registryPuts(journal()).at(-1).registry === expectedRegistry(server), 10000);
  } finally {
    await server.stop('SIGKILL');
  }
});

test('a refused PUT is logged at debug level and sent again; then nothing until something changes', async (t) => {
  const { server, journal } = await startWithDriver(['pairing-refuse=1'], ['-v']);
  try {
    await until(() => registryPuts(journal()).length === 2, 15000);
    const [first, second] = registryPuts(journal());
    assert.equal(first.status, 401);
    assert.equal(second.status, 204);
    assert.equal(second.registry, first.registry);
    t.diagnostic(`the second PUT came ${second.at - first.at} ms after the first`);
    const line = 'DEBUG tessaline_core::driver::sync: driver did not take the device registry yet: driver answered 401 Unauthorized';
    await until(() => server.log().includes(line));
    assert.equal(server.log().split(line).length - 1, 1);
    await pastOneProbe();
    assert.equal(registryPuts(journal()).length, 2);
    assert.ok(!server.log().includes(starts(journal())[0].env.TESSALINE_DRIVER_KEY), 'the core key is never logged');
  } finally {
    await server.stop('SIGKILL');
  }
});

test('a killed driver gets the registry again on its new port', async () => {
  const { server, journal } = await startWithDriver();
  try {
    await until(() => registryPuts(journal()).length === 1, 15000);
    const [first] = starts(journal());
    process.kill(first.pid, 'SIGKILL');
    await until(() => starts(journal()).length === 2, 20000);
    await until(() => registryPuts(journal()).length === 2, 20000);
    // the second PUT came to the second driver: it follows its start in the journal
    const entries = journal();
    const secondStart = entries.indexOf(starts(entries)[1]);
    const secondPut = entries.indexOf(registryPuts(entries)[1]);
    assert.ok(secondPut > secondStart);
    assert.equal(registryPuts(entries)[1].status, 204);
  } finally {
    await server.stop('SIGKILL');
  }
});

test('a shutdown while the sync waits to retry ends it: the server stops cleanly and sends nothing more', async (t) => {
  const { server, journal } = await startWithDriver(['pairing-refuse=1000000'], ['-v']);
  try {
    await until(() => registryPuts(journal()).length >= 1, 15000);
    const stopping = Date.now();
    const { code } = await server.stop('SIGTERM');
    t.diagnostic(`stopped ${Date.now() - stopping} ms after the signal`);
    assert.equal(code, 0);
    // A push already under way when the signal came may still end (and be
    // logged) after it; none starts afterwards.
    const afterStop = server.log().split('shutting down')[1];
    assert.ok(afterStop.split('driver did not take the device registry yet').length <= 2, afterStop);
  } finally {
    await server.stop('SIGKILL');
  }
});
