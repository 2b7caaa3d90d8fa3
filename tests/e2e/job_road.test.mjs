// The road of a job through the built server and its simulator, as an app
// drives it: an uploaded program becomes a job, a grid repeats it, the check
// gives its fingerprint, the start runs it piece by piece, a pause and a stop
// interrupt it where the history and the job's "run" record it, and a plan
// resumes it from its second piece to its end.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { makeDataDir, startCore } from './support/core_server.mjs';
import { call, until } from './support/pair_client.mjs';
import { connectApp, pairFirstDevice } from './support/machine.mjs';
import { decrypt, startFakeRelay, testCaDir } from './support/fake_relay.mjs';
import { changedJob, workflowState } from './support/job_flow.mjs';

// Forty short moves, about four seconds per piece on the simulator: more
// lines than the machine buffers, so that the run moves through its pieces.
const MOVES = Array.from({ length: 40 }, (_, i) => `G1 X${(i + 1) % 2} Y${((i + 1) / 10).toFixed(1)} F600`);
const SOURCE = ['G21 G90', 'G0 X0 Y0', ...MOVES, 'G0 X0 Y0', ''].join('\n');
const SOURCE_LINES = MOVES.length + 3;
const GRID = {
  version: 1,
  operations: [{
    type: 'grid',
    version: 1,
    feature: 'repeat_in_grid',
    params: {
      columns: 2, rows: 1, gap: 1, pitch: { x: 10, y: 0 }, kept: [[1, 1], [2, 1]], order: 'rows',
      link: { machineZ: -1, spindleDwellSeconds: 0 },
    },
  }],
};

