import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import * as service from '@/service';
import { DEFINITIONS } from './kinds';
import { loadKind, NAMESPACE_CONCURRENCY, unreadText } from './loader';

vi.mock('@/service', async (original) => ({ ...(await original<typeof import('@/service')>()), listResources: vi.fn(), listResourcePage: vi.fn() }));
const list = vi.mocked(service.listResources);
const page = vi.mocked(service.listResourcePage);
const forbidden = (where: string) => new service.ResourceError(`pods is forbidden: User "dev" cannot list resource "pods" in API group "" ${where}`, 403);

// A cluster that serves only the given "<version>/<namespace>" lists.
function serve(served: Record<string, string[]>) {
  list.mockImplementation(async (_cluster, plural, options = {}) => {
    const key = `${options.apiVersion}/${options.namespace ?? '*'}`;
    const names = served[key];
    if (!names) throw new Error(`${plural} ${key} not served`);
    return names.map((name) => ({ metadata: { name, namespace: options.namespace ?? '' } }));
  });
}

const calls = () => list.mock.calls.map(([, , o]) => `${o?.apiVersion}/${o?.namespace ?? '*'}`);

beforeEach(() => {
  vi.spyOn(console, 'error').mockImplementation(() => {});
  vi.spyOn(console, 'warn').mockImplementation(() => {});
});
afterEach(() => vi.clearAllMocks());

