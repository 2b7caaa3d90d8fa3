// The mDNS advertisement, read back as an app's browser sees it. Everything
// happens inside a network namespace made for the test, with its own D-Bus
// and avahi-daemon: no packet reaches the real network.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { makeDataDir, startCore } from './support/core_server.mjs';
import { buildVersion, corePath } from './support/server.mjs';
import { namespaceUnavailable, PrivateNetwork } from './support/netns.mjs';

const unavailable = namespaceUnavailable({ avahi: true });
if (unavailable) console.log(`# skipping the mDNS tests: ${unavailable}`);

// The name the server announces: the host name without trailing dots and ".local".
function serverName() {
  let name = os.hostname().replace(/\.+$/, '');
  while (name.endsWith('.local')) name = name.slice(0, -'.local'.length);
  return name;
}

// avahi-browse -p lines of resolved services: "=;if;proto;name;type;domain;host;address;port;txt..."
function parseBrowse(stdout) {
  const records = [];
  for (const line of stdout.split('\n')) {
    if (!line.startsWith('=;')) continue;
    const fields = line.split(';');
    const txt = [...fields.slice(9).join(';').matchAll(/"((?:[^"\\]|\\.)*)"/g)].map((m) => m[1]);
    records.push({ name: fields[3], type: fields[4], host: fields[6], address: fields[7], port: Number(fields[8]), txt });
  }
  return records;
}

// The daemon publishes a host name of its own, as after a name conflict on
// the network ("shop-pc-2.local"); apps that found the server use it.
const PUBLISHED = 'tsl-published';

