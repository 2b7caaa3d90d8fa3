// The tray program as a user meets it: its command line, a start without a
// display, a second start beside a running one, and under a private X
// server and session bus its icon's title and menu, the menu's clicks,
// SIGTERM and the quit event.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { buildDir, corePath, testHooksBuilt } from './support/server.mjs';
import { freePort, startCore } from './support/core_server.mjs';
import { startDesktopSession, readItem } from './support/desktop_session.mjs';
import { connectApp, pairFirstDevice } from './support/machine.mjs';
import { startPlannerGrbl } from './support/planner_grbl.mjs';
import { startJob, uploadJob } from './support/job_flow.mjs';

const appPath = path.join(buildDir(), 'tessaline-app', 'tessaline-app');

function tempDir() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tessaline-tray-'));
  return dir;
}

// A private home: data folder, runtime folder, configuration and quit event.
async function trayEnv(dir, extra = {}) {
  const run = path.join(dir, 'run');
  fs.mkdirSync(run, { mode: 0o700, recursive: true });
  fs.mkdirSync(path.join(dir, 'ipc'), { recursive: true });
  const env = {
    ...process.env,
    HOME: path.join(dir, 'home'),
    PROGRAMDATA: path.join(dir, 'programdata'),
    XDG_RUNTIME_DIR: run,
    XDG_CONFIG_HOME: path.join(dir, 'config'),
    TESSALINE_TEST_IPC_DIR: path.join(dir, 'ipc'),
    TESSALINE_UPDATE_URL: `https://127.0.0.1:${await freePort()}`,
    LANG: 'C.UTF-8',
    ...extra,
  };
  for (const name of ['SPDLOG_LEVEL', 'LC_ALL', 'LC_MESSAGES', 'TESSALINE_MACHINE']) if (!(name in extra)) delete env[name];
  fs.mkdirSync(env.HOME, { recursive: true });
  return env;
}

function listening(port) {
  return new Promise((resolve) => {
    const socket = net.connect(port, '127.0.0.1');
    socket.on('connect', () => { socket.destroy(); resolve(true); });
    socket.on('error', () => resolve(false));
  });
}

function app(args, env) {
  return spawnSync(appPath, args, { encoding: 'utf8', env, timeout: 20000 });
}

