// GET /api/update/local is for programs on the server's own computer: the
// peer's address decides, not a device token. The servers run inside a
// network namespace made for the test; "another computer" is a second
// namespace on the other end of a veth pair between the two. No packet
// reaches the real network.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { makeDataDir, startCore } from './support/core_server.mjs';
import { namespaceUnavailable, PrivateNetwork } from './support/netns.mjs';

const unavailable = namespaceUnavailable({ programs: ['curl'] });
if (unavailable) console.log(`# skipping the peer-address tests: ${unavailable}`);

const HANDOVER = '{"blocker":null,"handover":null}';

describe('GET /api/update/local by the peer address', { skip: unavailable ?? false }, () => {
  let net;
  // by listening host: the server, its device token
  const servers = new Map();

  async function start(host) {
    const dir = makeDataDir();
    fs.writeFileSync(path.join(dir, 'tessaline-update.json'), JSON.stringify({ policy: 'off' }));
    const server = await startCore({ dir, host, tls: false, network: net });
    servers.set(host, server);
    const paired = await net.request('POST', `http://127.0.0.1:${server.port}/api/pair/request`,
      { body: { deviceName: 'Phone', clientUUID: 'uuid-phone' } });
    assert.equal(paired.status, 200, paired.text);
    server.token = JSON.parse(paired.text).token;
  }

  before(async () => {
    net = await PrivateNetwork.create({ peer: true });
    await start('0.0.0.0');
    // on "::" IPv4 peers arrive as ::ffff:a.b.c.d
    if (!net.ipv6Unavailable) await start('::');
  });
  after(async () => {
    for (const server of servers.values()) await server.stop();
    await net?.close();
  });

  // from: where the request starts and the server address it goes to
  const sources = {
    '127.0.0.1': { peer: false, to: () => '127.0.0.1' },
    '::1': { peer: false, to: () => '[::1]', ipv6: true },
    'the IPv4 veth peer': { peer: true, to: () => net.address },
    'the IPv6 veth peer': { peer: true, to: () => `[${net.address6}]`, ipv6: true },
  };
  const cases = [
    // host, from, with the device token, status, body
    ['0.0.0.0', '127.0.0.1', false, 200, HANDOVER],
    ['0.0.0.0', 'the IPv4 veth peer', false, 401, 'Unauthorized'],
    ['0.0.0.0', 'the IPv4 veth peer', true, 401, 'Unauthorized'],
    ['::', '127.0.0.1', false, 200, HANDOVER],
    ['::', '::1', false, 200, HANDOVER],
    ['::', 'the IPv4 veth peer', false, 401, 'Unauthorized'],
    ['::', 'the IPv4 veth peer', true, 401, 'Unauthorized'],
    ['::', 'the IPv6 veth peer', false, 401, 'Unauthorized'],
    ['::', 'the IPv6 veth peer', true, 401, 'Unauthorized'],
  ];

  async function get(host, from, route, token) {
    const server = servers.get(host);
    const source = sources[from];
    return net.request('GET', `http://${source.to()}:${server.port}${route}`, {
      peer: source.peer,
      headers: token ? { authorization: `Bearer ${server.token}` } : {},
    });
  }

  for (const [host, from, token, status, body] of cases) {
    test(`on ${host}, from ${from} ${token ? 'with' : 'without'} a device token: ${status}`, async (t) => {
      if ((host === '::' || sources[from].ipv6) && net.ipv6Unavailable) return t.skip(net.ipv6Unavailable);
      const answer = await get(host, from, '/api/update/local', token);
      assert.equal(answer.status, status, answer.text);
      assert.equal(answer.text, body);
      if (status === 401) assert.equal(answer.type, 'text/plain; charset=utf-8');
      else assert.equal(answer.type, 'application/json');
    });
  }

  // The refusals above are the loopback rule's: the peer reaches the
  // server, and its token is good for every other route.
  for (const host of ['0.0.0.0', '::']) {
    test(`on ${host}, the veth peers' token routes answer with the token`, async (t) => {
      if (net.ipv6Unavailable && host === '::') return t.skip(net.ipv6Unavailable);
      const froms = host === '::' ? ['the IPv4 veth peer', 'the IPv6 veth peer'] : ['the IPv4 veth peer'];
      for (const from of froms) {
        assert.equal((await get(host, from, '/api/update', true)).status, 200, from);
        assert.equal((await get(host, from, '/api/update', false)).status, 401, from);
      }
    });
  }
});
