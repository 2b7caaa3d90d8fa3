// A private network for the tests that must not touch the real one: a
// network namespace with a veth pair (multicast on), its own D-Bus system
// bus and its own avahi-daemon. Everything started here is stopped by
// `close()`; nothing leaves the namespace.
import { execFile, execFileSync, spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { promisify } from 'node:util';

const run = promisify(execFile);

function have(program) {
  try {
    execFileSync('sh', ['-c', `command -v ${program}`], { stdio: 'ignore' });
    return true;
  } catch {
    return false;
  }
}

// Why the namespace cannot be made here, or null when it can.
export function namespaceUnavailable({ avahi = false } = {}) {
  if (process.getuid?.() !== 0) return 'network namespaces need root';
  for (const program of ['ip', ...(avahi ? ['dbus-daemon', 'avahi-daemon', 'avahi-browse'] : [])])
    if (!have(program)) return `${program} is not installed`;
  const probe = `tsl-probe-${process.pid}`;
  try {
    execFileSync('ip', ['netns', 'add', probe], { stdio: 'ignore' });
    execFileSync('ip', ['netns', 'del', probe], { stdio: 'ignore' });
  } catch {
    return 'this system refuses to make network namespaces';
  }
  return null;
}

async function waitFor(probe, limitMs, what) {
  const end = Date.now() + limitMs;
  for (;;) {
    if (await probe()) return;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 50));
  }
}

export class PrivateNetwork {
  static async create({ avahi = false } = {}) {
    const net = new PrivateNetwork();
    await net.#setUp(avahi);
    return net;
  }

  constructor() {
    this.name = `tsl-${process.pid}-${Math.floor(Math.random() * 1e6)}`;
    this.dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tessaline-netns-'));
    this.address = '10.213.0.1';
    this.children = [];
    this.env = {};
  }

  async #setUp(avahi) {
    const ip = (...args) => run('ip', args);
    await ip('netns', 'add', this.name);
    this.made = true;
    await ip('-n', this.name, 'link', 'set', 'lo', 'up');
    await ip('-n', this.name, 'link', 'add', 'veth0', 'type', 'veth', 'peer', 'name', 'veth1');
    await ip('-n', this.name, 'addr', 'add', `${this.address}/24`, 'dev', 'veth0');
    await ip('-n', this.name, 'addr', 'add', '10.213.0.2/24', 'dev', 'veth1');
    for (const dev of ['veth0', 'veth1']) await ip('-n', this.name, 'link', 'set', dev, 'multicast', 'on', 'up');
    if (avahi) await this.#startAvahi();
  }

  async #startAvahi() {
    const bus = path.join(this.dir, 'bus');
    fs.writeFileSync(path.join(this.dir, 'bus.conf'), `<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig><type>system</type><listen>unix:path=${bus}</listen><auth>EXTERNAL</auth>
<policy context="default"><allow user="*"/><allow own="*"/><allow send_destination="*"/><allow receive_sender="*"/></policy>
</busconfig>
`);
    fs.writeFileSync(path.join(this.dir, 'avahi.conf'), `[server]
use-ipv4=yes
use-ipv6=no
allow-interfaces=veth0
enable-dbus=yes
[wide-area]
enable-wide-area=no
[publish]
publish-hinfo=no
publish-workstation=no
`);
    this.env = { DBUS_SYSTEM_BUS_ADDRESS: `unix:path=${bus}` };
    this.spawn('dbus-daemon', ['--config-file', path.join(this.dir, 'bus.conf'), '--nofork', '--nopidfile']);
    await waitFor(() => fs.existsSync(bus), 5000, 'the private D-Bus');
    // A private /run in this process's own mount namespace keeps the
    // daemon's pid file away from any system avahi-daemon.
    const avahi = this.spawn('sh', ['-c',
      `mount -t tmpfs tmpfs /run && exec avahi-daemon -f ${path.join(this.dir, 'avahi.conf')} --no-drop-root --no-chroot --no-rlimits --no-proc-title`]);
    await waitFor(() => avahi.output().includes('Server startup complete'), 10000, `avahi-daemon:\n${avahi.output()}`);
  }

  // Starts a program inside the namespace (with the private bus).
  spawn(program, args, { env = {} } = {}) {
    const envArgs = Object.entries({ ...this.env, ...env }).map(([k, v]) => `${k}=${v}`);
    const child = spawn('ip', ['netns', 'exec', this.name, 'env', ...envArgs, program, ...args], { stdio: ['ignore', 'pipe', 'pipe'] });
    let output = '';
    child.stdout.on('data', (d) => { output += d; });
    child.stderr.on('data', (d) => { output += d; });
    child.output = () => output;
    child.exited = new Promise((resolve) => child.on('exit', (code, signal) => resolve({ code, signal })));
    this.children.push(child);
    return child;
  }

  // Runs a program inside the namespace to its end.
  async exec(program, args) {
    const envArgs = Object.entries(this.env).map(([k, v]) => `${k}=${v}`);
    return run('ip', ['netns', 'exec', this.name, 'env', ...envArgs, program, ...args], { maxBuffer: 1 << 20 });
  }

  async close() {
    for (const child of this.children.reverse()) {
      if (child.exitCode === null && child.signalCode === null) child.kill('SIGTERM');
      await Promise.race([child.exited, new Promise((r) => setTimeout(r, 3000))]);
      if (child.exitCode === null && child.signalCode === null) child.kill('SIGKILL');
    }
    if (this.made) await run('ip', ['netns', 'del', this.name]).catch(() => {});
    fs.rmSync(this.dir, { recursive: true, force: true });
  }
}
