// Evaluates expressions with JavaScript itself and compares the results with
// those of the expression language. Input (file named by the first
// argument): a JSON array of [expression, our result, same] where same is
// true when the results must agree and false for a known difference, which
// must then really differ. Results are written in one form on both sides:
// 'text', numbers as String(x) with -0 kept, [a, b], {k: v}, undefined, null,
// true, function, or failure when evaluation throws.
// Output: one line per disagreement, then "checked N".
import { readFileSync } from 'node:fs';

const context = {
  x: 10,
  s: 'abc',
  a: [1, 2, 3],
  o: { k: 'v', n: null },
  e: '',
  big: 1e21,
  neg: -2.5,
};
const names = Object.keys(context);
const values = names.map((n) => context[n]);

const show = (v) => {
  if (v === undefined) return 'undefined';
  if (v === null) return 'null';
  if (typeof v === 'boolean') return String(v);
  if (typeof v === 'number') return Object.is(v, -0) ? '-0' : String(v);
  if (typeof v === 'string') return `'${v}'`;
  if (typeof v === 'function') return 'function';
  if (Array.isArray(v)) return `[${v.map(show).join(', ')}]`;
  return `{${Object.entries(v).map(([k, x]) => `${k}: ${show(x)}`).join(', ')}}`;
};

const cases = JSON.parse(readFileSync(process.argv[2], 'utf8'));
const problems = [];
for (const [expression, ours, same] of cases) {
  let theirs;
  try {
    theirs = show(new Function(...names, `return (${expression});`)(...values));
  } catch {
    theirs = 'failure';
  }
  if (same && theirs !== ours) {
    problems.push(`${JSON.stringify(expression)}: JavaScript ${JSON.stringify(theirs)}, ours ${JSON.stringify(ours)}`);
  } else if (!same && theirs === ours) {
    problems.push(`${JSON.stringify(expression)}: listed as a difference, but both give ${JSON.stringify(ours)}`);
  }
}
for (const p of problems) console.log(p);
console.log(`checked ${cases.length}`);
