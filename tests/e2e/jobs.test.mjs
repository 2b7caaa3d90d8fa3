// Jobs as apps make them through the built server and the simulator: a job
// made from a macro of the machine, its file in the data folder, a recipe
// update with its kept revision, the error answers of the job requests, and
// its unload.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { makeDataDir, startCore } from './support/core_server.mjs';
import { until } from './support/pair_client.mjs';
import { connectApp, pairFirstDevice } from './support/machine.mjs';

const EMPTY_RECIPE = { version: 1, operations: [] };

// The job file with what changes from run to run masked.
function masked(text, id) {
  return text.replaceAll(id, '{id}').replace(/"(createdAt|updatedAt)":\d+/g, '"$1":0');
}

describe('jobs on the simulator', () => {
  let server;
  let dir;
  let app;

  before(async () => {
    dir = makeDataDir();
    const config = {
      machineSettings: {},
      tool: {},
      macros: [{ id: 'macro-1', name: 'Square', content: 'G0 X1\nG1 Y1 F100\n' }],
      migrated: ['machineSettings', 'connection', 'surfaceMap', 'tool', 'macros'],
    };
    fs.writeFileSync(path.join(dir, 'tessaline-config.json'), JSON.stringify(config, null, 2));
    server = await startCore({ tls: false, dir, args: ['--simulated-machine', '-v'], env: { HOME: dir } });
    const phone = await pairFirstDevice(server);
    await until(() => server.log().includes('opened simulator at 115200 baud'), 10000);
    app = await connectApp(server, phone.token);
    assert.deepEqual(await app.ask('open', 'simulator', { controllerType: 'Grbl' }), [null]);
    await app.next('serialport:open');
  });
  after(async () => {
    app?.close();
    await server?.stop();
  });

  test('a job needs the open port and a source it knows', async () => {
    assert.deepEqual(await app.ask('job:create', { from: { kind: 'macro', id: 'macro-1' } }),
      [{ code: 'notConnected', message: 'Serial port "" not accessible' }]);
    assert.deepEqual(await app.ask('job:create', { port: 'simulator', from: { kind: 'Macro', id: 'macro-1' } }),
      [{ code: 'invalidRequest', message: 'A job is created from a source, a watched file or a macro.' }]);
    assert.deepEqual(await app.ask('job:create', { port: 'simulator', from: { kind: 'macro', id: 'none' } }),
      [{ code: 'notFound', message: 'This macro is not on the server.' }]);
  });

  test('a job from a macro is made, kept, changed and unloaded', async () => {
    const from = app.events.length;
    const created = await app.ask('job:create', { port: 'simulator', from: { kind: 'macro', id: 'macro-1' } });
    assert.equal(created.length, 2);
    assert.equal(created[0], null);
    const { id, revision } = created[1];
    assert.deepEqual(Object.keys(created[1]), ['id', 'revision']);
    assert.match(id, /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
    assert.equal(revision, 1);

    const changed = await until(() => app.events.slice(from).find((e) => e.event === 'job:changed'));
    const event = changed.args[0];
    assert.deepEqual(Object.keys(event), ['job', 'version']);
    assert.equal(event.version, 1);
    assert.equal(event.job.id, id);
    assert.equal(event.job.name, 'Square');
    assert.equal(event.job.port, 'simulator');
    assert.deepEqual(event.job.context, { id: 'macro-1', kind: 'macro' });
    assert.equal(event.job.product.state, 'pending');
    assert.equal(event.job.run, null);
    assert.deepEqual(Object.keys(event.job), [...Object.keys(event.job)].sort());

    // The product's validation comes back as a second change.
    const settled = await until(() => app.events.slice(from).find((e) => e.event === 'job:changed'
      && e.args[0].job.product.state !== 'pending'));
    assert.equal(settled.args[0].job.revision, 1);
    const file = path.join(dir, 'jobs', `${id}.json`);
    const first = fs.readFileSync(file, 'utf8');
    const sha = event.job.source.sha256;
    assert.ok(masked(first, id).startsWith('{"version":1,"id":"{id}","revision":1,"port":"simulator","name":"Square",'
      + '"context":{"id":"macro-1","kind":"macro"},"createdAt":0,"updatedAt":0,"source":{"version":1,"kind":"file",'
      + `"sha256":"${sha}","size":17,"lines":2,`), first);
    assert.ok(first.includes('"recipe":{"version":1,"operations":[]},"product":{"state":'), first);
    assert.ok(first.endsWith(',"run":null}'), first);

    assert.deepEqual(await app.ask('job:update', { id, baseRevision: '1', recipe: EMPTY_RECIPE }),
      [{ code: 'staleRevision', message: 'This job changed since. Here is its version.', revision: 1, updatedBy: null }]);
    assert.deepEqual(await app.ask('job:update', { id, baseRevision: 1, recipe: EMPTY_RECIPE }), [null, { revision: 2 }]);
    assert.equal(fs.readFileSync(path.join(dir, 'jobs', id, '1.json'), 'utf8'), first);
    const second = await until(() => {
      const events = app.all('job:changed');
      const last = events[events.length - 1]?.args[0].job;
      return last?.revision === 2 ? last : null;
    });
    assert.deepEqual(second.updatedBy, { deviceId: second.updatedBy.deviceId, deviceName: 'Phone' });
    assert.deepEqual(await app.ask('job:check', { id, revision: 1 }), [{
      code: 'staleRevision', message: 'Phone just changed this job. Here is its version.', revision: 2, updatedBy: 'Phone',
    }]);

    assert.deepEqual(await app.ask('job:unload', { id }), [null, null]);
    const unloaded = await until(() => app.all('job:unloaded').find((e) => e.args[0].id === id));
    assert.deepEqual(unloaded.args[0], { id, version: 1 });
    assert.equal(fs.existsSync(file), false);
    assert.equal(fs.existsSync(path.join(dir, 'jobs', id)), false);
    assert.deepEqual(await app.ask('job:unload', { id }),
      [{ code: 'notFound', message: 'This job is no longer on the server.' }]);
  });
});
