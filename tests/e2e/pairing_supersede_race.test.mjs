// Many apps asking to pair at nearly the same moment, each from its own
// address: every request but the last is superseded by the next, and each
// superseded one must hear so at once (409), however soon after its own
// submission the next one arrives; none may be told "pending".
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { startCore } from './support/core_server.mjs';
import { call, until } from './support/pair_client.mjs';

// The server accepts 30 requests a minute; the paired phone used one.
const REQUESTS = 29;

describe('requests in quick succession', () => {
  let server;
  let phone;
  before(async () => {
    server = await startCore({ tls: false });
    const body = { deviceName: 'Phone', clientUUID: 'uuid-phone' };
    phone = (await call(server, 'POST', '/api/pair/request', { body })).json;
    assert.ok(phone.token);
  });
  after(async () => { await server.stop(); });

  test('each superseded request answers 409 superseded; only the last stays', { timeout: 30_000 }, async () => {
    const answers = [];
    for (let i = 0; i < REQUESTS; i += 1) {
      answers.push(call(server, 'POST', '/api/pair/request', {
        body: { deviceName: `App ${i}`, clientUUID: `uuid-app-${i}` },
        from: `127.0.0.${i + 2}`,
      }).then((answer) => ({ i, ...answer })));
    }
    // Every superseded one answers without waiting for a decision; the last
    // one's long poll is still open.
    const settled = [];
    for (const answer of answers) answer.then((a) => settled.push(a));
    await until(() => settled.length >= REQUESTS - 1, 20_000);

    for (const answer of settled) {
      assert.equal(answer.status, 409, `App ${answer.i}: ${answer.status} ${answer.text}`);
      assert.deepEqual(Object.keys(answer.json), ['requestId', 'status']);
      assert.equal(answer.json.status, 'superseded');
    }
    assert.equal(settled.length, REQUESTS - 1);
    const supersededIds = new Set(settled.map((a) => a.json.requestId));
    assert.equal(supersededIds.size, REQUESTS - 1);

    const pending = (await call(server, 'GET', '/api/pair/pending', { token: phone.token })).json.request;
    assert.ok(pending);
    assert.ok(!supersededIds.has(pending.request_id));
    const waitingApp = [...Array(REQUESTS).keys()].find((i) => !settled.some((a) => a.i === i));
    assert.equal(pending.device_name, `App ${waitingApp}`);

    const stored = JSON.parse(fs.readFileSync(path.join(server.dir, 'tessaline-core.json'), 'utf8'));
    assert.equal(stored.pending_pairing_request.request_id, pending.request_id);
    assert.equal(stored.pending_pairing_request.status, 'waiting');
    for (const id of supersededIds) {
      assert.equal((await call(server, 'GET', `/api/pair/status?requestId=${id}`)).text, '{"status":"unknown"}');
    }

    // Settle the last one so that its long poll ends.
    await call(server, 'POST', '/api/pair/deny', { body: { requestId: pending.request_id }, token: phone.token });
    const lastAnswer = await answers[waitingApp];
    assert.equal(lastAnswer.status, 403);
    assert.equal(lastAnswer.text, JSON.stringify({ requestId: pending.request_id, status: 'denied' }));
  });
});
