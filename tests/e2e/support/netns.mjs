// A private network for the tests that must not touch the real one: a
// network namespace with a veth pair (multicast on), its own D-Bus system
// bus and its own avahi-daemon. Everything started here is stopped by
// `close()`; nothing leaves the namespace. With `peer`, the pair's other end
// is moved into a second namespace, a computer of its own on the same link
// (IPv4 and IPv6): what runs there reaches the first one only over the veth.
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
// programs: what else the test runs inside (such as curl for `request`).
export function namespaceUnavailable({ avahi = false, programs = [] } = {}) {
  if (process.getuid?.() !== 0) return 'network namespaces need root';
  for (const program of ['ip', ...(avahi ? ['dbus-daemon', 'avahi-daemon', 'avahi-browse'] : []), ...programs])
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

// Namespaces not yet deleted: the last chance to delete them is the test
// process's exit, also after a failure that skipped `close()`.
const liveNamespaces = new Set();
process.on('exit', () => {
  for (const name of liveNamespaces) {
    try { execFileSync('ip', ['netns', 'del', name], { stdio: 'ignore' }); } catch { /* already gone */ }
  }
});

async function waitFor(probe, limitMs, what) {
  const end = Date.now() + limitMs;
  for (;;) {
    if (await probe()) return;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 50));
  }
}

export class PrivateNetwork {
  // avahiHostName: the host name the namespace's avahi-daemon publishes
  // (its own when absent).
  static async create({ avahi = false, peer = false, avahiHostName } = {}) {
    const net = new PrivateNetwork();
    try {
      await net.#setUp(avahi, peer, avahiHostName);
    } catch (error) {
      await net.close();
      throw error;
    }
    return net;
  }

  constructor() {
    this.name = `tsl-${process.pid}-${Math.floor(Math.random() * 1e6)}`;
    this.dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tessaline-netns-'));
    this.address = '10.213.0.1';
    this.peerAddress = '10.213.0.2';
    this.children = [];
    this.env = {};
  }

  async #setUp(avahi, peer, avahiHostName) {
    const ip = (...args) => run('ip', args);
    await this.#addNamespace(this.name);
    await ip('-n', this.name, 'link', 'add', 'veth0', 'type', 'veth', 'peer', 'name', 'veth1');
    await ip('-n', this.name, 'addr', 'add', `${this.address}/24`, 'dev', 'veth0');
    // Both ends in one namespace, or veth1 moved into the peer's.
    const far = peer ? `${this.name}-peer` : this.name;
    if (peer) {
      await this.#addNamespace(far);
      this.peerName = far;
      await ip('-n', this.name, 'link', 'set', 'veth1', 'netns', far);
      // Without duplicate address detection the addresses work at once.
      // A kernel without IPv6 leaves address6 and peerAddress6 unset.
      try {
        await ip('-n', this.name, 'addr', 'add', 'fd00:7e55:213::1/64', 'dev', 'veth0', 'nodad');
        await ip('-n', far, 'addr', 'add', 'fd00:7e55:213::2/64', 'dev', 'veth1', 'nodad');
        this.address6 = 'fd00:7e55:213::1';
        this.peerAddress6 = 'fd00:7e55:213::2';
      } catch (error) {
        this.ipv6Unavailable = `IPv6 cannot be used in the namespace: ${error.stderr?.trim() || error.message}`;
      }
    }
    await ip('-n', far, 'addr', 'add', `${this.peerAddress}/24`, 'dev', 'veth1');
    await ip('-n', this.name, 'link', 'set', 'veth0', 'multicast', 'on', 'up');
    await ip('-n', far, 'link', 'set', 'veth1', 'multicast', 'on', 'up');
    if (avahi) await this.#startAvahi(avahiHostName);
  }

  async #addNamespace(name) {
    await run('ip', ['netns', 'add', name]);
    liveNamespaces.add(name);
    await run('ip', ['-n', name, 'link', 'set', 'lo', 'up']);
  }

  async #startAvahi(hostName) {
    const bus = path.join(this.dir, 'bus');
    fs.writeFileSync(path.join(this.dir, 'bus.conf'), `<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig><type>system</type><listen>unix:path=${bus}</listen><auth>EXTERNAL</auth>
<policy context="default"><allow user="*"/><allow own="*"/><allow send_destination="*"/><allow receive_sender="*"/></policy>
</busconfig>
`);
    fs.writeFileSync(path.join(this.dir, 'avahi.conf'), `[server]
${hostName ? `host-name=${hostName}\n` : ''}use-ipv4=yes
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

  // The command and arguments that run a program inside the namespace (or
  // with `peer`, the peer's), with the private bus; `ip netns exec` becomes
  // the program, so its process is the program's own.
  command(program, args, { env = {}, peer = false } = {}) {
    const envArgs = Object.entries({ ...this.env, ...env }).map(([k, v]) => `${k}=${v}`);
    return ['ip', ['netns', 'exec', peer ? this.peerName : this.name, 'env', ...envArgs, program, ...args]];
  }

  // Starts a program inside the namespace (with the private bus).
  spawn(program, args, { env = {} } = {}) {
    const child = spawn(...this.command(program, args, { env }), { stdio: ['ignore', 'pipe', 'pipe'] });
    let output = '';
    child.stdout.on('data', (d) => { output += d; });
    child.stderr.on('data', (d) => { output += d; });
    child.output = () => output;
    child.exited = new Promise((resolve) => child.on('exit', (code, signal) => resolve({ code, signal })));
    this.children.push(child);
    return child;
  }

  // Runs a program inside the namespace (or with `peer`, the peer's) to its end.
  async exec(program, args, { peer = false } = {}) {
    return run(...this.command(program, args, { peer }), { maxBuffer: 1 << 20 });
  }

  // One HTTP request with curl from inside the namespace (or the peer's):
  // its status, content type and body. headers: an object of header fields.
  async request(method, url, { headers = {}, body, peer = false } = {}) {
    const args = ['-sk', '-X', method, '-w', '\n%{http_code} %{content_type}'];
    for (const [name, value] of Object.entries(headers)) args.push('-H', `${name}: ${value}`);
    if (body !== undefined) args.push('-H', 'content-type: application/json', '-d', JSON.stringify(body));
    const { stdout } = await this.exec('curl', [...args, url], { peer });
    const cut = stdout.lastIndexOf('\n');
    const [status, ...type] = stdout.slice(cut + 1).split(' ');
    return { status: Number(status), type: type.join(' '), text: stdout.slice(0, cut) };
  }

  async close() {
    for (const child of this.children.reverse()) {
      if (child.exitCode === null && child.signalCode === null) child.kill('SIGTERM');
      await Promise.race([child.exited, new Promise((r) => setTimeout(r, 3000))]);
      if (child.exitCode === null && child.signalCode === null) child.kill('SIGKILL');
    }
    // Deleting a namespace deletes the veth end inside it, and so the pair.
    for (const name of [this.peerName, this.name]) {
      if (!name || !liveNamespaces.has(name)) continue;
      await run('ip', ['netns', 'del', name]).then(() => liveNamespaces.delete(name), () => {});
    }
    fs.rmSync(this.dir, { recursive: true, force: true });
  }
}
