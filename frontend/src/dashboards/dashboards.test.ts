import { afterEach, describe, expect, it } from 'vitest';
import { installFakeDesktop, jsonResponse, type FakeDesktop } from '@/desktop/testing';
import { openExternalUrl } from '@/service';
import { argoAddress, argoStats, filterApps, NO_FILTERS, pickArgoPort, readApp, resourceLink, since } from './argo/argo';
import { costFigures, cutMessage, eventFigures, formatKiB, namespaceFigures, nodeFigures, podFigures, podShare, reportFigures, summariseNode, usageByNode, uptime } from './overview/figures';

const node = (name: string | undefined, cpu: string, memory: string, created?: string) => ({
  metadata: { ...(name ? { name } : {}), ...(created ? { creationTimestamp: created } : {}) },
  status: { capacity: { cpu, memory, 'ephemeral-storage': '100Gi', pods: '110' } },
});

describe('overview card figures', () => {
  it.each([
    // CPU in cores and memory in KiB through the one quantity parser: bytes count too.
    ['Ki and whole cores', node('a', '4', '16Gi'), { cpu: '2', memory: '4194304Ki' }, [4, 16 * 1024 * 1024, 50, 25]],
    ['millicores and Mi', node('a', '2', '8Gi'), { cpu: '500m', memory: '2048Mi' }, [2, 8 * 1024 * 1024, 25, 25]],
    ['nanocores and plain bytes', node('a', '2', '1Gi'), { cpu: '1000000000n', memory: String(512 * 1024 * 1024) }, [2, 1024 * 1024, 50, 50]],
    // No usage read is no data, not 0 %.
    ['no usage', node('a', '2', '1Gi'), undefined, [2, 1024 * 1024, null, null]],
  ])('%s', (_name, n, usage, [cpu, mem, cpuPct, memPct]) => {
    const metrics = usageByNode({ items: usage ? [{ metadata: { name: 'a' }, usage }] : [] });
    const f = nodeFigures(summariseNode(n), metrics.get('a'), 3, Date.now());
    expect([f.cpu, f.memoryKiB, f.cpuPercent, f.memoryPercent, f.storagePercent, f.runningPods]).toEqual([cpu, mem, cpuPct, memPct, null, 3]);
  });

  it('gives the no-node figures, an unnamed node and the uptime text', () => {
    expect(nodeFigures(undefined, undefined, 0, 0)).toMatchObject({ name: 'No Node', cpuPercent: null, uptime: 'N/A' });
    expect(nodeFigures(summariseNode(node(undefined, '0', '0')), { cpu: 1, memoryKiB: 1 }, 0, 0)).toMatchObject({ name: 'Unknown Node', cpuPercent: null, memoryPercent: null });
    expect(uptime('2026-01-01T00:00:00Z', Date.parse('2026-01-03T05:30:00Z'))).toBe('2 days, 5 hours');
  });

  it.each([
    [512, '512 KiB'],
    [2048, '2.00 MiB'],
    [3 * 1024 * 1024, '3.00 GiB'],
  ])('formats %i KiB as %s', (v, text) => expect(formatKiB(v)).toBe(text));

  it('counts pods, namespaces and events', () => {
    const pods = [
      { status: { phase: 'Running' }, spec: { nodeName: 'a' } },
      { status: { phase: 'Running' }, spec: { nodeName: 'b' } },
      { status: { phase: 'Pending' }, spec: { nodeName: 'a' } },
    ];
    const p = podFigures(pods);
    expect([p.running, p.total, p.runningByNode.get('a'), podShare(p.running, p.total), podShare(0, 0)]).toEqual([2, 3, 1, 67, 0]);
    const ns = namespaceFigures([{ metadata: { name: 'x' }, status: { phase: 'Terminating' } }, { metadata: { name: 'y' }, status: { phase: 'Active' } }]);
    expect([ns.active, ns.total, ns.cells.map((c) => c.name)]).toEqual([1, 2, ['y', 'x']]);
    const ev = eventFigures([
      { type: 'Warning', reason: 'Old', message: 'm', lastTimestamp: '2026-01-01T00:00:00Z' },
      { type: 'Warning', reason: 'New', message: 'n', eventTime: '2026-01-03T00:00:00Z' },
      { type: 'Warning', reason: 'Mid', message: 'o', metadata: { creationTimestamp: '2026-01-02T00:00:00Z' } },
      { type: 'Normal' },
    ]);
    expect([ev.warnings, ev.normals, ev.newest.map((e) => e.reason)]).toEqual([3, 1, ['New', 'Mid']]);
    expect(cutMessage('x'.repeat(36))).toBe(`${'x'.repeat(35)}...`);
    expect(cutMessage('x'.repeat(35))).toBe('x'.repeat(35));
  });

  it('sums the report tally over sections, missing members counting 0', () => {
    const r = reportFigures({ popeye: { score: 87, grade: 'B', sections: [{ tally: { ok: 3, warning: 1 } }, { tally: { ok: 2, info: 4, error: 1 } }, {}] } });
    expect(r).toEqual({ ok: 5, info: 4, warning: 1, error: 1, score: 87, grade: 'B', unread: [], read: 3 });
  });

  it('names the kinds the report could not read, with why', () => {
    const r = reportFigures({
      popeye: { score: 100, grade: 'A', sections: [], unread: ['secrets', 'pods'], errors: { secrets: 'secrets is forbidden: User "dev" cannot list resource "secrets"', pods: 'list timed out after 30000ms' } },
    });
    expect(r.unread).toEqual([
      { kind: 'secrets', reason: 'forbidden' },
      { kind: 'pods', reason: 'list timed out after 30000ms' },
    ]);
  });

  it.each([
    ['the member named after the cluster', { data: [{ dev: { totalCost: 1.5, gpuCost: 0 }, other: { totalCost: 9 } }] }, 1.5],
    ['the only member, named by the cost tool', { code: 200, data: [{ 'cluster-one': { totalCost: 2.25 } }] }, 2.25],
    ['neither: $0.00', { data: [{ a: { totalCost: 1 }, b: { totalCost: 2 } }] }, 0],
    ['a reply without "data"', [{ dev: { totalCost: 4 } }], 4],
    ['an empty reply', { data: [] }, 0],
  ])('cost: %s', (_name, reply, total) => expect(costFigures(reply, 'dev').totalCost).toBe(total));

  it('adds the four network members', () => {
    const c = costFigures({ data: [{ dev: { networkCost: 1, networkCrossZoneCost: 2, networkCrossRegionCost: 3, networkInternetCost: 4 } }] }, 'dev');
    expect(c.networkCost).toBe(10);
  });
});

