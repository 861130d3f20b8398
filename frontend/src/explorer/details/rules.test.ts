import { describe, expect, it } from 'vitest';
import { yamlText } from '@/shared/yaml-text';
import type { K8sObject } from '../types';
import {
  containerSummary,
  cronJobStatus,
  cronText,
  decodeBase64,
  detailAge,
  diffCounts,
  durationText,
  encodeBase64,
  forSave,
  fromYaml,
  jobsHistory,
  jobStatus,
  leaseActive,
  leaseDurationText,
  nodeMemoryText,
  priorityTone,
  renewalText,
  toYaml,
} from './rules';
import { revisionsOf, rollbackTemplate } from './revision-rules';

const NOW = Date.parse('2026-12-19T12:00:00Z');
const before = (ms: number) => new Date(NOW - ms).toISOString();

describe('the save', () => {
  const object: K8sObject = {
    apiVersion: 'apps/v1',
    kind: 'Deployment',
    metadata: {
      name: 'web',
      namespace: 'shop',
      uid: 'u-1',
      resourceVersion: '42',
      creationTimestamp: '2026-01-01T00:00:00Z',
      generation: 3,
      selfLink: '/x',
      managedFields: [{ manager: 'kubectl' }],
      finalizers: ['keep.me/please'],
      labels: { app: 'web' },
    },
    spec: { replicas: 2 },
    status: { replicas: 2 },
  };

  it('keeps resourceVersion and finalizers and drops the other server-kept members', () => {
    const sent = forSave(object, object);
    expect(sent.metadata).toEqual({ name: 'web', namespace: 'shop', resourceVersion: '42', finalizers: ['keep.me/please'], labels: { app: 'web' } });
    expect(sent).not.toHaveProperty('status');
    expect(sent.spec).toEqual({ replicas: 2 });
  });

  it.each<[string, string | undefined]>([
    ['removed from the text', undefined],
    ['changed in the text', '1'],
    ['emptied in the text', ''],
  ])('sends the loaded resourceVersion when it was %s', (_what, written) => {
    const text = structuredClone(object);
    if (written === undefined) delete text.metadata!.resourceVersion;
    else text.metadata!.resourceVersion = written;
    expect(forSave(text, object).metadata?.resourceVersion).toBe('42');
  });

  it('shows no managed fields, and round-trips the rest', () => {
    const text = toYaml(object);
    expect(text).not.toContain('managedFields');
    expect(text).toMatch(/^ {2}name: web$/m);
    expect(fromYaml(text).metadata?.resourceVersion).toBe('42');
  });

  // The tab's text is the library's text, whether written directly or not.
  it.each<[string, unknown]>([
    ['nested maps and sequences', { apiVersion: 'v1', kind: 'Pod', metadata: { name: 'a', labels: { 'app.kubernetes.io/name': 'web' }, creationTimestamp: '2026-12-19T12:00:00Z' }, spec: { containers: [{ name: 'c', args: ['--port', 8080, ['x', []], {}], env: [] }], nodeSelector: {} } }],
    ['scalars that need quotes', { data: { a: 'true', b: '123', c: '1e3', d: 'a: b', e: 'x ', f: '', g: 'line\nnext', h: '#x', i: 'yes', j: "it's", k: '0x1F', l: 'a:' } }],
    ['numbers and nulls', { a: 1.5, b: -0, c: 1e21, d: null, e: false, f: -7, g: [null, true] }],
    ['keys that need quotes', { '123': 1, 'a b': 2, 'true': 3, 'x: y': 4, '1.5': 5 }],
    ['what YAML 1.1 reads as another type', { '2024_01': 'on', '0b11': 'Off', data: { a: '1:20', b: '1_000', c: '2024-01-01', d: 'y', e: '0o17', f: '3scale', g: '2001-12-14 21:59:43.10 -5' } }],
    ['a config map', { kind: 'ConfigMap', metadata: { name: 'm', resourceVersion: '42', uid: '1f0c-77' }, data: { 'key-00001': 'value 1 of the benchmark', port: '8080' } }],
    ['an empty map', {}],
  ])('%s', (_name, object) => {
    expect(toYaml(object)).toBe(yamlText(object, { indent: 2, lineWidth: 0 }));
  });

  it('writes random objects as the library does', () => {
    let seed = 7;
    const next = (n: number) => ((seed = (seed * 1103515245 + 12345) % 2147483648), seed % n);
    const chars = 'aZ09_/.:- #\'"e+x';
    const word = () => Array.from({ length: 1 + next(8) }, () => chars[next(chars.length)]).join('');
    const value = (depth: number): unknown => {
      const pick = next(depth > 3 ? 4 : 7);
      if (pick === 0) return word();
      if (pick === 1) return next(3) === 0 ? null : next(2) === 0;
      if (pick === 2) return next(1000) - 500;
      if (pick === 3) return ['true', 'NULL', '12', '1.5', 'on', '0x1F', '-1', '1e3', '0o7', 'False', '2024_01', '1:20', 'Y', '0b11'][next(14)];
      if (pick === 4) return Array.from({ length: next(4) }, () => value(depth + 1));
      return Object.fromEntries(Array.from({ length: next(4) }, () => [next(4) === 0 ? word() : next(3) === 0 ? String(value(9)) : `k${next(50)}`, value(depth + 1)]));
    };
    for (let i = 0; i < 500; i++) {
      const object = { kind: 'X', data: value(0), more: value(1) };
      expect(toYaml(object)).toBe(yamlText(object, { indent: 2, lineWidth: 0 }));
    }
  });

  it('reads back its own text whatever the length of a key', () => {
    // Written plain or quoted, a key ends near 1,024 characters on either side.
    for (const key of ['k'.repeat(1024), 'k'.repeat(1025), '1'.repeat(1022), '1'.repeat(1023), `${'k'.repeat(2000)} x`]) {
      const object = { apiVersion: 'v1', kind: 'ConfigMap', metadata: { name: 'long' }, data: { [key]: 'v', short: 'w' } };
      expect(fromYaml(toYaml(object))).toEqual(object);
    }
  });

  it('refuses text that does not parse with the parser message', () => {
    expect(() => fromYaml('a: [1, 2')).toThrow(/^Failed to parse YAML: /);
    expect(() => fromYaml('a: 1\n---\nb: 2\n---\nc: 3\n')).toThrow(new Error('The text holds 3 documents; this screen saves one object at a time.'));
    // A trailing "---" opens no second object.
    expect(fromYaml('kind: Pod\n---\n')).toEqual({ kind: 'Pod' });
  });
});

