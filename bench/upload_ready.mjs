// bench/upload.sh's upload half: an app joined on the server's simulator
// port while curl uploads a program through POST /api/job, round after
// round: curl's upload rate, and the time from curl having the answer to
// the app being told the job's product is ready ("job:changed").
//   node bench/upload_ready.mjs <port> <token> <file> <sha256> <rounds>
// Prints "upload <MB/s of each round>" and "ready <ms of each round>".
// Needs the npm modules of tests/e2e (npm ci there).
import { execFile } from 'node:child_process';
import { createRequire } from 'node:module';

const require = createRequire(new URL('../tests/e2e/package.json', import.meta.url));
const { io } = require('socket.io-client');

const [port, token, file, sha, rounds] = [Number(process.argv[2]), process.argv[3], process.argv[4], process.argv[5],
  Number(process.argv[6] ?? 3)];

const socket = io(`http://127.0.0.1:${port}`, { transports: ['websocket'], reconnection: false, forceNew: true, query: { token } });
const ask = (event, ...args) => new Promise((resolve) => socket.emit(event, ...args, (...answer) => resolve(answer)));
const told = new Map();  // job id -> when its first revision's product was told ready
socket.on('job:changed', ({ job }) => {
  if (job.revision !== 1 || job.product.state === 'pending' || told.has(job.id)) return;
  if (job.product.state !== 'ready') throw new Error(`the product is ${job.product.state}`);
  told.set(job.id, performance.now());
});
const opened = new Promise((resolve) => socket.once('serialport:open', resolve));
await new Promise((resolve, reject) => { socket.once('connect', resolve); socket.once('connect_error', reject); });
await ask('open', 'simulator', { controllerType: 'Grbl' });
await opened;

const upload = () => new Promise((resolve, reject) => {
  execFile('curl', ['-s', '-w', '\n%{http_code} %{speed_upload}', '--data-binary', `@${file}`,
    '-H', `Authorization: Bearer ${token}`, `http://127.0.0.1:${port}/api/job?port=simulator&sha256=${sha}&name=bench.gcode`],
  { maxBuffer: 1 << 20 }, (error, stdout) => {
    const answered = performance.now();
    if (error) return reject(error);
    const [body, tail] = [stdout.slice(0, stdout.lastIndexOf('\n')), stdout.slice(stdout.lastIndexOf('\n') + 1)];
    const [status, speed] = tail.split(' ').map(Number);
    if (status !== 200) return reject(new Error(`POST /api/job: ${status} ${body}`));
    resolve({ id: JSON.parse(body).id, speed, answered });
  });
});

const speeds = [];
const readies = [];
for (let round = 0; round < rounds; round += 1) {
  const { id, speed, answered } = await upload();
  while (!told.has(id)) await new Promise((r) => setTimeout(r, 5));
  speeds.push(speed / 1e6);
  readies.push(Math.max(0, told.get(id) - answered));
}
console.log(`upload ${speeds.map((s) => s.toFixed(1)).join(' ')}`);
console.log(`ready ${readies.map((r) => r.toFixed(0)).join(' ')}`);
socket.close();
