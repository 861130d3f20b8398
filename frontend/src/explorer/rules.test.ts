import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { COLUMN_CONFIG_KEY, loadColumns, saveColumns, clearColumns } from './columns';
import { addReference, removeReference } from './DriftAnalysisProvider';
import { filterEvents, exportName, NO_FILTERS } from './events';
import { DEFINITIONS } from './kinds';
import { defaultClassPatches } from './kinds/network';
import { rerunBody, triggerBody } from './kinds/workloads';
import { buildResourceContext } from './resource-context';
import { mergeEvent, nextSort, searchRows, sortRows, type Rows, type WatchVariant } from './rules';
import type { K8sObject } from './types';

const obj = (name: string, namespace = 'default', extra: Partial<K8sObject> = {}): K8sObject => ({
  metadata: { name, namespace, resourceVersion: '1', ...(extra.metadata ?? {}) },
  ...extra,
  ...(extra.metadata ? { metadata: { name, namespace, resourceVersion: '1', ...extra.metadata } } : {}),
});

function rowsOf(...objects: K8sObject[]): Rows {
  return new Map(objects.map((o) => [`${o.metadata!.namespace}/${o.metadata!.name}`, o]));
}

describe('watch merge', () => {
  type Case = [string, WatchVariant, K8sObject[], 'ADDED' | 'MODIFIED' | 'DELETED', K8sObject, string[] | null, boolean];
  const deleting = (name: string, rv = '2') => obj(name, 'default', { metadata: { deletionTimestamp: '2026-01-01T00:00:00Z', resourceVersion: rv }, status: { phase: 'Running' } });
  const cases: Case[] = [
    ['ADDED appends', 'default', [obj('a')], 'ADDED', obj('b'), ['a', 'b'], true],
    ['MODIFIED replaces in place', 'default', [obj('a'), obj('b')], 'MODIFIED', obj('a', 'default', { metadata: { resourceVersion: '2' } }), ['a', 'b'], true],
    ['an unknown MODIFIED is appended', 'default', [obj('a')], 'MODIFIED', obj('c'), ['a', 'c'], true],
    ['an unknown deleting MODIFIED is dropped', 'default', [obj('a')], 'MODIFIED', deleting('c'), ['a'], false],
    ['DELETED removes', 'default', [obj('a'), obj('b')], 'DELETED', obj('a'), ['b'], true],
    ['the same resourceVersion changes nothing', 'default', [obj('a')], 'MODIFIED', obj('a'), null, false],
    ['a replayed ADDED with the same version changes nothing', 'default', [obj('a')], 'ADDED', obj('a'), null, false],
    ['another namespace is ignored', 'default', [obj('a')], 'ADDED', obj('x', 'other'), ['a'], false],
    ['a service being deleted stays as it was', 'service', [obj('a')], 'MODIFIED', deleting('a'), null, false],
    ['a config map unknown and deleting is appended', 'configmap', [], 'MODIFIED', deleting('c'), ['c'], true],
  ];
  it.each(cases)('%s', (_name, variant, start, type, object, names, changed) => {
    const rows = rowsOf(...start);
    const before = [...rows.values()];
    expect(mergeEvent(rows, { type, object }, new Set(['default']), true, variant)).toBe(changed);
    if (names === null) expect([...rows.values()]).toEqual(before);
    else expect([...rows.values()].map((o) => o.metadata?.name)).toEqual(names);
  });

  it('marks a deleting row "Terminating", or a config map with its annotation', () => {
    const rows = rowsOf(obj('a'));
    mergeEvent(rows, { type: 'MODIFIED', object: deleting('a') }, null, true, 'default');
    expect(rows.get('default/a')?.status?.phase).toBe('Terminating');
    const maps = rowsOf(obj('a'));
    mergeEvent(maps, { type: 'MODIFIED', object: deleting('a') }, null, true, 'configmap');
    expect(maps.get('default/a')?.metadata?.annotations?.['kubectl.kubernetes.io/terminating']).toBe('true');
  });
});

