import { describe, expect, it } from 'vitest';
import { costWindow } from './CostPage';
import {
  allocationSets,
  chatContent,
  clusterTotals,
  costRows,
  costSummary,
  dailyPoints,
  inSelectedNamespaces,
  shareOfTotal,
  nextSort,
  searchRows,
  sortRows,
  windowLabel,
  type AllocationSet,
  type SortState,
} from './allocation';
import { generatedValues, installValues, prometheusAddress, valuesText } from './opencost-values';

const entry = (totalCost: number, more: Record<string, unknown> = {}) => ({ totalCost, cpuCost: totalCost / 2, ramCost: totalCost / 4, ...more });

describe('allocation sums', () => {
  it('takes "data" as a list, or an object of sets as its values', () => {
    expect(allocationSets({ data: [{ a: entry(1) }] })).toHaveLength(1);
    expect(allocationSets({ data: { x: { a: entry(1) }, y: { b: entry(2) } } })).toHaveLength(2);
    expect(allocationSets({ code: 500 })).toEqual([]);
  });

  it.each([
    ['a member named by the cost tool, not after the context', { 'cluster-one': entry(40, { totalEfficiency: 0.5 }) }, 40, 50],
    ['every member but idle and unallocated', { a: entry(30, { totalEfficiency: 1 }), b: entry(10, { totalEfficiency: 0 }), __idle__: entry(100), __unallocated__: entry(7) }, 40, 75],
    ['only idle and unallocated', { __idle__: entry(100), __unallocated__: entry(7) }, 0, 0],
    ['missing numbers as 0', { a: {} }, 0, 0],
  ])('cluster totals: %s', (_, set, total, efficiency) => {
    const totals = clusterTotals(set as AllocationSet);
    expect(totals.total).toBe(total);
    expect(totals.active).toBe(total);
    expect(totals.idle).toBe(0);
    expect(totals.efficiency).toBeCloseTo(efficiency);
  });

  it('sums the four network members', () => {
    const totals = clusterTotals({ c: { totalCost: 5, networkCost: 1, networkCrossZoneCost: 0.5, networkCrossRegionCost: 0.25, networkInternetCost: 0.25 } });
    expect(totals.network).toBe(2);
  });

  it('makes one daily point per set with a cluster member, in date order, on its UTC start date', () => {
    const sets: AllocationSet[] = [
      { c: entry(3, { window: { start: '2026-03-02T00:00:00Z' } }) },
      { __idle__: entry(9) },
      { c: entry(2, { window: { start: '2026-03-01T23:30:00-02:00' } }), d: entry(1) },
    ];
    expect(dailyPoints(sets)).toEqual([
      { date: '2026-03-02', active: 3, idle: 0 },
      { date: '2026-03-02', active: 3, idle: 0 },
    ]);
    expect(dailyPoints([{ c: entry(1) }], new Date('2026-05-06T12:00:00Z'))).toEqual([{ date: '2026-05-06', active: 1, idle: 0 }]);
  });

  it.each([
    ['24h', 'Last 24 hours'],
    ['30d', 'Last 30 days'],
    ['today', 'Last today'],
  ])('labels the window %s as %s', (w, label) => {
    expect(windowLabel(w)).toBe(label);
  });
});

