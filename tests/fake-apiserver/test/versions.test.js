// The kinds of older and newer clusters: the admission, scheduling and node kinds, the older
// group versions behind "fallbackVersions", and group versions taken out of service by
// "disabledGroupVersions", checked with the real kubectl.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { start } from './helpers.js';

const MANIFEST = `apiVersion: scheduling.k8s.io/v1
kind: PriorityClass
metadata: {name: high}
value: 1000000
description: important work
---
apiVersion: node.k8s.io/v1
kind: RuntimeClass
metadata: {name: sandboxed}
handler: runsc
---
apiVersion: admissionregistration.k8s.io/v1
kind: MutatingWebhookConfiguration
metadata: {name: inject}
webhooks:
- name: inject.example.com
  admissionReviewVersions: [v1]
  sideEffects: None
  clientConfig: {service: {name: injector, namespace: default, path: /mutate}}
  rules: [{apiGroups: [""], apiVersions: [v1], operations: [CREATE], resources: [pods]}]
---
apiVersion: admissionregistration.k8s.io/v1
kind: ValidatingWebhookConfiguration
metadata: {name: guard}
webhooks:
- name: guard.example.com
  admissionReviewVersions: [v1]
  sideEffects: None
  failurePolicy: Ignore
  clientConfig: {url: https://guard.example.com/validate}
`;

const CRONJOB = (v) => `apiVersion: batch/${v}
kind: CronJob
metadata: {name: nightly, namespace: default}
spec:
  schedule: "0 1 * * *"
  jobTemplate:
    spec:
      template:
        spec:
          restartPolicy: OnFailure
          containers: [{name: main, image: busybox}]
`;

async function withFake(fn) {
  const ctx = await start('http');
  try {
    await fn(ctx);
  } finally {
    await ctx.stop();
  }
}

async function apply(ctx, text) {
  const file = path.join(ctx.dir, `m-${Date.now()}.yaml`);
  fs.writeFileSync(file, text);
  return ctx.kubectl('apply', '-f', file);
}

test('kubectl applies and lists priority classes, runtime classes and both webhook configurations', () => withFake(async (ctx) => {
  const applied = await apply(ctx, MANIFEST);
  assert.equal(applied.code, 0, applied.stderr);
  assert.match(applied.stdout, /priorityclass.scheduling.k8s.io\/high created/);
  assert.match(applied.stdout, /runtimeclass.node.k8s.io\/sandboxed created/);
  assert.match(applied.stdout, /mutatingwebhookconfiguration.admissionregistration.k8s.io\/inject created/);
  assert.match(applied.stdout, /validatingwebhookconfiguration.admissionregistration.k8s.io\/guard created/);
  const got = await ctx.kubectl('get', 'priorityclasses,runtimeclasses,mutatingwebhookconfigurations,validatingwebhookconfigurations', '-o', 'name');
  assert.equal(got.code, 0, got.stderr);
  assert.deepEqual(got.stdout.trim().split('\n').sort(), [
    'mutatingwebhookconfiguration.admissionregistration.k8s.io/inject',
    'priorityclass.scheduling.k8s.io/high',
    'runtimeclass.node.k8s.io/sandboxed',
    'validatingwebhookconfiguration.admissionregistration.k8s.io/guard',
  ]);
  const pc = await ctx.kubectl('get', 'pc', 'high', '-o', 'jsonpath={.value}');
  assert.equal(pc.stdout, '1000000');
  const again = await apply(ctx, MANIFEST);
  assert.match(again.stdout, /priorityclass.scheduling.k8s.io\/high unchanged/);
}));

test('the older versions are served only when switched on, beside the current ones, on the same objects', () => withFake(async (ctx) => {
  assert.equal((await apply(ctx, CRONJOB('v1'))).code, 0);
  const off = await ctx.kubectl('get', 'cronjobs.v1beta1.batch', 'nightly');
  assert.notEqual(off.code, 0);
  ctx.fake.setSwitches({ fallbackVersions: true });
  const versions = await ctx.kubectl('api-versions');
  for (const gv of ['batch/v1beta1', 'policy/v1beta1', 'admissionregistration.k8s.io/v1beta1', 'scheduling.k8s.io/v1alpha1', 'node.k8s.io/v1beta1', 'batch/v1']) {
    assert.ok(versions.stdout.split('\n').includes(gv), `${gv} in ${versions.stdout}`);
  }
  const old = await ctx.kubectl('get', 'cronjobs.v1beta1.batch', 'nightly', '-o', 'jsonpath={.apiVersion}');
  assert.equal(old.code, 0, old.stderr);
  assert.equal(old.stdout, 'batch/v1beta1');
}));

test('a group version taken out of service answers 404 and leaves discovery; kubectl then uses the older one', () => withFake(async (ctx) => {
  ctx.fake.setSwitches({ fallbackVersions: true, disabledGroupVersions: ['batch/v1', 'admissionregistration.k8s.io/v1'] });
  const applied = await apply(ctx, CRONJOB('v1beta1'));
  assert.equal(applied.code, 0, applied.stderr);
  const versions = (await ctx.kubectl('api-versions')).stdout.split('\n');
  assert.ok(!versions.includes('batch/v1') && versions.includes('batch/v1beta1'), versions.join(' '));
  assert.ok(!versions.includes('admissionregistration.k8s.io/v1'));
  // kubectl picks the group's served version by itself.
  const got = await ctx.kubectl('get', 'cronjobs', '-o', 'jsonpath={.items[*].apiVersion} {.items[*].metadata.name}');
  assert.equal(got.code, 0, got.stderr);
  assert.equal(got.stdout, 'batch/v1beta1 nightly');
  const gone = await ctx.kubectl('get', '--raw', '/apis/batch/v1/namespaces/default/cronjobs');
  assert.notEqual(gone.code, 0);
  assert.match(gone.stderr, /NotFound|not find the requested resource/);
  const suspended = await ctx.kubectl('patch', 'cronjobs.v1beta1.batch', 'nightly', '-p', '{"spec":{"suspend":true}}');
  assert.equal(suspended.code, 0, suspended.stderr);
  assert.equal(ctx.fake.requests.filter((r) => r.method === 'PATCH').at(-1).path, '/apis/batch/v1beta1/namespaces/default/cronjobs/nightly');
}));
