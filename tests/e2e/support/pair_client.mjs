// An app's side of pairing: JSON requests to a server on the loopback
// address, over the server's scheme (its own certificate trusted), from any
// address of 127.0.0.0/8 (each counts as its own client for the server's
// per-address limit), or from ::1 to a server that listens there.
import http from 'node:http';
import https from 'node:https';

export function call(server, method, path, { body, token, from = server.host?.includes(':') ? '::1' : '127.0.0.1', raw } = {}) {
  const headers = {};
  if (token) headers.authorization = `Bearer ${token}`;
  let payload;
  if (raw !== undefined) payload = raw;
  else if (body !== undefined) {
    payload = JSON.stringify(body);
    headers['content-type'] = 'application/json';
  }
  return new Promise((resolve, reject) => {
    const lib = server.scheme === 'https' ? https : http;
    const req = lib.request(
      { host: server.host ?? '127.0.0.1', port: server.port, path, method, headers, localAddress: from, agent: false, rejectUnauthorized: false },
      (res) => {
        const chunks = [];
        res.on('data', (c) => chunks.push(c));
        res.on('end', () => {
          const bytes = Buffer.concat(chunks);
          const text = bytes.toString();
          let json;
          try { json = JSON.parse(text); } catch { json = undefined; }
          resolve({ status: res.statusCode, type: res.headers['content-type'], headers: res.headers, bytes, text, json });
        });
      });
    req.on('error', reject);
    if (payload !== undefined) req.write(payload);
    req.end();
  });
}

// Waits until `probe` gives something truthy.
export async function until(probe, limitMs = 5000) {
  const end = Date.now() + limitMs;
  for (;;) {
    const value = await probe();
    if (value) return value;
    if (Date.now() > end) throw new Error('condition not met in time');
    await new Promise((r) => setTimeout(r, 25));
  }
}
