// The peer of the fan-out benchmarks: a minimal npm socket.io 4.8 server with
// the harness's "fanout" event, and for the hub's benchmark "state:start"
// (send one "controller:state" payload to every client at a rate) and
// "writeln" (answered with "serialport:read" to the writer alone). Prints
// "port N", serves until its input closes.
import { createServer } from 'node:http';
import { createRequire } from 'node:module';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
const { Server } = createRequire(path.join(root, 'tests/e2e/package.json'))('socket.io');

const http = createServer();
const io = new Server(http);
let hubReply = '';
io.on('connection', (socket) => {
  socket.on('fanout', (count, bytes, ack) => {
    const payload = 'x'.repeat(bytes);
    for (let i = 0; i < count; ++i) io.emit('tick', payload);
    if (typeof ack === 'function') ack();
  });
  socket.on('state:start', (args, intervalMs, reply, ack) => {
    setInterval(() => io.emit('controller:state', ...args), intervalMs);
    hubReply = reply;
    if (typeof ack === 'function') ack();
  });
  socket.on('writeln', () => socket.emit('serialport:read', hubReply));
});
http.listen(0, '127.0.0.1', () => console.log(`port ${http.address().port}`));
process.stdin.on('end', () => process.exit(0));
process.stdin.resume();
