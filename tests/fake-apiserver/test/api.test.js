// The fake's REST behaviour: discovery, OpenAPI, CRUD, patches, selectors, protobuf bodies,
// deletes and cascades, paging, Table output, authentication and faults.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { start, request, until, POD } from './helpers.js';
import { AGGREGATED_TYPE } from '../src/discovery.js';

async function withFake(fn, mode = 'http', options = {}) {
  const ctx = await start(mode, options);
  try { await fn(ctx.fake, ctx); } finally { await ctx.stop(); }
}

const AGG_ACCEPT = 'application/json;g=apidiscovery.k8s.io;v=v2;as=APIGroupDiscoveryList,application/json;g=apidiscovery.k8s.io;v=v2beta1;as=APIGroupDiscoveryList,application/json';
const TABLE_ACCEPT = 'application/json;as=Table;v=v1;g=meta.k8s.io,application/json;as=Table;v=v1beta1;g=meta.k8s.io,application/json';

const CRD = {
  apiVersion: 'apiextensions.k8s.io/v1', kind: 'CustomResourceDefinition', metadata: { name: 'widgets.example.com' },
  spec: { group: 'example.com', scope: 'Namespaced', names: { plural: 'widgets', singular: 'widget', kind: 'Widget', shortNames: ['wd'] },
    versions: [{ name: 'v1', served: true, storage: true, schema: { openAPIV3Schema: { type: 'object' } } }] },
};

test('discovery: aggregated with the exact media type, legacy, switches, CRD rows', () => withFake(async (fake) => {
  let r = await request(fake, 'GET', '/apis', { headers: { accept: AGG_ACCEPT } });
  assert.equal(r.headers['content-type'], AGGREGATED_TYPE);
  const apps = r.json().items.find((g) => g.metadata.name === 'apps');
  const dep = apps.versions[0].resources.find((x) => x.resource === 'deployments');
  assert.deepEqual(dep.subresources.map((s) => s.subresource), ['status', 'scale']);
  assert.deepEqual(dep.subresources[1].responseKind, { group: 'autoscaling', version: 'v1', kind: 'Scale' });
  r = await request(fake, 'GET', '/api', { headers: { accept: AGG_ACCEPT } });
  assert.deepEqual(r.json().items.map((g) => g.metadata.name), ['']);
  r = await request(fake, 'GET', '/api', { headers: { accept: 'application/json' } });
  assert.equal(r.json().kind, 'APIVersions');
  r = await request(fake, 'GET', '/apis/apps/v1');
  assert.ok(r.json().resources.some((x) => x.name === 'deployments/scale' && x.group === 'autoscaling'));

  fake.setSwitches({ discovery: 'legacy' });
  r = await request(fake, 'GET', '/apis', { headers: { accept: AGG_ACCEPT } });
  assert.equal(r.json().kind, 'APIGroupList');
  fake.setSwitches({ discovery: 'off' });
  assert.equal((await request(fake, 'GET', '/api')).status, 404);
  assert.equal((await request(fake, 'GET', '/api/v1')).status, 404);
  fake.setSwitches({ discovery: 'on', metrics: false });
  r = await request(fake, 'GET', '/apis', { headers: { accept: AGG_ACCEPT } });
  assert.ok(!r.json().items.some((g) => g.metadata.name === 'metrics.k8s.io'));
  assert.equal((await request(fake, 'GET', '/apis/metrics.k8s.io/v1beta1/pods')).status, 404);

  assert.equal((await request(fake, 'POST', '/apis/apiextensions.k8s.io/v1/customresourcedefinitions', { body: CRD })).status, 201);
  r = await request(fake, 'GET', '/apis', { headers: { accept: AGG_ACCEPT } });
  assert.ok(r.json().items.some((g) => g.metadata.name === 'example.com'));
  assert.equal((await request(fake, 'POST', '/apis/example.com/v1/namespaces/default/widgets', { body: { apiVersion: 'example.com/v1', kind: 'Widget', metadata: { name: 'w1' } } })).status, 201);
  r = await request(fake, 'GET', '/apis/example.com/v1/namespaces/default/widgets');
  assert.equal(r.json().items[0].kind, 'Widget'); // custom resource list items carry their kind
  await until(() => fake.store.get(fake.api.kindOf('customresourcedefinitions', 'apiextensions.k8s.io'), '', CRD.metadata.name)?.status?.conditions?.some((c) => c.type === 'Established'));
  assert.equal((await request(fake, 'DELETE', '/apis/apiextensions.k8s.io/v1/customresourcedefinitions/widgets.example.com')).status, 200);
  assert.equal((await request(fake, 'GET', '/apis/example.com/v1/namespaces/default/widgets')).status, 404);
  assert.equal((await request(fake, 'GET', '/apis/example.com')).status, 404);
}));

