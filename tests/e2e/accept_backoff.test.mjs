// Running out of file descriptors fails every accept at once: the accept loop
// must pause between failures instead of spinning, and serve again after.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import net from 'node:net';
import path from 'node:path';
import { freePort, makeDataDir } from './support/core_server.mjs';
import { corePath } from './support/server.mjs';
import { request } from './support/http.mjs';

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

test('accept failures back off and the loop recovers', async () => {
  const dir = makeDataDir();
  const port = await freePort();
  const command = `ulimit -n 40 && exec "${corePath()}" run --config "${path.join(dir, '.cncrc')}" --host 127.0.0.1 --port ${port} --no-discovery --no-tls`;
  const child = spawn('bash', ['-c', command], { stdio: ['ignore', 'pipe', 'pipe'] });
  let log = '';
  child.stderr.on('data', (d) => { log += d; });
  const exited = new Promise((r) => child.on('exit', (code) => r(code)));
  while (!log.includes('listening at')) await sleep(20);

  const sockets = [];
  for (let i = 0; i < 60; i++) {
    const s = net.connect(port, '127.0.0.1');
    s.on('error', () => {});
    sockets.push(s);
  }
  await sleep(1500);
  const failures = (log.match(/accept failed: /g) ?? []).length;
  assert.ok(failures >= 1, 'the descriptors ran out');
  assert.ok(failures < 30, `${failures} accept failures in 1.5 s: the loop spins`);

  for (const s of sockets) s.destroy();
  await sleep(1200);
  const res = await request(`http://127.0.0.1:${port}/api/health`);
  assert.equal(res.status, 200);

  child.kill('SIGINT');
  assert.equal(await exited, 0);
});
