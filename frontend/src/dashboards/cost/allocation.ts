// OpenCost allocation sets as the cost screen reads them: totals, daily
// points, and the rows, summaries and chat texts of the breakdown tabs.

export interface AllocationEntry {
  name?: string;
  totalCost?: number;
  cpuCost?: number;
  ramCost?: number;
  pvCost?: number;
  gpuCost?: number;
  networkCost?: number;
  networkCrossZoneCost?: number;
  networkCrossRegionCost?: number;
  networkInternetCost?: number;
  totalEfficiency?: number;
  cpuEfficiency?: number;
  ramEfficiency?: number;
  minutes?: number;
  cpuCoreRequestAverage?: number;
  cpuCoreUsageAverage?: number;
  ramByteRequestAverage?: number;
  ramByteUsageAverage?: number;
  window?: { start?: string; end?: string };
  properties?: {
    namespace?: string;
    node?: string;
    providerID?: string;
    controller?: string;
    controllerKind?: string;
    instanceType?: string;
    labels?: Record<string, string>;
  };
}

export type AllocationSet = Record<string, AllocationEntry>;

export const IDLE = '__idle__';
export const UNALLOCATED = '__unallocated__';

const n = (value: unknown) => (typeof value === 'number' && Number.isFinite(value) ? value : 0);

// The reply's sets: "data" as a list, or an object of sets taken as its values.
export function allocationSets(reply: unknown): AllocationSet[] {
  const data = typeof reply === 'object' && reply !== null ? (reply as { data?: unknown }).data : undefined;
  const list = Array.isArray(data) ? data : typeof data === 'object' && data !== null ? Object.values(data) : [];
  return list.filter((s): s is AllocationSet => typeof s === 'object' && s !== null && !Array.isArray(s));
}

export interface Resources {
  cpu: number;
  memory: number;
  storage: number;
  network: number;
  gpu: number;
  total: number;
}

export function networkCost(e: AllocationEntry): number {
  return n(e.networkCost) + n(e.networkCrossZoneCost) + n(e.networkCrossRegionCost) + n(e.networkInternetCost);
}

export function resourcesOf(e: AllocationEntry): Resources {
  return { cpu: n(e.cpuCost), memory: n(e.ramCost), storage: n(e.pvCost), network: networkCost(e), gpu: n(e.gpuCost), total: n(e.totalCost) };
}

const isSpecial = (key: string) => key === IDLE || key === UNALLOCATED;

const realMembers = (set: AllocationSet | undefined) => Object.entries(set ?? {}).filter(([key]) => !isSpecial(key));

function addResources(a: Resources, b: Resources): Resources {
  return { cpu: a.cpu + b.cpu, memory: a.memory + b.memory, storage: a.storage + b.storage, network: a.network + b.network, gpu: a.gpu + b.gpu, total: a.total + b.total };
}

const ZERO_RESOURCES: Resources = { cpu: 0, memory: 0, storage: 0, network: 0, gpu: 0, total: 0 };

export interface CostTotals extends Resources {
  active: number;
  idle: number;
  efficiency: number;
}

export const ZERO_TOTALS: CostTotals = { ...ZERO_RESOURCES, active: 0, idle: 0, efficiency: 0 };

// The cluster's totals from a set aggregated by cluster: every member but the
// idle and unallocated ones (OpenCost names the member by its own cluster id).
// Efficiency is the members' "totalEfficiency" weighed by their cost, in per cent.
export function clusterTotals(set: AllocationSet | undefined): CostTotals {
  const members = realMembers(set).map(([, e]) => e);
  if (members.length === 0) return ZERO_TOTALS;
  const sum = members.map(resourcesOf).reduce(addResources, ZERO_RESOURCES);
  const weight = members.reduce((s, e) => s + n(e.totalCost), 0);
  const efficiency = weight > 0 ? members.reduce((s, e) => s + n(e.totalEfficiency) * n(e.totalCost), 0) / weight : n(members[0]?.totalEfficiency);
  return { ...sum, active: sum.total, idle: 0, efficiency: efficiency * 100 };
}

export interface DailyPoint {
  date: string;
  active: number;
  idle: number;
}

