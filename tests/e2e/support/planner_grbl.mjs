// A scripted GRBL 1.1h on a raw pseudo-terminal (socat) that answers the way
// the firmware does: a line is answered "ok" once it is parsed and planned,
// not once it has run. Motion lines go into a planner of 15 blocks and run
// later, in order, at their programmed feed; while the planner is full the
// lines wait in the 128-byte receive buffer and no "ok" comes. A status
// report tells the executing position; a refused line gets "error:N" while the
// lines planned around it run on; a reset (0x18) in motion answers "ALARM:3";
// a move outside the soft limits answers "ALARM:2" and waits for a reset.
// "$H" from rest starts a homing cycle that lasts until the test ends it
// (finishHoming()): the machine reports "Home", parses nothing meanwhile,
// then stands at the origin and answers "ok"; a reset during it answers
// "ALARM:6".
//
// A word without a number answers "error:2", a letter GRBL has no word for
// "error:20".
//
// With firmware 'grblHAL' it answers as grblHAL does instead: its own greeting
// and "[OPT:VNML+,100,1024,3,0]", a planner of 100 blocks and a receive buffer
// of 1024 bytes; after a refused line it refuses every following G-code line
// with the same error, without running it, until it reads a "$" line, an
// empty line or a soft reset; and a "$" line while it is not Idle answers
// "error:8".
//
// With firmware 'FluidNC' it answers as FluidNC does: its own greeting and
// "$I", a planner of 16 blocks and a receive buffer of 128 bytes, no error
// state, and a line with a word letter it has no use for refused with
// "error:36" where GRBL says "error:20".
//
// grblHAL and FluidNC run a dwell (G4 P…) or a spindle wait with an empty
// planner, as the firmware does: while it lasts they read nothing more, a
// status report says "Idle" (a feed hold then stands at once in "Hold:0" and
// the wait goes on after "~"; a reset is a reset at rest, no "ALARM:3"), and
// the lines sent behind it wait unanswered in the receive buffer; when it
// ends they are read, answered "ok" in a burst as they are planned, and the
// machine moves at once. A line is refused as soon as it is read, while the
// lines planned before it still run.
//
// A feed hold keeps what the planner holds and reads more only while the
// planner has room: the rest stays unread in the receive buffer (unread())
// and nothing more runs until "~" or a reset.
//
// After a soft-limit alarm GRBL 1.1h answers no "?" until it is reset.
//
// An empty line is answered "ok", as the firmware does for syncing.
//
// Options: softLimit(target) → true when a move to {x, y, z} is outside the
// machine's travel; rapidRate (mm/min, default 6000); firmware ('grbl', the
// default, 'grblHAL' or 'FluidNC'); spindleDelayMs (default 0: none): with it
// M3, M4 and M5 that start, stop or change the spindle wait for the planner
// to empty, then wait that long for the spindle (a spindle wait) before their
// "ok", as a spindle's spin-up and spin-down delays do; errorCodes (an
// object overriding the firmware's codes: {word, gcode}, what a line with an
// unknown word letter or G code is refused with); refusal(text) → a code the
// line is refused with, or null (default) for the firmware's own rules;
// settingRefusal(text) → the code a "$" line (a setting written) is refused
// with, or null (default: taken); noise(report) → the status report as the line
// delivers it (default: unchanged); spindle (true: M3, M4 and M5 with S run a spindle
// that the status report shows, "FS:feed,speed" and "A:S" or "A:C", and a
// reset stops); holdMs (how long a feed hold takes to bring the machine to
// rest: "Hold:1" until then, "Hold:0" after; default 0); network (true: a
// network machine on a loopback TCP port, named tcp://127.0.0.1:port,
// instead of a pseudo-terminal; dropLink(halfLine) then ends the link while
// the machine runs on what it has planned: the lines it had not read go with
// the link's stream, but the start of the line it was reading (halfLine)
// stays, and the next link is not greeted); settings (an object of setting
// lines, {'$110': '6000', ...}, that "$$" reports before its "ok"; none by
// default); segments (default 0): the step segments the machine prepares
// ahead, each at most 10 ms of one block's motion, as GRBL's step-segment
// buffer (6 on GRBL 1.1h, 10 on grblHAL): the planner frees a block once its
// last segment is prepared, not once it has run, so the buffer holds the
// tails of up to that many blocks beyond the planner's.
// The test reads: lines (every line received, in order), executing() (the
// text of the line the machine executes, or null), acknowledged (the texts
// answered "ok", in order), refused ({text, code} of each line answered with
// an error, in order), resets (for each 0x18 or restart():
// {executing, inMotion}),
// raw (every byte received, real-time ones included, as latin1 text),
// closes (on a network machine: raw's length when each link ended),
// spindle() (its speed, 0 when off), position() ([x, y, z] now). restart()
// is the board resetting by itself, as one does when its port closes: it
// stops where it is, forgets what it planned and greets whoever opens the
// port next. Without it the machine runs on through what it holds when the
// port closes, as most boards do. powerCycle({homing, offMs}) is the board
// losing power mid-job and coming back on the same open port: it forgets
// everything (what it planned, what it had not read, its position), reads
// nothing for offMs (default 0), then greets at once ("Grbl 1.1h ['$' for
// help]" on GRBL) and stands Idle at 0,0,0, or with homing on boots into
// Alarm with "[MSG:'$H'|'$X' to unlock]" and no "ALARM:" line; the lines sent
// before it are never answered. Each is noted in powerCycles ({executing,
// inMotion}); it resolves once the board is back. unread() is the text of the
// receive buffer the machine has not read yet.
import assert from 'node:assert/strict';
import net from 'node:net';
import { makeDataDir, startCore } from './core_server.mjs';
import { until } from './pair_client.mjs';
import { connectApp, openControllerPty, pairFirstDevice } from './machine.mjs';