describe('breakdown rows', () => {
  it('gives an empty namespaces table for a set of only idle and unallocated', () => {
    expect(costRows('namespace', { __idle__: entry(5), __unallocated__: entry(1) })).toEqual([]);
  });

  it('orders by cost, shares against the rows, and weighs efficiency by CPU and memory cost', () => {
    const set = { a: entry(10, { totalEfficiency: 0.8 }), b: entry(30, { totalEfficiency: 0.2 }), __idle__: entry(60) };
    const rows = costRows('namespace', set);
    expect(rows.map((r) => [r.name, r.percentage])).toEqual([
      ['b', 75],
      ['a', 25],
    ]);
    const summary = costSummary('namespace', rows, set);
    expect(summary.total).toBe(40);
    expect(summary.efficiency).toBeCloseTo((80 * 7.5 + 20 * 22.5) / 30);
  });

  it('shows a workload keyed namespace/name by its name, in its own namespace, of its kind only', () => {
    const set = {
      'shop/web': entry(4, { properties: { namespace: 'shop', controllerKind: 'Deployment' } }),
      'shop/db': entry(6, { properties: { namespace: 'shop', controllerKind: 'statefulset' } }),
      solo: entry(1, { properties: { namespace: 'ops', controllerKind: 'deployment' } }),
    };
    expect(costRows('deployment', set).map((r) => [r.name, r.namespace])).toEqual([
      ['web', 'shop'],
      ['solo', 'ops'],
    ]);
    expect(costRows('statefulset', set).map((r) => r.name)).toEqual(['db']);
  });

  it('counts idle in the services total while the rows still share 100 % without it', () => {
    const set = { 'svc-a': entry(30, { properties: { namespace: 'shop' } }), 'svc-b': entry(10), __idle__: entry(60) };
    const rows = costRows('service', set);
    expect(rows.reduce((s, r) => s + r.percentage, 0)).toBeCloseTo(100);
    expect(rows[1]?.namespace).toBe('unknown');
    const summary = costSummary('service', rows, set);
    expect(summary.total).toBe(100);
    expect(summary.idle?.total).toBe(60);
  });

  it('adds idle and unallocated to the nodes summary, weighing unallocated but not idle', () => {
    const set = {
      n1: entry(40, { totalEfficiency: 0.5, minutes: 120, cpuCoreRequestAverage: 2, properties: { labels: { 'node.kubernetes.io/instance-type': 'm5.large' } } }),
      __idle__: entry(20, { totalEfficiency: 0 }),
      __unallocated__: entry(40, { totalEfficiency: 1 }),
    };
    const rows = costRows('node', set);
    expect(rows[0]).toMatchObject({ instanceType: 'm5.large', hours: 2, cpuCoreHoursRequested: 4 });
    expect(rows[0]?.percentage).toBe(100);
    const summary = costSummary('node', rows, set);
    expect(summary.total).toBe(100);
    expect(summary.efficiency).toBeCloseTo(75);
  });

  it('hides pods outside the selected namespaces but never namespaces', () => {
    const pods = costRows('pod', { p1: entry(1, { properties: { namespace: 'a', node: 'n1' } }), p2: entry(2, { properties: { namespace: 'b', providerID: 'i-9' } }) });
    expect(inSelectedNamespaces('pod', pods, ['a']).map((r) => r.name)).toEqual(['p1']);
    expect(pods.find((p) => p.name === 'p2')?.node).toBe('i-9');
    const namespaces = costRows('namespace', { a: entry(1), b: entry(2) });
    expect(inSelectedNamespaces('namespace', namespaces, ['a'])).toHaveLength(2);
  });

  it.each([
    ['a part of the total', 25, 100, 25, 25],
    ['a part above the total', 150, 100, 150, 100],
    ['a negative part', -5, 100, -5, 0],
    ['no total', 10, 0, 0, 0],
  ])('draws the breakdown bar of %s within its card', (_name, amount, total, share, width) => {
    expect(shareOfTotal(amount, total)).toEqual({ share, width });
  });

  it('shows every pod the summary counts, marking those of deleted namespaces', () => {
    const pods = costRows('pod', {
      live: entry(1, { properties: { namespace: 'a' } }),
      other: entry(2, { properties: { namespace: 'b' } }),
      gone: entry(40, { properties: { namespace: 'removed-yesterday' } }),
    });
    const total = costSummary('pod', pods, undefined).total;
    // Every existing namespace selected (the picker's "All selected"): the gone pod stays.
    const all = inSelectedNamespaces('pod', pods, ['a', 'b'], ['a', 'b']);
    expect(Object.fromEntries(all.map((r) => [r.name, r.deletedNamespace ?? false]))).toEqual({ live: false, other: false, gone: true });
    expect(all.reduce((sum, r) => sum + r.cost, 0)).toBeCloseTo(total);
    // A narrower selection still keeps the rows no namespace can select.
    expect(inSelectedNamespaces('pod', pods, ['a'], ['a', 'b']).map((r) => r.name).sort()).toEqual(['gone', 'live']);
  });

  it('searches the members of each kind, ignoring case', () => {
    const pods = costRows('pod', { 'api-1': entry(1, { properties: { namespace: 'Shop', node: 'node-a' } }), 'db-1': entry(2, { properties: { namespace: 'ops', node: 'node-b' } }) });
    expect(searchRows('pod', pods, 'SHOP').map((r) => r.name)).toEqual(['api-1']);
    expect(searchRows('pod', pods, 'node-b').map((r) => r.name)).toEqual(['db-1']);
    expect(searchRows('pod', pods, 'zzz')).toEqual([]);
  });
});

describe('sorting', () => {
  it('cycles a header through ascending, descending and back to cost order; another header starts again', () => {
    let state: SortState = null;
    state = nextSort(state, 'name');
    expect(state).toEqual({ key: 'name', direction: 'asc' });
    state = nextSort(state, 'name');
    expect(state).toEqual({ key: 'name', direction: 'desc' });
    expect(nextSort(state, 'name')).toBeNull();
    expect(nextSort(state, 'cpu')).toEqual({ key: 'cpu', direction: 'asc' });
  });

  it.each([
    [{ key: 'name', direction: 'asc' }, ['a10', 'a2', 'b']],
    [{ key: 'cost', direction: 'asc' }, ['a2', 'a10', 'b']],
    [{ key: 'cpu', direction: 'desc' }, ['b', 'a10', 'a2']],
    [null, ['b', 'a10', 'a2']],
  ] as const)('%o', (state, names) => {
    const rows = costRows('namespace', { a2: entry(1), b: entry(9), a10: entry(5) });
    expect(sortRows(rows, state).map((r) => r.name)).toEqual(names);
  });
});