const utcDate = (iso: string | undefined, now: Date) => {
  const d = iso ? new Date(iso) : now;
  return (Number.isNaN(d.getTime()) ? now : d).toISOString().slice(0, 10);
};

// One point per set that has a cluster member: its UTC start date and the members' cost.
export function dailyPoints(sets: readonly AllocationSet[], now: Date = new Date()): DailyPoint[] {
  const points: DailyPoint[] = [];
  for (const set of sets) {
    const members = realMembers(set);
    if (members.length === 0) continue;
    const first = members[0]?.[1];
    points.push({ date: utcDate(first?.window?.start, now), active: members.reduce((s, [, e]) => s + n(e.totalCost), 0), idle: 0 });
  }
  return points.sort((a, b) => a.date.localeCompare(b.date));
}

export function windowLabel(window: string): string {
  const known: Record<string, string> = { '24h': 'Last 24 hours', '48h': 'Last 48 hours', '7d': 'Last 7 days', '30d': 'Last 30 days' };
  return known[window] ?? `Last ${window}`;
}

// The breakdown tabs.
export type CostKind = 'namespace' | 'service' | 'node' | 'pod' | 'deployment' | 'daemonset' | 'statefulset';

export interface CostRow {
  key: string;
  name: string;
  namespace?: string;
  // The namespace no longer exists in the cluster; the cost stays in the window's figures.
  deletedNamespace?: boolean;
  node?: string;
  instanceType?: string;
  controller?: string;
  controllerKind?: string;
  cost: number;
  percentage: number;
  // In per cent.
  efficiency: number;
  cpuEfficiency: number;
  memoryEfficiency: number;
  hours: number;
  cpuCoreHoursRequested: number;
  cpuCoreHoursUsed: number;
  ramByteHoursRequested: number;
  ramByteHoursUsed: number;
  resources: Resources;
}

const WORKLOADS = new Set<CostKind>(['deployment', 'daemonset', 'statefulset']);

function rowOf(kind: CostKind, key: string, e: AllocationEntry): CostRow {
  const p = e.properties ?? {};
  const hours = n(e.minutes) / 60;
  const row: CostRow = {
    key,
    name: WORKLOADS.has(kind) && key.includes('/') ? key.slice(key.indexOf('/') + 1) : key,
    cost: n(e.totalCost),
    percentage: 0,
    efficiency: n(e.totalEfficiency) * 100,
    cpuEfficiency: n(e.cpuEfficiency) * 100,
    memoryEfficiency: n(e.ramEfficiency) * 100,
    hours,
    cpuCoreHoursRequested: n(e.cpuCoreRequestAverage) * hours,
    cpuCoreHoursUsed: n(e.cpuCoreUsageAverage) * hours,
    ramByteHoursRequested: n(e.ramByteRequestAverage) * hours,
    ramByteHoursUsed: n(e.ramByteUsageAverage) * hours,
    resources: resourcesOf(e),
  };
  if (kind === 'service') {
    row.namespace = p.namespace || 'unknown';
    if (p.controller) row.controller = p.controller;
    if (p.controllerKind) row.controllerKind = p.controllerKind;
  }
  if (kind === 'node') row.instanceType = p.labels?.['node.kubernetes.io/instance-type'] || p.instanceType || 'unknown';
  if (kind === 'pod') {
    row.namespace = p.namespace ?? '';
    row.node = p.node || p.providerID || 'unknown';
  }
  if (WORKLOADS.has(kind)) {
    row.namespace = p.namespace ?? '';
    row.controllerKind = p.controllerKind ?? kind;
  }
  return row;
}

// The rows of the first set, highest cost first, with their share of the rows' total.
export function costRows(kind: CostKind, set: AllocationSet | undefined): CostRow[] {
  let members = realMembers(set);
  if (WORKLOADS.has(kind)) members = members.filter(([, e]) => (e.properties?.controllerKind ?? '').toLowerCase() === kind);
  const rows = members.map(([key, e]) => rowOf(kind, key, e));
  const total = rows.reduce((s, r) => s + r.cost, 0);
  for (const r of rows) r.percentage = total > 0 ? (r.cost / total) * 100 : 0;
  return rows.sort((a, b) => b.cost - a.cost);
}

