// A pairing request waiting in its long poll when the server is stopped,
// its app gone or still there: the stop ends the poll and exits cleanly and
// at once, with nothing left behind (run with TESSALINE_BUILD_DIR naming the
// AddressSanitizer build, a leak would show in the log and the exit code).
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import http from 'node:http';
import { startCore } from './support/core_server.mjs';
import { call, until } from './support/pair_client.mjs';

// A POST /api/pair/request from 127.0.0.2 that the test can drop: the
// request, and its answer when one comes.
function waitingRequest(server, name) {
  const body = JSON.stringify({ deviceName: name, clientUUID: `uuid-${name}` });
  const req = http.request({
    host: '127.0.0.1', port: server.port, path: '/api/pair/request', method: 'POST', localAddress: '127.0.0.2', agent: false,
    headers: { 'content-type': 'application/json', 'content-length': Buffer.byteLength(body) },
  });
  const answered = new Promise((resolve) => {
    req.on('response', (res) => {
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('end', () => resolve({ status: res.statusCode, text: Buffer.concat(chunks).toString() }));
    });
    req.on('error', (error) => resolve({ error: error.code }));
  });
  req.end(body);
  return { req, answered };
}

describe('a stop while a pairing request waits', () => {
  for (const app of ['gone', 'still there']) {
    test(`ends the long poll of an app ${app} and exits cleanly`, async () => {
      const server = await startCore({ tls: false });
      const phone = (await call(server, 'POST', '/api/pair/request', { body: { deviceName: 'Phone', clientUUID: 'uuid-phone' } })).json;
      const tablet = waitingRequest(server, 'Tablet');
      await until(async () => (await call(server, 'GET', '/api/pair/pending', { token: phone.token })).json.request);
      if (app === 'gone') tablet.req.destroy();

      const stopping = Date.now();
      const exit = await server.stop('SIGINT');
      const took = Date.now() - stopping;
      assert.deepEqual(exit, { code: 0, signal: null }, server.log());
      // Far inside the ten seconds the stop grants each task, and the poll's minute.
      assert.ok(took < 5000, `the stop took ${took} ms`);
      assert.doesNotMatch(server.log(), /LeakSanitizer|AddressSanitizer/);
      if (app === 'still there') {
        // Told that its request is pending, as after the poll's minute: it asks again.
        const answer = await tablet.answered;
        if (answer.status !== undefined) {
          assert.equal(answer.status, 200, answer.text);
          assert.equal(JSON.parse(answer.text).status, 'pending');
        }
      }
    });
  }
});
