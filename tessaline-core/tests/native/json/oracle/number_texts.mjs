// For each input line "<64-bit pattern in hex> <JSON text of that number>",
// writes "<JSON.stringify of the double> <JSON.stringify of the text read
// back>": what a JavaScript server would send, and what an app holds after
// reading ours.
import { readFileSync } from 'node:fs';

const view = new DataView(new ArrayBuffer(8));
const out = [];
for (const line of readFileSync(0, 'utf8').split('\n')) {
  if (!line) continue;
  const [hex, text] = line.split(' ');
  view.setBigUint64(0, BigInt('0x' + hex));
  const x = view.getFloat64(0);
  out.push(`${JSON.stringify(x)} ${JSON.stringify(JSON.parse(text))}`);
}
process.stdout.write(out.join('\n') + '\n');
