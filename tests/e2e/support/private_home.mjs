// Every test file's process, and so every program it starts, runs with a home
// folder of its own, removed when the process ends: the server makes its watch
// folder (and looks for its default settings file) in the home folder, and a
// test must never leave files in, or read them from, the home of whoever runs
// it. XDG_CONFIG_HOME goes too, so the configuration folder follows the home.
// A test that needs another home still passes HOME to the program it starts.
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

const home = fs.mkdtempSync(path.join(os.tmpdir(), 'tessaline-e2e-home-'));
process.env.HOME = home;
delete process.env.XDG_CONFIG_HOME;
process.on('exit', () => fs.rmSync(home, { recursive: true, force: true }));
