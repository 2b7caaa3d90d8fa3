// The self-updater against a fake update server: status, settings, checks,
// resumable verified downloads into a managed install, and every tampered,
// truncated, badly signed or older offer leaving nothing staged.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { corePath, buildDir } from './support/server.mjs';
import { makeDataDir, startCore } from './support/core_server.mjs';
import { call, until } from './support/pair_client.mjs';
import { decrypt, startFakeRelay } from './support/fake_relay.mjs';
import { manifestOf, newSigningKey, startUpdateServer, testCaDir } from './support/update_server.mjs';

const hooks = (() => {
  try {
    return /^TESSALINE_TEST_HOOKS:BOOL=ON$/m.test(fs.readFileSync(path.join(buildDir(), 'CMakeCache.txt'), 'utf8'));
  } catch { return false; }
})();
const skip = hooks ? false : 'the build has no test hooks (configure with -DTESSALINE_TEST_HOOKS=ON)';

const STATUS_KEYS = ['available', 'channel', 'installed', 'lastCheck', 'lastError', 'lastFailure', 'layout', 'platform',
  'policy', 'quietMinutes', 'state', 'unmanagedReason', 'waitingFor', 'window'];

// <dir>/install/versions/0.6.0/tessaline-core, run through <dir>/install/current.
function makeInstall(dir) {
  const root = path.join(dir, 'install');
  const version = path.join(root, 'versions', '0.6.0');
  fs.mkdirSync(version, { recursive: true });
  const program = path.join(version, 'tessaline-core');
  try { fs.linkSync(corePath(), program); } catch { fs.copyFileSync(corePath(), program); fs.chmodSync(program, 0o755); }
  fs.symlinkSync('versions/0.6.0', path.join(root, 'current'));
  return { root, program: path.join(root, 'current', 'tessaline-core') };
}

// Why a socket cannot listen on ::1 here, or false.
async function ipv6Unavailable() {
  const probe = net.createServer();
  return new Promise((resolve) => {
    probe.once('error', (error) => resolve(`::1 cannot be used here: ${error.code}`));
    probe.listen(0, '::1', () => probe.close(() => resolve(false)));
  });
}
const noIpv6 = await ipv6Unavailable();

function writeSettings(dir, settings) {
  fs.writeFileSync(path.join(dir, 'tessaline-update.json'), JSON.stringify(settings));
}
function readSettings(dir) { return fs.readFileSync(path.join(dir, 'tessaline-update.json'), 'utf8'); }
function staging(dir, ...names) { return path.join(dir, 'update', 'staging', ...names); }

// token: the device token of an earlier run on the same data folder.
async function startWith(us, { managed = true, settings = { policy: 'off' }, dir = makeDataDir(), token, host, env = {} } = {}) {
  if (settings) writeSettings(dir, settings);
  const install = managed ? makeInstall(dir) : null;
  const server = await startCore({
    dir, tls: false, program: install?.program, host,
    env: {
      TESSALINE_UPDATE_URL: us.url,
      TESSALINE_TEST_TRUST_ROOT: path.join(testCaDir(), 'ca.pem'),
      TESSALINE_TEST_UPDATE_KEY: us.key.hex,
      ...env,
    },
  });
  server.token = token
    ?? (await call(server, 'POST', '/api/pair/request', { body: { deviceName: 'Phone', clientUUID: 'uuid-phone' } })).json.token;
  server.api = (method, p, options = {}) => call(server, method, p, { ...options, token: server.token });
  server.status = async () => (await server.api('GET', '/api/update')).json;
  // A check as an app asks it, then the download it started, to its end.
  server.check = async () => {
    const answer = await server.api('POST', '/api/update/check');
    assert.equal(answer.status, 200);
    return until(async () => { const s = await server.status(); return s.state !== 'downloading' && s; }, 20000);
  };
  return server;
}