describe('sort', () => {
  it.each<[string | null, 'asc' | 'desc' | null, string, string | null, 'asc' | 'desc' | null]>([
    [null, null, 'name', 'name', 'asc'],
    ['name', 'asc', 'name', 'name', 'desc'],
    ['name', 'desc', 'name', null, null],
    ['name', 'desc', 'age', 'age', 'asc'],
  ])('from %s %s a click on %s gives %s %s', (field, direction, click, nextField, nextDirection) => {
    expect(nextSort({ field, direction }, click)).toEqual({ field: nextField, direction: nextDirection });
  });

  const pods = DEFINITIONS.pods!;
  const pod = (name: string, phase: string, ip: string, restarts = 0): K8sObject => ({
    metadata: { name, namespace: 'default' },
    status: { phase, podIP: ip, containerStatuses: [{ restartCount: restarts }] },
  });
  const rows = [pod('web-10', 'Pending', '10.0.0.10'), pod('Web-2', 'Running', '10.0.0.9', 3), pod('api', 'Failed', '9.255.0.1', 1), pod('z', 'Odd', '')];
  it.each([
    ['status', ['Web-2', 'web-10', 'api', 'z']],
    ['ip', ['api', 'Web-2', 'web-10', 'z']],
    ['restarts', ['web-10', 'z', 'api', 'Web-2']],
    ['name', ['api', 'web-10', 'Web-2', 'z']],
  ])('pods by %s', (field, names) => {
    expect(sortRows(rows, { field, direction: 'asc' }, pods.columns).map((o) => o.metadata?.name)).toEqual(names);
  });

  // By the current usage the metrics give; a pod without metrics counts as none.
  const usage = (cpu: number, memory: number) => ({ cpu: { value: cpu, text: `${cpu}` }, memory: { value: memory, text: `${memory}Mi` } });
  const metrics = new Map([
    ['default/web-10', usage(0.25, 64)],
    ['default/Web-2', usage(1.5, 16)],
    ['default/api', usage(0.002, 512)],
  ]);
  it.each([
    ['cpu', ['z', 'api', 'web-10', 'Web-2']],
    ['memory', ['z', 'Web-2', 'web-10', 'api']],
  ])('pods by %s usage', (field, names) => {
    expect(sortRows(rows, { field, direction: 'asc' }, pods.columns, { metrics }).map((o) => o.metadata?.name)).toEqual(names);
    expect(sortRows(rows, { field, direction: 'desc' }, pods.columns, { metrics }).map((o) => o.metadata?.name)).toEqual([...names].reverse());
  });
});

describe('search fields per kind', () => {
  it.each<[string, K8sObject, string, boolean]>([
    ['pods', { metadata: { name: 'a', namespace: 'n', labels: { tier: 'front' } }, spec: { nodeName: 'node-7' }, status: { phase: 'Running', podIP: '10.1.2.3' } }, 'NODE-7', true],
    ['pods', { metadata: { name: 'a', namespace: 'n', labels: { tier: 'front' } }, status: {} }, 'front', true],
    ['pods', { metadata: { name: 'a', namespace: 'n' }, status: { podIP: '10.1.2.3' } }, '10.1.2', true],
    ['secrets', { metadata: { name: 's', namespace: 'n' }, data: { password: 'aHVudGVyMg==' }, type: 'Opaque' }, 'password', true],
    ['secrets', { metadata: { name: 's', namespace: 'n' }, data: { password: 'aHVudGVyMg==' }, type: 'Opaque' }, 'aHVudGVy', false],
    ['configmaps', { metadata: { name: 'c', namespace: 'n' }, data: { url: 'https://db.internal' } }, 'db.internal', true],
    ['services', { metadata: { name: 's', namespace: 'n' }, spec: { type: 'NodePort', ports: [{ port: 80, nodePort: 30080 }] } }, '30080', true],
    ['cronjobs', { metadata: { name: 'c', namespace: 'n' }, spec: { schedule: '*/5 * * * *' } }, '*/5', true],
    ['nodes', { metadata: { name: 'n1' }, status: { conditions: [{ type: 'Ready', status: 'True', reason: 'KubeletReady' }] } }, 'kubeletready', true],
  ])('%s matches %j: %s', (plural, object, text, found) => {
    expect(searchRows([object], text, DEFINITIONS[plural]!.searchFields)).toHaveLength(found ? 1 : 0);
  });

  it('keeps every row for a blank search', () => {
    const rows = [obj('a'), obj('b')];
    expect(searchRows(rows, '   ', DEFINITIONS.pods!.searchFields)).toHaveLength(2);
  });
});

