import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import * as service from '@/service';
import { DEFINITIONS } from './kinds';
import { loadKind } from './loader';

vi.mock('@/service', async (original) => ({ ...(await original<typeof import('@/service')>()), listResources: vi.fn() }));
const list = vi.mocked(service.listResources);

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

beforeEach(() => vi.spyOn(console, 'error').mockImplementation(() => {}));
afterEach(() => vi.clearAllMocks());

describe('loading', () => {
  it('concatenates the namespaces in the selection order and stamps the version read', async () => {
    serve({ 'v1/b': ['b1'], 'v1/a': ['a1', 'a2'] });
    const { items } = await loadKind('c', DEFINITIONS.pods!, ['b', 'a']);
    expect(items.map((o) => o.metadata?.name)).toEqual(['b1', 'a1', 'a2']);
    expect(items[0]).toMatchObject({ apiVersion: 'v1', kind: 'Pod' });
  });

  it('hands over the finished prefix of the selection while later namespaces are on their way', async () => {
    const gates = new Map<string, () => void>();
    list.mockImplementation(
      (_cluster, _plural, options = {}) =>
        new Promise((resolve) => gates.set(options.namespace!, () => resolve([{ metadata: { name: `${options.namespace}-pod`, namespace: options.namespace! } }]))),
    );
    const seen: string[][] = [];
    const done = loadKind('c', DEFINITIONS.pods!, ['a', 'b', 'c'], (items) => seen.push(items.map((o) => o.metadata!.name!)));
    await vi.waitFor(() => expect(gates.size).toBe(3));
    gates.get('b')!();
    await Promise.resolve();
    expect(seen).toEqual([]);
    gates.get('a')!();
    await vi.waitFor(() => expect(seen).toEqual([['a-pod', 'b-pod']]));
    gates.get('c')!();
    expect((await done).items.map((o) => o.metadata?.name)).toEqual(['a-pod', 'b-pod', 'c-pod']);
    expect(seen).toHaveLength(1);
  });

  it('fails at the first failing namespace, unless the kind is tolerant', async () => {
    serve({ 'v1/a': ['a1'] });
    await expect(loadKind('c', DEFINITIONS.pods!, ['a', 'b'])).rejects.toThrow('pods v1/b not served');
    const { items } = await loadKind('c', DEFINITIONS.serviceaccounts!, ['a', 'b']);
    expect(items.map((o) => o.metadata?.name)).toEqual(['a1']);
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
