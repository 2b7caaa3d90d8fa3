// A temporary world for the service commands: the shared data folder
// (PROGRAMDATA), the unit folder, a profile folder (HOME) and the fake
// systemctl with its state folder and journal. Nothing reaches the real
// systemd: the built program honours these variables only in a build with
// test hooks.
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { spawnSync } from 'node:child_process';
import { corePath, fakeSystemctlPath } from './server.mjs';

export const UNIT = 'tessaline.service';

export function fakeSystemd() {
  const root = fs.mkdtempSync(path.join(os.tmpdir(), 'tessaline-e2e-systemd-'));
  const dirs = {
    root,
    programData: path.join(root, 'programdata'),
    units: path.join(root, 'units'),
    state: path.join(root, 'state'),
    home: path.join(root, 'home'),
  };
  for (const dir of [dirs.programData, dirs.units, dirs.state, dirs.home]) fs.mkdirSync(dir);
  const journal = path.join(root, 'journal');
  const env = {
    ...process.env,
    PROGRAMDATA: dirs.programData,
    HOME: dirs.home,
    TESSALINE_TEST_SYSTEMCTL: fakeSystemctlPath(),
    TESSALINE_TEST_UNIT_DIR: dirs.units,
    TESSALINE_FAKE_SYSTEMCTL_STATE: dirs.state,
    TESSALINE_FAKE_SYSTEMCTL_JOURNAL: journal,
  };
  delete env.SPDLOG_LEVEL;
  delete env.NOTIFY_SOCKET;
  const world = {
    ...dirs,
    env,
    dataFolder: path.join(dirs.programData, 'Tessaline'),
    unitFile: path.join(dirs.units, UNIT),
    core(args, extraEnv = {}, program = corePath()) {
      return spawnSync(program, args, { encoding: 'utf8', env: { ...env, ...extraEnv }, timeout: 60000 });
    },
    // The calls since the last look.
    calls() {
      let text = '';
      try { text = fs.readFileSync(journal, 'utf8'); } catch { /* no call yet */ }
      fs.rmSync(journal, { force: true });
      return text.split('\n').filter(Boolean).map((line) => JSON.parse(line));
    },
    state(name) {
      try { return fs.readFileSync(path.join(dirs.state, `${UNIT}.${name}`), 'utf8').trim(); } catch { return undefined; }
    },
    active() { return world.state('active') ?? 'inactive'; },
    setState(name, value) { fs.writeFileSync(path.join(dirs.state, `${UNIT}.${name}`), String(value)); },
    failVerb(verb, code) { fs.writeFileSync(path.join(dirs.state, `exit-${verb}`), String(code)); },
    // Waits for a state the unit reaches on its own (the fake's supervisor).
    async until(predicate) {
      while (!predicate()) await new Promise((resolve) => setTimeout(resolve, 20));
    },
    async cleanUp() {
      const pid = world.state('pid');
      if (pid) {
        try { process.kill(Number(pid), 'SIGKILL'); } catch { /* gone */ }
        // The fake's supervisor writes the unit's end into the state folder:
        // let it finish before the folder goes.
        const limit = Date.now() + 10000;
        while (Date.now() < limit &&
          (world.state('pid') !== undefined || !['inactive', 'failed'].includes(world.active()))) {
          await new Promise((resolve) => setTimeout(resolve, 20));
        }
      }
      fs.rmSync(root, { recursive: true, force: true, maxRetries: 10, retryDelay: 50 });
    },
  };
  return world;
}