describe('column sets', () => {
  const defs = DEFINITIONS.pods!.columns;
  beforeEach(() => window.localStorage.clear());

  it('applies the stored visibility in the default order, keeps required columns, and ignores unknown keys', () => {
    window.localStorage.setItem(
      COLUMN_CONFIG_KEY,
      JSON.stringify({ pods: [{ key: 'ip', visible: false }, { key: 'name', visible: false }, { key: 'gone', visible: false }, { key: 'cpu', visible: false }] }),
    );
    const columns = loadColumns('pods', defs);
    expect(columns.map((c) => c.key)).toEqual(defs.map((d) => d.key));
    expect(columns.find((c) => c.key === 'ip')?.visible).toBe(false);
    expect(columns.find((c) => c.key === 'name')?.visible).toBe(true);
    expect(columns.find((c) => c.key === 'resources')?.children?.map((c) => c.visible)).toEqual([false, true]);
  });

  it('falls back to the defaults on a corrupted entry, and logs it', () => {
    const log = vi.spyOn(console, 'error').mockImplementation(() => {});
    window.localStorage.setItem(COLUMN_CONFIG_KEY, '{not json');
    expect(loadColumns('pods', defs).every((c) => c.visible)).toBe(true);
    expect(log).toHaveBeenCalledWith('Failed to load stored column configs:', expect.anything());
  });

  it('stores parents followed by their children, keeps other tables, and restores by deleting its own entry', () => {
    window.localStorage.setItem(COLUMN_CONFIG_KEY, JSON.stringify({ 'cluster-report': [{ key: 'x', visible: false }] }));
    const columns = loadColumns('pods', defs).map((c) => (c.key === 'ip' ? { ...c, visible: false } : c));
    saveColumns('pods', columns);
    const stored = JSON.parse(window.localStorage.getItem(COLUMN_CONFIG_KEY)!);
    expect(stored.pods.map((s: { key: string }) => s.key).slice(5, 8)).toEqual(['resources', 'cpu', 'memory']);
    expect(stored.pods.find((s: { key: string }) => s.key === 'ip').visible).toBe(false);
    clearColumns('pods');
    expect(JSON.parse(window.localStorage.getItem(COLUMN_CONFIG_KEY)!)).toEqual({ 'cluster-report': [{ key: 'x', visible: false }] });
  });
});

describe('action bodies', () => {
  afterEach(() => vi.useRealTimers());

  it('re-runs a job as <name>-rerun-<seconds> without the generated selector and template labels', () => {
    vi.useFakeTimers({ now: 1_700_000_000_000 });
    const job: K8sObject = {
      metadata: { name: 'backup', namespace: 'ops', labels: { app: 'backup' } },
      spec: { selector: { matchLabels: { 'controller-uid': 'x' } }, template: { metadata: { labels: { 'controller-uid': 'x' } }, spec: { restartPolicy: 'Never' } }, backoffLimit: 2 },
    };
    expect(rerunBody(job)).toEqual({
      apiVersion: 'batch/v1',
      kind: 'Job',
      metadata: { name: 'backup-rerun-1700000000', namespace: 'ops', labels: { app: 'backup' } },
      spec: { selector: {}, template: { metadata: {}, spec: { restartPolicy: 'Never' } }, backoffLimit: 2 },
    });
    expect(job.spec.selector.matchLabels).toBeDefined();
  });

  it('triggers a cron job as <name>-manual-<seconds>, owned by it, with the manual annotation', () => {
    vi.useFakeTimers({ now: 1_700_000_000_000 });
    const cron: K8sObject = { metadata: { name: 'nightly', namespace: 'ops', uid: 'u-9' }, spec: { jobTemplate: { spec: { template: { spec: {} } } } } };
    expect(triggerBody(cron)).toEqual({
      apiVersion: 'batch/v1',
      kind: 'Job',
      metadata: {
        name: 'nightly-manual-1700000000',
        namespace: 'ops',
        creationTimestamp: null,
        annotations: { 'cronjob.kubernetes.io/instantiate': 'manual' },
        ownerReferences: [{ apiVersion: 'batch/v1', kind: 'CronJob', name: 'nightly', uid: 'u-9', controller: true, blockOwnerDeletion: true }],
      },
      spec: { template: { spec: {} } },
    });
    expect(() => triggerBody({ metadata: { name: 'x' }, spec: {} })).toThrow('CronJob does not have a job template');
  });

  it('clears every other default class first, both annotations, then marks the chosen one', () => {
    const SC = 'storageclass.kubernetes.io/is-default-class';
    const BETA = 'storageclass.beta.kubernetes.io/is-default-class';
    const classes: K8sObject[] = [
      { metadata: { name: 'old', annotations: { [SC]: 'true', keep: 'me' } } },
      { metadata: { name: 'beta', annotations: { [BETA]: 'true' } } },
      { metadata: { name: 'plain' } },
      { metadata: { name: 'fast', annotations: { tier: 'ssd' } } },
    ];
    expect(defaultClassPatches(classes, classes[3]!, SC, [SC, BETA])).toEqual([
      { name: 'old', patch: [{ op: 'replace', path: '/metadata/annotations', value: { keep: 'me' } }] },
      { name: 'beta', patch: [{ op: 'replace', path: '/metadata/annotations', value: {} }] },
      { name: 'fast', patch: [{ op: 'add', path: '/metadata/annotations', value: { tier: 'ssd', [SC]: 'true' } }] },
    ]);
  });
});

