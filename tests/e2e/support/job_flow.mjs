// The steps of a job that several black-box tests take as an app takes them:
// an uploaded program made a job, its check and start, and the events that
// tell how far it got.
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import { call, until } from './pair_client.mjs';

// The latest "job:changed" job from event `from` on that satisfies `holds`.
export function changedJob(app, from, holds, limitMs = 20000) {
  return until(() => app.events.slice(from)
    .filter((e) => e.event === 'job:changed').map((e) => e.args[0].job).findLast(holds), limitMs);
}

// The first "workflow:state" `state` from event `from` on.
export function workflowState(app, from, state, limitMs = 20000) {
  return until(() => app.events.slice(from).find((e) => e.event === 'workflow:state' && e.args[0] === state), limitMs);
}

// Uploads `source` as a job for `port`: its id, once its product is ready.
export async function uploadJob(server, app, token, port, source) {
  const sha = crypto.createHash('sha256').update(source).digest('hex');
  const from = app.events.length;
  const upload = await call(server, 'POST', `/api/job?port=${encodeURIComponent(port)}&sha256=${sha}`, { raw: source, token });
  assert.equal(upload.status, 200, upload.text);
  const { id } = upload.json;
  return changedJob(app, from, (job) => job.id === id && job.product.state === 'ready');
}

// Checks `job` (a "job:changed" job with a ready product) and starts it: the
// start's answer, once the run shows "running".
export async function startJob(app, job) {
  const { id, revision } = job;
  const { checksum } = job.product;
  const checked = await app.ask('job:check', { id, revision, checksum });
  assert.equal(checked[0], null, JSON.stringify(checked));
  const from = app.events.length;
  const started = await app.ask('job:start', { id, revision, checksum, check: checked[1].fingerprint });
  assert.equal(started[0], null, JSON.stringify(started));
  await workflowState(app, from, 'running');
  await changedJob(app, from, (j) => j.id === id && j.run?.state === 'running');
  return started[1];
}
