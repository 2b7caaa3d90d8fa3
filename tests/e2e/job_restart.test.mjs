// A job through what befalls the server and the machine outside the apps'
// requests: a restart keeps the job and trusts its product only when this
// engine made it, a server stopped or killed mid-run brings the run back
// ended by the lost machine, and a port lost under a running job ends its run
// "disconnected".
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { makeDataDir, startCore } from './support/core_server.mjs';
import { call, until } from './support/pair_client.mjs';
import { connectApp, pairFirstDevice, startSimulatorPty } from './support/machine.mjs';
import { changedJob, startJob, uploadJob, workflowState } from './support/job_flow.mjs';

// Slow moves: the run lasts far longer than a test needs to end it.
const MOVES = Array.from({ length: 100 }, (_, i) => `G1 X${(i + 1) % 2} Y${((i + 1) / 10).toFixed(1)} F300`);
const SOURCE = ['G21 G90', 'G0 X0 Y0', ...MOVES, 'G0 X0 Y0', ''].join('\n');

// A server on `dir`, whose watch folder is there too.
function start(dir, args = ['--simulated-machine', '-v']) {
  return startCore({ tls: false, dir, args, env: { HOME: dir } });
}

// An app that has opened `port`, and the replay's "job:changed" job (null
// when the replay has "job:unloaded").
async function join(server, token, port = 'simulator') {
  const app = await connectApp(server, token);
  assert.deepEqual(await app.ask('open', port, { controllerType: 'Grbl', baudrate: 115200 }), [null]);
  const replayed = await until(() => app.events.find((e) => e.event === 'job:changed' || e.event === 'job:unloaded'), 10000);
  return { app, job: replayed.event === 'job:changed' ? replayed.args[0].job : null };
}

// Runs `body` with a server with the simulator on a new data folder, a
// paired app on its port and `made`, a job of SOURCE whose product is ready.
// `again` stops the server with a signal, does `meanwhile`, and starts
// another on the folder with an app on its port: the replay's job. Whatever
// runs at the end is stopped.
async function withJob(body) {
  const dir = makeDataDir();
  const s = { dir, server: await start(dir), app: null };
  try {
    ({ token: s.token } = await pairFirstDevice(s.server));
    await until(() => s.server.log().includes('opened simulator at 115200 baud'), 10000);
    ({ app: s.app } = await join(s.server, s.token));
    s.made = await uploadJob(s.server, s.app, s.token, 'simulator', SOURCE);
    s.again = async (signal, exit, meanwhile = () => {}) => {
      s.app.close();
      assert.deepEqual(await s.server.stop(signal), exit);
      meanwhile();
      s.server = await start(dir);
      let job;
      ({ app: s.app, job } = await join(s.server, s.token));
      return job;
    };
    await body(s);
  } finally {
    s.app?.close();
    await s.server.stop();
  }
}

const STOPPED = { code: 0, signal: null };

function jobFile(dir, id) {
  return path.join(dir, 'jobs', `${id}.json`);
}

function keptJob(dir, id) {
  return JSON.parse(fs.readFileSync(jobFile(dir, id), 'utf8'));
}

// The job file with its product replaced by what `change` makes of it.
function rewriteProduct(dir, id, change) {
  const document = keptJob(dir, id);
  document.product = change(document.product);
  fs.writeFileSync(jobFile(dir, id), JSON.stringify(document));
}

function withoutEstimate({ estimate, ...product }) {
  return product;
}