describe('texts', () => {
  it.each([
    ['* * * * *', 'Every minute'],
    ['5 * * * *', 'Every hour at 5 minutes past the hour'],
    ['7 3 * * *', 'Every day at 3:07'],
    ['30 14 * * 1', 'Every Monday at 14:30'],
    ['0 0 * * 7', 'Every Sunday at 0:00'],
    ['*/5 * * * *', '*/5 * * * *'],
    ['0 0 1 * *', '0 0 1 * *'],
    ['@daily', '@daily'],
    ['', 'No schedule defined'],
  ])('cron %j reads %j', (schedule, text) => expect(cronText(schedule)).toBe(text));

  it.each([
    [30_000, '30s'],
    [89_000, '1m'],
    [90 * 60_000, '2h'],
    [36 * 3_600_000, '2d'],
  ])('an age of %i ms reads %s', (ms, text) => expect(detailAge(before(ms), NOW)).toBe(text));

  it.each<[number | undefined, string]>([
    [undefined, 'N/A'],
    [1, '1 second'],
    [45, '45 seconds'],
    [60, '1 minute'],
    [3599, '59 minutes'],
    [7200, '2 hours'],
  ])('a lease of %s seconds lasts %s', (seconds, text) => expect(leaseDurationText(seconds)).toBe(text));

  it.each<[string | undefined, string]>([
    [undefined, 'Never renewed'],
    [before(500), 'Just now'],
    [before(12_000), '12 seconds ago'],
    [before(5 * 60_000), '5 minutes ago'],
    [before(3 * 3_600_000), '3 hours ago'],
    [before(2 * 86_400_000), '2 days ago'],
  ])('renewed at %s reads %s', (at, text) => expect(renewalText(at, NOW)).toBe(text));

  it('a lease is active while renewed in the last minute', () => {
    expect(leaseActive({ spec: { renewTime: before(59_000) } }, NOW)).toBe(true);
    expect(leaseActive({ spec: { renewTime: before(61_000) } }, NOW)).toBe(false);
    expect(leaseActive({ spec: {} }, NOW)).toBe(false);
  });

  it.each<[number | undefined, string]>([
    [2_000_000_000, 'red'],
    [1_000_000, 'red'],
    [10_000, 'yellow'],
    [0, 'green'],
    [-1, 'purple'],
    [undefined, 'grey'],
  ])('priority %s is %s', (value, tone) => expect(priorityTone(value)).toBe(tone));

  it.each([
    ['2026-12-19T12:00:00.000Z', '2026-12-19T12:00:00.250Z', '250ms'],
    ['2026-12-19T12:00:00Z', '2026-12-19T12:00:42Z', '42s'],
    ['2026-12-19T12:00:00Z', '2026-12-19T12:03:05Z', '3m 5s'],
    ['2026-12-19T12:00:00Z', '2026-12-19T14:10:00Z', '2h 10m'],
  ])('a job from %s to %s took %s', (start, end, text) => expect(durationText(start, end)).toBe(text));

  it.each<[string, string | undefined, string]>([
    ['1843200Ki', '8388608Ki', '1.76 GiB used (22%)'],
    ['524288Ki', '8Gi', '512.00 MiB used (6%)'],
    ['2Gi', undefined, '2.00 GiB used'],
  ])('a node using %s of %s reads %s', (usage, capacity, text) => expect(nodeMemoryText(usage, capacity)).toBe(text));
});

