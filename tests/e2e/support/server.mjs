// Shared helpers of the black-box tests: where the built programs are.
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../..');

export function buildDir() {
  return process.env.TESSALINE_BUILD_DIR ?? path.join(root, 'build');
}

export function corePath() {
  return path.join(buildDir(), 'tessaline-core', 'tessaline-core');
}