describe('the job road on the simulator', () => {
  let server;
  let app;
  let token;
  let id;
  let dir;
  let relay;
  // The phone's notification key: the relay hands on what only it can read.
  const key = Buffer.alloc(32, 9).toString('base64');

  const changed = (from, holds, limitMs) => changedJob(app, from, holds, limitMs);
  const workflow = (from, state, limitMs) => workflowState(app, from, state, limitMs);

  before(async () => {
    dir = makeDataDir();
    // The watch folder is "Tessaline" in the home folder.
    relay = await startFakeRelay();
    server = await startCore({
      tls: false, dir, args: ['--simulated-machine', '-v'],
      env: { HOME: dir, TESSALINE_TEST_TRUST_ROOT: path.join(testCaDir(), 'ca.pem') },
    });
    const phone = await pairFirstDevice(server);
    token = phone.token;
    assert.equal((await call(server, 'PUT', '/api/pair/devices/me/push', {
      body: { relay: { url: relay.url, ticket: 'tk-push' }, key }, token,
    })).status, 200);
    await until(() => server.log().includes('opened simulator at 115200 baud'), 10000);
    app = await connectApp(server, token);
    assert.deepEqual(await app.ask('open', 'simulator', { controllerType: 'Grbl' }), [null]);
    await app.next('serialport:open');
    // The machine's first report (it opens homed, at its home position)
    // changes the check's warnings: a check made before it is out of date by
    // the start, so the road starts once it is read.
    await until(() => app.all('controller:state').at(-1)?.args[1]?.status?.activeState === 'Idle', 10000);
  });
  after(async () => {
    app?.close();
    await server?.stop();
    await relay?.close();
  });

  test('an uploaded program becomes a job whose grid revision is checked and started', async () => {
    const sha = crypto.createHash('sha256').update(SOURCE).digest('hex');
    let from = app.events.length;
    const upload = await call(server, 'POST', `/api/job?port=simulator&sha256=${sha}`, { raw: SOURCE, token });
    assert.equal(upload.status, 200, upload.text);
    ({ id } = upload.json);
    assert.deepEqual(upload.json, { id, revision: 1 });
    await changed(from, (job) => job.id === id && job.product.state === 'ready');

    from = app.events.length;
    assert.deepEqual(await app.ask('job:update', { id, baseRevision: 1, recipe: GRID }), [null, { revision: 2 }]);
    const ready = await changed(from, (job) => job.revision === 2 && job.product.state === 'ready');
    assert.equal(ready.description.pieces.length, 2);
    const checked = await app.ask('job:check', { id, revision: 2, checksum: ready.product.checksum });
    assert.equal(checked[0], null);
    const { fingerprint } = checked[1];
    assert.match(fingerprint, /^[0-9a-f]{64}$/);

    from = app.events.length;
    const started = await app.ask('job:start', { id, revision: 2, checksum: ready.product.checksum, check: fingerprint });
    assert.equal(started[0], null, JSON.stringify(started));
    assert.deepEqual(Object.keys(started[1]), ['checksum', 'id', 'revision']);
    assert.equal(started[1].id, id);
    assert.equal(started[1].revision, 2);
    await workflow(from, 'running');
    const running = await changed(from, (job) => job.run?.state === 'running');
    assert.equal(running.run.revision, 2);
    assert.equal(running.run.product, started[1].checksum);

    const status = await until(() => app.events.slice(from)
      .find((e) => e.event === 'sender:status' && e.args[0].job)?.args[0].job);
    assert.deepEqual(Object.keys(status), ['piece', 'pieceCount', 'sourceLine', 'sourceLines']);
    assert.equal(status.pieceCount, 2);
    assert.equal(status.sourceLines, SOURCE_LINES);

    const rejected = new Promise((resolve) => app.socket.once('command:rejected', resolve));
    app.socket.emit('command', 'simulator', 'jog', { axes: { X: 1 }, feedrate: 500 });
    assert.deepEqual(await rejected,
      { command: 'jog', port: 'simulator', reason: 'A job is running. Pause it before sending commands.' });

    from = app.events.length;
    app.socket.emit('command', 'simulator', 'gcode:pause');
    await workflow(from, 'paused');
    from = app.events.length;
    app.socket.emit('command', 'simulator', 'gcode:resume');
    await workflow(from, 'running');
  });

  test('a stop interrupts the run where the job and the history record it', async () => {
    const from = app.events.length;
    app.socket.emit('command', 'simulator', 'gcode:stop', { force: true });
    await workflow(from, 'idle');
    // A forced stop holds the machine, then resets it once it stands still.
    await until(() => app.events.slice(from).find((e) => e.event === 'serialport:read' && e.args[0].startsWith('Grbl ')),
      20000);
    const stopped = await changed(from, (job) => job.run?.state === 'interrupted' && job.run.stoppedAt);
    assert.equal(stopped.run.reason, 'stopped');
    assert.equal(stopped.run.machineLost, false);
    assert.deepEqual(Object.keys(stopped.run.stoppedAt), ['piece', 'productLine', 'sourceLine']);
    assert.ok(Number.isInteger(stopped.run.endedAt));

    const listed = await until(async () => {
      const answer = await call(server, 'GET', '/api/jobs', { token });
      return answer.json?.jobs?.find((record) => record.outcome === 'stopped') ?? null;
    }, 10000);
    assert.equal(listed.startLine, 1);
    const program = await call(server, 'GET', `/api/jobs/${encodeURIComponent(listed.id)}/program`, { token });
    assert.equal(program.status, 200);
    assert.equal(program.bytes.length, listed.programBytes);
  });

  test('a plan from the second piece resumes the job to its end', async () => {
    const job = (await changed(0, (j) => j.id === id));
    const plan = await app.ask('job:resumePlan', { id, revision: 2, piece: 2 });
    assert.equal(plan[0], null, JSON.stringify(plan));
    assert.equal(plan[1].piece, 2);
    assert.equal(plan[1].pieceCount, 2);
    assert.equal(plan[1].linkMachineZ, -1);
    assert.ok(plan[1].productLine > 1);
    assert.equal(job.revision, 2);

    assert.deepEqual(await app.ask('job:startFrom', { id, revision: 2, piece: 2, fingerprint: 'f'.repeat(64) }),
      [{ code: 'planNotCurrent', message: 'This start line was not planned for the loaded program: check its plan again.' }]);
    const from = app.events.length;
    const answer = await app.ask('job:startFrom', { id, revision: 2, piece: 2, fingerprint: plan[1].fingerprint });
    assert.deepEqual(answer, [null]);
    await workflow(from, 'running');
    const completed = await changed(from, (j) => j.run?.state === 'completed', 60000);
    assert.ok(completed.run.endedAt >= completed.run.startedAt);
    // The job-events task tells every connected app.
    const told = await until(() => app.events.slice(from)
      .find((e) => e.event === 'job:event' && e.args[0].event === 'completed'), 10000);
    assert.equal(told.args[0].port, 'simulator');
    assert.match(told.args[0].title, /^Job finished/);
    // and the phone's relay gets the same news, readable only with the phone's key
    const notified = await until(() => relay.requests.filter((r) => r.path === '/v1/push')
      .map((r) => JSON.parse(decrypt(r.body.ciphertext, key))).find((n) => n.event === 'completed'), 10000);
    assert.equal(notified.title, told.args[0].title);
    assert.equal(notified.body, told.args[0].body);

    const record = await until(async () => {
      const listing = await call(server, 'GET', '/api/jobs', { token });
      return listing.json?.jobs?.find((r) => r.outcome === 'completed') ?? null;
    }, 10000);
    assert.ok(record.startLine > 1, JSON.stringify(record));
  });

  test('a past run reopens as a new job of the pieces chosen', async () => {
    const listing = await call(server, 'GET', '/api/jobs', { token });
    const past = listing.json.jobs.find((r) => r.outcome === 'completed');
    const create = (from) => app.ask('job:create', { port: 'simulator', from: { kind: 'history', id: past.id, ...from } });
    const cases = [
      [{ pieces: [] }, { code: 'invalidRequest', message: 'Choose at least one piece.' }],
      [{ pieces: [1, '2'] }, { code: 'invalidRequest', message: 'pieces is a list of piece numbers.' }],
      [{ pieces: '1' }, { code: 'invalidRequest', message: 'pieces is a list of piece numbers.' }],
      [{ pieces: [3] }, { code: 'invalidRequest', message: 'This job has no piece 3.' }],
      [{ id: 'nobody' }, { code: 'notFound', message: 'This job is no longer in the history.' }],
    ];
    for (const [from, error] of cases) assert.deepEqual(await create(from), [error], JSON.stringify(from));

    const from = app.events.length;
    const made = await create({ pieces: [2] });
    assert.equal(made[0], null, JSON.stringify(made));
    assert.notEqual(made[1].id, id);
    const reopened = await changed(from, (job) => job.id === made[1].id);
    assert.deepEqual(reopened.context, { id: past.id, kind: 'history' });
    assert.equal(reopened.revision, 1);
    assert.deepEqual(reopened.recipe.operations[0].params.kept, [[2, 1]]);
    id = made[1].id;
  });

  test('a watched file becomes a job; folders, links out and missing names do not', async () => {
    const watch = path.join(dir, 'Tessaline');
    fs.mkdirSync(path.join(watch, 'parts'), { recursive: true });
    fs.writeFileSync(path.join(watch, 'parts', 'plate.nc'), SOURCE);
    fs.writeFileSync(path.join(dir, 'outside.nc'), SOURCE);
    fs.symlinkSync(path.join(dir, 'outside.nc'), path.join(watch, 'out.nc'));
    const create = (name) => app.ask('job:create', { port: 'simulator', from: { kind: 'watch', path: name } });
    for (const name of ['parts', 'out.nc', 'missing.nc', '../outside.nc']) {
      assert.deepEqual(await create(name), [{ code: 'notFound', message: 'File not found' }], name);
    }

    // Pruning after the creation removes a map that nothing names.
    const maps = path.join(dir, 'surface-maps');
    fs.mkdirSync(maps, { recursive: true });
    const stray = path.join(maps, `${'c'.repeat(64)}.json`);
    fs.writeFileSync(stray, '{}');

    const from = app.events.length;
    const made = await create('parts/plate.nc');
    assert.equal(made[0], null, JSON.stringify(made));
    const job = await changed(from, (j) => j.id === made[1].id);
    assert.equal(job.name, 'parts/plate.nc');
    assert.deepEqual(job.context, { kind: 'watch', path: 'parts/plate.nc' });
    assert.equal(job.source.sha256, crypto.createHash('sha256').update(SOURCE).digest('hex'));
    assert.equal(fs.existsSync(stray), false);
  });
});