describe('update status and settings', { skip }, () => {
  let us;
  let server;
  before(async () => {
    us = await startUpdateServer();
    server = await startWith(us);
  });
  after(async () => { await server?.stop(); await us?.close(); });

  test('GET /api/update answers a paired app the whole status in name order', async () => {
    assert.equal((await call(server, 'GET', '/api/update')).status, 401);
    assert.equal((await call(server, 'GET', '/api/update')).text, 'Unauthorized');
    const answer = await server.api('GET', '/api/update');
    assert.equal(answer.status, 200);
    assert.match(answer.type, /application\/json/);
    assert.deepEqual(Object.keys(answer.json), STATUS_KEYS);
    assert.deepEqual(answer.json, {
      available: null, channel: 'stable', installed: { components: { core: '0.6.0', driver: '0.6.0' }, version: '0.6.0' },
      lastCheck: null, lastError: null, lastFailure: null, layout: 'managed', platform: 'linux-x64', policy: 'off',
      quietMinutes: 10, state: 'idle', unmanagedReason: null, waitingFor: null, window: { end: '05:00', start: '02:00' },
    });
    assert.match(server.log(), /WARN .*trusting the test update key/);
  });

  test('PUT /api/update/settings refuses bad words and saves good ones', async () => {
    const before = readSettings(server.dir);
    const refused = [
      [{ policy: 'Auto' }, 'unknown policy Auto'],
      [{ channel: 'Beta' }, 'malformed: unknown channel Beta'],
      [{ window: { start: '02:00', end: '02:00' } }, 'the window must not be empty'],
      [{ window: { start: '2:00', end: '04:00' } }, '2:00 is not a time of day (HH:MM)'],
      [{ policy: 'auto', window: { start: '24:00', end: '04:00' } }, '24:00 is not a time of day (HH:MM)'],
      [['auto'], 'invalid length 1, expected struct SettingsChange with 3 elements at line 1 column 8'],
    ];
    for (const [body, error] of refused) {
      const answer = await server.api('PUT', '/api/update/settings', { body });
      assert.equal(answer.status, 400, JSON.stringify(body));
      assert.deepEqual(answer.json, { error });
      assert.equal(readSettings(server.dir), before);
    }
    const empty = await server.api('PUT', '/api/update/settings', { raw: '' });
    assert.deepEqual([empty.status, empty.json], [400, { error: 'EOF while parsing a value at line 1 column 0' }]);

    const changed = await server.api('PUT', '/api/update/settings', { body: { policy: 'ask', window: { start: '22:00', end: '02:00' } } });
    assert.equal(changed.status, 200);
    assert.deepEqual(Object.keys(changed.json), STATUS_KEYS);
    assert.deepEqual([changed.json.policy, changed.json.window], ['ask', { end: '02:00', start: '22:00' }]);
    const saved = '{\n  "channel": "stable",\n  "policy": "ask",\n  "window": {\n    "start": "22:00",\n    "end": "02:00"\n  },\n  "quiet_minutes": 10\n}';
    assert.equal(readSettings(server.dir), saved);
    assert.equal((await server.api('PUT', '/api/update/settings', { body: {} })).status, 200);
    assert.equal(readSettings(server.dir), saved);
    const back = await server.api('PUT', '/api/update/settings', { body: { policy: 'off', channel: 'stable' } });
    assert.equal(back.json.policy, 'off');
  });
});

// One fake update server for a suite, and the servers its tests start; all
// stopped after the suite.
function updateSuite() {
  const suite = { us: null, servers: [] };
  before(async () => { suite.us = await startUpdateServer(); });
  after(async () => {
    for (const s of suite.servers) await s.stop();
    await suite.us?.close();
  });
  suite.start = async (options) => {
    const server = await startWith(suite.us, options);
    suite.servers.push(server);
    return server;
  };
  return suite;
}

