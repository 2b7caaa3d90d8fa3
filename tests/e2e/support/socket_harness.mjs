// Starts testing/tessaline-socket-harness: the socket.io server with a
// scripted namespace on a free loopback port. Its standard output gives the
// port, then one line per disconnect handler run ("disconnect ID REASON").
import { spawn } from 'node:child_process';
import http from 'node:http';
import path from 'node:path';
import { buildDir } from './server.mjs';

export const TOKEN = 'harness-token';

export function harnessPath() {
  return path.join(buildDir(), 'testing', 'tessaline-socket-harness');
}

export async function startHarness(args = []) {
  const child = spawn(harnessPath(), args, { stdio: ['pipe', 'pipe', 'pipe'] });
  let out = '';
  let err = '';
  child.stdout.on('data', (d) => { out += d; });
  child.stderr.on('data', (d) => { err += d; });
  const exited = new Promise((resolve) => child.on('exit', resolve));
  const port = await new Promise((resolve, reject) => {
    const check = () => {
      const m = out.match(/^port (\d+)\n/);
      if (m) resolve(Number(m[1]));
      else if (child.exitCode !== null) reject(new Error(`harness ended: ${err}`));
      else setTimeout(check, 10);
    };
    check();
  });
  return {
    port,
    tls: args.includes('--tls'),
    url() { return `${this.tls ? 'https' : 'http'}://127.0.0.1:${port}`; },
    disconnects: () => out.split('\n').filter((l) => l.startsWith('disconnect ')),
    log: () => err,
    async stop() {
      child.stdin.end();
      await exited;
    },
  };
}

// Waits until `check` gives a true value (every 20 ms, at most 10 s).
export async function until(check, what = 'the condition') {
  const deadline = Date.now() + 10_000;
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 20));
  }
}

// One plain HTTP request on a connection of its own: { status, text, headers }.
export function request(harness, method, target, { body, headers = {} } = {}) {
  return new Promise((resolve, reject) => {
    const req = http.request({ host: '127.0.0.1', port: harness.port, method, path: target, headers, agent: false }, (res) => {
      let text = '';
      res.setEncoding('latin1');
      res.on('data', (d) => { text += d; });
      res.on('end', () => resolve({ status: res.statusCode, text, headers: res.headers }));
    });
    req.on('error', reject);
    if (body !== undefined) req.write(body, 'latin1');
    req.end();
  });
}

// A polling session opened by hand: its sid, and helpers for its target.
export async function openPolling(harness, { token = TOKEN } = {}) {
  const open = await request(harness, 'GET', `/socket.io/?EIO=4&transport=polling&token=${token}`);
  const sid = JSON.parse(open.text.slice(1)).sid;
  const target = `/socket.io/?EIO=4&transport=polling&sid=${sid}`;
  return {
    sid, open, target,
    get: () => request(harness, 'GET', target),
    post: (body) => request(harness, 'POST', target, { body }),
  };
}