test('openapi v3 probe documents', () => withFake(async (fake) => {
  let r = await request(fake, 'GET', '/openapi/v3');
  const url = r.json().paths['apis/apps/v1'].serverRelativeURL;
  assert.match(url, /^\/openapi\/v3\/apis\/apps\/v1\?hash=/);
  r = await request(fake, 'GET', url);
  const patch = r.json().paths['/apis/apps/v1/namespaces/{namespace}/deployments/{name}'].patch;
  assert.deepEqual(patch['x-kubernetes-group-version-kind'], { group: 'apps', version: 'v1', kind: 'Deployment' });
  assert.ok(patch.parameters.some((p) => p.name === 'fieldValidation' && p.in === 'query'));
  assert.equal((await request(fake, 'GET', '/openapi/v2')).status, 404);
  fake.setSwitches({ openapi: false });
  assert.equal((await request(fake, 'GET', '/openapi/v3')).status, 404);
}));

test('bodies that are not the object the URL names are refused with a Status, and nothing is stored', () => withFake(async (fake) => {
  const dep = { apiVersion: 'apps/v1', kind: 'Deployment', metadata: { name: 'web', namespace: 'default' }, spec: { replicas: 1, selector: { matchLabels: { a: 'b' } }, template: { metadata: { labels: { a: 'b' } }, spec: { containers: [{ name: 'c', image: 'i' }] } } } };
  assert.equal((await request(fake, 'POST', '/apis/apps/v1/namespaces/default/deployments', { body: dep })).status, 201);
  const url = '/apis/apps/v1/namespaces/default/deployments/web';
  const before = (await request(fake, 'GET', url)).json();
  const cases = [
    { what: 'a list', method: 'PUT', body: ['a', 'b'], code: 400 },
    { what: 'a scalar', method: 'PUT', body: '"a"', code: 400 },
    { what: 'null', method: 'PUT', body: 'null', code: 400 },
    { what: 'an object without a name', method: 'PUT', body: { '0': 'a' }, code: 400, message: /name of the object \(\) does not match the name on the URL \(web\)/ },
    { what: 'an empty object', method: 'PUT', body: {}, code: 400 },
    { what: 'another name', method: 'PUT', body: { ...dep, metadata: { name: 'other' } }, code: 400, message: /\(other\) does not match the name on the URL \(web\)/ },
    { what: 'another kind', method: 'PUT', body: { ...dep, kind: 'ReplicaSet' }, code: 400, message: /must be of type Deployment/ },
    { what: 'another group', method: 'PUT', body: { ...dep, apiVersion: 'v1' }, code: 400, message: /API version in the data \(v1\)/ },
    { what: 'create of another kind', method: 'POST', url: '/apis/apps/v1/namespaces/default/deployments', body: { ...dep, kind: 'ConfigMap', metadata: { name: 'x' } }, code: 400 },
    { what: 'create without a name', method: 'POST', url: '/apis/apps/v1/namespaces/default/deployments', body: { ...dep, metadata: {} }, code: 422 },
  ];
  for (const c of cases) {
    const r = await request(fake, c.method, c.url || url, { body: typeof c.body === 'string' ? c.body : JSON.stringify(c.body) });
    assert.equal(r.status, c.code, `${c.what}: ${r.body}`);
    const status = r.json();
    assert.equal(status.kind, 'Status', c.what);
    assert.equal(status.code, c.code, c.what);
    if (c.message) assert.match(status.message, c.message, c.what);
  }
  // The controller may write the status meanwhile; the object itself is as it was.
  const after = (await request(fake, 'GET', url)).json();
  assert.deepEqual(after.spec, before.spec);
  assert.equal(after.metadata.generation, before.metadata.generation);
  assert.equal((await request(fake, 'GET', '/apis/apps/v1/namespaces/default/deployments/x')).status, 404);
}));

