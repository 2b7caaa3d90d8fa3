import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { corePath } from './support/server.mjs';

test('--version prints the program name and version', () => {
  const run = spawnSync(corePath(), ['--version'], { encoding: 'utf8' });
  assert.equal(run.status, 0);
  assert.match(run.stdout, /^tessaline-core 0\.6\.0\n$/);
});
