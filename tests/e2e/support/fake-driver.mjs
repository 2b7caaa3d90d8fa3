// A stand-in for the machine driver program, for tests: it keeps the whole
// contract the server relies on (the words ending in "--port N", the three
// environment variables, the line protocol on its standard streams, the
// health route on 127.0.0.1) and lets a test choose how it misbehaves.
//
// Its own words, before the server's (--config ... --port N):
//   protocol=N            announce protocol N in "hello" (default 1)
//   listen=no             never serve HTTP;  listen=late:MS  start serving after MS
//   health=ok|busy|500|not-json|slow|huge   how /api/health answers (default ok)
//   job=true|yes|absent   the health answer's "jobActive" (default false)
//   fail-after=MS         from MS after its start, /api/health answers 500
//   exit-after=MS         exit by itself after MS, with exit-code=N or exit-signal=SIGNAME
//   ignore-stdin-end      keep running when standard input ends
//   broadcast=result|unknown|none|late:MS|twice   how "broadcast" is answered
//   bad-snapshot          send an unreadable snapshot before the good one
//   pairing-refuse=N      answer 401 to the first N registry PUTs, even with the key
//   quiet                 no log lines
// TESSALINE_FAKE_DRIVER_JOURNAL names a file that gets one JSON line per
// fact: {"argv":[...],"env":{...}}, {"stdin":"..."}, {"http":"GET /api/health"},
// and per registry PUT {"registry":"<body>","type":"...","keyOk":true,"status":204,"at":<ms>}.
// POST /control/stdout and /control/stderr write the request body raw.
import fs from 'node:fs';
import http from 'node:http';
import readline from 'node:readline';
import { proxyRoutes } from './fake-driver-proxy.mjs';

const argv = process.argv.slice(2);
const words = new Map();
for (const w of argv) {
  if (w.startsWith('-')) continue;
  const at = w.indexOf('=');
  words.set(at < 0 ? w : w.slice(0, at), at < 0 ? true : w.slice(at + 1));
}
const portAt = argv.lastIndexOf('--port');
const port = portAt >= 0 ? Number(argv[portAt + 1]) : 0;

const journalPath = process.env.TESSALINE_FAKE_DRIVER_JOURNAL;
function journal(entry) {
  if (journalPath) fs.appendFileSync(journalPath, JSON.stringify(entry) + '\n');
}
journal({
  argv,
  pid: process.pid,
  env: {
    TESSALINE_DRIVER_KEY: process.env.TESSALINE_DRIVER_KEY ?? null,
    TESSALINE_SERVER_VERSION: process.env.TESSALINE_SERVER_VERSION ?? null,
    FORCE_COLOR: process.env.FORCE_COLOR ?? null,
    TESSALINE_FAKE_DRIVER_MARK: process.env.TESSALINE_FAKE_DRIVER_MARK ?? null,
  },
});

const quiet = words.has('quiet');
const RS = '\x1e';
function send(message) { process.stdout.write(RS + JSON.stringify(message) + '\n'); }
function log(text) { if (!quiet) process.stdout.write(text + '\n'); }

// -- the line protocol
let greeted = false;
const input = readline.createInterface({ input: process.stdin, crlfDelay: Infinity });
input.on('line', (line) => {
  journal({ stdin: line });
  if (!line.startsWith(RS)) return;
  let message;
  try { message = JSON.parse(line.slice(1)); } catch { return; }
  if (message.type === 'welcome' && !greeted) {
    greeted = true;
    if (words.has('bad-snapshot')) send({ type: 'event', event: 'snapshot', data: { jobActive: 'no' } });
    send({ type: 'event', event: 'snapshot', data: { jobActive: false, machineIdle: true, ports: [] } });
    send({ type: 'event', event: 'port.opened', data: { port: '/dev/fake', controllerType: 'Grbl', baudrate: 115200 } });
  } else if (message.type === 'request') {
    answer(message);
  }
});
input.on('close', () => {
  journal({ stdin_end: true });
  if (!words.has('ignore-stdin-end')) process.exit(0);
});