test('create, update and their errors', () => withFake(async (fake) => {
  const cases = [
    { what: 'generateName', path: '/api/v1/namespaces/default/configmaps', body: { metadata: { generateName: 'cfg-' } }, code: 201, check: (o) => assert.match(o.metadata.name, /^cfg-[a-z0-9]{5}$/) },
    { what: 'missing namespace', path: '/api/v1/namespaces/nope/configmaps', body: { metadata: { name: 'a' } }, code: 404, check: (o) => assert.equal(o.message, 'namespaces "nope" not found') },
    { what: 'no name', path: '/api/v1/namespaces/default/configmaps', body: { metadata: {} }, code: 422, check: (o) => assert.equal(o.reason, 'Invalid') },
    { what: 'bad name', path: '/api/v1/namespaces/default/configmaps', body: { metadata: { name: 'Bad_Name' } }, code: 422 },
    { what: 'first', path: '/api/v1/namespaces/default/configmaps', body: { metadata: { name: 'a' }, data: { k: 'v' } }, code: 201, check: (o) => assert.equal(o.metadata.resourceVersion, String(fake.store.rv)) },
    { what: 'AlreadyExists', path: '/api/v1/namespaces/default/configmaps', body: { metadata: { name: 'a' } }, code: 409, check: (o) => { assert.equal(o.reason, 'AlreadyExists'); assert.equal(o.message, 'configmaps "a" already exists'); } },
    { what: 'group kinds name their group', path: '/apis/apps/v1/namespaces/default/deployments/x', method: 'GET', code: 404, check: (o) => assert.equal(o.message, 'deployments.apps "x" not found') },
  ];
  for (const c of cases) {
    const r = await request(fake, c.method || 'POST', c.path, { body: c.body });
    assert.equal(r.status, c.code, `${c.what}: ${r.body}`);
    c.check?.(r.json());
  }
  const cm = (await request(fake, 'GET', '/api/v1/namespaces/default/configmaps/a')).json();
  let r = await request(fake, 'PUT', '/api/v1/namespaces/default/configmaps/a', { body: { ...cm, data: { k: 'v2' } } });
  assert.equal(r.status, 200);
  assert.notEqual(r.json().metadata.resourceVersion, cm.metadata.resourceVersion);
  r = await request(fake, 'PUT', '/api/v1/namespaces/default/configmaps/a', { body: { ...cm, data: { k: 'stale' } } });
  assert.equal(r.status, 409);
  assert.equal(r.json().reason, 'Conflict');
  assert.match(r.json().message, /the object has been modified/);
  r = await request(fake, 'PUT', '/api/v1/namespaces/default/configmaps/zz', { body: { metadata: { name: 'zz' } } });
  assert.equal(r.status, 404);

  // Spec changes bump generation; status goes only through the status subresource.
  const dep = { metadata: { name: 'd' }, spec: { replicas: 1, selector: { matchLabels: { a: 'b' } }, template: { metadata: { labels: { a: 'b' } }, spec: { containers: [{ name: 'c', image: 'i' }] } } } };
  fake.setSwitches({ controllers: false });
  const created = (await request(fake, 'POST', '/apis/apps/v1/namespaces/default/deployments', { body: dep })).json();
  assert.equal(created.metadata.generation, 1);
  r = await request(fake, 'PUT', '/apis/apps/v1/namespaces/default/deployments/d', { body: { ...created, spec: { ...created.spec, replicas: 3 }, status: { replicas: 9 } } });
  assert.equal(r.json().metadata.generation, 2);
  assert.equal(r.json().status, undefined);
  r = await request(fake, 'PUT', '/apis/apps/v1/namespaces/default/deployments/d/status', { body: { ...r.json(), status: { replicas: 3 } } });
  assert.equal(r.json().status.replicas, 3);
  assert.equal(r.json().metadata.generation, 2);
  r = await request(fake, 'GET', '/apis/apps/v1/namespaces/default/deployments/d/scale');
  assert.deepEqual([r.json().kind, r.json().spec.replicas, r.json().status.selector], ['Scale', 3, 'a=b']);
}));

test('patch types', () => withFake(async (fake) => {
  const base = { metadata: { name: 'p', labels: { a: '1', b: '2' } }, spec: { containers: [{ name: 'one', image: 'x:1' }, { name: 'two', image: 'y:1' }] } };
  fake.setSwitches({ controllers: false });
  await request(fake, 'POST', '/api/v1/namespaces/default/pods', { body: base });
  const cases = [
    { type: 'application/merge-patch+json', body: { metadata: { labels: { a: null, c: '3' } } }, check: (o) => assert.deepEqual(o.metadata.labels, { b: '2', c: '3' }) },
    { type: 'application/merge-patch+json', body: { spec: { containers: [{ name: 'one', image: 'x:2' }] } }, check: (o) => assert.equal(o.spec.containers.length, 1) },
    { type: 'application/strategic-merge-patch+json', body: { spec: { containers: [{ name: 'one', image: 'x:3' }, { name: 'three', image: 'z:1' }] } },
      check: (o) => assert.deepEqual(o.spec.containers.map((c) => `${c.name}=${c.image}`), ['one=x:3', 'three=z:1']) },
    { type: 'application/strategic-merge-patch+json', body: { spec: { containers: [{ name: 'three', $patch: 'delete' }] } }, check: (o) => assert.deepEqual(o.spec.containers.map((c) => c.name), ['one']) },
    { type: 'application/json-patch+json', body: [{ op: 'add', path: '/metadata/labels/d', value: '4' }, { op: 'replace', path: '/spec/containers/0/image', value: 'x:4' }],
      check: (o) => { assert.equal(o.metadata.labels.d, '4'); assert.equal(o.spec.containers[0].image, 'x:4'); } },
    { type: 'application/json-patch+json', body: [{ op: 'test', path: '/metadata/labels/d', value: 'nope' }], code: 422 },
    { type: 'application/json-patch+json', body: [{ op: 'remove', path: '/metadata/labels/missing' }], code: 422 },
    { type: 'text/x-unknown', body: {}, code: 415 },
  ];
  for (const c of cases) {
    const r = await request(fake, 'PATCH', '/api/v1/namespaces/default/pods/p', { body: c.body, headers: { 'content-type': c.type } });
    assert.equal(r.status, c.code || 200, `${c.type} ${JSON.stringify(c.body)}: ${r.body}`);
    c.check?.(r.json());
  }
  // Apply creates when absent (201) and updates when present (200).
  const yaml = 'apiVersion: v1\nkind: ConfigMap\nmetadata:\n  name: applied\ndata:\n  k: v\n';
  let r = await request(fake, 'PATCH', '/api/v1/namespaces/default/configmaps/applied?fieldManager=helm&fieldValidation=Strict&force=false', { body: yaml, headers: { 'content-type': 'application/apply-patch+yaml' } });
  assert.equal(r.status, 201, r.body);
  r = await request(fake, 'PATCH', '/api/v1/namespaces/default/configmaps/applied?fieldManager=helm&force=true', { body: yaml.replace('k: v', 'k: w'), headers: { 'content-type': 'application/apply-patch+yaml' } });
  assert.equal(r.status, 200);
  assert.equal(r.json().data.k, 'w');
  r = await request(fake, 'PATCH', '/api/v1/namespaces/default/configmaps/none', { body: { data: {} }, headers: { 'content-type': 'application/merge-patch+json' } });
  assert.equal(r.status, 404);
  r = await request(fake, 'PATCH', '/apis/apps/v1/namespaces/default/deployments/none/scale', { body: { spec: { replicas: 2 } }, headers: { 'content-type': 'application/merge-patch+json' } });
  assert.equal(r.status, 404);
}));

