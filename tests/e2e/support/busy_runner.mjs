// Runs one case of the busy check: starts the stand-ins (argv[4], a JSON list
// of {name, answers}) as copies of this Node binary in the work folder
// argv[3], runs "<core> setup --busy" (argv[2]) and prints a JSON line with
// its exit status, its output and the stand-ins' ports and journal. Meant to
// run in a private PID namespace, where /proc shows only these processes.
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import readline from 'node:readline';
import { fileURLToPath } from 'node:url';

const [core, work, standInsText, ...extraArgs] = process.argv.slice(2);
const standIns = JSON.parse(standInsText);
const script = path.join(path.dirname(fileURLToPath(import.meta.url)), 'busy_standin.mjs');
const journal = path.join(work, 'journal');
fs.writeFileSync(journal, '');

const children = [];
const ports = [];
for (const [i, standIn] of standIns.entries()) {
  const folder = path.join(work, `standin-${i}`);
  fs.mkdirSync(folder, { recursive: true });
  if (standIn.real) {
    // The built server itself, on a loopback port of its choosing.
    const env = { ...process.env };
    delete env.SPDLOG_LEVEL;
    const child = spawn(core, ['run', '--config', path.join(folder, '.cncrc'), '--host', '127.0.0.1', '--port', '0',
      '--no-discovery'], { stdio: ['ignore', 'ignore', 'pipe'], env });
    children.push(child);
    for await (const line of readline.createInterface({ input: child.stderr })) {
      const listening = line.match(/listening at \w+:\/\/\S+:(\d+)/);
      if (listening) {
        ports.push([Number(listening[1])]);
        break;
      }
    }
    continue;
  }
  const program = path.join(folder, standIn.name);
  // A hard link where it can be made: the system names a process by the path
  // it was started from.
  try {
    fs.linkSync(process.execPath, program);
  } catch {
    fs.copyFileSync(process.execPath, program, fs.constants.COPYFILE_FICLONE);
    fs.chmodSync(program, 0o755);
  }
  const child = spawn(program, [script, journal, JSON.stringify(standIn.answers)], { stdio: ['ignore', 'pipe', 'inherit'] });
  children.push(child);
  const [line] = await readline.createInterface({ input: child.stdout })[Symbol.asyncIterator]().next().then((r) => [r.value]);
  ports.push(JSON.parse(line));
}

const env = { ...process.env };
delete env.SPDLOG_LEVEL;
const run = spawnSync(core, ['setup', '--busy', ...extraArgs], { encoding: 'utf8', env });
for (const child of children) child.kill('SIGKILL');
const requests = fs.readFileSync(journal, 'utf8').split('\n').filter(Boolean).map((l) => JSON.parse(l));
process.stdout.write(`${JSON.stringify({ status: run.status, stdout: run.stdout, stderr: run.stderr, ports, requests })}\n`);
process.exit(0);