export interface CostSummary extends Resources {
  efficiency: number;
  idle?: Resources;
  unallocated?: Resources;
}

// Efficiency over rows weighed by their CPU and memory cost.
function weightedEfficiency(items: readonly { efficiency: number; resources: Resources }[]): number {
  const weight = items.reduce((s, r) => s + r.resources.cpu + r.resources.memory, 0);
  return weight > 0 ? items.reduce((s, r) => s + r.efficiency * (r.resources.cpu + r.resources.memory), 0) / weight : 0;
}

export function costSummary(kind: CostKind, rows: readonly CostRow[], set: AllocationSet | undefined): CostSummary {
  const sum = rows.map((r) => r.resources).reduce(addResources, ZERO_RESOURCES);
  const idleEntry = set?.[IDLE];
  const unallocatedEntry = set?.[UNALLOCATED];
  if (kind === 'service') {
    const idle = idleEntry ? resourcesOf(idleEntry) : ZERO_RESOURCES;
    return { ...addResources(sum, idle), efficiency: weightedEfficiency(rows), idle };
  }
  if (kind === 'node') {
    const idle = idleEntry ? resourcesOf(idleEntry) : ZERO_RESOURCES;
    const unallocated = unallocatedEntry ? resourcesOf(unallocatedEntry) : ZERO_RESOURCES;
    const weighed = unallocatedEntry ? [...rows, { efficiency: n(unallocatedEntry.totalEfficiency) * 100, resources: unallocated }] : rows;
    return { ...addResources(addResources(sum, idle), unallocated), efficiency: weightedEfficiency(weighed), idle, unallocated };
  }
  return { ...sum, efficiency: weightedEfficiency(rows) };
}

// The columns that sort; names and kinds by text, the rest by number.
export type SortKey = 'name' | 'namespace' | 'node' | 'instanceType' | 'cost' | 'percentage' | 'efficiency' | 'cpu' | 'memory' | 'storage' | 'network' | 'gpu';
export type SortState = { key: SortKey; direction: 'asc' | 'desc' } | null;

// A click on a header: ascending, descending, then back to cost order.
export function nextSort(state: SortState, key: SortKey): SortState {
  if (!state || state.key !== key) return { key, direction: 'asc' };
  return state.direction === 'asc' ? { key, direction: 'desc' } : null;
}

const TEXT_KEYS = new Set<SortKey>(['name', 'namespace', 'node', 'instanceType']);

function sortValue(row: CostRow, key: SortKey): string | number {
  switch (key) {
    case 'name':
    case 'namespace':
    case 'node':
    case 'instanceType':
      return row[key] ?? '';
    case 'cost':
    case 'percentage':
    case 'efficiency':
      return row[key];
    default:
      return row.resources[key];
  }
}

export function sortRows(rows: readonly CostRow[], state: SortState): CostRow[] {
  if (!state) return [...rows];
  const sign = state.direction === 'asc' ? 1 : -1;
  return [...rows].sort((a, b) => {
    const x = sortValue(a, state.key);
    const y = sortValue(b, state.key);
    const order = TEXT_KEYS.has(state.key) ? String(x).localeCompare(String(y)) : Number(x) - Number(y);
    return sign * order;
  });
}

// The search of each tab: the row's searchable members contain the text, ignoring case.
export function searchRows(kind: CostKind, rows: readonly CostRow[], text: string): CostRow[] {
  const needle = text.trim().toLowerCase();
  if (!needle) return [...rows];
  const fields = (r: CostRow): (string | undefined)[] => {
    switch (kind) {
      case 'namespace':
        return [r.name];
      case 'service':
        return [r.name, r.namespace, r.controller];
      case 'node':
        return [r.name, r.instanceType];
      case 'pod':
        return [r.name, r.namespace, r.node];
      default:
        return [r.name, r.namespace];
    }
  };
  return rows.filter((r) => fields(r).some((f) => f?.toLowerCase().includes(needle)));
}