test('label and field selectors', () => withFake(async (fake) => {
  const pods = [['a', { app: 'web', tier: 'front' }], ['b', { app: 'web', tier: 'back' }], ['c', { app: 'db' }], ['d', {}]];
  for (const [name, labels] of pods) await request(fake, 'POST', '/api/v1/namespaces/default/configmaps', { body: { metadata: { name, labels } } });
  await request(fake, 'POST', '/api/v1/namespaces/kube-system/configmaps', { body: { metadata: { name: 'e', labels: { app: 'web' } } } });
  const cases = [
    ['labelSelector=app%3Dweb', 'a,b'], ['labelSelector=app%3D%3Dweb', 'a,b'], ['labelSelector=app!%3Dweb', 'c,d'],
    ['labelSelector=app%3Dweb,tier%3Dback', 'b'], ['labelSelector=tier%20in%20(front,back)', 'a,b'], ['labelSelector=app%20notin%20(web)', 'c,d'],
    ['labelSelector=tier', 'a,b'], ['labelSelector=!tier', 'c,d'], ['fieldSelector=metadata.name%3Dc', 'c'], ['fieldSelector=metadata.name!%3Dc', 'a,b,d'],
    ['fieldSelector=metadata.namespace%3Ddefault,metadata.name%3Da', 'a'],
  ];
  for (const [q, want] of cases) {
    const r = await request(fake, 'GET', `/api/v1/namespaces/default/configmaps?${q}`);
    assert.equal(r.json().items.map((o) => o.metadata.name).join(','), want, q);
  }
  let r = await request(fake, 'GET', '/api/v1/configmaps?labelSelector=app%3Dweb');
  assert.deepEqual(r.json().items.map((o) => o.metadata.namespace), ['default', 'default', 'kube-system']);
  r = await request(fake, 'GET', '/api/v1/configmaps?labelSelector=a%20in%20(');
  assert.equal(r.status, 400);
  // Role names may hold "," "=" and "\\": escaped in a field selector they match; bare, the selector is refused.
  for (const name of ['a,b', 'a=b', 'a\\b']) await request(fake, 'POST', '/apis/rbac.authorization.k8s.io/v1/namespaces/default/roles', { body: { metadata: { name }, rules: [] } });
  for (const [value, want] of [['a\\,b', 'a,b'], ['a\\=b', 'a=b'], ['a\\\\b', 'a\\b']]) {
    r = await request(fake, 'GET', `/apis/rbac.authorization.k8s.io/v1/namespaces/default/roles?fieldSelector=${encodeURIComponent(`metadata.name=${value}`)}`);
    assert.deepEqual(r.json().items.map((o) => o.metadata.name), [want], value);
  }
  for (const value of ['a,b', 'a=b', 'a\\b']) {
    r = await request(fake, 'GET', `/apis/rbac.authorization.k8s.io/v1/namespaces/default/roles?fieldSelector=${encodeURIComponent(`metadata.name=${value}`)}`);
    assert.equal(r.status, 400, value);
  }
}));

// Encodes the few protobuf messages the test needs.
function pb(fields) {
  const out = [];
  const varint = (n) => { const b = []; let v = BigInt(n); do { let x = Number(v & 0x7fn); v >>= 7n; if (v) x |= 0x80; b.push(x); } while (v); return Buffer.from(b); };
  for (const [no, v] of fields) {
    if (typeof v === 'number' || typeof v === 'boolean') out.push(varint((no << 3) | 0), varint(Number(v)));
    else { const b = Buffer.isBuffer(v) ? v : Buffer.from(v); out.push(varint((no << 3) | 2), varint(b.length), b); }
  }
  return Buffer.concat(out);
}
const envelope = (apiVersion, kind, raw) => Buffer.concat([Buffer.from('k8s\0', 'binary'), pb([[1, pb([[1, apiVersion], [2, kind]])], [2, raw]])]);