const PARSER = '[GC:G0 G54 G17 G21 G90 G94 M5 M9 T0 F0 S0]\r\n';
const FIRMWARE = {
  grbl: {
    welcome: "\r\nGrbl 1.1h ['$' for help]\r\n",
    buildInfo: '[VER:1.1h.20190825:]\r\n[OPT:V,15,128]\r\n',
    plannerBlocks: 15,
    rxBuffer: 128,
    errorState: false,
    busyRefusal: false,
    idleWaits: false,
    codes: { word: 20, gcode: 20 },
  },
  grblHAL: {
    welcome: "\r\nGrblHAL 1.1f ['$' or '$HELP' for help]\r\n",
    buildInfo: '[VER:1.1f.20231210:]\r\n[OPT:VNML+,100,1024,3,0]\r\n[FIRMWARE:grblHAL]\r\n',
    plannerBlocks: 100,
    rxBuffer: 1024,
    errorState: true,
    busyRefusal: true,
    idleWaits: true,
    codes: { word: 20, gcode: 20 },
  },
  FluidNC: {
    welcome: "\r\nGrbl 3.7 [FluidNC v3.7.17 (noradio) '$' for help]\r\n",
    buildInfo: '[VER:3.7 FluidNC v3.7.17:]\r\n[OPT:PHS]\r\n[MSG: Machine: Default]\r\n',
    plannerBlocks: 16,
    rxBuffer: 128,
    errorState: false,
    busyRefusal: false,
    idleWaits: true,
    codes: { word: 36, gcode: 20 },
  },
};
// The word letters GRBL reads; any other answers "error:20".
const KNOWN_WORDS = new Set('FGIJKLMNPRSTXYZ');
// The G codes GRBL 1.1h knows; any other answers "error:20".
const KNOWN_G = new Set(['0', '1', '2', '3', '4', '10', '17', '18', '19', '20', '21', '28', '28.1', '30', '30.1',
  '38.2', '38.3', '38.4', '38.5', '40', '43.1', '49', '53', '54', '55', '56', '57', '58', '59', '61', '80', '90',
  '91', '91.1', '92', '92.1', '93', '94']);

