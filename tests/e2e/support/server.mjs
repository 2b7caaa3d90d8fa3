// Shared helpers of the black-box tests: where the built programs are (and,
// through private_home.mjs, the temporary home folder they run with).
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import './private_home.mjs';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../..');

export function buildDir() {
  return process.env.TESSALINE_BUILD_DIR ?? path.join(root, 'build');
}

// The build's test certificate authority and its loopback server
// certificate, made when the build was configured.
export function testCaDir() {
  return path.join(buildDir(), 'testing', 'test-ca');
}

export function corePath() {
  return path.join(buildDir(), 'tessaline-core', 'tessaline-core');
}

// The version the build was configured with (the project's), which the
// programs name wherever they give their version.
export function buildVersion() {
  const cache = fs.readFileSync(path.join(buildDir(), 'CMakeCache.txt'), 'utf8');
  return cache.match(/^CMAKE_PROJECT_VERSION:STATIC=(.+)$/m)[1];
}

// Whether the build honours the test hooks (TESSALINE_TEST_HOOKS): only then
// may a test point the service commands at the fake systemctl; without them
// they would reach the real systemd, so those tests are skipped.
export function testHooksBuilt() {
  try {
    const cache = fs.readFileSync(path.join(buildDir(), 'CMakeCache.txt'), 'utf8');
    return /^TESSALINE_TEST_HOOKS:BOOL=(ON|1|TRUE|YES)$/m.test(cache);
  } catch {
    return false;
  }
}

export function fakeSystemctlPath() {
  return path.join(buildDir(), 'testing', 'tessaline-fake-systemctl');
}