test('protobuf bodies: Secret, ConfigMap, DeleteOptions; other kinds 415', () => withFake(async (fake) => {
  const meta = pb([[1, 'sh.helm.release.v1.x.v1'], [11, pb([[1, 'owner'], [2, 'helm']])], [11, pb([[1, 'status'], [2, 'deployed']])]]);
  const secret = envelope('v1', 'Secret', pb([[1, meta], [2, pb([[1, 'release'], [2, Buffer.from([0, 1, 2, 255])]])], [3, 'helm.sh/release.v1']]));
  const headers = { 'content-type': 'application/vnd.kubernetes.protobuf', accept: 'application/vnd.kubernetes.protobuf,application/json' };
  let r = await request(fake, 'POST', '/api/v1/namespaces/default/secrets', { body: secret, headers });
  assert.equal(r.status, 201, r.body);
  assert.equal(r.headers['content-type'], 'application/json');
  assert.deepEqual(r.json().metadata.labels, { owner: 'helm', status: 'deployed' });
  assert.equal(r.json().data.release, Buffer.from([0, 1, 2, 255]).toString('base64'));
  assert.equal(r.json().type, 'helm.sh/release.v1');
  const cm = envelope('v1', 'ConfigMap', pb([[1, pb([[1, 'cm']])], [2, pb([[1, 'k'], [2, 'v']])]]));
  r = await request(fake, 'POST', '/api/v1/namespaces/default/configmaps', { body: cm, headers });
  assert.deepEqual(r.json().data, { k: 'v' });
  r = await request(fake, 'DELETE', '/api/v1/namespaces/default/secrets/sh.helm.release.v1.x.v1', { body: envelope('v1', 'DeleteOptions', pb([[4, 'Background']])), headers });
  assert.equal(r.status, 200);
  assert.equal(fake.store.get(fake.api.kindOf('secrets'), 'default', 'sh.helm.release.v1.x.v1'), null);
  r = await request(fake, 'POST', '/apis/apps/v1/namespaces/default/controllerrevisions', { body: envelope('apps/v1', 'ControllerRevision', Buffer.alloc(0)), headers });
  assert.equal(r.status, 415);
  // A field the fake does not know is refused when set, and skipped when zero.
  r = await request(fake, 'POST', '/api/v1/namespaces', { body: envelope('v1', 'Namespace', pb([[1, pb([[1, 'n1']])], [9, 'x']])), headers });
  assert.equal(r.status, 415);
  r = await request(fake, 'POST', '/api/v1/namespaces', { body: envelope('v1', 'Namespace', pb([[1, pb([[1, 'n1']])], [9, ''], [10, 0]])), headers });
  assert.equal(r.status, 201);
  r = await request(fake, 'POST', '/api/v1/namespaces/default/pods', { body: Buffer.from('garbage'), headers });
  assert.equal(r.status, 415);
}));

