// The scripted controllers themselves, driven over their pseudo-terminal as
// a sender would: the moments in which real firmware's status report does
// not describe what it holds, which the server's tests rely on.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { afterEach, describe, test } from 'node:test';
import { until } from './support/pair_client.mjs';
import { startPlannerGrbl } from './support/planner_grbl.mjs';

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// The sender's end of the port: what it wrote, what came back.
function openPort(path) {
  const fd = fs.openSync(path, 'r+');
  const port = { text: '', fd };
  const reader = fs.createReadStream(null, { fd, autoClose: false });
  reader.on('error', () => {});
  reader.on('data', (d) => { port.text += d.toString('latin1'); });
  port.write = (text) => fs.writeSync(fd, text, null, 'latin1');
  port.since = (from) => port.text.slice(from);
  port.oks = () => (port.text.match(/^ok$/gm) ?? []).length;
  // The answer to one "?" sent now.
  port.status = async () => {
    const from = port.text.length;
    port.write('?');
    return until(() => port.since(from).match(/<[^>]*>/)?.[0], 3000);
  };
  // Once the other end is gone, so that the read in flight returns; the
  // reader closes the descriptor.
  port.close = async () => {
    await new Promise((resolve) => { reader.once('close', resolve); reader.destroy(); });
  };
  return port;
}

const moves = (n, feed = 3000) => [`G21 G90 G1 F${feed}`, ...Array.from({ length: n }, (_, i) => `G1 X${i % 2 ? 0 : 10} Y${i}`)];

describe('the scripted firmware', () => {
  let grbl;
  let port;
  afterEach(async () => {
    await grbl?.stop();
    await port?.close();
    port = null;
    grbl = null;
  });

  async function start(options) {
    grbl = await startPlannerGrbl(options);
    port = openPort(grbl.path);
    port.write('\n');
    await until(() => port.oks() === 1, 3000);
  }

  for (const [firmware, welcome] of [['grblHAL', /GrblHAL 1\.1f/], ['FluidNC', /FluidNC v3/]]) {
    for (const wait of ['G4 P0.6', 'M3 S1000']) {
      test(`${firmware}: during "${wait}" a report says Idle while the lines behind it wait; then a burst and motion`, async () => {
        await start({ firmware, spindleDelayMs: 600 });
        assert.match(port.text, welcome);
        const lines = moves(6);
        const from = port.oks();
        port.write(`${wait}\n${lines.join('\n')}\n`);
        await sleep(150);
        assert.match(await port.status(), /^<Idle\|MPos:0\.000,0\.000,0\.000\|FS:0,/);
        assert.equal(port.oks(), from, 'nothing is answered during the wait');
        assert.equal(grbl.unread(), `${lines.join('\n')}\n`);
        await until(() => port.oks() === from + 1 + lines.length, 3000);
        assert.match(await port.status(), /^<Run\|/);
        assert.deepEqual(grbl.acknowledged.slice(-lines.length - 1), [wait, ...lines]);
      });
    }

    test(`${firmware}: a reset during a wait is a reset at rest, and a feed hold in it stands at once`, async () => {
      await start({ firmware, holdMs: 60000 });
      port.write('G4 P5\nG1 X5 F100\n');
      await sleep(100);
      port.write('!');
      assert.match(await port.status(), /^<Hold:0\|/);
      const from = port.text.length;
      port.write('\x18');
      await until(() => /GrblHAL|FluidNC/.test(port.since(from)), 3000);
      assert.doesNotMatch(port.since(from), /ALARM/);
      assert.equal(grbl.resets.at(-1).inMotion, false);
      assert.match(await port.status(), /^<Idle\|/);
      assert.equal(grbl.acknowledged.includes('G1 X5 F100'), false);
    });

    test(`${firmware}: a refused line is answered on reading while the lines before it still run`, async () => {
      await start({ firmware });
      port.write('G21 G90 G1 F600\nG1 X10\nG1 X0 Q5\n');
      await until(() => /error:/.test(port.text), 3000);
      assert.match(await port.status(), /^<Run\|/);
      assert.equal(grbl.refused[0].code, firmware === 'FluidNC' ? 36 : 20);
    });
  }

  test('FluidNC: 128 bytes of receive buffer', async () => {
    await start({ firmware: 'FluidNC' });
    port.write('G4 P1\n');
    port.write(`${'G1 X1 F100 (this line is long enough)\n'.repeat(4)}`);
    await sleep(100);
    assert.equal(grbl.overflowed, true);
  });

  test('GRBL 1.1h: a feed hold keeps what it planned, leaves the rest unread and runs nothing until ~', async () => {
    await start({ firmware: 'grbl' });
    const lines = moves(30, 600);
    port.write(`${lines.slice(0, 18).join('\n')}\n`);
    await until(() => grbl.acknowledged.length >= 16, 3000);
    await sleep(100);
    port.write('!');
    await sleep(100);
    const answered = port.oks();
    const unread = grbl.unread();
    assert.ok(unread.length > 0);
    const held = await port.status();
    assert.match(held, /^<Hold:0\|/);
    await sleep(500);
    assert.equal(await port.status(), held, 'nothing runs in a hold');
    assert.equal(port.oks(), answered);
    assert.equal(grbl.unread(), unread);
    port.write('~');
    await until(() => port.oks() > answered, 3000);
    assert.match(await port.status(), /^<Run\|/);
  });

  test('GRBL 1.1h: after a soft-limit alarm no "?" is answered until a reset', async () => {
    await start({ firmware: 'grbl', softLimit: ({ x }) => x > 100 });
    port.write('G0 X500\n');
    await until(() => /ALARM:2/.test(port.text), 3000);
    const from = port.text.length;
    port.write('?');
    await sleep(300);
    assert.doesNotMatch(port.since(from), /</);
    port.write('\x18');
    await until(() => /Grbl 1\.1h/.test(port.since(from)), 3000);
    assert.match(await port.status(), /^<Alarm\|/);
  });

  for (const homing of [false, true]) {
    test(`a board that loses power mid-job comes back on the same port${homing ? ' in Alarm (homing on)' : ''}`, async () => {
      await start({ firmware: 'grbl' });
      const lines = moves(30, 600);
      port.write(`${lines.join('\n')}\n`);
      await until(() => grbl.acknowledged.length >= 10, 3000);
      await sleep(200);
      const answered = port.oks();
      const from = port.text.length;
      await grbl.powerCycle({ homing, offMs: 200 });
      await until(() => /Grbl 1\.1h \['\$' for help\]/.test(port.since(from)), 3000);
      if (homing) assert.match(port.since(from), /\[MSG:'\$H'\|'\$X' to unlock\]/);
      assert.doesNotMatch(port.since(from), /ALARM:/);
      assert.match(await port.status(), new RegExp(`^<${homing ? 'Alarm' : 'Idle'}\\|MPos:0\\.000,0\\.000,0\\.000\\|`));
      await sleep(300);
      assert.equal(port.oks(), answered, 'the lines sent before are never answered');
      assert.equal(grbl.unread(), '');
      assert.equal(grbl.powerCycles.length, 1);
    });
  }
});
