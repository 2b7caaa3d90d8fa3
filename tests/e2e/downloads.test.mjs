// Downloads of a loaded job's product through the built server on the
// simulator: an app that leaves in the middle of a large product (HTTP/1.1
// or HTTP/2) makes one warning, leaves no open file behind and does not
// disturb an app that downloads at the same time; a product whose build fails after its 200 (its
// surface map deleted) ends cut on HTTP/1.1 and HTTP/2, never as a complete
// answer.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import http from 'node:http';
import http2 from 'node:http2';
import path from 'node:path';
import { makeDataDir, startCore } from './support/core_server.mjs';
import { until } from './support/pair_client.mjs';
import { connectApp, pairFirstDevice } from './support/machine.mjs';

// A write in the middle of the build fails, or the final hand-over does.
const LEFT = /cannot finish sending the job's product: unreadable: The (product cannot be written|program cannot be read): the app went away\./g;

// Absolute moves over a 40 x 40 mm square until `bytes` are written.
function programOf(bytes) {
  const lines = ['G21 G90', 'G0 Z5', 'G0 X0 Y0'];
  let size = 0;
  for (let i = 0; size < bytes; i += 1) {
    const line = `G1 X${(i % 400) / 10} Y${Math.floor(i / 400) % 400 / 10} Z-0.5 F1200`;
    lines.push(line);
    size += line.length + 1;
  }
  lines.push('G0 Z5', 'M30');
  return Buffer.from(`${lines.join('\n')}\n`);
}

// The server's open descriptors that are regular files (programs, logs, stores).
function openFiles(pid) {
  const fdDir = `/proc/${pid}/fd`;
  return fs.readdirSync(fdDir).map((fd) => { try { return fs.readlinkSync(path.join(fdDir, fd)); } catch { return ''; } })
    .filter((target) => target.startsWith('/')).sort();
}

// One GET over HTTP/1.1: the status, the headers, the bytes, and how it ended
// ('end' or the error's code).
function http1Get(server, token, p, { leaveAfter } = {}) {
  return new Promise((resolve) => {
    const req = http.request({ host: '127.0.0.1', port: server.port, path: p, headers: { authorization: `Bearer ${token}` },
      agent: false }, (res) => {
      const chunks = [];
      let received = 0;
      const done = (ended) => resolve({ status: res.statusCode, headers: res.headers, bytes: Buffer.concat(chunks), ended });
      res.on('data', (chunk) => {
        chunks.push(chunk);
        received += chunk.length;
        if (leaveAfter !== undefined && received >= leaveAfter) {
          req.destroy();
          done('left');
        }
      });
      res.on('end', () => done('end'));
      res.on('aborted', () => done('aborted'));
      res.on('error', (error) => done(error.code ?? 'error'));
    });
    req.on('error', (error) => resolve({ status: 0, ended: error.code ?? 'error', bytes: Buffer.alloc(0) }));
    req.end();
  });
}

// leaveAfter: the stream is cancelled once that many bytes came.
function http2Get(server, token, p, { leaveAfter } = {}) {
  return new Promise((resolve) => {
    const client = http2.connect(`http://127.0.0.1:${server.port}`);
    client.on('error', () => {});
    const req = client.request({ ':path': p, authorization: `Bearer ${token}` });
    const chunks = [];
    let status = 0;
    let received = 0;
    let settled = false;
    const done = (ended, code) => {
      if (settled) return;
      settled = true;
      client.close();
      resolve({ status, bytes: Buffer.concat(chunks), ended, rstCode: code });
    };
    req.on('response', (headers) => { status = headers[':status']; });
    req.on('data', (chunk) => {
      chunks.push(chunk);
      received += chunk.length;
      if (leaveAfter !== undefined && received >= leaveAfter) {
        req.close(http2.constants.NGHTTP2_CANCEL);
        done('left');
      }
    });
    req.on('end', () => { if (req.rstCode === undefined || req.rstCode === http2.constants.NGHTTP2_NO_ERROR) done('end'); });
    req.on('close', () => { if (req.rstCode !== http2.constants.NGHTTP2_NO_ERROR) done('reset', req.rstCode); });
    req.on('error', () => {});
    req.end();
  });
}

