// A private desktop session for the tray program: Xvfb on a display it
// picks itself, a session bus of its own, and a fake StatusNotifierWatcher
// on that bus that the program's indicator registers with. Nothing of the
// machine's own session is used.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import dbus from 'dbus-next';

const { Interface } = dbus.interface;

function lineFrom(stream) {
  return new Promise((resolve, reject) => {
    let text = '';
    stream.on('data', (d) => {
      text += d;
      const end = text.indexOf('\n');
      if (end >= 0) resolve(text.slice(0, end));
    });
    stream.on('end', () => reject(new Error(`ended before a line: ${text}`)));
  });
}

class Watcher extends Interface {
  constructor() {
    super('org.kde.StatusNotifierWatcher');
    this.items = [];
    this.waiters = [];
  }
  get RegisteredStatusNotifierItems() { return this.items.map((i) => `${i.service}${i.path}`); }
  get IsStatusNotifierHostRegistered() { return true; }
  get ProtocolVersion() { return 0; }
  // Registered under the caller's unique name with its object path.
  register(sender, serviceOrPath) {
    const item = serviceOrPath.startsWith('/') ? { service: sender, path: serviceOrPath } : { service: serviceOrPath, path: '/StatusNotifierItem' };
    this.items.push(item);
    for (const w of this.waiters.splice(0)) w(item);
  }
  RegisterStatusNotifierItem() {}
  RegisterStatusNotifierHost() {}
  StatusNotifierItemRegistered(name) { return name; }
  StatusNotifierItemUnregistered(name) { return name; }
  StatusNotifierHostRegistered() {}
}
Watcher.configureMembers({
  properties: {
    RegisteredStatusNotifierItems: { signature: 'as', access: 'read' },
    IsStatusNotifierHostRegistered: { signature: 'b', access: 'read' },
    ProtocolVersion: { signature: 'i', access: 'read' },
  },
  methods: {
    RegisterStatusNotifierItem: { inSignature: 's', outSignature: '' },
    RegisterStatusNotifierHost: { inSignature: 's', outSignature: '' },
  },
  signals: {
    StatusNotifierItemRegistered: { signature: 's' },
    StatusNotifierItemUnregistered: { signature: 's' },
    StatusNotifierHostRegistered: { signature: '' },
  },
});

// The desktop's notification service: keeps every notice it is sent.
class Notifications extends Interface {
  constructor() {
    super('org.freedesktop.Notifications');
    this.notices = [];
    this.waiters = [];
  }
  Notify(appName, replacesId, icon, summary, body) {
    this.notices.push({ appName, replacesId, summary, body });
    for (const w of this.waiters.splice(0)) w();
    return this.notices.length;
  }
}
Notifications.configureMembers({
  methods: { Notify: { inSignature: 'susssasa{sv}i', outSignature: 'u' } },
});

// Starts the session in dir, or gives the reason it cannot.
export async function startDesktopSession(dir) {
  const children = [];
  const stop = async () => {
    for (const child of children.reverse()) {
      if (child.exitCode === null && child.signalCode === null) {
        const ended = new Promise((resolve) => child.on('exit', resolve));
        child.kill('SIGTERM');
        await ended;
      }
    }
  };
  try {
    const xvfb = spawn('Xvfb', ['-displayfd', '1', '-nolisten', 'tcp', '-screen', '0', '1024x768x24'], { stdio: ['ignore', 'pipe', 'ignore'] });
    children.push(xvfb);
    const failedX = new Promise((_, reject) => { xvfb.on('error', reject); xvfb.on('exit', () => reject(new Error('Xvfb ended'))); });
    const display = `:${await Promise.race([lineFrom(xvfb.stdout), failedX])}`;

    const socket = path.join(dir, 'bus');
    const busConfig = path.join(dir, 'session.conf');
    fs.writeFileSync(busConfig, `<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:path=${socket}</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <!-- a tray run as another user than the test's (root's tests run one as nobody) -->
    <allow user="*"/>
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
`);
    const daemon = spawn('dbus-daemon', ['--config-file', busConfig, '--nofork', '--print-address=1'], { stdio: ['ignore', 'pipe', 'ignore'] });
    children.push(daemon);
    const failedBus = new Promise((_, reject) => { daemon.on('error', reject); daemon.on('exit', () => reject(new Error('dbus-daemon ended'))); });
    const address = (await Promise.race([lineFrom(daemon.stdout), failedBus])).trim();

    const bus = dbus.sessionBus({ busAddress: address });
    const watcher = new Watcher();
    bus.export('/StatusNotifierWatcher', watcher);
    // The exported method does not see its caller: the registration is
    // taken here, before it.
    bus.addMethodHandler((msg) => {
      if (msg.interface !== 'org.kde.StatusNotifierWatcher' || msg.member !== 'RegisterStatusNotifierItem') return false;
      watcher.register(msg.sender, msg.body[0]);
      bus.send(dbus.Message.newMethodReturn(msg, '', []));
      return true;
    });
    await bus.requestName('org.kde.StatusNotifierWatcher', 0);
    const notifications = new Notifications();
    bus.export('/org/freedesktop/Notifications', notifications);
    await bus.requestName('org.freedesktop.Notifications', 0);
    return {
      display,
      address,
      bus,
      // Drops the registrations taken so far: an item may register more
      // than once, and an earlier tray's must not pass for the next one's.
      forgetItems() { watcher.items.length = 0; },
      // The notices shown so far, and the first one from index on that
      // the check accepts.
      notices: () => notifications.notices,
      async notice(check, from = 0) {
        for (;;) {
          const found = notifications.notices.slice(from).find(check);
          if (found) return found;
          await new Promise((resolve) => notifications.waiters.push(resolve));
        }
      },
      // The next item that registers, or one already registered.
      nextItem() {
        if (watcher.items.length) return Promise.resolve(watcher.items.shift());
        return new Promise((resolve) => watcher.waiters.push((item) => { watcher.items.shift(); resolve(item); }));
      },
      async stop() {
        bus.disconnect();
        await stop();
      },
    };
  } catch (error) {
    await stop();
    return { unavailable: error.message };
  }
}

// The item's title and its menu as the desktop reads them.
export async function readItem(bus, item) {
  const object = await bus.getProxyObject(item.service, item.path);
  const props = object.getInterface('org.freedesktop.DBus.Properties');
  const title = (await props.Get('org.kde.StatusNotifierItem', 'Title')).value;
  const menuPath = (await props.Get('org.kde.StatusNotifierItem', 'Menu')).value;
  const menuObject = await bus.getProxyObject(item.service, menuPath);
  const menu = menuObject.getInterface('com.canonical.dbusmenu');
  const [, layout] = await menu.GetLayout(0, -1, []);
  const entries = layout[2].map((child) => {
    const [id, properties] = child.value;
    const get = (name) => properties[name]?.value;
    // What the desktop does not show is not read.
    if (get('visible') === false) return { id, hidden: true };
    if (get('type') === 'separator') return { id, separator: true };
    const entry = { id, label: get('label'), enabled: get('enabled') !== false };
    if (get('toggle-type') === 'checkmark') entry.checked = get('toggle-state') === 1;
    return entry;
  }).filter((e) => !e.hidden && (e.separator || e.label !== undefined));
  return { title, entries, click: (id) => menu.Event(id, 'clicked', new dbus.Variant('i', 0), 0) };
}