test('version, help and a refused option', async () => {
  const dir = tempDir();
  const env = await trayEnv(dir);
  const version = app(['--version'], env);
  assert.equal(version.status, 0);
  assert.equal(version.stdout, 'tessaline-app 0.6.0\n');
  const help = app(['--help'], env);
  assert.equal(help.status, 0);
  assert.match(help.stdout, /^Tessaline Server on the desktop: the server, with its status icon in the desktop's tray \(a StatusNotifierItem\)\. Quitting it stops the server\n/);
  assert.doesNotMatch(help.stdout, /Windows|macOS|Bonjour|Raspberry/);
  for (const option of ['--port', '--host', '--config', '--no-discovery', '--log-file', '--machine']) assert.match(help.stdout, new RegExp(option));
  assert.doesNotMatch(help.stdout, /Commands:/);
  const bad = app(['--bogus'], env);
  assert.equal(bad.status, 2);
  assert.match(bad.stderr, /--bogus/);
  const word = app(['run'], env);
  assert.equal(word.status, 2);
  fs.rmSync(dir, { recursive: true, force: true });
});

test('without a display it names the display and serves nothing', async () => {
  const dir = tempDir();
  const env = await trayEnv(dir);
  delete env.DISPLAY;
  delete env.WAYLAND_DISPLAY;
  const port = await freePort();
  const run = app(['--no-discovery', '--host', '127.0.0.1', '--port', String(port)], env);
  assert.equal(run.status, 1);
  assert.equal(run.stderr.trim().split('\n').at(-1), 'Error: cannot show the tray icon: no display (neither DISPLAY nor WAYLAND_DISPLAY is set)');
  assert.equal(await listening(port), false);
  assert.ok(fs.existsSync(path.join(env.PROGRAMDATA, 'Tessaline', 'logs')));
  fs.rmSync(dir, { recursive: true, force: true });
});

test('a second start beside a running one exits 0 and touches nothing', async () => {
  const dir = tempDir();
  const env = await trayEnv(dir);
  const lock = path.join(env.XDG_RUNTIME_DIR, 'TessalineServer.lock');
  // flock(1) holds the lock as another tray program would.
  const holder = spawn('flock', ['-n', lock, 'sleep', '60'], { stdio: 'ignore' });
  while (!fs.existsSync(lock)) await new Promise((r) => setTimeout(r, 10));
  const run = app(['--no-discovery', '--port', String(await freePort())], env);
  holder.kill();
  assert.equal(run.status, 0);
  assert.equal(run.stdout, '');
  assert.equal(run.stderr, '');
  assert.equal(fs.existsSync(env.PROGRAMDATA), false);
  fs.rmSync(dir, { recursive: true, force: true });
});

describe('on a desktop', () => {
  let session;
  let dir;
  before(async () => {
    dir = tempDir();
    session = await startDesktopSession(dir);
  });
  after(async () => {
    if (!session.unavailable) await session.stop();
    fs.rmSync(dir, { recursive: true, force: true });
  });

  // Options: port (a free one unless given), prepare (called with the
  // environment and the home folder before the program starts), prefix (a
  // command the program runs under), args (more run options).
  async function startTray(t, name, { port: givenPort, prepare, prefix = [], args = [] } = {}) {
    if (session.unavailable) {
      t.skip(`no private desktop session: ${session.unavailable}`);
      return null;
    }
    const home = path.join(dir, name);
    const env = await trayEnv(home, { DISPLAY: session.display, DBUS_SESSION_BUS_ADDRESS: session.address });
    delete env.WAYLAND_DISPLAY;
    if (prepare) prepare(env, home);
    const port = givenPort ?? await freePort();
    session.forgetItems();
    const [program, ...words] = [...prefix, appPath, '--no-discovery', '--host', '127.0.0.1', '--port', String(port), ...args];
    const child = spawn(program, words, { env, stdio: ['ignore', 'pipe', 'pipe'] });
    let out = '';
    let err = '';
    child.stdout.on('data', (d) => { out += d; });
    child.stderr.on('data', (d) => { err += d; });
    const exited = new Promise((resolve) => child.on('exit', (code, signal) => resolve({ code, signal })));
    // A test that failed or timed out leaves no tray behind.
    t.after(() => { if (child.exitCode === null && child.signalCode === null) child.kill('SIGKILL'); });
    const tray = { child, env, port, exited, out: () => out, err: () => err };
    tray.item = await step(t, tray, 'for the icon to register', session.nextItem());
    return tray;
  }

  // Awaits one step of a test. When the test runner's time-out ends a step
  // that never does, it says which step that was and what the tray had
  // written and logged by then.
  function step(t, tray, what, promise) {
    return new Promise((resolve, reject) => {
      const timedOut = () => {
        const log = path.join(tray.env.PROGRAMDATA, 'Tessaline', 'logs', 'server.log');
        const logged = fs.existsSync(log) ? fs.readFileSync(log, 'utf8') : '(no log)';
        console.log(`# the test timed out waiting ${what}; the tray wrote:\n${tray.out()}\n# on standard error:\n${tray.err()}\n# and logged:\n${logged}`);
        reject(new Error(`the test timed out waiting ${what}`));
      };
      if (t.signal.aborted) return timedOut();
      t.signal.addEventListener('abort', timedOut, { once: true });
      const done = () => t.signal.removeEventListener('abort', timedOut);
      promise.then((value) => { done(); resolve(value); }, (error) => { done(); reject(error); });
    });
  }

  // Polls until check comes true.
  async function poll(t, tray, what, check) {
    for (;;) {
      const value = await step(t, tray, what, check());
      if (value) return value;
      await step(t, tray, what, new Promise((r) => setTimeout(r, 50)));
    }
  }

  // Reads the item until check accepts it.
  function until(t, tray, what, check) {
    return poll(t, tray, what, async () => {
      const state = await readItem(session.bus, tray.item);
      return check(state) ? state : null;
    });
  }

  const shape = (entries) => entries.map((e) => (e.separator ? '---' : `${e.label}${e.enabled ? '' : ' (disabled)'}${e.checked === undefined ? '' : e.checked ? ' [x]' : ' [ ]'}`));

  test('the menu follows the server; pairing and Quit from the menu', { timeout: 60000 }, async (t) => {
    const tray = await startTray(t, 'menu');
    if (!tray) return;
    const first = await step(t, tray, 'for the first reading of the icon', readItem(session.bus, tray.item));
    // The title and the menu are read one after the other: the server may
    // have come up between the two reads.
    if (first.title === 'Tessaline — Starting' && first.entries[0]?.label === 'Tessaline — Starting') {
      assert.deepEqual(shape(first.entries), ['Tessaline — Starting (disabled)', 'Restart server (disabled)', '---',
        'Open pairing window (disabled)', 'Show logs', '---', 'Open at login [ ]', '---', 'Quit']);
    }
    const running = await until(t, tray, 'for "Running"', (s) => s.title === 'Tessaline — Running');
    // Nothing announces the server on the network (--no-discovery): the
    // menu says where the apps reach it.
    assert.deepEqual(shape(running.entries), ['Tessaline — Running (disabled)',
      `Address for the app: 127.0.0.1:${tray.port} (disabled)`, 'Restart server', '---',
      'Open pairing window', 'Show logs', '---', 'Open at login [ ]', '---', 'Quit']);
    assert.equal(await listening(tray.port), true);

    const before = session.notices().length;
    await step(t, tray, 'for the click on "Open pairing window"', running.click(running.entries.find((e) => e.label === 'Open pairing window').id));
    // The outcome is on screen, as a notice of the desktop's.
    const notice = await step(t, tray, 'for the pairing notice', session.notice((n) => n.appName === 'Tessaline', before));
    assert.equal(notice.body, 'Pairing window open until a device pairs: pair it from the app now. A device that asked '
      + 'before the window opened must ask again from the app.');

    await step(t, tray, 'for the click on "Quit"', running.click(running.entries.find((e) => e.label === 'Quit').id));
    assert.deepEqual(await step(t, tray, 'for the program to exit', tray.exited), { code: 0, signal: null });
    assert.equal(await listening(tray.port), false);
    const log = fs.readFileSync(path.join(tray.env.PROGRAMDATA, 'Tessaline', 'logs', 'server.log'), 'utf8');
    assert.match(log, /INFO tessaline_core::tray::desktop: stopping the server\n/);
  });

  test('another HTTPS server on the port, with a certificate not in the tray\'s data folder, is the one shown', { timeout: 60000 }, async (t) => {
    if (session.unavailable) return t.skip(`no private desktop session: ${session.unavailable}`);
    // The tray's data folder keeps the certificate of an earlier run; the
    // console server on the port has its own.
    const earlier = await startCore();
    await earlier.stop();
    const other = await startCore();
    t.after(() => other.stop());
    const tray = await startTray(t, 'other-server', {
      port: other.port,
      prepare: (env) => {
        const data = path.join(env.PROGRAMDATA, 'Tessaline');
        fs.mkdirSync(data, { recursive: true });
        fs.copyFileSync(path.join(earlier.dir, 'tessaline-cert.pem'), path.join(data, 'tessaline-cert.pem'));
      },
    });
    const shown = await until(t, tray, 'for the other server to be shown', (s) => s.title === 'Tessaline — Running');
    assert.equal(shown.entries.find((e) => e.label === 'Open pairing window').enabled, true);
    const before = session.notices().length;
    await step(t, tray, 'for the click on "Open pairing window"', shown.click(shown.entries.find((e) => e.label === 'Open pairing window').id));
    const notice = await step(t, tray, 'for the pairing notice', session.notice((n) => n.appName === 'Tessaline', before));
    assert.match(notice.body, /^Pairing window open /);
    await poll(t, tray, 'for the other server to log it', async () => /pairing window opened/.test(other.log()));
    tray.child.kill('SIGTERM');
    assert.deepEqual(await step(t, tray, 'for the program to exit', tray.exited), { code: 0, signal: null });
    assert.equal(await listening(other.port), true);
  });

  test('Open at login writes the autostart entry', { timeout: 60000 }, async (t) => {
    const tray = await startTray(t, 'login');
    if (!tray) return;
    const running = await until(t, tray, 'for "Running"', (s) => s.title === 'Tessaline — Running');
    await step(t, tray, 'for the click on "Open at login"', running.click(running.entries.find((e) => e.label === 'Open at login').id));
    const entry = path.join(tray.env.XDG_CONFIG_HOME, 'autostart', 'tessaline.desktop');
    const checked = await until(t, tray, 'for the check mark', (s) => s.entries.find((e) => e.label === 'Open at login').checked);
    assert.equal(checked.entries.find((e) => e.label === 'Open at login').checked, true);
    // The options it was started with, its update address from the environment among them.
    assert.equal(fs.readFileSync(entry, 'utf8'), `[Desktop Entry]\nType=Application\nName=Tessaline\nExec="${appPath}" --port ${tray.port} --host 127.0.0.1 --no-discovery --update-url ${tray.env.TESSALINE_UPDATE_URL}\n`);
    tray.child.kill('SIGTERM');
    assert.deepEqual(await step(t, tray, 'for the program to exit', tray.exited), { code: 0, signal: null });
  });

  // A desktop user outside the data folder's group, after setup: as root the
  // tray runs as nobody (root may write any folder); as a user, the folder is
  // one without write permission.
  test('a data folder the user cannot write is named in the status line', { timeout: 60000 }, async (t) => {
    const root = process.getuid() === 0;
    if (root && spawnSync('setpriv', ['--version']).status !== 0) return t.skip('setpriv is missing');
    const nobody = 65534;
    let data;
    const tray = await startTray(t, 'unwritable', {
      prefix: root ? ['setpriv', `--reuid=${nobody}`, `--regid=${nobody}`, '--clear-groups'] : [],
      prepare(env, home) {
        data = path.join(env.PROGRAMDATA, 'Tessaline');
        if (root) {
          // The user's own folders are the user's; the data folder is setup's.
          fs.chmodSync(dir, 0o755);
          for (const entry of [home, ...fs.readdirSync(home, { recursive: true }).map((p) => path.join(home, p))]) fs.chownSync(entry, nobody, nobody);
          const setup = spawnSync(corePath(), ['setup'], { encoding: 'utf8', env: { ...process.env, PROGRAMDATA: env.PROGRAMDATA } });
          assert.equal(setup.status, 0, setup.stderr);
        } else {
          fs.mkdirSync(data, { recursive: true, mode: 0o555 });
        }
      },
    });
    if (!tray) return;
    const stopped = await until(t, tray, 'for "Stopped"', (s) => s.title.startsWith('Tessaline — Stopped'));
    const line = `Tessaline — Stopped: cannot write ${data}`;
    assert.equal(stopped.title, line);
    // The shared data folder: the line under the status says how to get in.
    const user = root ? 'nobody' : os.userInfo().username;
    assert.deepEqual(shape(stopped.entries), [`${line} (disabled)`,
      `To let this user start it: run “sudo tessaline-core setup” and “sudo usermod -aG users ${user}”, then sign out and in again (disabled)`,
      'Restart server', '---', 'Open pairing window (disabled)', 'Show logs', '---', 'Open at login [ ]', '---', 'Quit']);
    assert.equal(await listening(tray.port), false);
    await step(t, tray, 'for the click on "Quit"', stopped.click(stopped.entries.find((e) => e.label === 'Quit').id));
    assert.deepEqual(await step(t, tray, 'for the program to exit', tray.exited), { code: 0, signal: null });
  });

  test('SIGTERM stops the server and ends the program', { timeout: 60000 }, async (t) => {
    const tray = await startTray(t, 'sigterm');
    if (!tray) return;
    await until(t, tray, 'for "Running"', (s) => s.title === 'Tessaline — Running');
    tray.child.kill('SIGTERM');
    assert.deepEqual(await step(t, tray, 'for the program to exit', tray.exited), { code: 0, signal: null });
    assert.equal(await listening(tray.port), false);
  });

  // A logout sends SIGTERM (then SIGKILL): the tray stops as the console
  // does, job or not, and a warning left open on the screen keeps nothing
  // waiting. During the job the menu says it runs and what Quit and Restart
  // would cut short.
  test('SIGTERM during a job holds, resets and records the machine, past an open warning', { timeout: 90000 }, async (t) => {
    if (session.unavailable) return t.skip(`no private desktop session: ${session.unavailable}`);
    const grbl = await startPlannerGrbl({ spindle: true });
    t.after(() => grbl.stop());
    const tray = await startTray(t, 'job-sigterm', { args: ['--no-tls'] });
    await until(t, tray, 'for "Running"', (s) => s.title === 'Tessaline — Running');
    const server = { host: '127.0.0.1', port: tray.port, scheme: 'http', url(p) { return `http://127.0.0.1:${tray.port}${p}`; } };
    const { token } = await step(t, tray, 'for the pairing', pairFirstDevice(server));
    const phone = await step(t, tray, 'for the app', connectApp(server, token));
    t.after(() => phone.close());
    assert.deepEqual(await phone.ask('open', grbl.path, { controllerType: 'Grbl', baudrate: 115200 }), [null]);
    await poll(t, tray, 'for the settings', async () => grbl.acknowledged.includes('$$'));
    const lines = ['G21 G90 M3 S1000'];
    for (let n = 1; n <= 40; n += 1) lines.push(`G1 X${n} F60`);
    const job = await step(t, tray, 'for the job', uploadJob(server, phone, token, grbl.path, `${lines.join('\n')}\n`));
    await step(t, tray, 'for the start', startJob(phone, job));
    await poll(t, tray, 'for the machine to cut', async () => grbl.position()[0] > 0.2);

    const during = await until(t, tray, 'for the job in the menu', (s) => s.title.startsWith('Tessaline — Running a job ('));
    assert.match(during.title, /^Tessaline — Running a job \(\d+ %\)$/);
    const labels = during.entries.map((e) => e.label);
    assert.ok(labels.includes('Quit — would cut the running job short'), labels.join(' | '));
    assert.ok(labels.includes('Restart server — would cut the running job short'), labels.join(' | '));

    // Quit is refused with a warning that waits for the user.
    await step(t, tray, 'for the click on "Quit"', during.click(during.entries.find((e) => e.label?.startsWith('Quit')).id));
    await new Promise((r) => setTimeout(r, 500));
    assert.equal(tray.child.exitCode, null);

    const before = grbl.raw.length;
    tray.child.kill('SIGTERM');
    assert.deepEqual(await step(t, tray, 'for the program to exit', tray.exited), { code: 0, signal: null });
    const sent = grbl.raw.slice(before);
    const hold = sent.indexOf('!');
    assert.ok(hold >= 0 && sent.indexOf('\x18') > hold, `a feed hold, then a soft reset: ${JSON.stringify(sent)}`);
    assert.equal(grbl.spindle(), 0);
    const said = 'SIGTERM: stopping the server; a machine that runs is held and reset, and its run recorded, before its port closes';
    assert.ok(tray.err().includes(`tessaline-app: ${said}\n`), tray.err());
    const data = path.join(tray.env.PROGRAMDATA, 'Tessaline');
    const log = fs.readFileSync(path.join(data, 'logs', 'server.log'), 'utf8');
    assert.match(log, new RegExp(`INFO tessaline_core::tray::desktop: ${said}\n`));
    assert.match(fs.readFileSync(path.join(data, 'history', 'index.json'), 'utf8'), /"outcome":\s*"disconnected"/);
    assert.equal(await listening(tray.port), false);
  });

  test('the quit event ends every tray program', { timeout: 60000, skip: !testHooksBuilt() && 'the build has no test hooks' }, async (t) => {
    const tray = await startTray(t, 'quit-event');
    if (!tray) return;
    await until(t, tray, 'for "Running"', (s) => s.title === 'Tessaline — Running');
    fs.writeFileSync(path.join(tray.env.TESSALINE_TEST_IPC_DIR, 'TessalineServerQuit'), '1');
    assert.deepEqual(await step(t, tray, 'for the program to exit', tray.exited), { code: 0, signal: null });
    assert.equal(await listening(tray.port), false);
  });
});
