// POST "/api/job" on the built server, plain and TLS, HTTP/1.1 and HTTP/2:
// the refusals that come before the body, the announced 413 before any body
// byte (curl waiting for "100 Continue"), and a program of exactly the cap
// streamed from a Node generator passing the store while one byte more is
// refused, with and without "content-length".
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import http from 'node:http';
import http2 from 'node:http2';
import https from 'node:https';
import path from 'node:path';
import tls from 'node:tls';
import { execFile } from 'node:child_process';
import { promisify } from 'node:util';
import { startCore } from './support/core_server.mjs';
import { call } from './support/pair_client.mjs';

const run = promisify(execFile);
const CAP = 268435456;
const TOO_LARGE = '{"msg":"The program is larger than 256 MB"}';

// `size` bytes of G-code lines, made as they are sent, in chunks of 1 MiB.
function* program(size) {
  const line = Buffer.from('G1 X12.5 Y7.25 F1200\n');
  const chunk = Buffer.alloc(1 << 20);
  for (let i = 0; i < chunk.length; i += line.length) line.copy(chunk, i);
  for (let sent = 0; sent < size; sent += chunk.length) yield chunk.subarray(0, Math.min(chunk.length, size - sent));
}

function sha256Of(size) {
  const hash = crypto.createHash('sha256');
  for (const piece of program(size)) hash.update(piece);
  return hash.digest('hex');
}

// Writes the generator's bytes with back-pressure, then ends the request.
async function pump(req, size) {
  for (const piece of program(size)) {
    if (!req.write(piece)) await new Promise((r) => req.once('drain', r));
  }
  req.end();
}

function http1Upload(server, token, query, size, { length } = {}) {
  const lib = server.scheme === 'https' ? https : http;
  const headers = { authorization: `Bearer ${token}` };
  if (length !== undefined) headers['content-length'] = String(length);
  return new Promise((resolve, reject) => {
    const req = lib.request({ host: '127.0.0.1', port: server.port, path: `/api/job${query}`, method: 'POST', headers,
      agent: false, rejectUnauthorized: false }, (res) => {
      let text = '';
      res.on('data', (d) => { text += d; });
      res.on('end', () => resolve({ status: res.statusCode, text }));
    });
    req.on('error', reject);
    pump(req, size).catch(() => {});
  });
}

function h2Connect(server) {
  if (server.scheme === 'http') return http2.connect(`http://127.0.0.1:${server.port}`);
  return http2.connect(`https://127.0.0.1:${server.port}`, {
    createConnection: () => tls.connect({ host: '127.0.0.1', port: server.port, rejectUnauthorized: false, ALPNProtocols: ['http/1.1'] }),
  });
}

function h2Upload(client, token, query, size, { length } = {}) {
  const headers = { ':method': 'POST', ':path': `/api/job${query}`, authorization: `Bearer ${token}` };
  if (length !== undefined) headers['content-length'] = String(length);
  return new Promise((resolve) => {
    const req = client.request(headers);
    let status = 0;
    let text = '';
    req.on('response', (h) => { status = h[':status']; });
    req.on('data', (d) => { text += d; });
    req.on('end', () => resolve({ status, text }));
    req.on('error', (e) => resolve({ status, text, error: e.code }));
    pump(req, size).catch(() => {});
  });
}

// The answer of a program that the store took: the machine service makes the
// job, or has no port open for it; never a refusal of the program itself.
function assertStored(answer) {
  assert.ok([200, 400, 503].includes(answer.status), JSON.stringify(answer));
  assert.doesNotMatch(answer.text, /larger than|arrived changed|Empty G-code|Cannot store/);
}

for (const tlsOn of [false, true]) {
  describe(`uploads over ${tlsOn ? 'TLS' : 'plain HTTP'}`, () => {
    let server;
    let token;
    const capSha = sha256Of(CAP);
    const overSha = sha256Of(CAP + 1);

    before(async () => {
      server = await startCore({ tls: tlsOn, args: ['--simulated-machine'] });
      const paired = await call(server, 'POST', '/api/pair/request', { body: { deviceName: 'Phone', clientUUID: 'uuid-phone' } });
      token = paired.json.token;
      assert.ok(token);
    });
    after(async () => { await server.stop(); });

    test('an announced program over the cap is refused before any body byte', async () => {
      const file = path.join(server.dir, 'big.gcode');
      fs.writeFileSync(file, '');
      fs.truncateSync(file, CAP + 1);  // sparse: nothing of it is ever sent
      const args = ['-s', '-i', '-k', '-H', `Authorization: Bearer ${token}`, '-H', 'Expect: 100-continue',
        '--expect100-timeout', '30', '--data-binary', `@${file}`, '-w', '\n%{size_upload}',
        server.url(`/api/job?port=p&sha256=${overSha}`)];
      const { stdout } = await run('curl', args, { maxBuffer: 1 << 20 });
      assert.doesNotMatch(stdout, /100 Continue/);
      assert.match(stdout, /^HTTP\/1\.1 413 /);
      assert.match(stdout, /connection: close/i);
      const lines = stdout.trimEnd().split('\n');
      assert.equal(lines.at(-1), '0', 'no byte of the body was sent');
      assert.equal(lines.at(-2), TOO_LARGE);
    });

    test('the refusals before the body, over HTTP/1.1', async () => {
      const cases = [
        ['', 'x', 401, 'Unauthorized'],
        ['?sha256=' + capSha, 'x', 400, '{"msg":"No port specified"}'],
        ['?port=p', 'x', 400, '{"msg":"The program\'s sha256 is missing"}'],
        ['?port=p&sha256=' + 'a'.repeat(64), 'G0 X1\n', 422,
          `{"msg":"The program arrived changed: its sha256 is ${crypto.createHash('sha256').update('G0 X1\n').digest('hex')}, not ${'a'.repeat(64)}"}`],
      ];
      for (const [query, body, status, text] of cases) {
        const answer = await call(server, 'POST', `/api/job${query}`, { raw: body, token: status === 401 ? undefined : token });
        assert.equal(answer.status, status, query);
        assert.equal(answer.text, text, query);
      }
    });

    test('a program of exactly the cap passes, one byte more does not (HTTP/1.1)', async () => {
      assertStored(await http1Upload(server, token, `?port=p&sha256=${capSha.toUpperCase()}`, CAP));
      const chunked = await http1Upload(server, token, `?port=p&sha256=${overSha}`, CAP + 1);
      assert.deepEqual(chunked, { status: 413, text: TOO_LARGE });
    });

    test('a program of exactly the cap passes, one byte more does not (HTTP/2)', async () => {
      const client = h2Connect(server);
      assertStored(await h2Upload(client, token, `?port=p&sha256=${capSha}`, CAP, { length: CAP }));
      const unannounced = await h2Upload(client, token, `?port=p&sha256=${overSha}`, CAP + 1);
      assert.equal(unannounced.status, 413);
      assert.equal(unannounced.text, TOO_LARGE);
      const announced = await h2Upload(client, token, `?port=p&sha256=${overSha}`, CAP + 1, { length: CAP + 1 });
      assert.equal(announced.status, 413);
      assert.equal(announced.text, TOO_LARGE);
      // the connection is still good for the next request
      const small = await h2Upload(client, token, '?sha256=x', 5);
      assert.equal(small.status, 400);
      client.close();
    });

    test('no part file is left in the programs folder', () => {
      const folder = path.join(server.dir, 'programs');
      const names = fs.existsSync(folder) ? fs.readdirSync(folder) : [];
      assert.deepEqual(names.filter((n) => n.endsWith('.part')), []);
    });
  });
}
