// Job events in driver mode: the driver's job events reach the phone's relay
// (the notification, then the Live Activity's end, each encrypted or addressed
// as the phone registered) and go back to the driver as a "broadcast" of
// "job:event" for its apps; a driver that tells its apps itself, or never
// answers, is told apart in the log.
import assert from 'node:assert/strict';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { driverPort, driverRequests, sendDriverEvents, startWithDriver } from './support/driver_events.mjs';
import { decrypt, startFakeRelay, testCaDir } from './support/fake_relay.mjs';
import { call, until } from './support/pair_client.mjs';

const machine = os.hostname().replace(/\.+$/, '');
const key = Buffer.alloc(32, 7).toString('base64');
const port = '/dev/fake';
const progress = ['job.progress', { port, phase: 'running', received: 40, total: 100, progress: 0.4 }];
const completed = ['job.completed', { port, name: 'part.nc' }];
const paused = ['job.paused', { port, reason: 'M0', message: 'Change the bit' }];

// The server with the test driver connected and serving its control route.
async function startConnected(words, relay) {
  const started = await startWithDriver(['quiet', ...words], {
    args: ['-vv'],
    env: relay ? { TESSALINE_TEST_TRUST_ROOT: path.join(testCaDir(), 'ca.pem') } : {},
  });
  const { server, journal } = started;
  await until(() => server.log().includes('machine driver fake-driver connected') &&
    server.log().includes('machine driver ready'), 15000);
  return { ...started, driver: driverPort(journal().find((e) => e.argv)) };
}

const count = (text, line) => text.split('\n').filter((l) => l.includes(line)).length;

describe('job events of a driver that relays them to its apps', () => {
  let relay;
  let run;
  const sent = (p) => relay.requests.filter((r) => r.path === p);

  before(async () => {
    relay = await startFakeRelay();
    run = await startConnected([], relay);
    const paired = await call(run.server, 'POST', '/api/pair/request', { body: { deviceName: 'Phone', clientUUID: 'uuid-phone' } });
    const token = paired.json.token;
    assert.equal((await call(run.server, 'PUT', '/api/pair/devices/me/push', {
      body: { relay: { url: relay.url, ticket: 'tk-push' }, key }, token,
    })).status, 200);
    assert.equal((await call(run.server, 'PUT', '/api/pair/devices/me/activity', {
      body: { update: { url: relay.url, ticket: 'tk-activity' } }, token,
    })).status, 200);
  });
  after(async () => { await run?.server.stop('SIGTERM'); await relay?.close(); });

  test('a progress event updates the Live Activity and tells nobody else', async () => {
    await sendDriverEvents(run.driver, [progress]);
    await until(() => sent('/v1/activity').length === 1, 10000);
    const [update] = sent('/v1/activity');
    assert.equal(update.body.ticket, 'tk-activity');
    assert.equal(update.body.event, 'update');
    assert.equal(update.body.urgent, true);
    assert.deepEqual(update.body.contentState, {
      phase: 'running', progress: 0.4, estimatedEnd: null, reason: null, tool: 'spindle',
    });
    assert.equal(sent('/v1/push').length, 0);
    assert.equal(driverRequests(run.journal()).length, 0);
  });

  test('a completed job: the notification, then the activity end, and a broadcast to the driver\'s apps', async () => {
    await sendDriverEvents(run.driver, [completed]);
    await until(() => sent('/v1/activity').length === 2 && sent('/v1/push').length === 1, 10000);
    const push = sent('/v1/push')[0];
    const end = sent('/v1/activity')[1];
    assert.ok(relay.requests.indexOf(push) < relay.requests.indexOf(end), 'the notification goes first');
    assert.deepEqual(Object.keys(push.body), ['ticket', 'ciphertext']);
    assert.equal(push.body.ticket, 'tk-push');
    assert.equal(decrypt(push.body.ciphertext, key), JSON.stringify({
      title: `Job finished on ${machine}`, body: 'part.nc is done.', event: 'completed', machine, name: 'part.nc',
    }));
    assert.equal(end.body.event, 'end');
    assert.equal(end.body.contentState.phase, 'finished');
    assert.match(end.text, /"progress":1\.0,/);
    assert.equal(typeof end.body.dismissalDate, 'number');
    await until(() => run.server.log().includes(`job completed on ${port}`), 10000);

    await until(() => driverRequests(run.journal()).length === 1, 10000);
    const [request] = driverRequests(run.journal());
    const data = { body: 'part.nc is done.', event: 'completed', port, title: `Job finished on ${machine}` };
    assert.equal(request.text, JSON.stringify({
      type: 'request', id: request.message.id, command: 'broadcast', args: { data, event: 'job:event' },
    }));
    assert.ok(!run.server.log().includes('tell the apps'), 'an answered broadcast logs nothing');
  });
});

describe('job events of a driver that does not relay them', () => {
  test('"unknown_command" is told at DEBUG for every event, and every event is still offered', async () => {
    const { server, journal, driver } = await startConnected(['broadcast=unknown']);
    try {
      await sendDriverEvents(driver, [completed, paused]);
      await until(() => count(server.log(), 'this driver tells the apps job events itself') === 2, 10000);
      assert.equal(count(server.log(), 'DEBUG tessaline_core::jobs: this driver tells the apps job events itself'), 2);
      assert.deepEqual(driverRequests(journal()).map((r) => r.message.args.data.event), ['completed', 'paused']);
      assert.ok(!server.log().includes('cannot tell the apps a job event'));
    } finally {
      await server.stop('SIGTERM');
    }
  });

  test('a driver that never answers the broadcast gives a WARN once the request runs out', async () => {
    const { server, journal, driver } = await startConnected(['broadcast=none']);
    try {
      await sendDriverEvents(driver, [completed]);
      await until(() => server.log().includes(
        'WARN tessaline_core::jobs: cannot tell the apps a job event: the machine driver did not answer in time'), 15000);
      assert.equal(driverRequests(journal()).length, 1);
    } finally {
      await server.stop('SIGTERM');
    }
  });
});