test('deletes: graceful pods, cascades, orphans, finalizers, namespaces, collections', () => withFake(async (fake) => {
  const pods = fake.api.kindOf('pods');
  const rsk = fake.api.kindOf('replicasets', 'apps');
  await request(fake, 'POST', '/apis/apps/v1/namespaces/default/deployments', { body: { metadata: { name: 'web' }, spec: { replicas: 2, selector: { matchLabels: { app: 'web' } }, template: { metadata: { labels: { app: 'web' } }, spec: { containers: [{ name: 'main', image: 'nginx' }] } } } } });
  await until(() => fake.store.list(pods, 'default').filter((p) => p.status.phase === 'Running').length === 2);
  const pod = fake.store.list(pods, 'default')[0];
  assert.equal(pod.metadata.ownerReferences[0].kind, 'ReplicaSet');
  assert.ok(pod.metadata.labels['pod-template-hash']);
  // A running pod goes gracefully: first marked, then gone.
  let r = await request(fake, 'DELETE', `/api/v1/namespaces/default/pods/${pod.metadata.name}`, { body: { propagationPolicy: 'Background' } });
  assert.ok(r.json().metadata.deletionTimestamp);
  await until(() => !fake.store.get(pods, 'default', pod.metadata.name));
  await until(() => fake.store.list(pods, 'default').filter((p) => p.status.phase === 'Running').length === 2); // replaced
  // Orphan keeps the children without their owner.
  const rs = fake.store.list(rsk, 'default')[0];
  const children = fake.store.list(pods, 'default').filter((p) => p.metadata.ownerReferences?.[0]?.uid === rs.metadata.uid).map((p) => p.metadata.name);
  assert.equal(children.length, 2);
  r = await request(fake, 'DELETE', `/apis/apps/v1/namespaces/default/replicasets/${rs.metadata.name}`, { body: { propagationPolicy: 'Orphan' } });
  assert.equal(r.status, 200);
  for (const name of children) assert.equal(fake.store.get(pods, 'default', name).metadata.ownerReferences, undefined);
  // Deleting the deployment collects a new ReplicaSet and its pods.
  await until(() => fake.store.list(rsk, 'default').length === 1);
  await request(fake, 'DELETE', '/apis/apps/v1/namespaces/default/deployments/web');
  await until(() => fake.store.list(rsk, 'default').length === 0 && fake.store.list(pods, 'default').every((p) => !p.metadata.ownerReferences));
  // Finalizers hold an object until they are removed.
  await request(fake, 'POST', '/api/v1/namespaces/default/configmaps', { body: { metadata: { name: 'held', finalizers: ['example.com/x'] } } });
  r = await request(fake, 'DELETE', '/api/v1/namespaces/default/configmaps/held');
  assert.ok(r.json().metadata.deletionTimestamp);
  r = await request(fake, 'PATCH', '/api/v1/namespaces/default/configmaps/held', { body: { metadata: { finalizers: null } }, headers: { 'content-type': 'application/merge-patch+json' } });
  assert.equal(fake.store.get(fake.api.kindOf('configmaps'), 'default', 'held'), null);
  // deletecollection by selector.
  for (const n of ['x1', 'x2', 'y1']) await request(fake, 'POST', '/api/v1/namespaces/default/configmaps', { body: { metadata: { name: n, labels: { g: n[0] } } } });
  r = await request(fake, 'DELETE', '/api/v1/namespaces/default/configmaps?labelSelector=g%3Dx');
  assert.deepEqual(r.json().items.map((o) => o.metadata.name), ['x1', 'x2']);
  assert.ok(fake.store.get(fake.api.kindOf('configmaps'), 'default', 'y1'));
  // A namespace goes Terminating, refuses new content, then takes its objects with it.
  await request(fake, 'POST', '/api/v1/namespaces', { body: { metadata: { name: 'tmp' } } });
  await request(fake, 'POST', '/api/v1/namespaces/tmp/configmaps', { body: { metadata: { name: 'c' } } });
  await request(fake, 'POST', '/api/v1/namespaces/tmp/configmaps', { body: { metadata: { name: 'held', finalizers: ['example.com/x'] } } });
  r = await request(fake, 'DELETE', '/api/v1/namespaces/tmp');
  assert.equal(r.json().status.phase, 'Terminating');
  r = await request(fake, 'POST', '/api/v1/namespaces/tmp/configmaps', { body: { metadata: { name: 'd' } } });
  assert.equal(r.status, 403);
  const cms = fake.api.kindOf('configmaps');
  await until(() => !fake.store.get(cms, 'tmp', 'c') && fake.store.get(cms, 'tmp', 'held')?.metadata.deletionTimestamp);
  assert.ok(fake.store.get(fake.api.kindOf('namespaces'), '', 'tmp')); // held by the finalizer
  await request(fake, 'PATCH', '/api/v1/namespaces/tmp/configmaps/held', { body: { metadata: { finalizers: null } }, headers: { 'content-type': 'application/merge-patch+json' } });
  await until(() => !fake.store.get(fake.api.kindOf('namespaces'), '', 'tmp'));
  assert.equal(fake.store.list(cms, 'tmp').length, 0);
}));

test('paging with limit and continue; expired continue is 410', () => withFake(async (fake) => {
  for (let i = 0; i < 5; i++) await request(fake, 'POST', '/api/v1/namespaces/default/configmaps', { body: { metadata: { name: `c${i}` } } });
  let r = (await request(fake, 'GET', '/api/v1/namespaces/default/configmaps?limit=2')).json();
  assert.deepEqual(r.items.map((o) => o.metadata.name), ['c0', 'c1']);
  assert.equal(r.metadata.remainingItemCount, 3);
  const names = [...r.items.map((o) => o.metadata.name)];
  while (r.metadata.continue) {
    r = (await request(fake, 'GET', `/api/v1/namespaces/default/configmaps?limit=2&continue=${encodeURIComponent(r.metadata.continue)}`)).json();
    names.push(...r.items.map((o) => o.metadata.name));
  }
  assert.deepEqual(names, ['c0', 'c1', 'c2', 'c3', 'c4']);
  const first = (await request(fake, 'GET', '/api/v1/namespaces/default/configmaps?limit=2')).json();
  await request(fake, 'POST', '/api/v1/namespaces/default/configmaps', { body: { metadata: { name: 'later' } } });
  fake.store.compact();
  const res = await request(fake, 'GET', `/api/v1/namespaces/default/configmaps?limit=2&continue=${encodeURIComponent(first.metadata.continue)}`);
  assert.equal(res.status, 410);
  assert.equal(res.json().reason, 'Expired');
}));