describe('job and cron job states', () => {
  it.each<[string, K8sObject, string]>([
    ['succeeded reaches completions', { spec: { completions: 2 }, status: { succeeded: 2 } }, 'Completed'],
    ['one success by default', { spec: {}, status: { succeeded: 1 } }, 'Completed'],
    ['failures reach the backoff limit', { spec: { backoffLimit: 2 }, status: { failed: 2, active: 1 } }, 'Failed'],
    ['failures without a limit keep it running', { spec: {}, status: { failed: 5, active: 1 } }, 'Running'],
    ['nothing yet', { spec: {}, status: {} }, 'Pending'],
  ])('%s: %s', (_, job, state) => expect(jobStatus(job)).toBe(state));

  it.each<[K8sObject, string]>([
    [{ spec: { suspend: true }, status: { lastScheduleTime: 'x' } }, 'Suspended'],
    [{ spec: {}, status: { lastScheduleTime: 'x' } }, 'Active'],
    [{ spec: {}, status: { lastScheduleTime: 'x', lastSuccessfulTime: 'y' } }, 'Scheduled'],
    [{ spec: {} }, 'Scheduled'],
  ])('cron job %j is %s', (cron, state) => expect(cronJobStatus(cron)).toBe(state));

  it('counts each job of the history once', () => {
    expect(jobsHistory([{ status: { active: 1, succeeded: 1 } }, { status: { succeeded: 2, failed: 1 } }, { status: { failed: 1 } }, { status: {} }])).toEqual({ active: 1, succeeded: 1, failed: 1 });
  });
});

describe('Base64', () => {
  it.each<[string, string | undefined]>([
    ['aGVsbG8=', 'hello'],
    ['aGVs\nbG8=', 'hello'],
    ['4pyTIMOgIGxhIG1vZGU=', '✓ à la mode'],
    ['not base64!', undefined],
    ['aGVsbG8', undefined],
    ['/w==', undefined],
  ])('%j decodes to %j', (input, out) => expect(decodeBase64(input)).toBe(out));

  it('encodes UTF-8 text', () => expect(decodeBase64(encodeBase64('✓ à la mode'))).toBe('✓ à la mode'));
});