describe('chat hand-over', () => {
  it('writes the namespace analysis, leaving out zero network and GPU lines', () => {
    const [row] = costRows('namespace', { shop: { totalCost: 12.345, cpuCost: 6, ramCost: 4, pvCost: 0, gpuCost: 0, totalEfficiency: 0.4567 } });
    const { title, content } = chatContent('namespace', row!, '7d', 'prod');
    expect(title).toBe('shop Cost Analysis');
    expect(content).toBe(
      [
        '**shop Namespace Cost Analysis**',
        '',
        '**Total Cost:** $12.35 (100.0% of total)',
        '**Efficiency:** 45.7%',
        '',
        '**Resource Breakdown:**',
        '• CPU: $6.00',
        '• Memory: $4.00',
        '• Storage: $0.00',
        '',
        '',
        '',
        '**Time Range:** 7d',
        '**Cluster:** prod',
      ].join('\n'),
    );
  });

  it.each([
    ['service', { web: entry(2, { networkCost: 1, properties: { namespace: 'shop', controller: 'web', controllerKind: 'deployment' } }) }, 'web Service Analysis', ['**web Service Cost Analysis**', '**Controller:** deployment: web', '• Network: $1.00']],
    ['node', { n1: entry(2, { cpuEfficiency: 0.5 }) }, 'n1 Node Analysis', ['(100.0% of cluster total)', '• CPU Cost: $1.00', '**Resource Utilization:**', '• CPU Efficiency: 50.0%']],
    ['daemonset', { 'kube-system/agent': entry(2, { properties: { namespace: 'kube-system', controllerKind: 'DaemonSet' } }) }, 'agent DaemonSet Analysis', ['**agent DaemonSet Cost Analysis**', '**DaemonSet:** agent', '**Controller Kind:** DaemonSet']],
  ] as const)('writes the %s analysis', (kind, set, title, lines) => {
    const [row] = costRows(kind, set as AllocationSet);
    const chat = chatContent(kind, row!, '24h', undefined);
    expect(chat.title).toBe(title);
    for (const line of lines) expect(chat.content).toContain(line);
    expect(chat.content.endsWith('**Cluster:** Unknown')).toBe(true);
  });
});

describe('OpenCost install values', () => {
  const prometheus = { namespace: 'monitoring', service: 'kube-prometheus-stack-prometheus:9090' };
  const decode = (b64: string) => new TextDecoder().decode(Uint8Array.from(atob(b64), (c) => c.charCodeAt(0)));

  it.each([
    [{ namespace: 'obs', service: 'prom:9090' }, 'http://prom.obs.svc:9090'],
    [{ namespace: 'obs', service: 'prom:web' }, 'http://prom.obs.svc'],
    [{ namespace: 'obs', service: 'prom' }, 'http://prom.obs.svc'],
  ])('points the external Prometheus of %o at %s', (connection, address) => {
    expect(prometheusAddress(connection)).toBe(address);
  });

  it.each([
    ['aws', { cloudProviderApiKey: '', aws: { region: 'us-east-1' } }],
    ['gcp', { cloudProviderApiKey: '', gcp: { projectID: '' } }],
    ['azure', { cloudProviderApiKey: '', azure: { subscriptionId: '', tenantId: '' } }],
  ] as const)('generates %s values with the cloud keys empty and the external Prometheus on', (cloud, exporter) => {
    const values = generatedValues(cloud, prometheus) as { opencost: Record<string, unknown> };
    expect(values.opencost.exporter).toEqual(exporter);
    expect(values.opencost.prometheus).toEqual({ internal: { enabled: false }, external: { enabled: true, url: 'http://kube-prometheus-stack-prometheus.monitoring.svc:9090' } });
    const sent = decode(installValues({ on: false, text: '' }, cloud, prometheus));
    expect(sent).toBe(JSON.stringify(values, null, 2));
  });

  it.each([
    [{ on: true, text: 'opencost:\n  ui: {enabled: true}  # café ✓\n' }, 'opencost:\n  ui: {enabled: true}  # café ✓\n'],
    [{ on: true, text: '   \n' }, null],
    [{ on: false, text: 'ignored: true' }, null],
  ])('sends the custom values %o only when on and not blank, as base64 of UTF-8', (custom, expected) => {
    const sent = decode(installValues(custom, 'aws', prometheus));
    expect(sent).toBe(expected ?? JSON.stringify(generatedValues('aws', prometheus), null, 2));
  });

  it.each([
    [null, '# Loading values...'],
    [{ ok: true as const, text: 'replicas: 1' }, 'replicas: 1'],
    [{ ok: true as const, text: 'no colon here' }, '# Unable to fetch values for opencost version 2.3.1\n# Please check the Artifact Hub website for values.yaml'],
    [{ ok: false as const }, '# Error fetching values for opencost version 2.3.1\n# Please check the Artifact Hub website for values.yaml'],
  ])('shows the values reply %o', (reply, text) => {
    expect(valuesText(reply, '2.3.1')).toBe(text);
  });
});

describe('custom window', () => {
  it.each([
    ['7d', '', '', '7d'],
    ['custom', '2026-01-01', '', null],
    ['custom', '', '2026-01-02', null],
    ['custom', '2026-01-01', '2026-01-02', '2026-01-01T00:00:00Z,2026-01-02T23:59:59Z'],
  ])('%s from %s to %s sends %s', (range, from, to, expected) => {
    expect(costWindow(range, from, to)).toBe(expected);
  });
});