const app = (name: string, project: string, sync?: string, health?: string, repo = 'https://git.example/repo.git') =>
  readApp({ metadata: { name }, spec: { project, source: { repoURL: repo } }, ...(sync || health ? { status: { sync: { status: sync }, health: { status: health } } } : {}) });

describe('Argo CD', () => {
  const apps = [app('web', 'shop', 'Synced', 'Healthy'), app('api', 'shop', 'OutOfSync', 'Degraded'), app('jobs', 'ops', 'OutOfSync', 'Progressing', 'git@host:ops.git'), app('bare', 'ops')];

  it.each([
    ['no filter', NO_FILTERS, ['web', 'api', 'jobs', 'bare']],
    ['project and sync together', { ...NO_FILTERS, project: 'shop', sync: 'OutOfSync' }, ['api']],
    ['search matches name, project or repository', { ...NO_FILTERS, search: 'OPS.GIT' }, ['jobs']],
    ['"Unknown" matches only that exact value', { ...NO_FILTERS, sync: 'Unknown' }, []],
    ['health', { ...NO_FILTERS, health: 'Progressing' }, ['jobs']],
  ])('%s', (_name, filters, names) => expect(filterApps(apps, filters).map((a) => a.name)).toEqual(names));

  it('counts statistics; an application without status counts in the total only', () => {
    expect(argoStats(apps, 2)).toEqual({ total: 4, synced: 1, healthy: 1, outOfSync: 2, degraded: 1, progressing: 1, projects: 2 });
  });

  it.each([
    [{ kind: 'Deployment', name: 'web', namespace: 'shop' }, '/dashboard/explore/deployments/shop/web'],
    [{ kind: 'ClusterRole', name: 'reader' }, '/dashboard/explore/clusterroles/reader'],
    [{ kind: 'Ingress', name: 'edge', namespace: 'shop' }, '/dashboard/explore/ingress/shop/edge'],
    [{ kind: 'Endpoints', name: 'e', namespace: 'n' }, '/dashboard/explore/endpoints/n/e'],
  ])('links %o', (r, link) => expect(resourceLink(r)).toBe(link));

  it('picks the server port and forms the address', () => {
    expect(pickArgoPort([{ name: 'metrics', port: 8083 }, { name: 'grpc', port: 443 }])?.port).toBe(443);
    expect(pickArgoPort([{ name: 'metrics', port: 8083 }, { name: 'argo-server', port: 8081 }])?.port).toBe(8081);
    expect(pickArgoPort([{ name: 'a', port: 1 }, { name: 'b', port: 2 }])).toBeUndefined();
    expect([argoAddress('443'), argoAddress('38080')]).toEqual(['https://localhost:443', 'http://localhost:38080']);
    expect(since('2026-01-01T00:00:00Z', Date.parse('2026-01-01T02:30:00Z'))).toBe('2h ago');
  });
});

describe('outside addresses', () => {
  let desktop: FakeDesktop | undefined;
  afterEach(() => desktop?.uninstall());

  it.each([
    ['https://git.example/repo.git', true],
    ['mailto:info@example.test?subject=x', true],
    ['git@github.com:org/repo.git', false],
    ['javascript:alert(1)', false],
    ['file:///etc/passwd', false],
  ])('%s opens: %s', async (address, opens) => {
    desktop = installFakeDesktop(() => jsonResponse(200, {}));
    const call = openExternalUrl(address);
    if (opens) await expect(call).resolves.toBeDefined();
    else await expect(call).rejects.toThrow('only http, https and mailto');
    expect(desktop.requests.length).toBe(opens ? 1 : 0);
  });
});
