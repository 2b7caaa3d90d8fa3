// The machine routes of native mode as a paired app meets them, on the built
// server with a temporary data folder: every refusal's status and text, the
// configuration file after each change of settings, tool and macros, a save
// that fails, the watch folder on real files, the run history and the maps.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import http2 from 'node:http2';
import path from 'node:path';
import tls from 'node:tls';
import { makeDataDir, startCore } from './support/core_server.mjs';
import { call, until } from './support/pair_client.mjs';
import { connectApp } from './support/machine.mjs';

const TIME = /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$/;

async function pairedToken(server) {
  const res = await call(server, 'POST', '/api/pair/request', { body: { deviceName: 'Phone', clientUUID: 'uuid-routes' } });
  assert.equal(res.status, 200, res.text);
  return res.json.token;
}

const configFile = (server) => path.join(server.dir, 'tessaline-config.json');
const storedConfig = (server) => JSON.parse(fs.readFileSync(configFile(server), 'utf8'));

describe('machine routes', () => {
  let server;
  let token;
  let watch;    // the watch folder
  let outside;  // a folder beside it that links lead to
  const req = (method, target, options = {}) => call(server, method, target, { token, ...options });

  before(async () => {
    const dir = makeDataDir();
    watch = path.join(dir, 'watched');
    outside = path.join(dir, 'outside');
    fs.mkdirSync(watch);
    fs.mkdirSync(outside);
    server = await startCore({ dir, tls: false, args: ['--watch-directory', watch] });
    token = await pairedToken(server);
  });
  after(async () => { await server.stop(); });

  test('every route wants the device token and refuses with the plain text', async () => {
    const routes = [
      ['GET', '/api/machine/settings'], ['PUT', '/api/machine/settings/jog'], ['GET', '/api/tool'], ['POST', '/api/tool'],
      ['GET', '/api/macros'], ['POST', '/api/macros'], ['GET', '/api/macros/x'], ['PUT', '/api/macros/x'],
      ['DELETE', '/api/macros/x'], ['GET', '/api/watch/status'], ['GET', '/api/watch/files'], ['POST', '/api/watch/files'],
      ['GET', '/api/watch/file'], ['POST', '/api/watch/file'], ['GET', '/api/jobs'], ['GET', '/api/jobs/x/program'],
      ['GET', `/api/surface-maps/${'a'.repeat(64)}`], ['GET', `/api/gcode/${'a'.repeat(64)}`],
      ['GET', '/api/job/j/1/product'], ['GET', '/api/job/j/1/provenance'],
    ];
    for (const [method, target] of routes) {
      for (const given of [undefined, 'not.a.token']) {
        const res = await call(server, method, target, { token: given, body: { value: 1 } });
        assert.equal(res.status, 401, `${method} ${target}`);
        assert.equal(res.text, 'Unauthorized', `${method} ${target}`);
      }
    }
    // Nothing was changed by the refused requests.
    assert.equal((await req('GET', '/api/machine/settings')).text, '{"settings":{}}');
  });

  test('app settings: the checks in order, and the file after each change', async () => {
    const put = (key, options) => req('PUT', `/api/machine/settings/${key}`, options);
    const cases = [
      ['Jog', { body: { value: 1 } }, 404, 'Unknown machine setting: Jog'],
      ['nothing', {}, 404, 'Unknown machine setting: nothing'],
      ['jog', { body: [1] }, 400, 'The "value" field is required'],
      ['jog', { raw: '{"value":' }, 400, 'The "value" field is required'],
      ['jog', { body: {} }, 400, 'The "value" field is required'],
      ['probe', { body: { value: 'x'.repeat(65535) } }, 413, 'The value of probe is too large'],
      ['job', { body: { value: { version: 1 } } }, 400, 'The job setting needs linkMachineZ, in mm'],
      ['job', { body: { value: { linkMachineZ: -2 } } }, 400, 'The job setting has no version'],
      ['job', { body: { value: { version: 1, linkMachineZ: -2, spindleDwellSeconds: 61 } } }, 400,
        'The spindle dwell goes from 0 to 60 seconds'],
    ];
    for (const [key, options, status, msg] of cases) {
      const res = await put(key, options);
      assert.equal(res.status, status, `${key} ${JSON.stringify(options)}`);
      assert.match(res.headers['content-type'], /^application\/json/);
      assert.deepEqual(res.json, { msg }, key);
    }
    assert.deepEqual((await req('GET', '/api/machine/settings')).json, { settings: {} });

    const stored = [
      ['jog', null],
      ['wizards.squaring', { step: 2 }],
      ['probe', 'x'.repeat(65534)],  // its compact text is exactly 65,536 bytes
      ['job', { version: 1, linkMachineZ: -2, spindleDwellSeconds: '5' }],
      ['jog', { feed: 100 }],
    ];
    const expected = {};
    for (const [key, value] of stored) {
      const res = await put(key, { body: { value } });
      assert.equal(res.status, 200, key);
      assert.equal(res.text, JSON.stringify({ key }));
      expected[key] = value;
      assert.deepEqual(storedConfig(server).machineSettings, expected, key);
    }
    const listed = await req('GET', '/api/machine/settings');
    assert.deepEqual(listed.json, { settings: expected });
    // Members in byte order: a dotted key is one member name.
    assert.deepEqual(Object.keys(listed.json.settings), ['job', 'jog', 'probe', 'wizards.squaring']);
  });

  test('a stored setting reaches every connected app as "machine:settings"; a refused one does not', async () => {
    const apps = [await connectApp(server, token), await connectApp(server, token)];
    try {
      assert.equal((await req('PUT', '/api/machine/settings/Laser', { body: { value: 1 } })).status, 404);
      assert.equal((await req('PUT', '/api/machine/settings/job', { body: { value: {} } })).status, 400);
      assert.equal((await req('PUT', '/api/machine/settings/laser', { body: { value: { power: 80 } } })).status, 200);
      for (const app of apps) {
        await until(() => app.all('machine:settings').length > 0);
        assert.deepEqual(app.all('machine:settings')[0].args, [{ key: 'laser', value: { power: 80 } }]);
      }
    } finally {
      for (const app of apps) app.close();
    }
    await req('PUT', '/api/machine/settings/laser', { body: { value: null } });
  });

  test('tool record: empty, refused paths, stored members, and no DELETE', async () => {
    const empty = await req('GET', '/api/tool');
    assert.equal(empty.status, 200);
    assert.equal(empty.text, '');
    assert.equal(empty.headers['content-type'], undefined);

    const refused = await req('POST', '/api/tool', { body: { toolChangeX: 1, jog: 2, probe: { x: 3 } } });
    assert.equal(refused.status, 400);
    assert.deepEqual(refused.json, { msg: 'Invalid keys specified: jog, probe.x' });
    assert.deepEqual(storedConfig(server).tool, {});

    const ok = await req('POST', '/api/tool', { body: { toolChangeX: 10, toolProbeCommand: 'G38.3' } });
    assert.equal(ok.status, 200);
    assert.equal(ok.text, '{"err":false}');
    assert.deepEqual(storedConfig(server).tool, { toolChangeX: 10, toolProbeCommand: 'G38.3' });
    for (const body of [{ toolChangeX: {} }, {}, [1]]) {
      const res = await req('POST', '/api/tool', { body });
      assert.equal(res.text, '{"err":false}', JSON.stringify(body));
    }
    const more = await req('POST', '/api/tool', { body: { touchPlateHeight: 9.5 } });
    assert.equal(more.status, 200);
    const tool = await req('GET', '/api/tool');
    assert.match(tool.headers['content-type'], /^application\/json/);
    assert.deepEqual(tool.json, { toolChangeX: 10, toolProbeCommand: 'G38.3', touchPlateHeight: 9.5 });
    assert.deepEqual(storedConfig(server).tool, tool.json);

    const deleted = await req('DELETE', '/api/tool');
    assert.equal(deleted.status, 405);
    assert.match(deleted.headers.allow, /GET/);
    assert.match(deleted.headers.allow, /POST/);
  });

  test('macros: creation, look-ups, changes and removal, with the file after each', async () => {
    const stored = () => storedConfig(server).macros;
    const refusals = [
      [{ name: '', content: 'G0' }, 'The "name" parameter must not be empty'],
      [{ name: 5, content: 'G0' }, 'The "name" parameter must not be empty'],
      [{ content: 'G0' }, 'The "name" parameter must not be empty'],
      [{ name: 'n' }, 'The "content" parameter must not be empty'],
      [{ name: 'n', content: '' }, 'The "content" parameter must not be empty'],
    ];
    for (const [body, msg] of refusals) {
      const res = await req('POST', '/api/macros', { body });
      assert.equal(res.status, 400, JSON.stringify(body));
      assert.deepEqual(res.json, { msg });
    }
    assert.deepEqual((await req('GET', '/api/macros')).json, { records: [] });

    const made = await req('POST', '/api/macros', { body: { name: 'Probe', content: 'G38.2 Z-5', extra: 1 } });
    assert.equal(made.status, 200);
    assert.equal(made.text, '{"err":null}');
    const [macro] = stored();
    assert.deepEqual(Object.keys(macro).sort(), ['content', 'id', 'mtime', 'name']);
    const id = macro.id;
    const list = await req('GET', '/api/macros');
    assert.deepEqual(list.json, { records: [macro] });
    assert.deepEqual(Object.keys(list.json.records[0]), ['content', 'id', 'mtime', 'name']);
    assert.deepEqual((await req('GET', `/api/macros/${id}`)).json, macro);

    for (const [method, body] of [['GET'], ['PUT', { name: 'x' }], ['DELETE']]) {
      const res = await req(method, '/api/macros/no-such-id', { body });
      assert.equal(res.status, 404, method);
      assert.deepEqual(res.json, { msg: 'Not found' }, method);
    }

    const changes = [
      [{ content: 'G38.2 Z-9' }, { name: 'Probe', content: 'G38.2 Z-9' }],
      [{ name: null }, { name: 'Probe', content: 'G38.2 Z-9' }],
      [{ name: 12 }, { name: '12', content: 'G38.2 Z-9' }],
      [{ name: '' }, { name: '', content: 'G38.2 Z-9' }],
    ];
    let mtime = macro.mtime;
    for (const [body, after] of changes) {
      const res = await req('PUT', `/api/macros/${id}`, { body });
      assert.equal(res.text, '{"err":null}', JSON.stringify(body));
      const [now] = stored();
      assert.equal(now.name, after.name, JSON.stringify(body));
      assert.equal(now.content, after.content, JSON.stringify(body));
      assert.ok(now.mtime >= mtime);
      mtime = now.mtime;
    }

    const removed = await req('DELETE', `/api/macros/${id}`);
    assert.equal(removed.text, '{"err":null}');
    assert.deepEqual(stored(), []);
    assert.equal((await req('GET', `/api/macros/${id}`)).status, 404);
  });

  test('a save that fails answers 500 and changes nothing, in memory or on disk', async () => {
    await req('POST', '/api/macros', { body: { name: 'Keep', content: 'G0 X0' } });
    const [kept] = storedConfig(server).macros;
    const before = fs.readFileSync(configFile(server), 'utf8');
    const settingsBefore = (await req('GET', '/api/machine/settings')).json;
    const toolBefore = (await req('GET', '/api/tool')).json;
    const blocker = `${configFile(server)}.tmp`;
    fs.mkdirSync(blocker);
    try {
      const failing = [
        ['PUT', '/api/machine/settings/jog', { value: 'lost' }, /^Cannot save the machine settings: ./],
        ['PUT', '/api/machine/settings/laser', { value: 'new' }, /^Cannot save the machine settings: ./],
        ['POST', '/api/tool', { toolChangeY: 4 }, /^Cannot save the tool settings: ./],
        ['POST', '/api/macros', { name: 'New', content: 'G1' }, /^Cannot save the macros: ./],
        ['PUT', `/api/macros/${kept.id}`, { name: 'Changed' }, /^Cannot save the macros: ./],
        ['DELETE', `/api/macros/${kept.id}`, undefined, /^Cannot save the macros: ./],
      ];
      for (const [method, target, body, msg] of failing) {
        const res = await req(method, target, { body });
        assert.equal(res.status, 500, `${method} ${target}`);
        assert.deepEqual(Object.keys(res.json), ['msg']);
        assert.match(res.json.msg, msg);
      }
      assert.deepEqual((await req('GET', '/api/machine/settings')).json, settingsBefore);
      assert.deepEqual((await req('GET', '/api/tool')).json, toolBefore);
      assert.deepEqual((await req('GET', '/api/macros')).json, { records: [kept] });
    } finally {
      fs.rmdirSync(blocker);
    }
    assert.equal(fs.readFileSync(configFile(server), 'utf8'), before);
    // The next save writes only what the apps were told was kept.
    assert.equal((await req('POST', '/api/tool', { body: {} })).status, 200);
    const after = storedConfig(server);
    assert.deepEqual(after.machineSettings, settingsBefore.settings);
    assert.deepEqual(after.tool, toolBefore);
    assert.deepEqual(after.macros, [kept]);
  });

  describe('watch folder', () => {
    before(() => {
      fs.mkdirSync(path.join(watch, 'A'));
      fs.writeFileSync(path.join(watch, 'A', 'x.nc'), 'G0 X1\n');
      fs.writeFileSync(path.join(watch, 'b.nc'), 'G0 X2\nG0 Y2\n');
      fs.writeFileSync(path.join(watch, 'Zeta'), 'z');
      fs.writeFileSync(path.join(watch, 'alpha'), 'al');
      fs.writeFileSync(path.join(watch, '.hidden'), 'secret');
      fs.mkdirSync(path.join(watch, '.git'));
      fs.writeFileSync(path.join(outside, 'secret.nc'), 'G0 X99\n');
      fs.symlinkSync(path.join(outside, 'secret.nc'), path.join(watch, 'out.nc'));
      fs.symlinkSync(outside, path.join(watch, 'outdir'));
      fs.symlinkSync('b.nc', path.join(watch, 'inside.nc'));
      fs.symlinkSync('../b.nc', path.join(watch, 'A', 'up.nc'));
      execFileSync('mkfifo', [path.join(watch, 'pipe')]);
      fs.writeFileSync(path.join(watch, 'old.nc'), 'G0\n');
      execFileSync('touch', ['-a', '-m', '-d', '1969-06-01T00:00:00Z', path.join(watch, 'old.nc')]);
      // A name that is not UTF-8: "f", 0xFF, ".nc".
      fs.writeFileSync(Buffer.concat([Buffer.from(`${watch}/f`), Buffer.from([0xff]), Buffer.from('.nc')]), 'raw');
    });

    test('status', async () => {
      assert.equal((await req('GET', '/api/watch/status')).text, '{"configured":true}');
    });

    test('the listing: names in byte order, dot files left out, links that lead out shown as links', async () => {
      const res = await req('GET', '/api/watch/files');
      assert.equal(res.status, 200);
      assert.deepEqual(Object.keys(res.json), ['configured', 'files', 'path']);
      assert.equal(res.json.path, '');
      assert.equal(res.json.configured, true);
      const files = res.json.files;
      for (const f of files) assert.deepEqual(Object.keys(f), ['atime', 'ctime', 'mtime', 'name', 'size', 'type']);
      const byName = Object.fromEntries(files.map((f) => [f.name, f]));
      assert.deepEqual(files.map((f) => f.name),
        ['A', 'Zeta', 'alpha', 'b.nc', 'f\uFFFD.nc', 'inside.nc', 'old.nc', 'out.nc', 'outdir', 'pipe']);
      assert.equal(byName.A.type, 'd');
      assert.equal(byName['b.nc'].type, 'f');
      assert.equal(byName['b.nc'].size, 12);
      assert.equal(byName['inside.nc'].type, 'f');
      assert.equal(byName['inside.nc'].size, 12);
      assert.equal(byName['out.nc'].type, '');
      assert.equal(byName.outdir.type, '');
      assert.equal(byName.pipe.type, '');
      assert.equal(byName['f\uFFFD.nc'].size, 3);
      assert.match(byName['b.nc'].mtime, TIME);
      assert.match(byName['b.nc'].atime, TIME);
      assert.equal(byName['old.nc'].mtime, null);
      assert.equal(byName['old.nc'].atime, null);
    });

    test('paths: refused, never clamped to the folder', async () => {
      const listed = async (query, method = 'GET', body) => {
        const res = await req(method, `/api/watch/files${query}`, { body });
        assert.equal(res.status, 200, query);
        return res.json;
      };
      const names = async (query, method, body) => (await listed(query, method, body)).files.map((f) => f.name);
      assert.deepEqual(await names('?path=A'), ['up.nc', 'x.nc']);
      assert.deepEqual(await names('?path=%5CA'), ['up.nc', 'x.nc']);
      assert.deepEqual(await names('?path=/A/../A/.'), ['up.nc', 'x.nc']);
      for (const refused of ['..', 'A/../..', 'C:', 'C:A', 'A%00', '%00', 'outdir', 'b.nc', 'missing']) {
        const answer = await listed(`?path=${refused}`);
        assert.deepEqual(answer.files, [], refused);
        assert.equal(answer.path, decodeURIComponent(refused), refused);
      }
      // A JSON body wins over the query unless its text is empty or not a text.
      assert.deepEqual(await names('?path=missing', 'POST', { path: 'A' }), ['up.nc', 'x.nc']);
      assert.deepEqual(await names('?path=A', 'POST', { path: '' }), ['up.nc', 'x.nc']);
      assert.deepEqual(await names('?path=A', 'POST', { path: 5 }), ['up.nc', 'x.nc']);
      const broken = await req('GET', '/api/watch/files?path=%FF');
      assert.equal(broken.status, 400);
      assert.equal(broken.text, 'Failed to deserialize query string: invalid UTF-8');
    });

    test('files: served whole with their length, anything else is not found', async () => {
      const served = [['b.nc', 'G0 X2\nG0 Y2\n'], ['inside.nc', 'G0 X2\nG0 Y2\n'], ['A/up.nc', 'G0 X2\nG0 Y2\n'],
        ['/A/x.nc', 'G0 X1\n'], ['A\\x.nc', 'G0 X1\n']];
      for (const [name, bytes] of served) {
        const res = await req('GET', `/api/watch/file?file=${encodeURIComponent(name)}`);
        assert.equal(res.status, 200, name);
        assert.equal(res.headers['content-type'], 'application/octet-stream');
        assert.equal(res.headers['content-length'], String(Buffer.byteLength(bytes)));
        assert.equal(res.text, bytes, name);
      }
      const post = await req('POST', '/api/watch/file?file=missing', { body: { file: 'b.nc' } });
      assert.equal(post.text, 'G0 X2\nG0 Y2\n');
      for (const name of ['A', 'out.nc', 'outdir/secret.nc', 'pipe', '../outside/secret.nc', 'C:b.nc', 'b.nc\0', '',
        'missing']) {
        const res = await req('GET', `/api/watch/file?file=${encodeURIComponent(name)}`);
        assert.equal(res.status, 404, JSON.stringify(name));
        assert.deepEqual(res.json, { msg: 'File not found' }, JSON.stringify(name));
      }
    });
  });

  test('downloads without a loaded job', async () => {
    const program = await req('GET', `/api/gcode/${'A'.repeat(64)}`);
    assert.equal(program.status, 404);
    assert.deepEqual(program.json, { msg: 'This program is not the one loaded.' });
    for (const target of ['/api/job/j/1/product', '/api/job/j/+1/provenance', '/api/job/j/-1/product',
      '/api/job/j/18446744073709551616/product']) {
      const res = await req('GET', target);
      assert.equal(res.status, 404, target);
      assert.deepEqual(res.json, { msg: 'This revision of the job is no longer on the server.' }, target);
    }
  });

  test('history and surface maps without runs or a loaded job', async () => {
    const jobs = await req('GET', '/api/jobs');
    assert.equal(jobs.status, 200);
    assert.equal(jobs.text, '{"complete":true,"jobs":[],"total":0}');
    const program = await req('GET', '/api/jobs/nobody/program');
    assert.equal(program.status, 404);
    assert.deepEqual(program.json, { msg: "This job's program is no longer kept." });

    // A stored map is not served while no job is loaded; names are checked all the same.
    const text = '{"version":1,"probedAt":0,"probedWith":{"wcs":"G54","wco":{"x":0.0,"y":0.0,"z":0.0}},"units":"mm","points":[]}';
    const name = crypto.createHash('sha256').update(text).digest('hex');
    fs.mkdirSync(path.join(server.dir, 'surface-maps'), { recursive: true });
    fs.writeFileSync(path.join(server.dir, 'surface-maps', `${name}.json`), text);
    for (const asked of [name, name.toUpperCase(), name.slice(1), 'x']) {
      const res = await req('GET', `/api/surface-maps/${asked}`);
      assert.equal(res.status, 404, asked);
      assert.deepEqual(res.json, { msg: 'This surface map is no longer on the server.' });
    }
  });
});