describe('update checks and downloads', { skip }, () => {
  const suite = updateSuite();
  const start = suite.start;

  test('a check in a managed install downloads, verifies and stages the update: ready', async () => {
    const core = suite.us.addFile('core-ok', 1000);
    const driver = suite.us.addFile('driver-ok', 600);
    suite.us.publish(manifestOf({ components: { core: core.release, driver: driver.release } }));
    const server = await start();
    const status = await server.check();
    assert.equal(status.state, 'ready', JSON.stringify(status));
    assert.deepEqual(status.available, {
      components: { core: '0.6.1', driver: '0.6.1' }, notes: { en: 'Fixes' }, previouslyFailed: false,
      publishedAt: '2026-12-01T00:00:00.000Z', version: '0.6.1',
    });
    assert.equal(status.lastError, null);
    assert.match(status.lastCheck, /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$/);
    assert.deepEqual(fs.readFileSync(staging(server.dir, '0.6.1', 'core')), core.bytes);
    assert.deepEqual(fs.readFileSync(staging(server.dir, '0.6.1', 'driver')), driver.bytes);
    assert.deepEqual(fs.readdirSync(staging(server.dir, '0.6.1')).sort(), ['core', 'driver', 'manifest.json', 'manifest.json.sig']);
    const request = suite.us.fileRequests('core-ok').at(-1);
    assert.equal(request.headers['user-agent'], 'tessaline-core/0.6.0');
    assert.equal(request.headers.range, undefined);
    assert.match(readSettings(server.dir), /"last_check": "/);
    // the staged version found again: ready, nothing downloaded again
    const again = await server.check();
    assert.equal(again.state, 'ready');
    assert.equal(suite.us.fileRequests('core-ok').length, 1);
  });

  test('from the build folder a check shows the update and downloads nothing', async () => {
    const core = suite.us.addFile('core-unmanaged', 1000);
    suite.us.publish(manifestOf({ components: { core: core.release } }));
    const server = await start({ managed: false });
    const status = await server.check();
    assert.deepEqual([status.state, status.layout, status.unmanagedReason, status.available.version],
      ['idle', 'unmanaged', 'not run from <root>/versions/<version>', '0.6.1']);
    assert.equal(suite.us.fileRequests('core-unmanaged').length, 0);
    assert.equal(fs.existsSync(staging(server.dir)), false);
  });

  // The resume is answered 206 with its content-range, or 206 naming no range.
  for (const [name, resumeFault] of [['content-range bytes 700-', undefined], ['no content-range', 'unnamed-range']]) {
    test(`a cut download leaves 700 bytes; the next check resumes from them and ends ready (206, ${name})`, async () => {
      const file = `core-cut-${resumeFault ?? 'named'}`;
      const core = suite.us.addFile(file, 1000, { fault: 'cut', times: 1 });
      suite.us.publish(manifestOf({ components: { core: core.release } }));
      const server = await start();
      const first = await server.check();
      assert.equal(first.state, 'idle');
      assert.match(first.lastError, new RegExp(`^core: https://127\\.0\\.0\\.1:\\d+/files/${file}: `));
      assert.equal(fs.statSync(staging(server.dir, '0.6.1', 'core.part')).size, 700);
      if (resumeFault) suite.us.setFault(file, resumeFault, 1);
      const second = await server.check();
      assert.equal(second.state, 'ready', JSON.stringify(second));
      assert.equal(suite.us.fileRequests(file).at(-1).headers.range, 'bytes=700-');
      assert.deepEqual(fs.readFileSync(staging(server.dir, '0.6.1', 'core')), core.bytes);
    });
  }

  test('an answer that ends at 700 of 1000 bytes is resumed the same way', async () => {
    const core = suite.us.addFile('core-short', 1000, { fault: 'ends-at-700', times: 1 });
    suite.us.publish(manifestOf({ components: { core: core.release } }));
    const server = await start();
    const first = await server.check();
    assert.match(first.lastError, /^core: https:\/\/127\.0\.0\.1:\d+\/files\/core-short: download stopped at 700 of 1000 bytes$/);
    assert.equal((await server.check()).state, 'ready');
    assert.equal(suite.us.fileRequests('core-short').at(-1).headers.range, 'bytes=700-');
  });

  test('a resume answered with another range fails the attempt and starts afresh, refusing nothing', async () => {
    const core = suite.us.addFile('core-range', 1000, { fault: 'cut', times: 1 });
    suite.us.publish(manifestOf({ components: { core: core.release } }));
    const server = await start();
    await server.check();
    suite.us.setFault('core-range', 'wrong-range', 1);
    const second = await server.check();
    assert.deepEqual([second.state, second.lastError, second.lastFailure],
      ['idle', 'core: the update server answered 206 Partial Content', null]);
    assert.equal(fs.existsSync(staging(server.dir, '0.6.1', 'core.part')), false);
    assert.equal((await server.check()).state, 'ready');
    assert.equal(suite.us.fileRequests('core-range').at(-1).headers.range, undefined);
  });

  const other = newSigningKey();
  const offers = [
    ['a manifest with a bad signature', (release) => [manifestOf({ components: { core: release } }), { badSignature: true }],
      'manifest: bad signature'],
    ['a manifest signed by an unknown key', (release) => [manifestOf({ components: { core: release } }), { signer: other }],
      `manifest: signed by unknown key ${other.keyId}`],
    ['a manifest of schema 2', (release) => [{ ...manifestOf({ components: { core: release } }), schema: 2 }],
      'manifest: unsupported manifest schema 2 (this build reads 1)'],
    ['a beta manifest on the stable channel', (release) => [manifestOf({ channel: 'beta', components: { core: release } }), { served: 'stable' }],
      'the stable manifest says it is beta'],
    ['release 0.5.9', (release) => [manifestOf({ version: '0.5.9', components: { core: { ...release, version: '0.5.9' } } })], null],
    ['release 0.6.0', (release) => [manifestOf({ version: '0.6.0', components: { core: { ...release, version: '0.6.0' } } })], null],
    ['only older components', (release) => [manifestOf({ components: { core: { ...release, version: '0.5.0' } } })], null],
  ];
  for (const [name, make, error] of offers) {
    test(`${name}: nothing staged`, async () => {
      const file = `core-${name.replace(/\W+/g, '-')}`;
      const core = suite.us.addFile(file, 1000);
      const [manifest, options] = make(core.release);
      suite.us.publish(manifest, options);
      const server = await start();
      const status = await server.check();
      assert.equal(status.state, 'idle', JSON.stringify(status));
      assert.equal(status.available, null);
      assert.equal(status.lastError, error);
      assert.equal(suite.us.fileRequests(file).length, 0);
      assert.equal(fs.existsSync(staging(server.dir)), false);
    });
  }

  const refusals = [
    ['altered bytes', { fault: 'altered' }, /^core: sha256 mismatch: expected [0-9a-f]{64}, got [0-9a-f]{64}$/],
    ['a bad file signature', { badSignature: true }, /^core: bad signature$/],
    ['a file signed by an unknown key', { signer: other }, new RegExp(`^core: signed by unknown key ${other.keyId}$`)],
  ];
  for (const [name, options, reason] of refusals) {
    test(`${name}: the component is refused, its file deleted and the failure saved`, async () => {
      const file = `core-${name.replace(/\W+/g, '-')}`;
      const core = suite.us.addFile(file, 1000, options);
      suite.us.publish(manifestOf({ components: { core: core.release } }));
      const server = await start();
      const status = await server.check();
      assert.equal(status.state, 'failed', JSON.stringify(status));
      assert.match(status.lastError, reason);
      assert.equal(status.lastFailure.version, '0.6.1');
      assert.match(status.lastFailure.reason, reason);
      assert.equal(fs.existsSync(staging(server.dir, '0.6.1', 'core')), false);
      const saved = JSON.parse(readSettings(server.dir));
      assert.equal(saved.failed.length, 1);
      assert.equal(saved.failed[0].version, '0.6.1');
      assert.equal((await server.check()).available.previouslyFailed, true);
    });
  }

  test('1001 bytes for 1000: the partial file is deleted and the download fails, to be tried again', async () => {
    const core = suite.us.addFile('core-long', 1000, { fault: 'extra-byte', times: 1 });
    suite.us.publish(manifestOf({ components: { core: core.release } }));
    const server = await start();
    const status = await server.check();
    assert.deepEqual([status.state, status.lastError, status.lastFailure], ['idle', 'core: the update server sent more than expected', null]);
    assert.equal(fs.existsSync(staging(server.dir, '0.6.1', 'core.part')), false);
    assert.equal(fs.existsSync(staging(server.dir, '0.6.1', 'core')), false);
    assert.equal((await server.check()).state, 'ready');
  });

  // The fetch time limit is 3 s here, 60 s in a real build.
  const quick = { TESSALINE_TEST_FETCH_TIME_LIMIT_MS: '3000' };

  test('a manifest that trickles a byte a second fails the check within the fetch time limit', async () => {
    suite.us.publish(manifestOf({}), { trickle: true });
    const server = await start({ env: quick });
    const began = Date.now();
    const answer = await server.api('POST', '/api/update/check');
    const took = Date.now() - began;
    assert.equal(answer.status, 200);
    assert.ok(took >= 2900 && took < 10000, `the check answered after ${took} ms`);
    assert.equal(answer.json.state, 'idle');
    assert.match(answer.json.lastError,
      /^manifest: https:\/\/127\.0\.0\.1:\d+\/v1\/channels\/stable\/manifest\.json: no whole answer within 3 s$/);
    assert.equal(answer.json.available, null);
  });

  test('a component that trickles a byte a second ends its attempt, keeping what came for the next', async () => {
    const core = suite.us.addFile('core-trickle', 100_000, { fault: 'trickle', times: 1 });
    suite.us.publish(manifestOf({ components: { core: core.release } }));
    const server = await start({ env: quick });
    const first = await server.check();
    assert.equal(first.state, 'idle');
    assert.match(first.lastError,
      /^core: https:\/\/127\.0\.0\.1:\d+\/files\/core-trickle: less than 65536 bytes came in 3 s$/);
    const kept = fs.statSync(staging(server.dir, '0.6.1', 'core.part')).size;
    assert.ok(kept >= 1 && kept <= 5, `${kept} bytes kept`);
    const second = await server.check();
    assert.equal(second.state, 'ready', JSON.stringify(second));
    assert.equal(suite.us.fileRequests('core-trickle').at(-1).headers.range, `bytes=${kept}-`);
    assert.deepEqual(fs.readFileSync(staging(server.dir, '0.6.1', 'core')), core.bytes);
  });

  test('a staged file truncated on disk is refused at the next download and deleted', async () => {
    const core = suite.us.addFile('core-truncated', 1000);
    suite.us.publish(manifestOf({ components: { core: core.release } }));
    const dir = makeDataDir();
    const first = await start({ dir });
    assert.equal((await first.check()).state, 'ready');
    await first.stop();
    fs.truncateSync(staging(dir, '0.6.1', 'core'), 999);
    fs.rmSync(path.join(dir, 'install'), { recursive: true });
    const second = await start({ dir, settings: null, token: first.token });
    const status = await second.check();
    assert.equal(status.state, 'failed');
    assert.equal(status.lastError, 'core: size mismatch: expected 1000 bytes, got 999');
    assert.equal(fs.existsSync(staging(dir, '0.6.1', 'core')), false);
    assert.equal(JSON.parse(readSettings(dir)).failed[0].reason, 'core: size mismatch: expected 1000 bytes, got 999');
    assert.equal(suite.us.fileRequests('core-truncated').length, 1);
  });

  test('a last check three days old checks in the first cycle', async () => {
    const core = suite.us.addFile('core-scheduled', 1000);
    suite.us.publish(manifestOf({ channel: 'beta', components: { core: core.release } }));
    const threeDaysAgo = new Date(Date.now() - 3 * 86400000).toISOString();
    const seen = suite.us.manifestRequests().length;
    const server = await start({ settings: { channel: 'beta', policy: 'ask', last_check: threeDaysAgo } });
    await until(() => suite.us.manifestRequests().length > seen, 20000);
    const status = await until(async () => { const s = await server.status(); return s.state === 'ready' && s; }, 20000);
    assert.equal(status.available.version, '0.6.1');
    assert.ok(suite.us.manifestRequests().at(-1).path.endsWith('/v1/channels/beta/manifest.json'));
  });
});

describe('update installs', { skip }, () => {
  const suite = updateSuite();
  const start = suite.start;
  const install = (server, options) => server.api('POST', '/api/update/install', options);
  function assertRefusal(answer, error, reason) {
    assert.equal(answer.status, 409, answer.text);
    assert.deepEqual(Object.keys(answer.json), ['error', 'reason', 'update']);
    assert.equal(answer.json.error, error);
    assert.equal(answer.json.reason, reason);
    assert.deepEqual(Object.keys(answer.json.update), STATUS_KEYS);
  }
  const currentOf = (server) => fs.readlinkSync(path.join(server.dir, 'install', 'current'));

  test('from the build folder an install is refused as unmanaged', async () => {
    const server = await start({ managed: false });
    assertRefusal(await install(server), 'unmanaged',
      'this install is not managed by the updater: not run from <root>/versions/<version>');
  });

  test('bodies: blanks only and a null acknowledge are refused; nothing staged is refused after them', async () => {
    const server = await start();
    assert.equal((await install(server, { raw: ' \n' })).status, 400);
    assert.equal((await install(server, { body: { acknowledge: null } })).status, 400);
    assertRefusal(await install(server, { body: { acknowledge: [] } }), 'nothing-to-install', 'no verified update is ready');
    assertRefusal(await install(server), 'nothing-to-install', 'no verified update is ready');
  });

  test('GET /api/update/local answers a loopback peer without a token', async () => {
    const server = await start();
    for (const from of ['127.0.0.1', '127.0.0.2']) {
      const answer = await call(server, 'GET', '/api/update/local', { from });
      assert.equal(answer.status, 200, answer.text);
      assert.equal(answer.text, '{"blocker":null,"handover":null}');
    }
  });

  test('GET /api/update/local answers ::1 without a token', { skip: noIpv6 }, async () => {
    const server = await start({ host: '::1' });
    const answer = await call(server, 'GET', '/api/update/local', { from: '::1' });
    assert.equal(answer.status, 200, answer.text);
    assert.equal(answer.text, '{"blocker":null,"handover":null}');
    assert.equal((await call(server, 'GET', '/api/update', { from: '::1' })).status, 401);
  });

  test('an install asked while a download stalls is busy, and nothing is staged', async () => {
    const driver = suite.us.addFile('driver-stalled', 900, { fault: 'stall' });
    suite.us.publish(manifestOf({ components: { driver: driver.release } }));
    const server = await start();
    assert.equal((await server.api('POST', '/api/update/check')).status, 200);
    await until(() => suite.us.fileRequests('driver-stalled').length === 1, 20000);
    assert.equal((await server.status()).state, 'downloading');
    assertRefusal(await install(server), 'busy', 'the updater is checking, downloading or installing');
    assert.equal(fs.existsSync(staging(server.dir, '0.6.1', 'driver')), false);
    assert.equal(fs.existsSync(path.join(server.dir, 'install', 'versions', '0.6.1')), false);
    // cut, the download fails at once and is tried again later
    suite.us.dropConnections();
    await until(async () => (await server.status()).state === 'idle', 20000);
  });

  test('a core update asked by hand fails with the platform\'s text and switches nothing', async () => {
    const core = suite.us.addFile('core-install', 1000);
    suite.us.publish(manifestOf({ components: { core: core.release } }));
    const server = await start();
    assert.equal((await server.check()).state, 'ready');
    const accepted = await install(server);
    assert.equal(accepted.status, 202, accepted.text);
    const failed = await until(async () => { const s = await server.status(); return s.state === 'failed' && s; }, 20000);
    assert.equal(failed.lastError, 'this server is not run by the system unit tessaline.service');
    assert.equal(currentOf(server), 'versions/0.6.0');
    assert.equal(fs.existsSync(path.join(server.dir, 'install', 'versions', '0.6.1')), false);
    assert.doesNotMatch(readSettings(server.dir), /"installing": \{/);
  });

  test('a driver-only update ends installed with current on the new version; a second request is busy; '
    + 'the paired devices with update news on hear it', async (t) => {
    const driver = suite.us.addFile('driver-install', 800);
    suite.us.publish(manifestOf({ components: { driver: driver.release } }));
    const server = await start();
    const relay = await startFakeRelay();
    t.after(() => relay.close());
    const keyOf = (n) => Buffer.alloc(32, n).toString('base64');
    const register = (token, ticket, key, events) => call(server, 'PUT', '/api/pair/devices/me/push', {
      body: { relay: { url: relay.url, ticket }, key, ...(events ? { events } : {}) }, token,
    });
    assert.equal((await register(server.token, 'tk-on', keyOf(1))).status, 200);
    await call(server, 'POST', '/api/pair/window/open', { from: '127.0.0.1' });
    const second = await call(server, 'POST', '/api/pair/request',
      { body: { deviceName: 'Tablet', clientUUID: 'uuid-tablet' }, from: '127.0.0.2' });
    assert.equal((await register(second.json.token, 'tk-off', keyOf(2), { update: false })).status, 200);
    const updatePushes = () => relay.requests.filter((r) => r.path === '/v1/push'
      && JSON.parse(decrypt(r.body.ciphertext, r.body.ticket === 'tk-on' ? keyOf(1) : keyOf(2))).event === 'update');
    assert.equal((await server.check()).state, 'ready');
    const accepted = await install(server, { body: { acknowledge: ['recent-manual-activity'] } });
    assert.equal(accepted.status, 202, accepted.text);
    assert.equal(accepted.json.state, 'installing');
    assertRefusal(await install(server), 'busy', 'the updater is checking, downloading or installing');
    const done = await until(async () => { const s = await server.status(); return s.state !== 'installing' && s; }, 30000);
    assert.equal(done.state, 'idle', JSON.stringify(done));
    assert.equal(done.installed.components.driver, '0.6.1');
    assert.match(currentOf(server), /versions\/0\.6\.1$/);
    assert.deepEqual(fs.readFileSync(path.join(server.dir, 'install', 'versions', '0.6.1', 'tessaline-driver')), driver.bytes);
    assert.equal(fs.existsSync(staging(server.dir, '0.6.1')), false);

    await until(() => /telling paired devices: Installed \{ from: "0\.6\.0", to: "0\.6\.1" \}/.test(server.log()), 10000);
    await until(() => updatePushes().length >= 1, 10000);
    const machine = os.hostname().replace(/\.+$/, '');
    const [push] = updatePushes();
    assert.equal(push.body.ticket, 'tk-on');
    const shown = JSON.parse(decrypt(push.body.ciphertext, keyOf(1)));
    assert.equal(shown.title, `Server updated on ${machine}`);
    assert.equal(shown.body, 'Tessaline Server 0.6.1 is installed and running.');
    assert.equal(shown.outcome, 'installed');
    assert.equal(shown.version, '0.6.1');
    assert.equal(shown.previousVersion, '0.6.0');
    // A notification is sent to every device together, not one after
    // another: the device with update news off was never asked.
    assert.deepEqual(updatePushes().map((p) => p.body.ticket), ['tk-on']);
  });
});
