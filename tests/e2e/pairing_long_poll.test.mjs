// A pairing request that nobody decides: the long poll gives up after 60
// seconds with the request still pending. In a file of its own so that the
// minute runs beside the other files.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { startCore } from './support/core_server.mjs';
import { call, until } from './support/pair_client.mjs';

describe('the long poll', () => {
  let server;
  let phone;
  before(async () => {
    server = await startCore({ tls: false });
    phone = (await call(server, 'POST', '/api/pair/request', { body: { deviceName: 'Phone', clientUUID: 'uuid-phone' } })).json;
  });
  after(async () => { await server.stop(); });

  test('answers pending after 60 seconds without a decision', { timeout: 90_000 }, async () => {
    const started = Date.now();
    const waiting = call(server, 'POST', '/api/pair/request', { body: { deviceName: 'Tablet', clientUUID: 'uuid-tablet' }, from: '127.0.0.2' });
    const pending = await until(async () => (await call(server, 'GET', '/api/pair/pending', { token: phone.token })).json.request);
    const answer = await waiting;
    const waited = Date.now() - started;
    assert.ok(waited >= 59_000, `waited ${waited} ms`);
    assert.equal(answer.status, 200);
    assert.equal(answer.text, JSON.stringify({ expiresAt: pending.expires_at, requestId: pending.request_id, status: 'pending' }));
    const status = await call(server, 'GET', `/api/pair/status?requestId=${pending.request_id}`);
    assert.equal(status.text, '{"status":"waiting"}');
  });
});
