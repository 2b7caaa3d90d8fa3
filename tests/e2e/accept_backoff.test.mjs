// Running out of file descriptors fails every accept at once: the accept loop
// must pause between failures instead of spinning, and serve again after.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import net from 'node:net';
import path from 'node:path';
import { makeDataDir } from './support/core_server.mjs';
import { corePath } from './support/server.mjs';
import { request } from './support/http.mjs';

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

async function until(condition, what, limitMs = 30000) {
  const end = Date.now() + limitMs;
  while (!condition()) {
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await sleep(20);
  }
}

test('accept failures back off and the loop recovers', { timeout: 120_000 }, async () => {
  const dir = makeDataDir();
  const command = `ulimit -n 40 && exec "${corePath()}" run --config "${path.join(dir, '.cncrc')}" --host 127.0.0.1 --port 0 --no-discovery --no-tls`;
  const child = spawn('bash', ['-c', command], { stdio: ['ignore', 'pipe', 'pipe'] });
  let log = '';
  child.stderr.on('data', (d) => { log += d; });
  const exited = new Promise((r) => child.on('exit', (code) => r(code)));
  const failures = () => (log.match(/accept failed: /g) ?? []).length;
  try {
    await until(() => /listening at \S+\n/.test(log), 'the start');
    const port = Number(log.match(/listening at http:\/\/\S+:(\d+)/)[1]);

    const sockets = [];
    for (let i = 0; i < 60; i++) {
      const s = net.connect(port, '127.0.0.1');
      s.on('error', () => {});
      sockets.push(s);
    }
    // From the first failure on, a loop that pauses 50 ms and more fails a
    // handful of times in 1.5 s; one that spins fails thousands of times.
    await until(() => failures() >= 1, 'the descriptors to run out');
    const first = failures();
    await sleep(1500);
    const more = failures() - first;
    assert.ok(more < 30, `${more} accept failures in 1.5 s: the loop spins`);

    // the waiting request is served once descriptors are free again
    for (const s of sockets) s.destroy();
    const res = await request(`http://127.0.0.1:${port}/api/health`);
    assert.equal(res.status, 200);
  } finally {
    child.kill('SIGINT');
  }
  assert.equal(await exited, 0);
});