function words(line) {
  const text = line.replace(/\([^)]*\)/g, '').replace(/;.*$/, '').toUpperCase().replace(/\s+/g, '');
  return [...text.matchAll(/([A-Z])([-+]?[0-9]*\.?[0-9]+)/g)].map((m) => [m[1], m[2]]);
}

// The error a G-code line is refused with before it is planned, or null.
function refusal(line, codes) {
  const text = line.replace(/\([^)]*\)/g, '').replace(/;.*$/, '').toUpperCase().replace(/\s+/g, '');
  for (const m of text.matchAll(/([A-Z])([-+]?[0-9]*\.?[0-9]+)?/g)) {
    if (!KNOWN_WORDS.has(m[1])) return codes.word;
    if (m[2] === undefined) return 2;
  }
  return null;
}

const SEGMENT_MS = 10;

export async function startPlannerGrbl({
  softLimit = () => false, rapidRate = 6000, firmware = 'grbl', noise = (r) => r, spindle = false, holdMs = 0,
  network = false, settings = {}, segments = 0, spindleDelayMs = 0, errorCodes = {}, refusal: ownRefusal = () => null,
  probing = false,
  settingRefusal = () => null,
} = {}) {
  const { welcome: WELCOME, buildInfo, plannerBlocks: PLANNER_BLOCKS, rxBuffer: RX_BUFFER } = FIRMWARE[firmware];
  const { idleWaits, busyRefusal } = FIRMWARE[firmware];
  const codes = { ...FIRMWARE[firmware].codes, ...errorCodes };
  const tracksSpindle = spindle || spindleDelayMs > 0;
  const grbl = {
    lines: [], acknowledged: [], refused: [], resets: [], powerCycles: [], overflowed: false, raw: '', closes: [],
  };
  let errorState = null;       // grblHAL: the error every G-code line gets until it is cleared
  let spindleSpeed = 0;        // with `spindle`: its speed while on, else 0
  let spindleWord = 'S';       // "S" clockwise (M3), "C" counter-clockwise (M4)
  let sWord = 0;               // the last S word
  let heldAt = 0;              // when the last feed hold began
  let welcomed = false;
  let off = false;             // powerCycle(): the board is without power and reads nothing
  let state = 'Idle';          // Idle, Run, Hold, Home, Alarm
  let critical = false;        // a soft-limit alarm waits for a reset
  let rx = '';                 // the receive buffer: bytes of lines not yet parsed
  const planner = [];          // {text, from, to, ms, done (ms run so far), dwell}
  let pos = [0, 0, 0];
  let absolute = true;
  let rapid = false;
  let feed = 0;
  let startedAt = 0;           // when the head block last started or went on
  let timer = null;
  let preparing = null;        // while segments are prepared ahead, freed blocks let more lines in

  let pty = null;
  const write = (text) => pty.write(text);

  // ---- probing (option `probing`) -------------------------------------------
  // With `probing`, a G38.2 to G38.5 line is a probe, run as GRBL 1.1h runs
  // one: it waits for the planner to empty, then moves, and its "ok" comes
  // only when the move has ended. There is nothing under this probe: G38.2
  // and G38.4 end in "ALARM:5" and the report of the last probe that touched
  // (none: 0,0,0) with 0, then the "ok" of the line, and the machine stays in
  // alarm; G38.3 and G38.5 end with the report and the "ok".
  let probeBlock = null;  // the probe in the planner until its move ends
  const isProbe = (g) => probing && g.some((code) => ['38.2', '38.3', '38.4', '38.5'].includes(code));
  // A reset or a restart empties the planner, and the probe with it.
  const probeRunning = () => probeBlock !== null && planner.includes(probeBlock);
  const endProbe = () => {
    const { text, g } = probeBlock;
    probeBlock = null;
    if (['38.2', '38.4'].some((code) => g.includes(code))) {
      state = 'Alarm';
      write('ALARM:5\r\n');
    }
    write('[PRB:0.000,0.000,0.000:0]\r\n');
    answer(text, 'ok\r\n');
  };
  // ---- end of probing ---------------------------------------------------------

  const head = () => planner[0];
  // grblHAL and FluidNC: a dwell or spindle wait under way, the planner empty.
  const waiting = () => idleWaits && state === 'Run' && head()?.dwell === true;
  // Blocks from the head whose every segment is prepared: the planner has
  // freed them though the machine has yet to run them.
  const prepared = (now) => {
    let budget = segments;
    let count = 0;
    for (const block of planner) {
      if (block.dwell) break;
      const left = block === head() && state === 'Run' ? block.ms - block.done - (now - startedAt) : block.ms - block.done;
      const need = Math.max(1, Math.ceil(left / SEGMENT_MS));
      if (need > budget) break;
      budget -= need;
      count += 1;
    }
    return count;
  };
  const motionBlocks = () => planner.filter((b) => !b.dwell).length - (segments > 0 ? prepared(Date.now()) : 0);
  const fraction = (block, now) => (block.ms <= 0 ? 1 : Math.min(1, (block.done + (now - startedAt)) / block.ms));
  const position = () => {
    const block = head();
    if (!block || state !== 'Run' || block.dwell) return pos;
    const f = fraction(block, Date.now());
    return block.from.map((a, i) => a + (block.to[i] - a) * f);
  };
  grbl.executing = () => (state === 'Run' || state === 'Hold') && head() ? head().text : null;

  const schedule = () => {
    clearTimeout(timer);
    timer = null;
    const block = head();
    if (!block || state !== 'Run') return;
    const left = Math.max(0, block.ms - block.done);
    timer = setTimeout(() => {
      const finished = planner.shift();
      if (!finished.dwell) pos = finished.to;
      else if (finished.text !== null) answer(finished.text, 'ok\r\n');
      if (planner.length === 0) state = 'Idle';
      else startedAt = Date.now();
      if (finished === probeBlock) endProbe();
      schedule();
      parse();
    }, left);
  };

  const answer = (text, reply) => {
    if (reply === 'ok\r\n') grbl.acknowledged.push(text);
    write(reply);
  };
  const refuse = (text, code) => {
    grbl.refused.push({ text, code });
    if (FIRMWARE[firmware].errorState) errorState = code;
    write(`error:${code}\r\n`);
  };

  const plan = (block) => {
    planner.push(block);
    if (state === 'Idle') {
      state = 'Run';
      startedAt = Date.now();
      schedule();
    }
  };

  // Takes lines out of the receive buffer for as long as the planner has
  // room: GRBL parses one line at a time, and a full planner stops it.
  const parse = () => {
    for (;;) {
      if (critical || state === 'Home' || off || probeRunning()) return;
      // grblHAL and FluidNC read nothing while a dwell or spindle wait lasts.
      if (idleWaits && planner.some((b) => b.dwell)) return;
      const end = rx.indexOf('\n');
      if (end < 0) return;
      const text = rx.slice(0, end).trim();
      // grblHAL refuses at once, without a planner block, while in its error state.
      if (errorState !== null && text !== '' && !text.startsWith('$')) {
        rx = rx.slice(end + 1);
        grbl.lines.push(text);
        refuse(text, errorState);
        continue;
      }
      const parsed = words(text);
      const axes = parsed.filter(([w]) => 'XYZ'.includes(w));
      const g = parsed.filter(([w]) => w === 'G').map(([, v]) => String(Number(v)));
      const dwell = g.includes('4');
      const spindleWait = !text.startsWith('$') && state !== 'Alarm' && spindleDelayMs > 0
        && spindleChange(parsed) !== null;
      const needsBlock = !text.startsWith('$') && (axes.length > 0 || dwell);
      if (needsBlock && (motionBlocks() >= PLANNER_BLOCKS || planner.some((b) => b.dwell))) return;
      // A dwell or a spindle wait waits for the planner to empty before it starts.
      if ((dwell || spindleWait) && planner.length > 0) return;
      if (isProbe(g) && planner.length > 0) return;
      rx = rx.slice(end + 1);
      if (text === '' || text.startsWith('$')) errorState = null;
      if (text === '') { write('ok\r\n'); continue; }
      grbl.lines.push(text);
      if (text.startsWith('$') && busyRefusal && state !== 'Idle' && state !== 'Alarm') {
        write('error:8\r\n');
        continue;
      }
      if (text === '$G') { write(PARSER); answer(text, 'ok\r\n'); continue; }
      if (text === '$I') { write(buildInfo); answer(text, 'ok\r\n'); continue; }
      if (text === '$$') {
        write(Object.entries(settings).map(([key, value]) => `${key}=${value}\r\n`).join(''));
        answer(text, 'ok\r\n');
        continue;
      }
      if (text === '$X') {
        if (state === 'Alarm') { state = 'Idle'; write('[MSG:Caution: Unlocked]\r\n'); }
        answer(text, 'ok\r\n');
        continue;
      }
      if (text === '$H') {
        // System commands run only from rest; the answer comes with the cycle's end.
        if (state === 'Idle' || state === 'Alarm') state = 'Home';
        else write('error:8\r\n');
        continue;
      }
      if (text.startsWith('$')) {
        const code = settingRefusal(text);
        if (code !== null) refuse(text, code);
        else answer(text, 'ok\r\n');
        continue;
      }
      if (state === 'Alarm') { refuse(text, 9); continue; }
      const refused = ownRefusal(text) ?? refusal(text, codes) ?? (g.some((code) => !KNOWN_G.has(code)) ? codes.gcode : null);
      if (refused !== null) { refuse(text, refused); continue; }
      const change = spindleWait ? spindleChange(parsed) : null;
      for (const [w, v] of parsed) {
        if (w === 'G' && Number(v) === 90) absolute = true;
        if (w === 'G' && Number(v) === 91) absolute = false;
        if (w === 'G' && Number(v) === 0) rapid = true;
        if (w === 'G' && Number(v) === 1) rapid = false;
        if (w === 'F') feed = Number(v);
        if (w === 'S') sWord = Number(v);
        if (tracksSpindle && w === 'M' && (Number(v) === 3 || Number(v) === 4)) spindleWord = Number(v) === 3 ? 'S' : 'C';
      }
      if (tracksSpindle) {
        const m = parsed.filter(([w]) => w === 'M').map(([, v]) => Number(v));
        if (m.includes(5)) spindleSpeed = 0;
        else if (m.includes(3) || m.includes(4) || spindleSpeed > 0) spindleSpeed = sWord;
      }
      if (dwell) {
        const seconds = Number(parsed.find(([w]) => w === 'P')?.[1] ?? 0);
        plan({ text, dwell: true, ms: seconds * 1000, done: 0 });
        continue;
      }
      // The line's "ok" comes when the spindle is at speed; a move on the
      // same line is planned behind the wait.
      if (change !== null) plan({ text, dwell: true, ms: spindleDelayMs, done: 0 });
      if (axes.length === 0) { if (change === null) answer(text, 'ok\r\n'); continue; }
      const from = planner.length > 0 ? planner.at(-1).to : pos;
      const to = [...from];
      for (const [w, v] of axes) {
        const i = 'XYZ'.indexOf(w);
        to[i] = absolute ? Number(v) : to[i] + Number(v);
      }
      if (softLimit({ x: to[0], y: to[1], z: to[2] })) {
        // The firmware stops, flushes what it planned and locks until a reset.
        pos = position();
        planner.length = 0;
        rx = '';
        clearTimeout(timer);
        state = 'Alarm';
        critical = true;
        write('ALARM:2\r\n[MSG:Reset to continue]\r\n');
        return;
      }
      const distance = Math.hypot(...to.map((a, i) => a - from[i]));
      const rate = rapid ? rapidRate : feed;
      if (!(rate > 0)) { refuse(text, 22); continue; }
      if (isProbe(g)) {
        if (!(feed > 0)) { refuse(text, 22); continue; }
        probeBlock = { text, from, to, ms: (distance / feed) * 60000, done: 0, g };
        plan(probeBlock);
        continue;
      }
      plan({ text, from, to, ms: (distance / rate) * 60000, done: 0 });
      if (change === null) answer(text, 'ok\r\n');
    }
  };

  // The spindle's speed and direction after an M3, M4 or M5 line that
  // changes them, or null when the line leaves the spindle as it is.
  function spindleChange(parsed) {
    const m = parsed.filter(([w]) => w === 'M').map(([, v]) => Number(v));
    const s = parsed.find(([w]) => w === 'S');
    const speed = s ? Number(s[1]) : sWord;
    if (m.includes(5)) return spindleSpeed > 0 ? { speed: 0, word: spindleWord } : null;
    const word = m.includes(4) ? 'C' : m.includes(3) ? 'S' : null;
    if (word === null) return spindleSpeed > 0 && s && speed !== spindleSpeed ? { speed, word: spindleWord } : null;
    return speed !== spindleSpeed || word !== spindleWord ? { speed, word } : null;
  }

  const status = () => {
    const [x, y, z] = position().map((a) => a.toFixed(3));
    const resting = Date.now() - heldAt >= holdMs;
    const shown = state === 'Hold' ? `Hold:${resting ? 0 : 1}` : waiting() ? 'Idle' : state;
    const accessories = spindleSpeed > 0 ? `|A:${spindleWord}` : '';
    return noise(`<${shown}|MPos:${x},${y},${z}|FS:${state === 'Run' && !waiting() ? feed : 0},${spindleSpeed}`
      + `|WCO:0.000,0.000,0.000${accessories}>\r\n`);
  };

  const reset = () => {
    const homing = state === 'Home';
    const inMotion = state === 'Run' && !waiting();
    grbl.resets.push({ executing: grbl.executing(), inMotion });
    pos = position();
    planner.length = 0;
    rx = '';
    clearTimeout(timer);
    critical = false;
    spindleSpeed = 0;
    errorState = null;
    if (inMotion || homing || state === 'Alarm') {
      if (inMotion) write('ALARM:3\r\n');
      if (homing) write('ALARM:6\r\n');
      state = 'Alarm';
      write(`${WELCOME}[MSG:'$H'|'$X' to unlock]\r\n`);
    } else {
      state = 'Idle';
      write(WELCOME);
    }
  };

  const onData = (data) => {
    if (off) return;
    if (!welcomed) {
      welcomed = true;
      write(WELCOME);
    }
    grbl.raw += data.toString('latin1');
    for (const ch of data.toString('latin1')) {
      const code = ch.charCodeAt(0);
      // Locked by a soft-limit alarm, GRBL 1.1h serves nothing but a reset.
      if (ch === '?') { if (!(critical && firmware === 'grbl')) write(status()); }
      else if (code === 0x18) reset();
      else if (ch === '!') {
        if (state === 'Run') {
          const block = head();
          const atRest = waiting();
          if (block) block.done += Date.now() - startedAt;
          pos = position();
          state = 'Hold';
          heldAt = atRest ? Date.now() - holdMs : Date.now();
          clearTimeout(timer);
        }
      } else if (ch === '~') {
        if (state === 'Hold') {
          state = 'Run';
          startedAt = Date.now();
          schedule();
        }
      } else if (code >= 0x80) {
        // Overrides and jog cancel: nothing moves faster here.
      } else if (ch === '\n' || code >= 0x20) {
        if (critical) continue;
        rx += ch;
        if (rx.length > RX_BUFFER) grbl.overflowed = true;
      }
    }
    parse();
  };
  pty = network ? await openNetworkLink(onData, grbl) : await openControllerPty(onData);

  grbl.homing = () => state === 'Home';
  grbl.finishHoming = () => {
    if (state !== 'Home') return;
    pos = [0, 0, 0];
    state = 'Idle';
    answer('$H', 'ok\r\n');
    parse();
  };

  if (segments > 0) preparing = setInterval(() => { if (state === 'Run') parse(); }, SEGMENT_MS / 2);

  grbl.spindle = () => spindleSpeed;
  grbl.position = () => position();
  grbl.dropLink = (halfLine = '') => {
    rx = halfLine;
    pty.drop();
  };
  grbl.restart = () => {
    grbl.resets.push({ executing: grbl.executing(), inMotion: state === 'Run' });
    pos = position();
    planner.length = 0;
    rx = '';
    clearTimeout(timer);
    critical = false;
    errorState = null;
    spindleSpeed = 0;
    state = 'Idle';
    welcomed = false;
  };
  grbl.unread = () => rx;
  grbl.powerCycle = async ({ homing = false, offMs = 0 } = {}) => {
    grbl.powerCycles.push({ executing: grbl.executing(), inMotion: state === 'Run' && !waiting() });
    off = true;
    pos = [0, 0, 0];
    planner.length = 0;
    rx = '';
    clearTimeout(timer);
    critical = false;
    errorState = null;
    spindleSpeed = 0;
    sWord = 0;
    absolute = true;
    rapid = false;
    feed = 0;
    state = 'Idle';
    if (offMs > 0) await new Promise((resolve) => setTimeout(resolve, offMs));
    off = false;
    welcomed = true;
    state = homing ? 'Alarm' : 'Idle';
    write(homing ? `${WELCOME}[MSG:'$H'|'$X' to unlock]\r\n` : WELCOME);
  };
  grbl.path = pty.path;
  grbl.stop = () => {
    clearTimeout(timer);
    clearInterval(preparing);
    return pty.stop();
  };
  return grbl;
}