describe('loading', () => {
  it('concatenates the namespaces in the selection order and stamps the version read', async () => {
    serve({ 'v1/b': ['b1'], 'v1/a': ['a1', 'a2'] });
    const { items } = await loadKind('c', DEFINITIONS.pods!, ['b', 'a']);
    expect(items.map((o) => o.metadata?.name)).toEqual(['b1', 'a1', 'a2']);
    expect(items[0]).toMatchObject({ apiVersion: 'v1', kind: 'Pod' });
  });

  it('hands over the rows read so far, in the selection order, while later namespaces are on their way', async () => {
    const gates = new Map<string, () => void>();
    list.mockImplementation(
      (_cluster, _plural, options = {}) =>
        new Promise((resolve) => gates.set(options.namespace!, () => resolve([{ metadata: { name: `${options.namespace}-pod`, namespace: options.namespace! } }]))),
    );
    const seen: string[][] = [];
    const done = loadKind('c', DEFINITIONS.pods!, ['a', 'b', 'c'], (items) => seen.push(items.map((o) => o.metadata!.name!)));
    await vi.waitFor(() => expect(gates.size).toBe(3));
    gates.get('b')!();
    await vi.waitFor(() => expect(seen).toEqual([['b-pod']]));
    gates.get('a')!();
    await vi.waitFor(() => expect(seen).toEqual([['b-pod'], ['a-pod', 'b-pod']]));
    gates.get('c')!();
    expect((await done).items.map((o) => o.metadata?.name)).toEqual(['a-pod', 'b-pod', 'c-pod']);
    expect(seen).toHaveLength(2);
  });

  it('keeps the rows of the namespaces it could read and names the others with why; fails only when none could be read', async () => {
    serve({ 'v1/a': ['a1'], 'v1/c': ['c1'] });
    const partial = await loadKind('c', DEFINITIONS.pods!, ['a', 'b', 'c']);
    expect(partial.items.map((o) => o.metadata?.name)).toEqual(['a1', 'c1']);
    expect(partial.unread).toEqual([{ namespace: 'b', reason: 'pods v1/b not served' }]);
    await expect(loadKind('c', DEFINITIONS.pods!, ['b'])).rejects.toThrow('pods v1/b not served');
    // A tolerant kind's missing namespace is no notice, but a refusal of rights is.
    const tolerant = await loadKind('c', DEFINITIONS.serviceaccounts!, ['a', 'b']);
    expect(tolerant).toEqual({ items: [expect.objectContaining({ metadata: { name: 'a1', namespace: 'a' } })] });
    list.mockImplementation(async (_c, _p, o = {}) => {
      if (o.namespace === 'b') throw forbidden('in the namespace "b"');
      return [{ metadata: { name: `${o.namespace}1`, namespace: o.namespace! } }];
    });
    expect((await loadKind('c', DEFINITIONS.serviceaccounts!, ['a', 'b'])).unread).toEqual([{ namespace: 'b', reason: 'forbidden' }]);
  });

  it('retries a cron job load whole with batch/v1beta1 and shows the first failure when both fail', async () => {
    serve({ 'v1beta1/a': ['old'], 'v1beta1/b': ['older'] });
    const { items } = await loadKind('c', DEFINITIONS.cronjobs!, ['a', 'b']);
    expect(items.map((o) => [o.metadata?.name, o.apiVersion])).toEqual([
      ['old', 'batch/v1beta1'],
      ['older', 'batch/v1beta1'],
    ]);
    serve({});
    await expect(loadKind('c', DEFINITIONS.cronjobs!, ['a'])).rejects.toThrow('cronjobs v1/a not served');
  });

  it('falls back per namespace for autoscalers, and counts a budget namespace empty when both versions fail', async () => {
    serve({ 'v2/a': ['new'], 'v1/b': ['old'] });
    expect((await loadKind('c', DEFINITIONS.horizontalpodautoscalers!, ['a', 'b'])).items.map((o) => o.apiVersion)).toEqual(['autoscaling/v2', 'autoscaling/v1']);
    serve({ 'v1beta1/a': ['pdb'] });
    expect((await loadKind('c', DEFINITIONS.poddisruptionbudgets!, ['a', 'b'])).items.map((o) => o.metadata?.name)).toEqual(['pdb']);
    expect(calls().slice(-4).sort()).toEqual(['v1/a', 'v1/b', 'v1beta1/a', 'v1beta1/b']);
  });

  it('under all namespaces reads one cluster-wide list, page by page, and restarts once on an expired continue token', async () => {
    const pages: Record<string, { items: { metadata: { name: string; namespace: string } }[]; continue?: string }> = {
      '': { items: [{ metadata: { name: 'p1', namespace: 'a' } }], continue: 't1' },
      t1: { items: [{ metadata: { name: 'p2', namespace: 'b' } }], continue: 't2' },
      t2: { items: [{ metadata: { name: 'p3', namespace: 'c' } }] },
    };
    let expire = true;
    page.mockImplementation(async (_c, _p, o) => {
      if (o.continue === 't2' && expire) {
        expire = false;
        throw new service.ResourceError('The provided continue parameter is too old', 410);
      }
      return pages[o.continue ?? '']!;
    });
    const seen: number[] = [];
    const { items } = await loadKind('c', DEFINITIONS.deployments!, ['a', 'b', 'c'], (rows) => seen.push(rows.length), true);
    expect(items.map((o) => [o.metadata?.name, o.apiVersion])).toEqual([
      ['p1', 'apps/v1'],
      ['p2', 'apps/v1'],
      ['p3', 'apps/v1'],
    ]);
    expect(list).not.toHaveBeenCalled();
    expect(page.mock.calls.map(([, plural, o]) => [plural, o.apiGroup, o.limit, o.continue])).toEqual([
      ['deployments', 'apps', 500, undefined],
      ['deployments', 'apps', 500, 't1'],
      ['deployments', 'apps', 500, 't2'],
      ['deployments', 'apps', 500, undefined],
      ['deployments', 'apps', 500, 't1'],
      ['deployments', 'apps', 500, 't2'],
    ]);
    expect(seen).toEqual([1, 2, 1, 2]);
  });

  it('reads namespace by namespace, at most 8 at a time, when the cluster-wide list is forbidden', async () => {
    page.mockRejectedValue(forbidden('at the cluster scope'));
    const names = Array.from({ length: 30 }, (_, i) => `ns-${i}`);
    let inFlight = 0;
    let most = 0;
    list.mockImplementation(async (_c, _p, o = {}) => {
      inFlight += 1;
      most = Math.max(most, inFlight);
      await new Promise((r) => setTimeout(r, 1));
      inFlight -= 1;
      if (o.namespace!.endsWith('7')) throw forbidden(`in the namespace "${o.namespace}"`);
      return [{ metadata: { name: 'p', namespace: o.namespace! } }];
    });
    const result = await loadKind('c', DEFINITIONS.pods!, names, undefined, true);
    expect(most).toBe(NAMESPACE_CONCURRENCY);
    expect(list).toHaveBeenCalledTimes(30);
    expect(result.items).toHaveLength(27);
    expect(result.perNamespace).toBe(true);
    expect(result.unread).toEqual(['ns-7', 'ns-17', 'ns-27'].map((namespace) => ({ namespace, reason: 'forbidden' })));
  });

  it('names the unread namespaces in one line, grouped by reason and cut after ten', () => {
    const many = Array.from({ length: 12 }, (_, i) => ({ namespace: `t${i}`, reason: 'forbidden' }));
    expect(unreadText('pods', [...many, { namespace: 'x', reason: 'Service Unavailable' }])).toBe(
      'Could not read pods in 13 namespaces: t0, t1, t2, t3, t4, t5, t6, t7, t8, t9 and 2 more (forbidden); x (Service Unavailable)',
    );
    expect(unreadText('deployments', [{ namespace: 'b', reason: 'forbidden' }])).toBe('Could not read deployments in 1 namespace: b (forbidden)');
  });

  it('gives a cluster-wide kind its older version, then its own text over an empty list', async () => {
    serve({ 'v1beta1/*': ['hook'] });
    expect((await loadKind('c', DEFINITIONS.mutatingwebhookconfigurations!, [])).items[0]?.apiVersion).toBe('admissionregistration.k8s.io/v1beta1');
    serve({});
    expect(await loadKind('c', DEFINITIONS.validatingwebhookconfigurations!, [])).toEqual({
      items: [],
      failedText: 'Failed to fetch ValidatingWebhookConfigurations. Your cluster may not support this resource type.',
    });
  });
});