function answer(request) {
  const how = String(words.get('broadcast') ?? 'result');
  const reply = { type: 'response', id: request.id, result: { delivered: 1 } };
  if (request.command !== 'broadcast' || how === 'unknown') {
    send({ type: 'response', id: request.id, error: { code: 'unknown_command', message: `no command ${request.command}` } });
  } else if (how === 'none') {
    // never answers
  } else if (how.startsWith('late:')) {
    setTimeout(() => send(reply), Number(how.slice(5)));
  } else if (how === 'twice') {
    send(reply);
    send(reply);
  } else {
    send(reply);
  }
}

// -- the health route
const startedAt = Date.now();
function health(res) {
  let how = String(words.get('health') ?? 'ok');
  if (words.has('fail-after') && Date.now() - startedAt >= Number(words.get('fail-after'))) how = '500';
  const job = words.get('job');
  const body = { status: how === 'busy' ? 'busy' : 'ok', machineIdle: true };
  if (job === 'true') body.jobActive = true;
  else if (job === 'yes') body.jobActive = 'yes';
  else if (job !== 'absent') body.jobActive = false;
  if (how === '500') { res.writeHead(500, { 'content-type': 'application/json' }); res.end(JSON.stringify(body)); return; }
  if (how === 'not-json') { res.writeHead(200, { 'content-type': 'text/plain' }); res.end('fine'); return; }
  if (how === 'slow') { setTimeout(() => { res.writeHead(200); res.end(JSON.stringify(body)); }, 2000); return; }
  if (how === 'huge') {
    res.writeHead(200, { 'content-type': 'application/json' });
    res.end(JSON.stringify({ ...body, padding: 'x'.repeat(1024 * 1024) }));
    return;
  }
  res.writeHead(200, { 'content-type': 'application/json' });
  res.end(JSON.stringify(body));
}

let registryPuts = 0;
const server = http.createServer((req, res) => {
  journal({ http: `${req.method} ${req.url}` });
  if (proxy.handle(req, res)) return;
  const chunks = [];
  req.on('data', (c) => chunks.push(c));
  req.on('end', () => {
    if (req.method === 'GET' && req.url === '/api/health') return health(res);
    if (req.method === 'POST' && (req.url === '/control/stdout' || req.url === '/control/stderr')) {
      (req.url.endsWith('stdout') ? process.stdout : process.stderr).write(Buffer.concat(chunks));
      res.writeHead(204);
      return res.end();
    }
    if (req.method === 'PUT' && req.url === '/internal/pairing') {
      const keyOk = req.headers['x-tessaline-core-key'] === process.env.TESSALINE_DRIVER_KEY;
      registryPuts += 1;
      const status = keyOk && registryPuts > Number(words.get('pairing-refuse') ?? 0) ? 204 : 401;
      journal({ registry: Buffer.concat(chunks).toString(), type: req.headers['content-type'] ?? null, keyOk, status, at: Date.now() });
      res.writeHead(status);
      return res.end();
    }
    res.writeHead(404);
    res.end();
  });
});

// the routes for forwarded traffic (support/fake-driver-proxy.mjs)
const proxy = proxyRoutes(server, { journal });

const listen = String(words.get('listen') ?? 'now');
function startListening() { server.listen(port, '127.0.0.1', () => log(`fake driver serving 127.0.0.1:${port}`)); }
if (listen === 'now') startListening();
else if (listen.startsWith('late:')) setTimeout(startListening, Number(listen.slice(5)));

// -- the handshake and the exit it was told to make
log('fake driver starting');
process.stderr.write('fake driver stderr says hi\n');
send({ type: 'hello', protocol: Number(words.get('protocol') ?? 1), driver: 'fake-driver' });
if (words.has('exit-after')) {
  setTimeout(() => {
    const signal = words.get('exit-signal');
    if (signal) process.kill(process.pid, String(signal));
    else process.exit(Number(words.get('exit-code') ?? 0));
  }, Number(words.get('exit-after')));
}
