// A fake push relay for the black-box tests: HTTPS on 127.0.0.1 with the
// build's test CA certificate, recording every request, decrypting
// notifications with the key a device registered, and answering per ticket
// as the test scripts it.
import crypto from 'node:crypto';
import fs from 'node:fs';
import https from 'node:https';
import path from 'node:path';
import { testCaDir } from './server.mjs';

export { testCaDir };

// The phone's reading of a notification: nonce ‖ ciphertext ‖ tag, AES-256-GCM.
export function decrypt(ciphertext, keyBase64) {
  const sealed = Buffer.from(ciphertext, 'base64');
  const decipher = crypto.createDecipheriv('aes-256-gcm', Buffer.from(keyBase64, 'base64'), sealed.subarray(0, 12));
  decipher.setAuthTag(sealed.subarray(sealed.length - 16));
  return Buffer.concat([decipher.update(sealed.subarray(12, sealed.length - 16)), decipher.final()]).toString('utf8');
}

// answers: ticket -> { status, body } (200 and an empty body otherwise),
// { silent: true } (never answers), { drop: true } (closes the connection
// once the request is read, without an answer) or { status, hugeBytes } (a
// body of that many bytes, written as the client reads it)
export async function startFakeRelay() {
  const requests = [];
  const answers = new Map();
  const server = https.createServer({
    cert: fs.readFileSync(path.join(testCaDir(), 'server.pem')),
    key: fs.readFileSync(path.join(testCaDir(), 'server-key.pem')),
  }, (req, res) => {
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', () => {
      const text = Buffer.concat(chunks).toString('utf8');
      let body = null;
      try { body = JSON.parse(text); } catch { /* recorded as text */ }
      const request = { method: req.method, path: req.url, headers: { ...req.headers }, text, body, port: req.socket.remotePort, answered: false };
      requests.push(request);
      res.on('finish', () => { request.answered = true; });
      const answer = answers.get(body?.ticket) ?? { status: 200, body: '' };
      if (answer.silent) return;
      if (answer.drop) { req.socket.destroy(); return; }
      if (answer.hugeBytes) {
        res.writeHead(answer.status, { 'content-type': 'application/json' });
        const chunk = Buffer.alloc(1 << 20, 0x20);
        let left = answer.hugeBytes;
        const pump = () => {
          while (left > 0) {
            left -= chunk.length;
            if (!res.write(chunk)) { res.once('drain', pump); return; }
          }
          res.end();
        };
        res.on('error', () => {});
        pump();
        return;
      }
      res.writeHead(answer.status, answer.body ? { 'content-type': 'application/json' } : {}).end(answer.body);
    });
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return {
    url: `https://127.0.0.1:${server.address().port}`,
    requests,
    answers,
    // Ends the kept connections that carry no request.
    closeIdle: () => server.closeIdleConnections(),
    close: () => new Promise((resolve) => { server.closeAllConnections?.(); server.close(resolve); }),
  };
}
