// The routes that need no token take, beside the server's own names, a name
// of the local network that resolves to this computer's own addresses and
// to nothing else: what a home router's DNS calls the computer. A rebinding
// name, which leads elsewhere too, stays refused. The server runs inside a
// network namespace made for the test, whose resolver reads a hosts file of
// the test's own (ip netns exec puts /etc/netns/<name>/hosts in place of
// /etc/hosts, and resolv.conf likewise); the requests come from a second
// namespace over a veth pair.
// No packet reaches the real network.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { makeDataDir, startCore } from './support/core_server.mjs';
import { namespaceUnavailable, PrivateNetwork } from './support/netns.mjs';

const unavailable = namespaceUnavailable({ programs: ['curl', 'getent'] });
if (unavailable) console.log(`# skipping the host name lookup tests: ${unavailable}`);

describe('open routes and names of the local network', { skip: unavailable ?? false }, () => {
  let net;
  let server;
  let hostsFolder;

  const hosts = (lines) => fs.writeFileSync(path.join(hostsFolder, 'hosts'), `127.0.0.1 localhost\n${lines.join('\n')}\n`);

  before(async () => {
    net = await PrivateNetwork.create({ peer: true });
    hostsFolder = path.join('/etc/netns', net.name);
    fs.mkdirSync(hostsFolder, { recursive: true });
    // No DNS server inside the namespace: a name the hosts file lacks fails at once.
    fs.writeFileSync(path.join(hostsFolder, 'resolv.conf'), 'nameserver 127.0.0.1\noptions timeout:1 attempts:1\n');
    hosts([
      `${net.address} vm.lan`,
      `${net.address} later.lan`,
      `${net.peerAddress} elsewhere.lan`,
      `${net.address} rebind.example`,
      `${net.peerAddress} rebind.example`,
      '127.0.0.1 loopback.example',
    ]);
    const both = await net.exec('getent', ['ahosts', 'rebind.example']);
    assert.match(both.stdout, new RegExp(net.peerAddress.replaceAll('.', '\\.')), 'the resolver gives both addresses');
    const dir = makeDataDir();
    fs.writeFileSync(path.join(dir, 'tessaline-update.json'), JSON.stringify({ policy: 'off' }));
    server = await startCore({ dir, host: '0.0.0.0', tls: false, network: net });
  });
  after(async () => {
    await server?.stop();
    await net?.close();
    if (hostsFolder) fs.rmSync(hostsFolder, { recursive: true, force: true });
  });

  const ask = (method, route, host, body) => net.request(method, `http://${net.address}:${server.port}${route}`,
    { peer: true, headers: { host: `${host}:${server.port}` }, body });

  const cases = [
    // Host, answered
    ['vm.lan', true],
    ['VM.LAN.', true],
    ['elsewhere.lan', false],
    ['rebind.example', false],
    ['loopback.example', false],
    ['unknown.lan', false],
  ];
  for (const [host, taken] of cases) {
    test(`${host}: ${taken ? 'answered' : '421'} on the health route, /api/pair/info and /api/pair/request`, async () => {
      const health = await ask('GET', '/api/health', host);
      const info = await ask('GET', '/api/pair/info', host);
      // a request the handler refuses (no device name): past the Host check, 400
      const pairing = await ask('POST', '/api/pair/request', host, {});
      if (taken) {
        assert.equal(health.status, 200, health.text);
        assert.equal(info.status, 200, info.text);
        assert.equal(pairing.status, 400, pairing.text);
      } else {
        for (const answer of [health, info, pairing]) {
          assert.equal(answer.status, 421, answer.text);
          assert.equal(answer.text, JSON.stringify({ error: `unknown host name: ${host}:${server.port}` }));
        }
      }
    });
  }

  test('an answer is kept for a while: a name that moves away after it was asked still counts', async () => {
    assert.equal((await ask('GET', '/api/health', 'later.lan')).status, 200);
    hosts([`${net.peerAddress} later.lan`]);
    assert.equal((await ask('GET', '/api/health', 'later.lan')).status, 200);
    const lookups = server.log().split('\n').filter((l) => l.includes('later.lan'));
    assert.ok(!lookups.some((l) => /refused/.test(l)), lookups.join('\n'));
  });
});
