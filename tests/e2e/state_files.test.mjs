// The files a start reads from the data folder, planted as a link to
// /dev/zero, a FIFO nobody writes or a file larger than it may be: the start
// refuses each with a WARN naming the file (or fails, naming it, where a torn
// file fails it too), promptly, and reads nothing through a link.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { makeDataDir, startCore } from './support/core_server.mjs';

const MiB = 1024 * 1024;

const PLANTS = {
  'a link to /dev/zero': (file) => fs.symlinkSync('/dev/zero', file),
  'a FIFO nobody writes': (file) => execFileSync('mkfifo', [file]),
  // Sparse: the size a reader sees without the disk it would take.
  oversized: (file, bound) => {
    fs.writeFileSync(file, '{');
    fs.truncateSync(file, bound + 1);
  },
};

const WHY = {
  'a link to /dev/zero': 'it is a link',
  'a FIFO nobody writes': 'it is not a regular file',
  oversized: 'it holds more than',
};

// file: its path in the data folder; bound: its size limit; kinds: what is
// planted; warn(file, why): the text of the WARN the start logs; removed: the refused
// file is gone after the start; fails: the start ends with an error that
// names the file (`names`), as it does for a torn one.
const FILES = [
  {
    file: 'history/running.json', bound: 256 * MiB, kinds: Object.keys(PLANTS),
    warn: (file, why) => `cannot read ${file}: ${why}`, removed: true,
  },
  {
    file: 'history/index.json', bound: 256 * MiB, kinds: ['a link to /dev/zero', 'a FIFO nobody writes'],
    warn: (file, why) => `cannot read ${file}: ${why}`,
  },
  {
    file: 'history/jobs/1700000000000.json', bound: 256 * MiB, kinds: ['a FIFO nobody writes'],
    warn: (file, why) => `cannot read ${file}: ${why}`,
  },
  {
    file: 'jobs/job-1.json', bound: 64 * MiB, kinds: ['a link to /dev/zero', 'a FIFO nobody writes'],
    warn: (_, why) => `cannot read the job job-1: ${why}`,
  },
  {
    file: 'tessaline-update.json', bound: 64 * MiB, kinds: ['a link to /dev/zero', 'oversized'],
    warn: (file, why) => `${file} is unreadable, using the default update settings: ${why}`,
  },
  {
    file: 'tessaline-cert.pem', bound: MiB, kinds: ['a FIFO nobody writes'], tls: true,
    warn: (file, why) => `cannot read ${file}: ${why}`,
  },
  {
    file: '.cncrc', bound: 64 * MiB, kinds: ['a FIFO nobody writes'],
    warn: (file, why) => `cannot read the configuration ${file}: ${why}`,
  },
  {
    file: 'tessaline-core.json', bound: 64 * MiB, kinds: ['a link to /dev/zero', 'a FIFO nobody writes'], fails: true,
    names: 'tessaline-core.json',
  },
  {
    file: 'tessaline-config.json', bound: 64 * MiB, kinds: ['a FIFO nobody writes', 'oversized'], fails: true,
    names: 'the machine configuration',
  },
];

// A start on `dir`: its log, whether it listened, and how long it took.
async function startOn(dir, tls) {
  const began = Date.now();
  try {
    const server = await startCore({ dir, tls });
    const log = server.log();
    const exit = await server.stop('SIGINT');
    return { listened: true, log, exit, ms: Date.now() - began };
  } catch (error) {
    return { listened: false, log: String(error.message), ms: Date.now() - began };
  }
}

describe('state files a start cannot use as they stand', () => {
  for (const entry of FILES) {
    for (const kind of entry.kinds) {
      test(`${entry.file} as ${kind}`, async () => {
        const dir = makeDataDir();
        const file = path.join(dir, entry.file);
        fs.mkdirSync(path.dirname(file), { recursive: true });
        PLANTS[kind](file, entry.bound);
        const started = await startOn(dir, entry.tls ?? false);
        // Well inside the harness's 30 s wait for a start that hangs.
        assert.ok(started.ms < 10000, `the start took ${started.ms} ms:\n${started.log}`);
        const why = WHY[kind];
        if (entry.fails) {
          assert.equal(started.listened, false, started.log);
          assert.match(started.log, /^Error: /m);
          assert.ok(started.log.includes(entry.names), started.log);
          assert.ok(started.log.includes(why), started.log);
          return;
        }
        assert.equal(started.listened, true, started.log);
        assert.deepEqual(started.exit, { code: 0, signal: null }, started.log);
        const expected = entry.warn(file, why);
        const warned = started.log.split('\n').some((line) => /\bWARN\b/.test(line) && line.includes(expected));
        assert.ok(warned, `no WARN "${expected}" in:\n${started.log}`);
        if (entry.removed) assert.equal(fs.existsSync(file) || isLink(file), false, 'the refused file stays');
      });
    }
  }
});

function isLink(file) {
  try {
    return fs.lstatSync(file).isSymbolicLink();
  } catch {
    return false;
  }
}