describe('a job across restarts of the server', () => {
  test('a made product is kept as stored; a pending one, or one of another engine, is made again', () => withJob(async (s) => {
    const { dir, made } = s;
    // A product made by this engine is trusted: a mark in its estimate
    // comes back untouched, which a build made again would not leave.
    const mark = (product) => ({ ...product, estimate: { ...product.estimate, seconds: 4242 } });
    const trusted = await s.again('SIGINT', STOPPED, () => rewriteProduct(dir, made.id, mark));
    assert.deepEqual(trusted, { ...made, product: mark(made.product) });

    const distrusted = [
      ['a pending product', () => ({ engine: 1, state: 'pending' })],
      ['a product of another engine', (product) => ({ ...product, engine: 2 })],
    ];
    for (const [name, change] of distrusted) {
      const job = await s.again('SIGINT', STOPPED, () => rewriteProduct(dir, made.id, change));
      assert.equal(job.id, made.id, name);
      assert.equal(job.revision, made.revision, name);
      // The replay may come before or after the build made again.
      const remade = job.product.state === 'ready' ? job : await changedJob(s.app, 0, (j) => j.product.state === 'ready');
      // The estimate is made again with what the controller reported by
      // then, which may be less than before the restart.
      assert.deepEqual(withoutEstimate(remade.product), withoutEstimate(made.product), name);
      assert.equal(remade.product.estimate.version, 1, name);
      assert.ok(remade.product.estimate.seconds > 0, name);
      assert.deepEqual(keptJob(dir, made.id).product, remade.product, name);
    }
  }));

  // A stopping server still ends the run it closes the port under and
  // records it; a killed one leaves the run as it was written at its start.
  const ENDS = [
    { name: 'a server stopped mid-run', signal: 'SIGINT', exit: STOPPED, recorded: true },
    { name: 'a server killed mid-run', signal: 'SIGKILL', exit: { code: null, signal: 'SIGKILL' }, recorded: false },
  ];
  for (const end of ENDS) {
    test(`${end.name} brings the run back ended by the lost machine`, () => withJob(async (s) => {
      const { dir, made } = s;
      const started = await startJob(s.app, made);
      // The run is on disk before the server goes.
      const running = await until(() => {
        const kept = keptJob(dir, made.id);
        return kept.run?.state === 'running' ? kept.run : null;
      }, 10000);
      assert.equal(running.product, started.checksum);

      const job = await s.again(end.signal, end.exit);
      assert.equal(job.id, made.id);
      const { endedAt, stoppedAt, ...rest } = job.run;
      assert.deepEqual(rest, { ...running, state: 'interrupted', reason: 'disconnected', machineLost: true });
      assert.ok(Number.isInteger(endedAt) && endedAt >= running.startedAt, JSON.stringify(job.run));
      // The ended run is what the job file holds, so that a later start finds it ended too.
      assert.deepEqual(keptJob(dir, made.id).run, job.run);
      await workflowState(s.app, 0, 'idle');
      if (end.recorded) {
        const listing = await call(s.server, 'GET', '/api/jobs', { token: s.token });
        assert.deepEqual(listing.json.jobs.map((r) => [r.outcome, r.programHash, r.startedAt]),
          [['disconnected', started.checksum, running.startedAt]]);
      }
    }));
  }
  test.todo('a server killed mid-run lands the run in the history: its trace lived only in memory, and the '
    + 'restore ends the run in the job alone');
});

describe('a machine lost under a running job', () => {
  test('the pty bridge killed mid-run ends the run "disconnected", in the job and in the history', async () => {
    const dir = makeDataDir();
    const server = await start(dir, ['-v']);
    const pty = await startSimulatorPty();
    let app;
    try {
      const { token } = await pairFirstDevice(server);
      ({ app } = await join(server, token, pty.path));
      await until(() => server.log().includes(`opened ${pty.path} at 115200 baud`), 10000);
      const made = await uploadJob(server, app, token, pty.path, SOURCE);
      const from = app.events.length;
      await startJob(app, made);
      await pty.stop();

      const closed = await until(() => app.events.slice(from).find((e) => e.event === 'serialport:close'), 10000);
      assert.deepEqual(closed.args, [{ inuse: false, port: pty.path }]);
      // The port's sockets went with it: the job file tells the run's end.
      const ended = await until(() => {
        const kept = keptJob(dir, made.id);
        return kept.run?.state === 'interrupted' ? kept : null;
      }, 10000);
      assert.equal(ended.run.reason, 'disconnected');
      assert.equal(ended.run.machineLost, true);
      assert.ok(ended.run.endedAt >= ended.run.startedAt, JSON.stringify(ended.run));
      const record = await until(async () => {
        const listing = await call(server, 'GET', '/api/jobs', { token });
        return listing.json?.jobs?.find((r) => r.outcome === 'disconnected') ?? null;
      }, 10000);
      assert.equal(record.port, pty.path);
      assert.equal(record.programHash, ended.run.product);
    } finally {
      app?.close();
      await server.stop();
      await pty.stop();
    }
  });
});
