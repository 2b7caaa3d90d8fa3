// The fake update server of the black-box tests, serving one component of
// the size given (MiB) for bench/update_download; prints one JSON line with
// the release entry, the CA and the signing key, then serves until its input
// closes.
import path from 'node:path';
import { startUpdateServer, testCaDir } from '../tests/e2e/support/update_server.mjs';

const mib = Number(process.argv[2] ?? 256);
const us = await startUpdateServer();
const { release } = us.addFile('core', mib * 1024 * 1024);
console.log(JSON.stringify({ release, ca: path.join(testCaDir(), 'ca.pem'), key: us.key.hex }));
process.stdin.resume();
process.stdin.on('end', async () => { await us.close(); process.exit(0); });
