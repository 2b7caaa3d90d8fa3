// What the socket.io benchmarks share: a server's CPU time from /proc, and
// starting a server that prints "port N" once it listens.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

export const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
export const buildDir = process.env.TESSALINE_BUILD_DIR ?? path.join(root, 'build');
export const npmServerPath = path.join(root, 'bench/socketio_fanout/npm_server.mjs');

const TICKS = 100;  // USER_HZ on Linux

// utime + stime of a process, in seconds.
export function cpuSeconds(pid) {
  const fields = fs.readFileSync(`/proc/${pid}/stat`, 'utf8').split(') ')[1].split(' ');
  return (Number(fields[11]) + Number(fields[12])) / TICKS;
}

// Runs until its standard input is closed.
export async function startPeer(command, args) {
  const child = spawn(command, args, { stdio: ['pipe', 'pipe', 'inherit'] });
  let out = '';
  child.stdout.on('data', (d) => { out += d; });
  const port = await new Promise((resolve, reject) => {
    const check = () => {
      const m = out.match(/port (\d+)\n/);
      if (m) resolve(Number(m[1]));
      else if (child.exitCode !== null) reject(new Error(`${command} ended`));
      else setTimeout(check, 10);
    };
    check();
  });
  return { child, port };
}
