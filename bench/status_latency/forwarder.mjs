// The reference of the status latency benchmark: a plain npm socket.io 4
// server that polls a GRBL on a serial path ("?" every 250 ms, "$G" every
// 500 ms) and sends every status report to every client the moment it reads
// it, as "controller:state" ('Grbl', { status: { activeState, mpos } }).
// Usage: node forwarder.mjs <tty path>; prints "port N", serves until its
// input closes.
import fs from 'node:fs';
import { createServer } from 'node:http';
import { createRequire } from 'node:module';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
const { Server } = createRequire(path.join(root, 'tests/e2e/package.json'))('socket.io');

const fd = fs.openSync(process.argv[2], 'r+');
const http = createServer();
const io = new Server(http);
let pending = '';
const reader = fs.createReadStream(null, { fd, autoClose: false });
reader.on('data', (data) => {
  pending += data.toString('latin1');
  for (let end = pending.indexOf('\n'); end >= 0; end = pending.indexOf('\n')) {
    const line = pending.slice(0, end).trim();
    pending = pending.slice(end + 1);
    const report = line.match(/^<([^|>]+)\|MPos:([-\d.]+),([-\d.]+),([-\d.]+)/);
    if (!report) continue;
    io.emit('controller:state', 'Grbl', {
      status: { activeState: report[1], mpos: { x: report[2], y: report[3], z: report[4] } },
    });
  }
});
setInterval(() => fs.write(fd, '?', () => {}), 250);
setInterval(() => fs.write(fd, '$G\n', () => {}), 500);
http.listen(0, '127.0.0.1', () => console.log(`port ${http.address().port}`));
process.stdin.on('end', () => process.exit(0));
process.stdin.resume();
