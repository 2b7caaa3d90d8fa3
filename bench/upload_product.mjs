// bench/upload.sh's product half: loads a job whose product is a 2 x 2 grid
// of a generated program on the server's simulator, then downloads the
// product (built anew and streamed for every request) with curl: MB/s of the
// best round and the server's peak resident memory before and after.
//   node bench/upload_product.mjs <port> <token> <megabytes> <rounds> <server pid>
// Needs the npm modules of tests/e2e (npm ci there).
import { execFileSync } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import http from 'node:http';
import { createRequire } from 'node:module';

const require = createRequire(new URL('../tests/e2e/package.json', import.meta.url));
const { io } = require('socket.io-client');

const [port, token, megabytes, rounds, pid] = [Number(process.argv[2]), process.argv[3], Number(process.argv[4] ?? 100),
  Number(process.argv[5] ?? 3), process.argv[6]];
const peakKb = () => Number(fs.readFileSync(`/proc/${pid}/status`, 'utf8').match(/^VmHWM:\s+(\d+)/m)[1]);

// Absolute moves within 40 x 40 mm, away from the origin, until `bytes`.
function programOf(bytes) {
  const lines = ['G21 G90', 'G0 Z5', 'G0 X1 Y1'];
  let size = 0;
  for (let i = 0; size < bytes; i += 1) {
    const line = `G1 X${1 + (i % 390) / 10} Y${1 + (Math.floor(i / 390) % 390) / 10} Z-0.5 F1200`;
    lines.push(line);
    size += line.length + 1;
  }
  lines.push('G0 Z5', 'M30');
  return Buffer.from(`${lines.join('\n')}\n`);
}

function post(path, body) {
  return new Promise((resolve, reject) => {
    const req = http.request({ host: '127.0.0.1', port, method: 'POST', path, agent: false,
      headers: { authorization: `Bearer ${token}` } }, (res) => {
      let text = '';
      res.on('data', (d) => { text += d; });
      res.on('end', () => resolve({ status: res.statusCode, text }));
    });
    req.on('error', reject);
    req.end(body);
  });
}

const socket = io(`http://127.0.0.1:${port}`, { transports: ['websocket'], reconnection: false, forceNew: true, query: { token } });
const ask = (event, ...args) => new Promise((resolve) => socket.emit(event, ...args, (...answer) => resolve(answer)));
const changes = [];
socket.on('job:changed', (change) => changes.push(change.job));
const opened = new Promise((resolve) => socket.once('serialport:open', resolve));
await new Promise((resolve, reject) => { socket.once('connect', resolve); socket.once('connect_error', reject); });
await ask('open', 'simulator', { controllerType: 'Grbl' });
await opened;

async function ready(id, revision) {
  for (;;) {
    const job = changes.find((j) => j.id === id && j.revision === revision && j.product.state !== 'pending');
    if (job) {
      if (job.product.state !== 'ready') throw new Error(`the product is ${job.product.state}`);
      return job;
    }
    await new Promise((r) => setTimeout(r, 50));
  }
}

const program = programOf(megabytes * 1e6);
const sha = crypto.createHash('sha256').update(program).digest('hex');
const created = await post(`/api/job?port=simulator&sha256=${sha}&name=bench.gcode`, program);
if (created.status !== 200) throw new Error(`POST /api/job: ${created.status} ${created.text}`);
const { id } = JSON.parse(created.text);
await ready(id, 1);
const cells = [[1, 1], [2, 1], [1, 2], [2, 2]];
const recipe = { version: 1, operations: [{ type: 'grid', version: 1, feature: 'repeat_in_grid', params: {
  columns: 2, rows: 2, gap: 0, pitch: { x: 50, y: 50 }, kept: cells, order: 'rows',
  link: { machineZ: -5, spindleDwellSeconds: 0 },
} }] };
const updated = await ask('job:update', { id, baseRevision: 1, recipe });
if (updated[0] !== null) throw new Error(`job:update: ${JSON.stringify(updated)}`);
const job = await ready(id, updated[1].revision);
const route = `/api/job/${id}/${job.revision}/product`;

const before = peakKb();
let best = 0;
let bytes = 0;
for (let round = 0; round < rounds; round += 1) {
  const [speed, size] = execFileSync('curl', ['-s', '-o', '/dev/null', '-w', '%{speed_download} %{size_download}',
    '-H', `Authorization: Bearer ${token}`, `http://127.0.0.1:${port}${route}`], { encoding: 'utf8' }).split(' ').map(Number);
  best = Math.max(best, speed);
  bytes = size;
}
const pad = (text) => text.padEnd(44);
console.log(`${pad(`product of a 2 x 2 grid, ${(bytes / 1e6).toFixed(1)} MB (source ${(program.length / 1e6).toFixed(1)} MB)`)} ${(best / 1e6).toFixed(1).padStart(10)}`);
console.log(`server peak resident memory: ${before} KiB before, ${peakKb()} KiB after ${rounds} product downloads`);
socket.close();
