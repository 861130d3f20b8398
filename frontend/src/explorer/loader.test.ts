import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import * as service from '@/service';
import { DEFINITIONS } from './kinds';
import { forgetListRights, LIST_RETRIES, loadKind, NAMESPACE_CONCURRENCY, PAGE_SIZE, unreadText } from './loader';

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
afterEach(() => {
  vi.clearAllMocks();
  vi.useRealTimers();
  forgetListRights();
});

describe('loading', () => {
  it('concatenates the namespaces in the selection order and stamps the version read', async () => {
    serve({ 'v1/b': ['b1'], 'v1/a': ['a1', 'a2'] });
    const { items } = await loadKind('c', DEFINITIONS.pods!, ['b', 'a']);
    expect(items.map((o) => o.metadata?.name)).toEqual(['b1', 'a1', 'a2']);
    expect(items[0]).toMatchObject({ apiVersion: 'v1', kind: 'Pod' });
  });

  it("hands over each namespace's rows as they come, and all of them in the selection order at the end", async () => {
    const gates = new Map<string, () => void>();
    list.mockImplementation(
      (_cluster, _plural, options = {}) =>
        new Promise((resolve) => gates.set(options.namespace!, () => resolve([{ metadata: { name: `${options.namespace}-pod`, namespace: options.namespace! } }]))),
    );
    const seen: string[][] = [];
    const done = loadKind('c', DEFINITIONS.pods!, ['a', 'b', 'c'], { onRows: (items) => seen.push(items.map((o) => o.metadata!.name!)) });
    await vi.waitFor(() => expect(gates.size).toBe(3));
    gates.get('b')!();
    await vi.waitFor(() => expect(seen).toEqual([['b-pod']]));
    gates.get('a')!();
    await vi.waitFor(() => expect(seen).toEqual([['b-pod'], ['a-pod']]));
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
    const { items } = await loadKind('c', DEFINITIONS.deployments!, ['a', 'b', 'c'], { onRows: (rows) => seen.push(rows.length), all: true });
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
    expect(seen).toEqual([1, 1, 1, 1]);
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
    const result = await loadKind('c', DEFINITIONS.pods!, names, { all: true });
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

// One page per namespace of a cluster-wide pod list, by continue token "<i>".
function servePages(namespaces: readonly string[], fail: (token: string | undefined) => Error | undefined = () => undefined) {
  page.mockImplementation(async (_c, _p, o) => {
    const failure = fail(o.continue);
    if (failure) throw failure;
    const at = Number(o.continue ?? 0);
    const namespace = namespaces[at]!;
    return { items: [{ metadata: { name: `p-${namespace}`, namespace } }], ...(at + 1 < namespaces.length ? { continue: String(at + 1) } : {}) };
  });
}

describe('which list serves a selection', () => {
  const names = Array.from({ length: 10 }, (_, i) => `ns-${i}`);

  it('reads most of the namespaces as the cluster-wide list and keeps only the selected ones', async () => {
    servePages(names);
    const allButOne = names.filter((n) => n !== 'ns-3');
    const { items, across } = await loadKind('c', DEFINITIONS.pods!, allButOne, { available: names.length });
    expect(across).toBe(true);
    expect(list).not.toHaveBeenCalled();
    expect(items.map((o) => o.metadata?.namespace)).toEqual(allButOne);
    // One namespace is read alone.
    page.mockClear();
    serve({ 'v1/ns-4': ['alone'] });
    expect((await loadKind('c', DEFINITIONS.pods!, ['ns-4'], { available: 10 })).across).toBeUndefined();
    expect(calls()).toEqual(['v1/ns-4']);
  });

  it('asks a cluster that refused the cluster-wide list once, not on every load', async () => {
    page.mockRejectedValue(forbidden('at the cluster scope'));
    list.mockImplementation(async (_c, _p, o = {}) => [{ metadata: { name: 'p', namespace: o.namespace! } }]);
    for (let i = 0; i < 3; i++) expect((await loadKind('c', DEFINITIONS.pods!, names, { all: true })).perNamespace).toBe(true);
    expect(page).toHaveBeenCalledTimes(1);
    expect(list).toHaveBeenCalledTimes(30);
    // Another kind, and another cluster, are asked for themselves.
    await loadKind('c', DEFINITIONS.deployments!, names, { all: true });
    await loadKind('d', DEFINITIONS.pods!, names, { all: true });
    expect(page).toHaveBeenCalledTimes(3);
  });

  it('starts no read once its signal is aborted, and fails with the abort', async () => {
    page.mockRejectedValue(forbidden('at the cluster scope'));
    const many = Array.from({ length: 200 }, (_, i) => `ns-${i}`);
    const controller = new AbortController();
    list.mockImplementation(async (_c, _p, o = {}) => {
      if (list.mock.calls.length === 20) controller.abort();
      await new Promise((r) => setTimeout(r, 1));
      return [{ metadata: { name: 'p', namespace: o.namespace! } }];
    });
    await expect(loadKind('c', DEFINITIONS.pods!, many, { all: true, signal: controller.signal })).rejects.toMatchObject({ name: 'AbortError' });
    const started = list.mock.calls.length;
    expect(started).toBeLessThanOrEqual(20 + NAMESPACE_CONCURRENCY);
    await new Promise((r) => setTimeout(r, 20));
    expect(list.mock.calls.length).toBe(started);
    expect(list.mock.calls.every(([, , o]) => o?.signal === controller.signal)).toBe(true);
  });
});

// A cluster of `count` namespaces holding `each` pods apiece: the
// cluster-wide list honours its limit and counts what is left, as a real
// server does (or does not count, with `uncounted`).
function serveCluster(count: number, each: number, { uncounted = false, refused = false } = {}) {
  const namespaces = Array.from({ length: count }, (_, i) => `ns-${i}`);
  const pods = namespaces.flatMap((namespace) => Array.from({ length: each }, (_, i) => ({ metadata: { name: `p-${i}`, namespace } })));
  page.mockImplementation(async (_c, _p, o) => {
    if (refused) throw forbidden('at the cluster scope');
    const start = Number(o.continue ?? 0);
    const end = Math.min(pods.length, start + (o.limit ?? pods.length));
    const rest = pods.length - end;
    return { items: pods.slice(start, end).map((p) => ({ ...p })), ...(rest > 0 ? { continue: String(end), ...(uncounted ? {} : { remaining: rest }) } : {}) };
  });
  list.mockImplementation(async (_c, _p, o = {}) => pods.filter((p) => p.metadata.namespace === o.namespace).map((p) => ({ ...p })));
  return { namespaces, reads: () => page.mock.calls.length + list.mock.calls.length };
}

describe('the cheaper road for a selection', () => {
  const pods = DEFINITIONS.pods!;

  it('reads about half of many namespaces as the cluster-wide list once its first page counts the rest', async () => {
    const { namespaces, reads } = serveCluster(2004, 3);
    const half = namespaces.slice(0, 1000);
    const { items, across } = await loadKind('c', pods, half, { available: 2004 });
    expect(across).toBe(true);
    expect(items).toHaveLength(3000);
    expect(reads()).toBe(Math.ceil(6012 / PAGE_SIZE));
  });

  it('reads a few namespaces one by one after the cluster-wide list showed them cheaper, and the same for a large cluster asked first', async () => {
    const { namespaces, reads } = serveCluster(2000, 3);
    await loadKind('c', pods, namespaces, { all: true, available: 2000 });
    page.mockClear();
    list.mockClear();
    const ten = namespaces.slice(0, 10);
    const { items, across } = await loadKind('c', pods, ten, { available: 2000 });
    expect(across).toBeUndefined();
    expect(items).toHaveLength(30);
    expect(reads()).toBe(10);
    // Twenty namespaces take more reads than the cluster's 12 pages.
    page.mockClear();
    list.mockClear();
    await loadKind('c', pods, namespaces.slice(0, 20), { available: 2000 });
    expect([page.mock.calls.length, list.mock.calls.length]).toEqual([12, 0]);
    // A first visit with 11 of them: the first page counts 11 pages more, no fewer than the namespaces, which are then read one by one.
    forgetListRights();
    page.mockClear();
    list.mockClear();
    await loadKind('c', pods, namespaces.slice(0, 11), { available: 2000 });
    expect([page.mock.calls.length, list.mock.calls.length]).toEqual([1, 11]);
  });

  it('reads namespace by namespace when the first page does not count the rest', async () => {
    const { namespaces } = serveCluster(100, 10, { uncounted: true });
    const { items, across } = await loadKind('c', pods, namespaces.slice(0, 20), { available: 100 });
    expect(across).toBeUndefined();
    expect(items).toHaveLength(200);
    expect([page.mock.calls.length, list.mock.calls.length]).toEqual([1, 20]);
  });

  it('asks the cluster-wide list again once told to forget a refusal, for that kind and cluster only', async () => {
    const cluster = serveCluster(20, 1, { refused: true });
    expect((await loadKind('c', pods, cluster.namespaces, { all: true })).perNamespace).toBe(true);
    expect((await loadKind('c', DEFINITIONS.deployments!, cluster.namespaces, { all: true })).perNamespace).toBe(true);
    serveCluster(20, 1);
    forgetListRights('c', pods);
    page.mockClear();
    expect((await loadKind('c', pods, cluster.namespaces, { all: true })).across).toBe(true);
    expect((await loadKind('c', DEFINITIONS.deployments!, cluster.namespaces, { all: true })).perNamespace).toBe(true);
    expect(page).toHaveBeenCalledTimes(1);
  });
});

describe('a server that refuses for a while', () => {
  const names = ['a', 'b', 'c', 'd'];
  const busy = (after?: number) => new service.ResourceError('the server is busy', 429, after);

  it('waits for Retry-After and goes on with the next page', async () => {
    vi.useFakeTimers();
    let refusals = 0;
    servePages(names, (token) => (token === '2' && refusals++ < 2 ? busy(3) : undefined));
    const waits: number[] = [];
    const done = loadKind('c', DEFINITIONS.pods!, names, { all: true, onWait: (ms) => waits.push(ms) });
    await vi.advanceTimersByTimeAsync(5_900);
    expect(page).toHaveBeenCalledTimes(4); // pages 0, 1 and two refusals of page 2
    await vi.advanceTimersByTimeAsync(200);
    const { items, incomplete } = await done;
    expect(items).toHaveLength(4);
    expect(incomplete).toBeUndefined();
    // Each wait is told as it starts and as it ends.
    expect(waits).toEqual([3000, 0, 3000, 0]);
  });

  it.each([
    ['a 503', 503],
    ['a 500', 500],
    ['a 429 without Retry-After', 429],
  ])('keeps the pages read when %s lasts past the retries, and says why', async (_what, status) => {
    vi.useFakeTimers();
    servePages(names, (token) => (token === '2' ? new service.ResourceError(`status ${status}`, status) : undefined));
    const done = loadKind('c', DEFINITIONS.pods!, names, { all: true });
    await vi.runAllTimersAsync();
    const { items, incomplete } = await done;
    expect(items.map((o) => o.metadata?.namespace)).toEqual(['a', 'b']);
    expect(incomplete).toBe(`status ${status}`);
    expect(page).toHaveBeenCalledTimes(2 + 1 + LIST_RETRIES);
  });

  it('fails as before when the first page cannot be read, and never retries a refusal of rights or a 404', async () => {
    vi.useFakeTimers();
    servePages(names, (token) => (token === undefined ? busy() : undefined));
    const first = loadKind('c', DEFINITIONS.pods!, names, { all: true }).catch((e: unknown) => e);
    await vi.runAllTimersAsync();
    expect(await first).toMatchObject({ status: 429 });
    expect(page).toHaveBeenCalledTimes(1 + LIST_RETRIES);
    vi.useRealTimers();
    page.mockClear();
    list.mockRejectedValue(new service.ResourceError('not found', 404));
    await expect(loadKind('c', DEFINITIONS.pods!, ['a'])).rejects.toMatchObject({ status: 404 });
    expect(list).toHaveBeenCalledTimes(1);
  });

  it('retries a namespace read too', async () => {
    vi.useFakeTimers();
    let refusals = 0;
    list.mockImplementation(async (_c, _p, o = {}) => {
      if (o.namespace === 'b' && refusals++ === 0) throw busy(1);
      return [{ metadata: { name: 'p', namespace: o.namespace! } }];
    });
    const done = loadKind('c', DEFINITIONS.pods!, ['a', 'b']);
    await vi.advanceTimersByTimeAsync(1_000);
    expect((await done).items).toHaveLength(2);
    expect((await done).unread).toBeUndefined();
  });
});
