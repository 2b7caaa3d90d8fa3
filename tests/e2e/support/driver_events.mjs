// The built server in driver mode with the test driver (fake-driver.mjs),
// and machine events as that driver sends them: protocol lines given to its
// control route, which writes them to its standard output as they are, where
// the server reads its driver's events.
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { makeDataDir, startCore } from './core_server.mjs';

const RS = '\x1e';

export const fakeDriver = path.join(path.dirname(fileURLToPath(import.meta.url)), 'fake-driver.mjs');

// The facts the test driver wrote, one object per line. The driver may be
// writing a line as the test reads: a last line without its newline is not
// written yet and is left for the next read.
export function journalOf(file) {
  if (!fs.existsSync(file)) return [];
  const text = fs.readFileSync(file, 'utf8');
  return text.slice(0, text.lastIndexOf('\n') + 1).split('\n').filter(Boolean).map((l) => JSON.parse(l));
}

// words: the test driver's own (see fake-driver.mjs); options: env, args (more
// run options) and the other options of startCore.
export async function startWithDriver(words = [], options = {}) {
  const dir = makeDataDir();
  const journal = path.join(dir, 'driver-journal.jsonl');
  const server = await startCore({
    ...options,
    dir,
    tls: false,
    args: ['--machine', 'driver', '--driver', ['node', fakeDriver, ...words].join(' '), ...(options.args ?? [])],
    env: { TESSALINE_FAKE_DRIVER_JOURNAL: journal, TESSALINE_FAKE_DRIVER_MARK: 'inherited', ...(options.env ?? {}) },
  });
  return { server, journal: () => journalOf(journal) };
}

// The port the server told the driver of this journal entry to serve on.
export function driverPort(start) {
  return Number(start.argv[start.argv.lastIndexOf('--port') + 1]);
}

// events: [[name, data], ...], written in one go and in this order.
export function sendDriverEvents(port, events) {
  const body = events.map(([event, data]) => `${RS}${JSON.stringify({ type: 'event', event, data })}\n`).join('');
  return new Promise((resolve, reject) => {
    const req = http.request({ host: '127.0.0.1', port, path: '/control/stdout', method: 'POST', agent: false }, (res) => {
      res.resume();
      res.on('end', () => (res.statusCode === 204 ? resolve() : reject(new Error(`control route answered ${res.statusCode}`))));
    });
    req.on('error', reject);
    req.end(body);
  });
}

// The "request" lines the server wrote to the driver, as the driver's
// journal keeps them: [{ text, message }], text without the leading 0x1E.
export function driverRequests(journal) {
  return journal
    .filter((e) => typeof e.stdin === 'string' && e.stdin.startsWith(RS))
    .map((e) => ({ text: e.stdin.slice(1), message: JSON.parse(e.stdin.slice(1)) }))
    .filter((r) => r.message.type === 'request');
}