describe('mDNS discovery', { skip: unavailable ?? false }, () => {
  let net;
  let core;
  let port;
  let dir;

  async function browse() {
    const { stdout } = await net.exec('avahi-browse', ['-rpt', '_tessaline._tcp']);
    return parseBrowse(stdout);
  }
  async function browseUntil(check, limitMs = 10000) {
    const end = Date.now() + limitMs;
    let last;
    for (;;) {
      last = await browse();
      if (check(last)) return last;
      if (Date.now() > end) throw new Error(`advertisement not as expected: ${JSON.stringify(last)}`);
      await new Promise((r) => setTimeout(r, 100));
    }
  }
  async function curl(method, url, headers = []) {
    const { stdout } = await net.exec('curl', ['-sk', '-X', method, '-H', 'content-type: application/json',
      ...headers.flatMap((h) => ['-H', h]),
      ...(method === 'POST' && url.endsWith('/request') ? ['-d', '{"deviceName":"Phone","clientUUID":"uuid-phone"}'] : []),
      '-w', '\n%{http_code}', url]);
    const [body, status] = [stdout.slice(0, stdout.lastIndexOf('\n')), Number(stdout.slice(stdout.lastIndexOf('\n') + 1))];
    return { status, body };
  }
  const txtMap = (record) => Object.fromEntries(record.txt.map((t) => [t.slice(0, t.indexOf('=')), t.slice(t.indexOf('=') + 1)]));

  before(async () => {
    net = await PrivateNetwork.create({ avahi: true, avahiHostName: PUBLISHED });
    dir = makeDataDir();
    port = 8443;
    core = net.spawn(corePath(), ['run', '--config', path.join(dir, '.cncrc'), '--host', '0.0.0.0', '--port', String(port)]);
    const end = Date.now() + 15000;
    while (!core.output().includes('listening at')) {
      if (Date.now() > end || core.exitCode !== null) throw new Error(`the server did not start:\n${core.output()}`);
      await new Promise((r) => setTimeout(r, 50));
    }
  });
  after(async () => {
    await net?.close();
    if (dir) fs.rmSync(dir, { recursive: true, force: true });
  });

  test('the record carries the instance, port and every TXT property in order', async () => {
    const [record] = await browseUntil((r) => r.length === 1);
    assert.equal(record.name, `Tessaline-${serverName()}`);
    assert.equal(record.type, '_tessaline._tcp');
    assert.equal(record.port, port);
    assert.equal(record.address, net.address);
    const state = JSON.parse(fs.readFileSync(path.join(dir, 'tessaline-core.json'), 'utf8'));
    const keys = record.txt.map((t) => t.slice(0, t.indexOf('=')));
    assert.deepEqual(keys, ['version', 'protocol', 'controller', 'server_id', 'pairing_open', 'paired_count',
      'pairing_window_expires_at', 'scheme', 'tls_fingerprint', 'platform', 'pairing_at_boot']);
    const txt = txtMap(record);
    assert.equal(txt.version, buildVersion());
    assert.equal(txt.protocol, 'cncjs-socketio');
    assert.equal(txt.server_id, state.server_id);
    assert.equal(txt.pairing_open, 'true');
    assert.equal(txt.paired_count, '0');
    assert.equal(txt.pairing_window_expires_at, '');
    assert.equal(txt.scheme, 'https');
    assert.match(txt.tls_fingerprint, /^sha256:[0-9a-f]{64}$/);
    assert.equal(txt.platform, 'linux');
    assert.equal(txt.pairing_at_boot, 'false');
  });

  test('pairing changes the record; window/open is refused from the network address', async () => {
    const paired = await curl('POST', `https://127.0.0.1:${port}/api/pair/request`);
    assert.equal(paired.status, 200);
    assert.equal(JSON.parse(paired.body).status, 'paired');
    let [record] = await browseUntil((r) => r.length === 1 && txtMap(r[0]).paired_count === '1');
    assert.equal(txtMap(record).pairing_open, 'false');
    assert.equal(txtMap(record).pairing_window_expires_at, '');

    const refused = await curl('POST', `https://${net.address}:${port}/api/pair/window/open`);
    assert.equal(refused.status, 403);
    assert.equal(refused.body, '{"error":"loopback only"}');

    const opened = await curl('POST', `https://127.0.0.1:${port}/api/pair/window/open`);
    assert.equal(opened.status, 200);
    const window = JSON.parse(opened.body).window;
    [record] = await browseUntil((r) => r.length === 1 && txtMap(r[0]).pairing_open === 'true');
    assert.equal(txtMap(record).pairing_window_expires_at, new Date(window.expiresAt).toISOString());
  });

  test('the host name the daemon publishes is one of the server\'s own', async () => {
    const [record] = await browseUntil((r) => r.length === 1);
    assert.equal(record.host, `${PUBLISHED}.local`);
    const health = (host) => curl('GET', `https://127.0.0.1:${port}/api/health`, [`host: ${host}`]);
    assert.equal((await health(`${PUBLISHED}.local:${port}`)).status, 200);
    assert.equal((await health(`${PUBLISHED.toUpperCase()}.local.`)).status, 200);
    assert.equal((await health(`${serverName()}.local:${port}`)).status, 200);
    assert.equal((await health(`${PUBLISHED}-2.local:${port}`)).status, 421);
    assert.equal((await health(`${PUBLISHED}.local.evil.example`)).status, 421);
  });

  test('the record is withdrawn at shutdown', async () => {
    core.kill('SIGINT');
    await core.exited;
    await browseUntil((r) => r.length === 0);
  });
});

describe('without a reachable responder', () => {
  test('the server logs once that mDNS is unavailable and serves HTTP', async () => {
    const dir = makeDataDir();
    // A bus address that leads nowhere: never the system's own responder.
    const server = await startCore({ dir, tls: false, env: { DBUS_SYSTEM_BUS_ADDRESS: `unix:path=${path.join(dir, 'no-bus')}` }, discovery: true });
    try {
      const end = Date.now() + 5000;
      while (!server.log().includes('mDNS unavailable') && Date.now() < end) await new Promise((r) => setTimeout(r, 25));
      const lines = server.log().split('\n').filter((l) => l.includes('mDNS unavailable, the app will need the address typed in: '));
      assert.equal(lines.length, 1, server.log());
      assert.match(lines[0], /ERROR tessaline_core::discovery: /);
      const res = await fetch(`http://127.0.0.1:${server.port}/api/pair/info`);
      assert.equal(res.status, 200);
    } finally {
      await server.stop();
      fs.rmSync(dir, { recursive: true, force: true });
    }
  });
});
