// Starts the built tessaline-core as a user would: a temporary data folder
// (--config inside it), a free loopback port and --no-discovery.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { corePath } from './server.mjs';

export async function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.unref();
    server.on('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

// Data folders made here go when the test file's process ends, whatever the
// servers in them did meanwhile (a test may restart one on its folder).
const madeDirs = [];
process.on('exit', () => {
  for (const dir of madeDirs) fs.rmSync(dir, { recursive: true, force: true });
});

export function makeDataDir() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tessaline-e2e-'));
  madeDirs.push(dir);
  return dir;
}

// Options: dir (data folder, made when absent), args (extra run options),
// host (--host, default 127.0.0.1), tls (false adds --no-tls), config (object written as .cncrc), port,
// discovery (true leaves out --no-discovery), env (added to the environment),
// program (another path of the built program, such as a copy in an install),
// network (a PrivateNetwork of support/netns.mjs: the server runs inside its
// namespace, whose loopback `url` then does not reach from here).
// TESSALINE_UPDATE_URL points at a closed loopback port unless env gives one,
// so that no test ever asks the built-in update server.
// Without a port the server binds port 0 and the port is read from its
// "listening at" line, so that no other process can take it in between.
export async function startCore(options = {}) {
  const dir = options.dir ?? makeDataDir();
  let port = options.port ?? 0;
  const configPath = path.join(dir, '.cncrc');
  if (options.config !== undefined) fs.writeFileSync(configPath, JSON.stringify(options.config));
  const host = options.host ?? '127.0.0.1';
  const args = ['run', '--config', configPath, '--host', host, '--port', String(port)];
  if (!options.discovery) args.push('--no-discovery');
  if (options.tls === false) args.push('--no-tls');
  args.push(...(options.args ?? []));
  const env = { ...process.env, TESSALINE_UPDATE_URL: `https://127.0.0.1:${await freePort()}`, ...(options.env ?? {}) };
  const [command, commandArgs] = options.network
    ? options.network.command(options.program ?? corePath(), args)
    : [options.program ?? corePath(), args];
  const child = spawn(command, commandArgs, { stdio: ['ignore', 'pipe', 'pipe'], env });
  let log = '';
  child.stdout.on('data', (d) => { log += d; });
  child.stderr.on('data', (d) => { log += d; });
  const exited = new Promise((resolve) => child.on('exit', (code, signal) => resolve({ code, signal })));
  // The whole "listening at" line (it may arrive in pieces), the end of the
  // process, or a deadline, whichever comes first; no timer is left behind.
  const deadline = Date.now() + 30000;
  const started = await new Promise((resolve) => {
    const check = () => {
      if (/listening at \S+\n/.test(log)) resolve(true);
      else if (child.exitCode !== null || child.signalCode !== null || Date.now() > deadline) resolve(false);
      else setTimeout(check, 20);
    };
    check();
  });
  if (started && port === 0) port = Number(log.match(/listening at \w+:\/\/\S+:(\d+)/)[1]);
  const server = {
    dir, port, child, exited, host,
    log: () => log,
    scheme: options.tls === false ? 'http' : 'https',
    url(p) { return `${this.scheme}://127.0.0.1:${port}${p}`; },
    async stop(signal = 'SIGINT') {
      if (child.exitCode === null && child.signalCode === null) child.kill(signal);
      return exited;
    },
  };
  if (!started) {
    await server.stop('SIGKILL');
    throw new Error(`the server did not start:\n${log}`);
  }
  return server;
}