test('Table output for pods and the default columns', () => withFake(async (fake) => {
  await request(fake, 'POST', '/api/v1/namespaces/default/pods', { body: POD('web-1') });
  await until(() => fake.store.get(fake.api.kindOf('pods'), 'default', 'web-1').status.phase === 'Running');
  let t = (await request(fake, 'GET', '/api/v1/namespaces/default/pods', { headers: { accept: TABLE_ACCEPT } })).json();
  assert.equal(t.kind, 'Table');
  assert.deepEqual(t.columnDefinitions.filter((c) => c.priority === 0).map((c) => c.name), ['Name', 'Ready', 'Status', 'Restarts', 'Age']);
  assert.deepEqual(t.rows[0].cells.slice(0, 4), ['web-1', '1/1', 'Running', 0]);
  assert.equal(t.rows[0].object.kind, 'PartialObjectMetadata');
  assert.equal(t.metadata.resourceVersion, String(fake.store.rv));
  t = (await request(fake, 'GET', '/api/v1/namespaces/default/configmaps/kube-root-ca.crt?includeObject=Object', { headers: { accept: TABLE_ACCEPT } }));
  assert.equal(t.status, 404);
  await request(fake, 'POST', '/api/v1/namespaces/default/configmaps', { body: { metadata: { name: 'c' }, data: { a: 'b' } } });
  t = (await request(fake, 'GET', '/api/v1/namespaces/default/configmaps/c?includeObject=Object', { headers: { accept: TABLE_ACCEPT } })).json();
  assert.deepEqual(t.columnDefinitions.map((c) => c.name), ['Name', 'Age']);
  assert.deepEqual(t.rows[0].object.data, { a: 'b' });
  // Custom resources use their printer columns.
  const crd = structuredClone(CRD);
  crd.spec.versions[0].additionalPrinterColumns = [{ name: 'Size', type: 'integer', jsonPath: '.spec.size' }, { name: 'Phase', type: 'string', jsonPath: '.status.conditions[0].type' }];
  await request(fake, 'POST', '/apis/apiextensions.k8s.io/v1/customresourcedefinitions', { body: crd });
  await request(fake, 'POST', '/apis/example.com/v1/namespaces/default/widgets', { body: { apiVersion: 'example.com/v1', kind: 'Widget', metadata: { name: 'w' }, spec: { size: 3 }, status: { conditions: [{ type: 'Ready' }] } } });
  t = (await request(fake, 'GET', '/apis/example.com/v1/namespaces/default/widgets', { headers: { accept: TABLE_ACCEPT } })).json();
  assert.deepEqual(t.columnDefinitions.map((c) => c.name), ['Name', 'Size', 'Phase']);
  assert.deepEqual(t.rows[0].cells, ['w', 3, 'Ready']);
  fake.setSwitches({ table: false });
  assert.equal((await request(fake, 'GET', '/api/v1/namespaces/default/pods', { headers: { accept: TABLE_ACCEPT } })).json().kind, 'PodList');
}));

test('authentication: token, basic, client certificate; 401 with a Status body', async () => {
  const ctx = await start('mtls', { token: 'tok', basicUser: 'admin', basicPassword: 'pw', requireClientCert: false });
  try {
    const { fake } = ctx;
    const ca = fs.readFileSync(ctx.pki.ca);
    const cases = [
      [{ authorization: 'Bearer tok' }, 200, 'token-user'],
      [{ authorization: `Basic ${Buffer.from('admin:pw').toString('base64')}` }, 200, 'admin'],
      [{ authorization: 'Bearer nope' }, 401, ''],
      [{ authorization: `Basic ${Buffer.from('admin:bad').toString('base64')}` }, 401, ''],
      [{}, 401, ''],
    ];
    for (const [headers, code, user] of cases) {
      const r = await new Promise((resolve, reject) => {
        import('node:https').then(({ default: https }) => {
          const req = https.request({ host: '127.0.0.1', port: fake.port, path: '/api/v1/namespaces', headers, ca }, (res) => {
            let b = ''; res.on('data', (c) => { b += c; }); res.on('end', () => resolve({ status: res.statusCode, body: b }));
          });
          req.on('error', reject);
          req.end();
        });
      });
      assert.equal(r.status, code, JSON.stringify(headers));
      if (code === 401) assert.deepEqual(JSON.parse(r.body), { kind: 'Status', apiVersion: 'v1', metadata: {}, status: 'Failure', message: 'Unauthorized', reason: 'Unauthorized', code: 401 });
      assert.equal(fake.requests.at(-1).user, user);
    }
    const r = await request(fake, 'GET', '/api/v1/namespaces', { pki: ctx.pki, auth: false });
    assert.equal(r.status, 200);
    assert.equal(fake.requests.at(-1).clientCN, 'tester');
    assert.equal(fake.requests.at(-1).user, 'tester');
  } finally {
    await ctx.stop();
  }
});