describe('product downloads', () => {
  let server;
  let dir;
  let app;
  let token;

  // Uploads a program and waits until its job's product is ready.
  async function loadJob(program, name) {
    const sha = crypto.createHash('sha256').update(program).digest('hex');
    const answer = await new Promise((resolve, reject) => {
      const req = http.request({ host: '127.0.0.1', port: server.port, method: 'POST',
        path: `/api/job?port=simulator&sha256=${sha}&name=${name}`, headers: { authorization: `Bearer ${token}` },
        agent: false }, (res) => {
        let text = '';
        res.on('data', (d) => { text += d; });
        res.on('end', () => resolve({ status: res.statusCode, text }));
      });
      req.on('error', reject);
      req.end(program);
    });
    assert.equal(answer.status, 200, answer.text);
    const { id, revision } = JSON.parse(answer.text);
    await until(() => app.all('job:changed').find((e) => e.args[0].job.id === id
      && e.args[0].job.revision === revision && e.args[0].job.product.state === 'ready'), 60000);
    return { id, revision };
  }

  before(async () => {
    dir = makeDataDir();
    fs.writeFileSync(path.join(dir, 'tessaline-config.json'), JSON.stringify({
      machineSettings: {}, tool: {}, macros: [],
      migrated: ['machineSettings', 'connection', 'surfaceMap', 'tool', 'macros'],
    }, null, 2));
    server = await startCore({ tls: false, dir, args: ['--simulated-machine'], env: { HOME: dir } });
    const phone = await pairFirstDevice(server);
    token = phone.token;
    await until(() => server.log().includes('opened simulator at 115200 baud'), 10000);
    app = await connectApp(server, token);
    assert.deepEqual(await app.ask('open', 'simulator', { controllerType: 'Grbl' }), [null]);
    await app.next('serialport:open');
  });
  after(async () => {
    app?.close();
    await server?.stop();
  });

  test('an app that leaves mid-download makes one warning; another app gets the whole product', async () => {
    const program = programOf(40_000_000);
    const { id, revision } = await loadJob(program, 'big.gcode');
    const route = `/api/job/${id}/${revision}/product`;
    const whole = await http1Get(server, token, route);
    assert.equal(whole.status, 200);
    assert.equal(whole.ended, 'end');
    assert.equal(whole.bytes.length, Number(whole.headers['content-length']));
    const files = openFiles(server.child.pid);

    // One leaves after 1 MB while another downloads the same product.
    const [left, other] = await Promise.all([
      http1Get(server, token, route, { leaveAfter: 1_000_000 }),
      http1Get(server, token, route),
    ]);
    assert.equal(left.ended, 'left');
    assert.equal(other.ended, 'end');
    assert.ok(other.bytes.equals(whole.bytes), 'the other app got the same product');
    await until(() => (server.log().match(LEFT) ?? []).length >= 1, 20000);
    // the producer ended: its program file is closed again
    await until(() => JSON.stringify(openFiles(server.child.pid)) === JSON.stringify(files), 20000);
    assert.equal((server.log().match(LEFT) ?? []).length, 1);

    // and the next request builds it again from the start
    const again = await http1Get(server, token, route);
    assert.equal(again.ended, 'end');
    assert.ok(again.bytes.equals(whole.bytes));

    // An HTTP/2 stream cancelled mid-way ends its producer the same way.
    const cancelled = await http2Get(server, token, route, { leaveAfter: 1_000_000 });
    assert.equal(cancelled.ended, 'left');
    await until(() => (server.log().match(LEFT) ?? []).length >= 2, 20000);
    await until(() => JSON.stringify(openFiles(server.child.pid)) === JSON.stringify(files), 20000);
    const h2whole = await http2Get(server, token, route);
    assert.equal(h2whole.ended, 'end');
    assert.ok(h2whole.bytes.equals(whole.bytes));
    assert.equal((server.log().match(LEFT) ?? []).length, 2);
  });

  test('a product whose surface map is gone after its 200 ends cut on HTTP/1.1 and HTTP/2', async () => {
    const map = '{"version":1,"probedAt":0,"probedWith":{"wcs":"G54","wco":{"x":0.0,"y":0.0,"z":0.0}},"units":"mm",'
      + '"points":[[0.0,0.0,0.0],[40.0,0.0,0.5],[0.0,40.0,0.25],[40.0,40.0,0.0]]}';
    const mapName = crypto.createHash('sha256').update(map).digest('hex');
    const { id } = await loadJob(programOf(20_000), 'mapped.gcode');
    // Placed after the job is made: a map that nothing uses is pruned when a job is.
    const maps = path.join(dir, 'surface-maps');
    fs.mkdirSync(maps, { recursive: true });
    fs.writeFileSync(path.join(maps, `${mapName}.json`), map);
    const recipe = { version: 1, operations: [{ type: 'surfaceMap', version: 1, feature: 'surface_map',
      params: { map: mapName, arcTolerance: 0.01 } }] };
    const updated = await app.ask('job:update', { id, baseRevision: 1, recipe });
    assert.deepEqual(updated, [null, { revision: 2 }]);
    await until(() => app.all('job:changed').find((e) => e.args[0].job.id === id && e.args[0].job.revision === 2
      && e.args[0].job.product.state === 'ready'), 20000);
    const route = `/api/job/${id}/2/product`;
    const whole = await http1Get(server, token, route);
    assert.equal(whole.ended, 'end');
    assert.ok(whole.bytes.length > 20_000);

    fs.rmSync(path.join(maps, `${mapName}.json`));
    const h1 = await http1Get(server, token, route);
    assert.equal(h1.status, 200);
    assert.notEqual(h1.ended, 'end', 'HTTP/1.1 never ends a failed build as complete');
    const h2 = await http2Get(server, token, route);
    assert.equal(h2.status, 200);
    assert.equal(h2.ended, 'reset');
    assert.notEqual(h2.rstCode, http2.constants.NGHTTP2_NO_ERROR);
    await until(() => /cannot finish sending the job's product: surfaceMapMissing: /.test(server.log()), 10000);
  });
});