describe('machine routes without a watch folder', () => {
  let server;
  let token;
  before(async () => {
    const dir = makeDataDir();
    server = await startCore({ dir, tls: false, args: ['--watch-directory', path.join(dir, 'missing')] });
    token = await pairedToken(server);
  });
  after(async () => { await server.stop(); });

  test('the watch routes say that none is configured', async () => {
    const req = (target) => call(server, 'GET', target, { token });
    assert.equal((await req('/api/watch/status')).text, '{"configured":false}');
    assert.equal((await req('/api/watch/files?path=..')).text, '{"configured":false,"files":[],"path":".."}');
    const file = await req('/api/watch/file?file=a.nc');
    assert.equal(file.status, 404);
    assert.deepEqual(file.json, { msg: 'No watch folder configured on the server' });
  });
});

// The same routes over TLS, with HTTP/2 by preface as well as HTTP/1.1.
describe('machine routes over TLS and HTTP/2', () => {
  let server;
  let token;
  let client;
  let watch;
  const h2 = (method, target, body) => new Promise((resolve, reject) => {
    const headers = { ':method': method, ':path': target, authorization: `Bearer ${token}` };
    if (body !== undefined) headers['content-type'] = 'application/json';
    const stream = client.request(headers);
    let answer;
    const chunks = [];
    stream.on('response', (h) => { answer = h; });
    stream.on('data', (c) => chunks.push(c));
    stream.on('end', () => resolve({ status: answer[':status'], headers: answer, text: Buffer.concat(chunks).toString() }));
    stream.on('error', reject);
    stream.end(body === undefined ? undefined : JSON.stringify(body));
  });

  before(async () => {
    const dir = makeDataDir();
    watch = path.join(dir, 'watched');
    fs.mkdirSync(watch);
    fs.writeFileSync(path.join(watch, 'a.nc'), 'G0 X1\n'.repeat(30000));
    server = await startCore({ dir, args: ['--watch-directory', watch] });
    token = await pairedToken(server);
    client = http2.connect(`https://127.0.0.1:${server.port}`, {
      createConnection: () => tls.connect({ host: '127.0.0.1', port: server.port, rejectUnauthorized: false,
        ALPNProtocols: ['http/1.1'] }),
    });
  });
  after(async () => {
    client?.close();
    await server.stop();
  });

  test('settings, tool and macros', async () => {
    const put = await h2('PUT', '/api/machine/settings/laser', { value: { power: 0.5 } });
    assert.equal(put.status, 200);
    assert.equal(put.text, '{"key":"laser"}');
    assert.equal((await h2('GET', '/api/machine/settings')).text, '{"settings":{"laser":{"power":0.5}}}');
    const refused = await h2('PUT', '/api/machine/settings/Laser', { value: 1 });
    assert.equal(refused.status, 404);
    assert.equal(refused.text, '{"msg":"Unknown machine setting: Laser"}');
    const tool = await h2('GET', '/api/tool');
    assert.equal(tool.status, 200);
    assert.equal(tool.text, '');
    assert.equal(tool.headers['content-type'], undefined);
    assert.equal((await h2('POST', '/api/tool', { toolChangeZ: -5 })).text, '{"err":false}');
    assert.equal((await h2('DELETE', '/api/tool')).status, 405);
    assert.equal((await h2('POST', '/api/macros', { name: 'a', content: 'G0' })).text, '{"err":null}');
    assert.equal(JSON.parse((await h2('GET', '/api/macros')).text).records.length, 1);
    assert.deepEqual(storedConfig(server).tool, { toolChangeZ: -5 });
  });

  test('watch folder over HTTP/2 and over TLS with HTTP/1.1', async () => {
    const listed = JSON.parse((await h2('GET', '/api/watch/files')).text);
    assert.deepEqual(listed.files.map((f) => f.name), ['a.nc']);
    const file = await h2('GET', '/api/watch/file?file=a.nc');
    assert.equal(file.status, 200);
    assert.equal(file.headers['content-length'], String(6 * 30000));
    assert.equal(file.text, 'G0 X1\n'.repeat(30000));
    const missing = await h2('POST', '/api/watch/file', { file: '../a.nc' });
    assert.equal(missing.status, 404);
    assert.equal(missing.text, '{"msg":"File not found"}');

    const plain = await call(server, 'GET', '/api/watch/file?file=a.nc', { token });
    assert.equal(plain.status, 200);
    assert.equal(plain.bytes.length, 6 * 30000);
  });
});
