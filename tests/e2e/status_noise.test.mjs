// Status reports that noise on the serial line has garbled, as a machine
// sends them to the built server: a value that does not read keeps its
// axis's last value and never reaches the apps as text that is no number.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { until } from './support/pair_client.mjs';
import { startServerOnPlannerGrbl } from './support/planner_grbl.mjs';

let rig;
let garbled = 0;
before(async () => {
  // Every third report loses a digit of its Z to noise: "-5.000" reads "-S.000".
  let reports = 0;
  rig = await startServerOnPlannerGrbl({
    noise: (report) => {
      reports += 1;
      if (reports < 4 || reports % 3 !== 0) return report;
      garbled += 1;
      return report.replace(/MPos:([^,]+),([^,]+),-?[0-9]/, 'MPos:$1,$2,-S');
    },
  });
});
after(() => rig?.stop());

test('a garbled position keeps its last value in every state the apps are told', async () => {
  const { app, grbl } = rig;
  app.socket.emit('command', grbl.path, 'gcode', 'G0 Z-5');
  await until(() => garbled >= 4 && app.all('controller:state').length >= 4, 10000);
  const states = app.all('controller:state').map((e) => e.args[1].status);
  for (const status of states) {
    for (const position of [status.mpos, status.wpos]) {
      for (const [axis, value] of Object.entries(position)) {
        assert.match(value, /^-?[0-9]+(\.[0-9]+)?$/, `${axis} ${JSON.stringify(status)}`);
      }
    }
  }
  await until(() => app.all('controller:state').at(-1)?.args[1].status.mpos.z === '-5.000', 10000);
});