// The machine's end of a network link: one connection at a time on a
// loopback port, with the pseudo-terminal's write and stop. Each link's end
// is noted in `grbl.closes`.
async function openNetworkLink(onData, grbl) {
  let socket = null;
  const server = net.createServer((connection) => {
    socket?.destroy();
    socket = connection;
    connection.on('data', onData);
    connection.on('error', () => {});
    connection.on('close', () => {
      grbl.closes.push(grbl.raw.length);
      if (socket === connection) socket = null;
    });
  });
  await new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(0, '127.0.0.1', resolve);
  });
  return {
    path: `tcp://127.0.0.1:${server.address().port}`,
    write: (text) => socket?.write(text, 'latin1'),
    drop: () => socket?.destroy(),
    stop: () => new Promise((resolve) => {
      socket?.destroy();
      server.close(() => resolve());
    }),
  };
}

// A server on a data folder of its own with one paired app that has opened
// the scripted GRBL (`grblOptions` as above): { server, grbl, app, token,
// stop() }, ready once the server's own "$$" is answered and the machine
// has reported. A start that fails part way stops what it had started.
export async function startServerOnPlannerGrbl(grblOptions = {}) {
  const rig = {
    async stop() {
      rig.app?.close();
      await rig.server?.stop();
      await rig.grbl?.stop();
    },
  };
  try {
    const dir = makeDataDir();
    rig.server = await startCore({ tls: false, dir, args: ['-v'], env: { HOME: dir } });
    rig.grbl = await startPlannerGrbl(grblOptions);
    ({ token: rig.token } = await pairFirstDevice(rig.server));
    rig.app = await connectApp(rig.server, rig.token);
    assert.deepEqual(await rig.app.ask('open', rig.grbl.path, { controllerType: 'Grbl', baudrate: 115200 }), [null]);
    await until(() => rig.grbl.acknowledged.includes('$$') && rig.app.all('controller:state').length > 0, 10000);
  } catch (error) {
    await rig.stop();
    throw error;
  }
  return rig;
}
