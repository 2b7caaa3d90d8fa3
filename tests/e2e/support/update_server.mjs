// A fake update server for the black-box tests: HTTPS on 127.0.0.1 with the
// build's test CA certificate, channel manifests signed with an Ed25519 key
// made for this run, component files that honour ranges, and faults chosen
// per file. Every request is recorded with its headers.
import crypto from 'node:crypto';
import fs from 'node:fs';
import https from 'node:https';
import path from 'node:path';
import { testCaDir } from './server.mjs';

export { testCaDir };

function rawPublicKey(publicKey) {
  return publicKey.export({ format: 'der', type: 'spki' }).subarray(-32);
}

export function newSigningKey() {
  const { publicKey, privateKey } = crypto.generateKeyPairSync('ed25519');
  const raw = rawPublicKey(publicKey);
  return {
    privateKey,
    hex: raw.toString('hex'),
    keyId: crypto.createHash('sha256').update(raw).digest('hex'),
    sign(bytes) { return crypto.sign(null, Buffer.from(bytes), privateKey).toString('base64'); },
  };
}

// Faults of a component file, each for `times` answers (default: every one):
//   'range-ignored'   200 with the whole file to a range request
//   'wrong-range'     206 whose content-range starts elsewhere
//   'unnamed-range'   206 with the range asked for and no content-range
//   '416' '302' '404' that status
//   'ends-at-700'     a whole answer of the first 700 bytes
//   'cut'             the length of the whole file announced, 700 bytes sent, connection cut
//   'extra-byte'      one byte more than the file
//   'stall'           the head and 100 bytes, then nothing
//   'trickle'         the head, then one byte a second
//   'altered'         one byte of the file changed
export async function startUpdateServer() {
  const key = newSigningKey();
  const files = new Map(); // name -> { bytes, fault, times }
  const requests = [];
  const manifests = new Map(); // channel -> { text, sig }
  const sockets = new Set();

  const server = https.createServer({
    cert: fs.readFileSync(path.join(testCaDir(), 'server.pem')),
    key: fs.readFileSync(path.join(testCaDir(), 'server-key.pem')),
  }, (req, res) => {
    requests.push({ method: req.method, path: req.url, headers: { ...req.headers } });
    const manifest = req.url.match(/^\/v1\/channels\/([^/]+)\/manifest\.json(\.sig)?$/);
    if (manifest) {
      const entry = manifests.get(manifest[1]);
      if (!entry) { res.writeHead(404).end(); return; }
      if (entry.trickle) { trickle(res, Buffer.alloc(1_000_000, '{')); return; }
      res.writeHead(200, { 'content-type': 'application/json' }).end(manifest[2] ? entry.sig : entry.text);
      return;
    }
    const file = req.url.match(/^\/files\/([^/]+)$/);
    const entry = file && files.get(file[1]);
    if (!entry) { res.writeHead(404).end(); return; }
    serveFile(req, res, entry);
  });
  server.on('connection', (socket) => { sockets.add(socket); socket.on('close', () => sockets.delete(socket)); });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const base = `https://127.0.0.1:${server.address().port}`;

  // 200 with the length of `bytes`, then one of them a second for as long
  // as the client stays.
  function trickle(res, bytes) {
    res.writeHead(200, { 'content-length': bytes.length });
    let at = 0;
    const timer = setInterval(() => { if (at < bytes.length) res.write(bytes.subarray(at, ++at)); }, 1000);
    res.on('close', () => clearInterval(timer));
  }

  function takeFault(entry) {
    if (!entry.fault) return null;
    if (entry.times !== undefined) {
      if (entry.times <= 0) return null;
      entry.times -= 1;
    }
    return entry.fault;
  }

  function serveFile(req, res, entry) {
    const fault = takeFault(entry);
    const bytes = entry.bytes;
    const range = req.headers.range?.match(/^bytes=(\d+)-$/);
    const from = range ? Number(range[1]) : 0;
    switch (fault) {
      case '416': res.writeHead(416).end(); return;
      case '302': res.writeHead(302, { location: `${base}/elsewhere` }).end(); return;
      case '404': res.writeHead(404).end(); return;
      case 'range-ignored':
        res.writeHead(200, { 'content-length': bytes.length }).end(bytes); return;
      case 'wrong-range': {
        const start = from > 0 ? from - 1 : 1;
        res.writeHead(206, { 'content-range': `bytes ${start}-${bytes.length - 1}/${bytes.length}`,
          'content-length': bytes.length - start }).end(bytes.subarray(start)); return;
      }
      case 'unnamed-range':
        if (!range) break;
        res.writeHead(206, { 'content-length': bytes.length - from }).end(bytes.subarray(from)); return;
      case 'ends-at-700':
        res.writeHead(200, { 'content-length': 700 }).end(bytes.subarray(0, 700)); return;
      case 'cut':
        res.writeHead(200, { 'content-length': bytes.length });
        res.write(bytes.subarray(0, 700), () => setTimeout(() => req.socket.destroy(), 50));
        return;
      case 'extra-byte':
        res.writeHead(200, { 'content-length': bytes.length + 1 }).end(Buffer.concat([bytes, Buffer.from('x')])); return;
      case 'trickle': trickle(res, bytes); return;
      case 'stall':
        res.writeHead(200, { 'content-length': bytes.length });
        res.write(bytes.subarray(0, 100));
        return;
      case 'altered': {
        const changed = Buffer.from(bytes);
        changed[changed.length - 1] ^= 0xff;
        res.writeHead(200, { 'content-length': changed.length }).end(changed); return;
      }
      default: break;
    }
    if (range && from < bytes.length) {
      res.writeHead(206, { 'content-range': `bytes ${from}-${bytes.length - 1}/${bytes.length}`,
        'content-length': bytes.length - from }).end(bytes.subarray(from));
      return;
    }
    res.writeHead(200, { 'content-length': bytes.length }).end(bytes);
  }

  return {
    url: base,
    key,
    requests,
    // A component file: its bytes (random when a number), its release entry.
    // signer: the key that signs the file (another key for 'unknown key'),
    // badSignature: the signature of other bytes.
    addFile(name, content, { version = '0.6.1', signer = key, badSignature = false, fault, times } = {}) {
      const bytes = typeof content === 'number' ? crypto.randomBytes(content) : Buffer.from(content);
      files.set(name, { bytes, fault, times });
      return {
        bytes,
        release: {
          version, url: `${base}/files/${name}`,
          sha256: crypto.createHash('sha256').update(bytes).digest('hex'),
          size: bytes.length, key_id: signer.keyId,
          signature: signer.sign(badSignature ? Buffer.concat([bytes, Buffer.from('!')]) : bytes),
        },
      };
    },
    setFault(name, fault, times) {
      const entry = files.get(name);
      entry.fault = fault;
      entry.times = times;
    },
    // Publishes a manifest on the URL of `served` (its own channel unless
    // given); signer, badSignature and text change what is signed and served;
    // trickle: the manifest and its signature announce 1,000,000 bytes and
    // come a byte a second.
    publish(manifest, { served = manifest.channel, signer = key, badSignature = false, text, trickle = false } = {}) {
      const body = text ?? JSON.stringify(manifest, null, 2);
      const signed = badSignature ? `${body} ` : body;
      manifests.set(served, { text: body, sig: JSON.stringify({ key_id: signer.keyId, signature: signer.sign(signed) }), trickle });
    },
    fileRequests(name) { return requests.filter((r) => r.path === `/files/${name}`); },
    manifestRequests() { return requests.filter((r) => r.path.endsWith('/manifest.json')); },
    // Cuts every open connection, such as a stalled download's.
    dropConnections() { for (const socket of sockets) socket.destroy(); },
    async close() {
      for (const socket of sockets) socket.destroy();
      await new Promise((resolve) => server.close(resolve));
    },
  };
}

// A manifest of schema 1 for linux-x64 (or the given platforms).
export function manifestOf({ version = '0.6.1', channel = 'stable', components = {}, platform = 'linux-x64', extra = {} } = {}) {
  return {
    schema: 1, channel, version, protocol: 1, published_at: '2026-12-01T00:00:00.000Z',
    notes: { en: 'Fixes' }, platforms: { [platform]: components }, ...extra,
  };
}