test('faults: status with Retry-After, times, delay, hang, reset', () => withFake(async (fake) => {
  fake.addFault({ method: 'GET', path: '^/api/v1/namespaces/default/configmaps', status: 429, retryAfter: '1', times: 2 });
  for (let i = 0; i < 2; i++) {
    const r = await request(fake, 'GET', '/api/v1/namespaces/default/configmaps');
    assert.equal(r.status, 429);
    assert.equal(r.headers['retry-after'], '1');
    assert.equal(r.json().reason, 'TooManyRequests');
  }
  assert.equal((await request(fake, 'GET', '/api/v1/namespaces/default/configmaps')).status, 200);
  assert.equal((await request(fake, 'POST', '/api/v1/namespaces/default/configmaps', { body: { metadata: { name: 'x' } } })).status, 201);
  fake.faults = [];
  fake.addFault({ path: 'secrets', delayMs: 150, times: 1 });
  const t0 = Date.now();
  assert.equal((await request(fake, 'GET', '/api/v1/namespaces/default/secrets')).status, 200);
  assert.ok(Date.now() - t0 >= 140);
  fake.addFault({ path: 'nodes', reset: true, times: 1 });
  await assert.rejects(request(fake, 'GET', '/api/v1/nodes'), /socket hang up|ECONNRESET/);
  fake.addFault({ path: 'endpoints', hang: true, times: 1 });
  let settled = false;
  request(fake, 'GET', '/api/v1/namespaces/default/endpoints').then(() => { settled = true; }, () => { settled = true; });
  await until(() => fake.requests.some((q) => q.path.endsWith('/endpoints')));
  assert.equal((await request(fake, 'GET', '/api/v1/namespaces/default/endpoints')).status, 200); // the fault was for one request
  assert.equal(settled, false);
  assert.equal(fake.requests.find((q) => q.path.endsWith('/endpoints')).status, 0);
}));

test('controllers switch off one by one', () => withFake(async (fake) => {
  fake.setSwitches({ podController: false, crdController: false });
  const pods = fake.api.kindOf('pods');
  await request(fake, 'POST', '/apis/apps/v1/namespaces/default/deployments', { body: { metadata: { name: 'web' }, spec: { replicas: 2, selector: { matchLabels: { app: 'web' } }, template: { metadata: { labels: { app: 'web' } }, spec: { containers: [{ name: 'main', image: 'nginx' }] } } } } });
  await request(fake, 'POST', '/apis/apiextensions.k8s.io/v1/customresourcedefinitions', { body: CRD });
  const dk = fake.api.kindOf('deployments', 'apps');
  await until(() => fake.store.get(dk, 'default', 'web').status?.observedGeneration === 1 && fake.store.list(pods, 'default').length === 2);
  assert.ok(fake.store.list(pods, 'default').every((p) => p.status.phase === 'Pending'));
  assert.equal(fake.store.get(dk, 'default', 'web').status.readyReplicas, undefined);
  // The custom kind is served at once, but its definition is not Established.
  assert.equal((await request(fake, 'GET', '/apis/example.com/v1/namespaces/default/widgets')).status, 200);
  assert.equal(fake.store.get(fake.api.kindOf('customresourcedefinitions', 'apiextensions.k8s.io'), '', CRD.metadata.name).status, undefined);
  fake.setSwitches({ podController: true });
  fake.controllers.kick();
  await until(() => fake.store.get(dk, 'default', 'web').status?.readyReplicas === 2);
  // A held pod stays Pending whatever the switches say.
  await request(fake, 'POST', '/api/v1/namespaces/default/pods', { body: POD('held', 'default', { annotations: { 'fake.zx/hold': 'true' } }) });
  await request(fake, 'POST', '/api/v1/namespaces/default/pods', { body: POD('free') });
  await until(() => fake.store.get(pods, 'default', 'free').status.phase === 'Running');
  assert.equal(fake.store.get(pods, 'default', 'held').status.phase, 'Pending');
}));

test('metadata-only lists, gets and watches; JSON seeds and the generator', () => withFake(async (fake) => {
  const LIST = 'application/json;as=PartialObjectMetadataList;g=meta.k8s.io;v=v1,application/json';
  const ONE = 'application/json;as=PartialObjectMetadata;g=meta.k8s.io;v=v1,application/json';
  fake.api.seed(JSON.stringify({ apiVersion: 'v1', kind: 'List', items: [
    { apiVersion: 'v1', kind: 'Secret', metadata: { name: 's1', namespace: 'default', labels: { a: 'b' } }, data: { k: 'dg==' } },
  ] }));
  let r = await request(fake, 'GET', '/api/v1/namespaces/default/secrets', { headers: { accept: LIST } });
  const list = r.json();
  assert.equal(list.kind, 'PartialObjectMetadataList');
  assert.equal(list.items[0].kind, 'PartialObjectMetadata');
  assert.deepEqual(list.items[0].metadata.labels, { a: 'b' });
  assert.equal(list.items[0].data, undefined);
  r = await request(fake, 'GET', '/api/v1/namespaces/default/secrets/s1', { headers: { accept: ONE } });
  assert.equal(r.json().kind, 'PartialObjectMetadata');
  assert.equal(r.json().data, undefined);

  const made = fake.api.generate({ kind: 'ConfigMap', count: 250, namespaces: 5, prefix: 'cm' });
  assert.deepEqual(made.namespaces, ['gen-0', 'gen-1', 'gen-2', 'gen-3', 'gen-4']);
  r = await request(fake, 'GET', '/api/v1/configmaps?labelSelector=app%3Dcm-7', { headers: { accept: LIST } });
  assert.equal(r.json().items.length, 5);
}));
