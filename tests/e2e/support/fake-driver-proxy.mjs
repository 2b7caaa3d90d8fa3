// The test driver's routes for the traffic the server forwards to it: what
// a test needs to see of a forwarded request, bodies large and slow, broken
// answers, a socket.io hub and WebSocket upgrades.
//
//   any method /  and  /api/echo...   the request as it came: method, target,
//                           raw headers in order, body length and SHA-256,
//                           when its first body byte came (ms since epoch)
//   PUT|POST /api/sink/ID   counts the body (a body cut off is journaled);
//                           GET /api/sink-count/ID says how much has come
//   GET /api/download?size=N    N bytes, with a length
//   GET /api/slow?pieces=N&gap=MS   chunked, one piece every MS, each
//                           "piece i\n"; GET /api/slow-go/ID releases
//                           ...&wait=ID pieces one by one instead of a timer
//   GET /api/small          a small JSON answer
//   GET /api/status?code=N[&hints]   an answer of status N without a body
//                           (200: a small JSON one), after a 103 with hints
//   GET /api/garbage        an answer that is not HTTP
//   GET /api/cut-head       the connection closed in the middle of the head
//   GET /api/cut-body       a head with a length, a part of the body, closed
//   /socket.io              an npm socket.io server: "echo" is acknowledged
//                           with its data and the device headers; each HTTP
//                           request and upgrade on it is journaled with its
//                           x-tessaline-* headers
//   upgrade /api/ws-echo    a `ws` echo; the end of the TCP stream it gets
//                           is journaled
//   upgrade /api/refuse-upgrade   answered 400 and closed
import crypto from 'node:crypto';
import { Server as SocketIoServer } from 'socket.io';
import { WebSocketServer } from 'ws';

function tessalineHeaders(headers) {
  return Object.fromEntries(Object.entries(headers).filter(([name]) => name.startsWith('x-tessaline-') || name.startsWith('x-forwarded-')));
}

function json(res, status, body) {
  const text = JSON.stringify(body);
  res.writeHead(status, { 'content-type': 'application/json', 'content-length': Buffer.byteLength(text) });
  res.end(text);
}