describe('diff counts', () => {
  it.each([
    ['a\nb\nc', 'a\nb\nc', { additions: 0, deletions: 0, unchanged: 3 }],
    ['a\nb\nc', 'a\nB\nc', { additions: 1, deletions: 1, unchanged: 2 }],
    ['a\nc', 'a\nb\nc', { additions: 1, deletions: 0, unchanged: 2 }],
    ['a\nb\nc\nd', 'a\nd', { additions: 0, deletions: 2, unchanged: 2 }],
    ['x\ny', 'y\nx', { additions: 1, deletions: 1, unchanged: 1 }],
  ])('%j → %j', (a, b, counts) => expect(diffCounts(a, b)).toEqual(counts));
});

describe('managed pods', () => {
  it.each<[K8sObject, string]>([
    [{ spec: { containers: [] } }, 'No containers'],
    [{ spec: { containers: [{}, {}] }, status: { containerStatuses: [{ ready: true }, { ready: true }] } }, 'All containers ready'],
    [{ spec: { containers: [{}, {}] }, status: { containerStatuses: [{ ready: true }, { state: { waiting: {} } }] } }, '1 container(s) waiting, 1/2 ready'],
    [{ spec: { containers: [{}] }, status: { containerStatuses: [{ state: { terminated: {} } }] } }, '1 container(s) terminated, 0/1 ready'],
    [{ spec: { containers: [{}] }, status: { containerStatuses: [{ state: { running: {} } }] } }, '1 container(s) running, 0/1 ready'],
    [{ spec: { containers: [{}] } }, '0/1 containers ready'],
  ])('%j reads %s', (pod, text) => expect(containerSummary(pod)).toBe(text));
});

describe('revisions', () => {
  const owner = (kind: string, name: string) => ({ ownerReferences: [{ kind, name }] });
  it('of a deployment come from its replica sets, newest first; those with pods are current', () => {
    const items: K8sObject[] = [
      { metadata: { name: 'web-a', annotations: { 'deployment.kubernetes.io/revision': '1' }, ...owner('Deployment', 'web') }, status: { replicas: 0 }, spec: { template: { spec: { containers: [{ image: 'nginx:1.25' }] } } } },
      { metadata: { name: 'web-b', annotations: { 'deployment.kubernetes.io/revision': '2' }, ...owner('Deployment', 'web') }, status: { replicas: 2 } },
      { metadata: { name: 'other', annotations: { 'deployment.kubernetes.io/revision': '9' }, ...owner('Deployment', 'api') }, status: { replicas: 1 } },
    ];
    expect(revisionsOf('deployment', 'web', items).map((r) => [r.name, r.revision, r.isCurrent, r.images])).toEqual([
      ['web-b', 2, true, []],
      ['web-a', 1, false, ['nginx:1.25']],
    ]);
  });

  it('of a stateful set come from its controller revisions; the highest is current', () => {
    const items: K8sObject[] = [
      { metadata: { name: 'db-1', ...owner('StatefulSet', 'db') }, revision: 3, data: { spec: { template: { spec: { containers: [{ image: 'pg:16' }] } } } } },
      { metadata: { name: 'db-2', ...owner('StatefulSet', 'db') }, revision: 2 },
      { metadata: { name: 'agent-1', ...owner('DaemonSet', 'db') }, revision: 7 },
    ];
    expect(revisionsOf('statefulset', 'db', items).map((r) => [r.name, r.isCurrent, r.images])).toEqual([
      ['db-1', true, ['pg:16']],
      ['db-2', false, []],
    ]);
  });

  it('a rollback writes the template back without pod-template-hash', () => {
    const rs: K8sObject = { spec: { template: { metadata: { labels: { app: 'web', 'pod-template-hash': 'abc' } }, spec: { containers: [] } } } };
    expect(rollbackTemplate(rs)).toEqual({ metadata: { labels: { app: 'web' } }, spec: { containers: [] } });
    expect(rs.spec.template.metadata.labels['pod-template-hash']).toBe('abc');
  });
});
