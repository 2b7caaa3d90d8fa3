// Writes what JavaScript itself gives for each case on standard input.
// Input lines: "<64-bit pattern in hex> <toFixed digits>".
// Output lines: "<String(x)> <x.toFixed(digits)> <Number(x.toFixed(digits)) as hex bits>".
import { readFileSync } from 'node:fs';

const view = new DataView(new ArrayBuffer(8));
const bitsOf = (x) => {
  view.setFloat64(0, x);
  return view.getBigUint64(0).toString(16);
};
const out = [];
for (const line of readFileSync(0, 'utf8').split('\n')) {
  if (!line) continue;
  const [hex, digitsText] = line.split(' ');
  view.setBigUint64(0, BigInt('0x' + hex));
  const x = view.getFloat64(0);
  const fixed = x.toFixed(Number(digitsText));
  out.push(`${String(x)} ${fixed} ${bitsOf(Number(fixed))}`);
}
process.stdout.write(out.join('\n') + '\n');
