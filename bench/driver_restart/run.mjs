// Driver restarts: the built server in driver mode with the test driver,
// which is killed with SIGKILL several times in a row. Per kill it prints the
// back-off the supervisor announced, the time from the kill until
// /api/health says "running" again, and what is left of that time after the
// back-off and the driver's own spawn-to-healthy time (measured in the same
// run by starting the test driver directly and polling its health route):
// the supervisor's own share (noticing the exit, the start, the 250 ms probe
// period before the first healthy answer).
// Run after building tessaline-core:
//   node bench/driver_restart/run.mjs [kills] [direct starts]
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { makeDataDir, startCore } from '../../tests/e2e/support/core_server.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const fakeDriver = path.join(here, '../../tests/e2e/support/fake-driver.mjs');
const KILLS = Number(process.argv[2] ?? 4);
const DIRECT = Number(process.argv[3] ?? 5);
const POLL_MS = 5;

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const nowMs = () => Number(process.hrtime.bigint()) / 1e6;

function get(port, pathName) {
  return new Promise((resolve) => {
    const req = http.get({ host: '127.0.0.1', port, path: pathName, agent: false }, (res) => {
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('end', () => {
        try { resolve({ status: res.statusCode, json: JSON.parse(Buffer.concat(chunks).toString()) }); } catch { resolve(null); }
      });
    });
    req.on('error', () => resolve(null));
  });
}

async function pollUntil(probe) {
  for (;;) {
    if (await probe()) return nowMs();
    await sleep(POLL_MS);
  }
}

function freePort() {
  return new Promise((resolve) => {
    const s = net.createServer().listen(0, '127.0.0.1', () => { const { port } = s.address(); s.close(() => resolve(port)); });
  });
}

// The test driver on its own: from spawn to its first healthy answer.
async function directStart() {
  const port = await freePort();
  const started = nowMs();
  const child = spawn('node', [fakeDriver, 'quiet', '--port', String(port)], { stdio: ['pipe', 'ignore', 'ignore'] });
  const healthy = await pollUntil(async () => (await get(port, '/api/health'))?.json?.status === 'ok');
  child.stdin.end();
  await new Promise((r) => child.on('exit', r));
  return healthy - started;
}

function median(values) {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.floor(sorted.length / 2)];
}

const directs = [];
for (let i = 0; i < DIRECT; ++i) directs.push(await directStart());
const spawnToHealthy = median(directs);

const dir = makeDataDir();
const journalPath = path.join(dir, 'journal.jsonl');
const server = await startCore({
  dir, tls: false,
  args: ['--machine', 'driver', '--driver', `node ${fakeDriver} quiet`],
  env: { TESSALINE_FAKE_DRIVER_JOURNAL: journalPath },
});
const starts = () => fs.readFileSync(journalPath, 'utf8').trim().split('\n').map((l) => JSON.parse(l)).filter((e) => e.argv);
const driverStatus = async () => (await get(server.port, '/api/health'))?.json?.driver;

try {
  await pollUntil(async () => (await driverStatus()) === 'running');
  console.log(`test driver alone, spawn to healthy: median ${spawnToHealthy.toFixed(1)} ms over ${DIRECT} starts ` +
    `(${directs.map((d) => d.toFixed(0)).join(', ')})`);
  console.log('kill  back-off  kill to running  less back-off and spawn-to-healthy');
  for (let kill = 1; kill <= KILLS; ++kill) {
    const before = starts();
    const pid = before.at(-1).pid;
    const logBefore = server.log().length;
    const killed = nowMs();
    process.kill(pid, 'SIGKILL');
    const running = await pollUntil(async () => starts().length > before.length && (await driverStatus()) === 'running');
    const backoff = Number(server.log().slice(logBefore).match(/machine driver restarting in (\d+)s/)?.[1] ?? NaN);
    const total = running - killed;
    const rest = total - backoff * 1000 - spawnToHealthy;
    console.log(`${String(kill).padStart(4)}  ${String(backoff).padStart(6)} s  ${total.toFixed(1).padStart(12)} ms  ` +
      `${rest.toFixed(1).padStart(12)} ms`);
  }
} finally {
  await server.stop('SIGTERM');
  fs.rmSync(dir, { recursive: true, force: true });
}