describe('drift references', () => {
  it.each<[string, { baseline: string; compared: string[] }, string, 'add' | 'remove', { baseline: string; compared: string[] }]>([
    ['the first becomes the baseline', { baseline: '', compared: [] }, 'a', 'add', { baseline: 'a', compared: [] }],
    ['later ones are compared', { baseline: 'a', compared: [] }, 'b', 'add', { baseline: 'a', compared: ['b'] }],
    ['the baseline is not compared with itself', { baseline: 'a', compared: ['b'] }, 'a', 'add', { baseline: 'a', compared: ['b'] }],
    ['a reference is compared once', { baseline: 'a', compared: ['b'] }, 'b', 'add', { baseline: 'a', compared: ['b'] }],
    ['removing the baseline promotes the first compared', { baseline: 'a', compared: ['b', 'c'] }, 'a', 'remove', { baseline: 'b', compared: ['c'] }],
    ['removing a compared one', { baseline: 'a', compared: ['b', 'c'] }, 'c', 'remove', { baseline: 'a', compared: ['b'] }],
  ])('%s', (_name, state, reference, op, expected) => {
    expect(op === 'add' ? addReference(state, reference) : removeReference(state, reference)).toEqual(expected);
  });
});

describe('resource context', () => {
  it("never carries a Secret's values, nor kubectl's copy of them", () => {
    const secret: K8sObject = {
      apiVersion: 'v1',
      kind: 'Secret',
      metadata: { name: 'db', namespace: 'prod', annotations: { 'kubectl.kubernetes.io/last-applied-configuration': '{"data":{"password":"aHVudGVyMg=="}}' } },
      data: { password: 'aHVudGVyMg==' },
      stringData: { token: 'plain' },
    };
    const context = buildResourceContext(secret, { plural: 'secrets', kind: 'Secret', namespaced: true, group: '', version: 'v1' });
    expect(context.resourceContent).not.toMatch(/aHVudGVy|plain/);
    expect(context.resourceContent).toContain('password: <redacted>');
    expect(context).toMatchObject({ resourceType: 'secrets', resourceName: 'db', namespace: 'prod', namespaced: true, version: 'v1' });
  });

  it('names the kind and apiVersion, and defaults the namespace', () => {
    const context = buildResourceContext({ metadata: { name: 'web' }, spec: { replicas: 2 } }, { plural: 'deployments', kind: 'Deployment', namespaced: true, group: 'apps', version: 'v1' });
    expect(context.resourceContent.startsWith('kind: Deployment\napiVersion: apps/v1\n')).toBe(true);
    expect(context.namespace).toBe('default');
  });
});

describe('event filters', () => {
  const at = Date.parse('2026-06-01T12:00:00Z');
  const ev = (name: string, type: string, minutesAgo: number, reason = 'Pulled', kind = 'Pod'): K8sObject => ({
    metadata: { name, namespace: 'default' },
    type,
    reason,
    message: 'm',
    involvedObject: { kind, name: 'web' },
    lastTimestamp: new Date(at - minutesAgo * 60_000).toISOString(),
  });
  const events = [ev('a', 'Normal', 1), ev('b', 'Warning', 20, 'BackOff'), ev('c', 'Normal', 90), ev('d', 'Normal', 3, 'Pulled', 'Node')];
  it.each<[string, Partial<typeof NO_FILTERS>, string[]]>([
    ['none', {}, ['a', 'b', 'c', 'd']],
    ['type', { types: ['Warning'] }, ['b']],
    ['kind', { kinds: ['Node'] }, ['d']],
    ['time range', { range: '30m' }, ['a', 'b', 'd']],
    ['duplicates hidden keep the newest', { showDuplicates: false }, ['a', 'b', 'd']],
  ])('%s', (_name, filters, names) => {
    expect(filterEvents(events, { ...NO_FILTERS, ...filters }, at).map((e) => e.metadata?.name)).toEqual(names);
  });

  it('names the export after the day', () => {
    expect(exportName(new Date(2026, 0, 5))).toBe('kubernetes-events-2026-01-05.json');
  });
});