export function proxyRoutes(server, { journal }) {
  const sinks = new Map();
  const gates = new Map();

  const io = new SocketIoServer(server, { path: '/socket.io', destroyUpgrade: false, maxHttpBufferSize: 1e7 });
  io.on('connection', (socket) => {
    journal({ sio_connect: socket.id, headers: tessalineHeaders(socket.handshake.headers) });
    socket.on('echo', (data, ack) => {
      if (typeof ack === 'function') ack({ data, device: socket.handshake.headers['x-tessaline-device-name'] ?? null });
    });
    socket.on('bye', () => socket.disconnect(true));
    socket.on('disconnect', (reason) => journal({ sio_disconnect: socket.id, reason }));
  });
  // After socket.io has taken the server's listeners: every request and
  // upgrade on its path, with the headers only the proxy may set.
  const note = (req) => {
    if (req.url.startsWith('/socket.io')) {
      journal({ sio_http: `${req.method} ${req.url}`, upgrade: req.headers.upgrade ?? null, headers: tessalineHeaders(req.headers) });
    }
  };
  server.prependListener('request', note);

  const wss = new WebSocketServer({ noServer: true, maxPayload: 64 * 1024 * 1024 });
  server.prependListener('upgrade', (req, socket, head) => {
    journal({ http: `UPGRADE ${req.url}` });
    note(req);
    if (req.url === '/api/ws-echo') {
      socket.on('end', () => journal({ ws_end: true }));
      wss.handleUpgrade(req, socket, head, (ws) => {
        journal({ ws_open: tessalineHeaders(req.headers) });
        ws.on('message', (data, binary) => ws.send(data, { binary }));
        ws.on('close', (code) => journal({ ws_close: code }));
      });
    } else if (req.url === '/api/refuse-upgrade') {
      socket.end('HTTP/1.1 400 Bad Request\r\ncontent-type: text/plain\r\ncontent-length: 7\r\nx-refused: yes\r\nconnection: close\r\n\r\nrefused');
    }
  });

  function handle(req, res) {
    const url = new URL(req.url, 'http://driver');
    const route = url.pathname;
    if (route === '/' || route.startsWith('/api/echo')) {
      const hash = crypto.createHash('sha256');
      let length = 0;
      let firstByteAt = null;
      req.on('data', (c) => {
        if (firstByteAt === null) firstByteAt = Date.now();
        length += c.length;
        hash.update(c);
      });
      req.on('end', () => json(res, 200, {
        method: req.method, target: req.url, headers: req.rawHeaders, httpVersion: req.httpVersion,
        length, sha256: hash.digest('hex'), firstByteAt,
      }));
      return true;
    }
    if (route.startsWith('/api/sink/')) {
      const id = route.slice('/api/sink/'.length);
      sinks.set(id, 0);
      req.on('data', (c) => sinks.set(id, sinks.get(id) + c.length));
      req.on('end', () => json(res, 200, { length: sinks.get(id) }));
      req.on('close', () => { if (!req.complete) journal({ sink_cut: id, length: sinks.get(id) }); });
      return true;
    }
    if (route.startsWith('/api/sink-count/')) {
      req.resume();
      req.on('end', () => json(res, 200, { length: sinks.get(route.slice('/api/sink-count/'.length)) ?? null }));
      return true;
    }
    if (route === '/api/download') {
      const size = Number(url.searchParams.get('size'));
      res.writeHead(200, { 'content-type': 'application/octet-stream', 'content-length': size });
      const block = Buffer.alloc(1024 * 1024, 0x61);
      let left = size;
      const pump = () => {
        while (left > 0) {
          const n = Math.min(left, block.length);
          left -= n;
          if (!res.write(n === block.length ? block : block.subarray(0, n))) return res.once('drain', pump);
        }
        res.end();
      };
      req.resume();
      req.on('end', pump);
      return true;
    }
    if (route === '/api/slow') {
      const pieces = Number(url.searchParams.get('pieces') ?? 3);
      const gap = Number(url.searchParams.get('gap') ?? 100);
      const wait = url.searchParams.get('wait');
      req.resume();
      req.on('end', () => {
        res.writeHead(200, { 'content-type': 'text/plain' });
        let i = 0;
        const next = () => {
          if (i === pieces) return res.end();
          res.write(`piece ${i++}\n`);
          if (wait) gates.set(wait, next);
          else setTimeout(next, gap);
        };
        next();
      });
      return true;
    }
    if (route.startsWith('/api/slow-go/')) {
      const release = gates.get(route.slice('/api/slow-go/'.length));
      req.resume();
      req.on('end', () => {
        if (release) release();
        json(res, release ? 200 : 404, {});
      });
      return true;
    }
    if (route === '/api/status') {
      const code = Number(url.searchParams.get('code'));
      req.resume();
      req.on('end', () => {
        if (code === 200) return json(res, 200, { interim: true });
        res.writeHead(code, { etag: '"e"' });
        res.end();
      });
      if (url.searchParams.has('hints')) res.writeEarlyHints({ link: '</style.css>; rel=preload' });
      return true;
    }
    if (route === '/api/small') {
      req.resume();
      req.on('end', () => json(res, 200, { ok: true }));
      return true;
    }
    if (route === '/api/garbage' || route === '/api/cut-head' || route === '/api/cut-body') {
      req.resume();
      req.on('end', () => {
        const raw = {
          '/api/garbage': 'SURELY NOT HTTP\r\n\r\n',
          '/api/cut-head': 'HTTP/1.1 200 OK\r\ncontent-type: text/pl',
          '/api/cut-body': 'HTTP/1.1 200 OK\r\ncontent-length: 1000\r\n\r\nonly a part',
        }[route];
        req.socket.end(raw);
      });
      return true;
    }
    return false;
  }

  return { handle };
}