// Pods and workloads show only the selected namespaces (all when none is selected). A row from
// a namespace the cluster no longer has (`existing`, once known) is always shown, marked
// `deletedNamespace`: the summary counts it, so a tab must show it.
export function inSelectedNamespaces(kind: CostKind, rows: readonly CostRow[], selected: readonly string[], existing: readonly string[] = []): CostRow[] {
  if (!(kind === 'pod' || WORKLOADS.has(kind))) return [...rows];
  const known = new Set(existing);
  const marked = known.size === 0 ? [...rows] : rows.map((r) => (known.has(r.namespace ?? '') ? r : { ...r, deletedNamespace: true }));
  if (selected.length === 0) return marked;
  const set = new Set(selected);
  return marked.filter((r) => r.deletedNamespace || set.has(r.namespace ?? ''));
}

export const KIND_WORDS: Record<CostKind, { lower: string; title: string }> = {
  namespace: { lower: 'namespace', title: 'Namespace' },
  service: { lower: 'service', title: 'Service' },
  node: { lower: 'node', title: 'Node' },
  pod: { lower: 'pod', title: 'Pod' },
  deployment: { lower: 'deployment', title: 'Deployment' },
  daemonset: { lower: 'daemonset', title: 'DaemonSet' },
  statefulset: { lower: 'statefulset', title: 'StatefulSet' },
};

const money = (v: number) => `$${v.toFixed(2)}`;

// The chat hand-over of one row: its title and its Markdown text.
export function chatContent(kind: CostKind, row: CostRow, window: string, cluster: string | undefined): { title: string; content: string } {
  const { title: Kind } = KIND_WORDS[kind];
  const r = row.resources;
  const node = kind === 'node';
  const label = (name: string) => (node ? `${name} Cost` : name);
  const optional = (name: string, value: number) => (value !== 0 ? `• ${label(name)}: ${money(value)}` : '');
  const identity: string[] = [];
  if (kind === 'service') {
    identity.push(`**Service:** ${row.name}`, `**Namespace:** ${row.namespace ?? ''}`);
    if (row.controller) identity.push(`**Controller:** ${row.controllerKind ?? 'Controller'}: ${row.controller}`);
  } else if (kind === 'node') {
    identity.push(`**Node:** ${row.name}`, `**Instance Type:** ${row.instanceType ?? ''}`);
  } else if (kind === 'pod') {
    identity.push(`**Pod:** ${row.name}`, `**Namespace:** ${row.namespace ?? ''}`, `**Node:** ${row.node ?? ''}`);
  } else if (kind !== 'namespace') {
    identity.push(`**${Kind}:** ${row.name}`, `**Namespace:** ${row.namespace ?? ''}`, `**Controller Kind:** ${row.controllerKind ?? ''}`);
  }
  const lines = [
    `**${row.name} ${Kind} Cost Analysis**`,
    '',
    ...(identity.length ? [...identity, ''] : []),
    `**Total Cost:** ${money(row.cost)} (${row.percentage.toFixed(1)}% of ${node ? 'cluster total' : 'total'})`,
    `**Efficiency:** ${row.efficiency.toFixed(1)}%`,
    '',
    '**Resource Breakdown:**',
    `• ${label('CPU')}: ${money(r.cpu)}`,
    `• ${label('Memory')}: ${money(r.memory)}`,
    `• ${label('Storage')}: ${money(r.storage)}`,
    optional('Network', r.network),
    optional('GPU', r.gpu),
    ...(node ? ['', '**Resource Utilization:**', `• CPU Efficiency: ${row.cpuEfficiency.toFixed(1)}%`, `• Memory Efficiency: ${row.memoryEfficiency.toFixed(1)}%`] : []),
    '',
    `**Time Range:** ${window}`,
    `**Cluster:** ${cluster || 'Unknown'}`,
  ];
  const title = kind === 'namespace' ? `${row.name} Cost Analysis` : `${row.name} ${Kind} Analysis`;
  return { title, content: lines.join('\n') };
}

// A part's share of the total in per cent, and the width of its bar: inconsistent figures (a
// part above the total, a negative one) keep their number but never draw past the bar.
export function shareOfTotal(amount: number, total: number): { share: number; width: number } {
  const share = total > 0 ? Math.round((amount / total) * 100) : 0;
  return { share, width: Math.min(100, Math.max(0, share)) };
}
