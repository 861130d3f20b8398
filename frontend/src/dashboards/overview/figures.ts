// What the overview cards compute from the lists they read. Each card keeps
// these figures, never the lists themselves.
import { quantityOr0 } from '@/explorer/quantity';

type Obj = Record<string, unknown>;
const rec = (v: unknown): Obj => (typeof v === 'object' && v !== null && !Array.isArray(v) ? (v as Obj) : {});
const str = (v: unknown) => (typeof v === 'string' ? v : undefined);
const num = (v: unknown) => (typeof v === 'number' && Number.isFinite(v) ? v : 0);

// Cores and KiB from the one quantity parser: "4", "3500m", "16Gi", "17179869184" all count.
export const cores = (q: unknown) => quantityOr0(typeof q === 'string' || typeof q === 'number' ? q : undefined);
export const kib = (q: unknown) => cores(q) / 1024;

export interface NodeSummary {
  name?: string;
  cpu: number;
  memoryKiB: number;
  storageKiB: number;
  pods: number;
  created?: string;
}

export function summariseNode(node: unknown): NodeSummary {
  const n = rec(node);
  const meta = rec(n.metadata);
  const capacity = rec(rec(n.status).capacity);
  return {
    name: str(meta.name),
    cpu: cores(capacity.cpu),
    memoryKiB: kib(capacity.memory),
    storageKiB: kib(capacity['ephemeral-storage']),
    pods: cores(capacity.pods),
    created: str(meta.creationTimestamp),
  };
}

export function clusterTotals(nodes: NodeSummary[]): { count: number; cpu: number; memoryKiB: number } {
  return {
    count: nodes.length,
    cpu: nodes.reduce((s, n) => s + n.cpu, 0),
    memoryKiB: nodes.reduce((s, n) => s + n.memoryKiB, 0),
  };
}

export function formatKiB(value: number): string {
  if (value < 1024) return `${Math.round(value)} KiB`;
  if (value < 1024 * 1024) return `${(value / 1024).toFixed(2)} MiB`;
  return `${(value / 1024 / 1024).toFixed(2)} GiB`;
}

export function uptime(created: string | undefined, now: number): string {
  if (!created) return 'N/A';
  const start = Date.parse(created);
  if (Number.isNaN(start)) return 'N/A';
  const hours = Math.max(0, Math.floor((now - start) / 3_600_000));
  return `${Math.floor(hours / 24)} days, ${hours % 24} hours`;
}

export interface NodeUsage {
  cpu: number;
  memoryKiB: number;
}

// The node usage of the metrics API by node name.
export function usageByNode(metrics: unknown): Map<string, NodeUsage> {
  const out = new Map<string, NodeUsage>();
  const items = rec(metrics).items;
  if (!Array.isArray(items)) return out;
  for (const item of items) {
    const name = str(rec(rec(item).metadata).name);
    const usage = rec(rec(item).usage);
    if (name) out.set(name, { cpu: cores(usage.cpu), memoryKiB: kib(usage.memory) });
  }
  return out;
}

export interface NodeFigures {
  name: string;
  cpu: number;
  memoryKiB: number;
  storageKiB: number;
  pods: number;
  cpuUsed: number;
  memoryUsedKiB: number;
  // null: no data to show (no usage read for the node, or no capacity), which is not 0 %.
  cpuPercent: number | null;
  memoryPercent: number | null;
  storagePercent: number | null;
  runningPods: number;
  uptime: string;
}

const share = (used: number | undefined, capacity: number) => (used !== undefined && capacity > 0 ? (used / capacity) * 100 : null);

export function nodeFigures(node: NodeSummary | undefined, usage: NodeUsage | undefined, runningPods: number, now: number): NodeFigures {
  if (!node) {
    return { name: 'No Node', cpu: 0, memoryKiB: 0, storageKiB: 0, pods: 0, cpuUsed: 0, memoryUsedKiB: 0, cpuPercent: null, memoryPercent: null, storagePercent: null, runningPods: 0, uptime: 'N/A' };
  }
  const cpuUsed = usage?.cpu ?? 0;
  const memoryUsedKiB = usage?.memoryKiB ?? 0;
  return {
    name: node.name ?? 'Unknown Node',
    cpu: node.cpu,
    memoryKiB: node.memoryKiB,
    storageKiB: node.storageKiB,
    pods: node.pods,
    cpuUsed,
    memoryUsedKiB,
    cpuPercent: share(usage?.cpu, node.cpu),
    memoryPercent: share(usage?.memoryKiB, node.memoryKiB),
    // The metrics API reports no storage use.
    storagePercent: null,
    runningPods,
    uptime: uptime(node.created, now),
  };
}

export interface PodFigures {
  running: number;
  total: number;
  // Running pods per node name.
  runningByNode: Map<string, number>;
}

export function podFigures(pods: unknown[]): PodFigures {
  const runningByNode = new Map<string, number>();
  let running = 0;
  for (const pod of pods) {
    const p = rec(pod);
    if (str(rec(p.status).phase) !== 'Running') continue;
    running++;
    const node = str(rec(p.spec).nodeName);
    if (node) runningByNode.set(node, (runningByNode.get(node) ?? 0) + 1);
  }
  return { running, total: pods.length, runningByNode };
}

export const podShare = (running: number, total: number) => (total > 0 ? Math.min(100, Math.round((running / total) * 100)) : 0);

export interface NamespaceFigures {
  active: number;
  total: number;
  // Names, the active ones first.
  cells: { name: string; active: boolean }[];
}

export function namespaceFigures(namespaces: unknown[]): NamespaceFigures {
  const cells = namespaces.map((n) => ({ name: str(rec(rec(n).metadata).name) ?? '', active: str(rec(rec(n).status).phase) === 'Active' }));
  const active = cells.filter((c) => c.active);
  return { active: active.length, total: cells.length, cells: [...active, ...cells.filter((c) => !c.active)] };
}

export interface EventFigures {
  warnings: number;
  normals: number;
  newest: { reason: string; message: string }[];
}

const eventTime = (e: Obj) =>
  Date.parse(str(e.eventTime) ?? str(e.lastTimestamp) ?? str(e.firstTimestamp) ?? str(rec(e.metadata).creationTimestamp) ?? '') || 0;

export function eventFigures(events: unknown[]): EventFigures {
  let warnings = 0;
  let normals = 0;
  const warned: { time: number; reason: string; message: string }[] = [];
  for (const event of events) {
    const e = rec(event);
    if (e.type === 'Warning') {
      warnings++;
      warned.push({ time: eventTime(e), reason: str(e.reason) ?? '', message: str(e.message) ?? '' });
    } else if (e.type === 'Normal') normals++;
  }
  warned.sort((a, b) => b.time - a.time);
  return { warnings, normals, newest: warned.slice(0, 2).map(({ reason, message }) => ({ reason, message })) };
}

export const cutMessage = (message: string) => (message.length > 35 ? `${message.slice(0, 35)}...` : message);

export interface ReportFigures {
  ok: number;
  info: number;
  warning: number;
  error: number;
  score: number;
  grade: string;
  // The kinds the report could not read (not graded), each with why.
  unread: { kind: string; reason: string }[];
  // How many kinds it read.
  read: number;
}

// A list's failure as a card says it: a refusal of rights is "forbidden", else the failure's text.
export function shortReason(text: string): string {
  return /\bforbidden\b/i.test(text) ? 'forbidden' : text;
}

export function failureText(error: unknown): string {
  const status = (error as { status?: unknown } | null)?.status;
  if (status === 403) return 'forbidden';
  return error instanceof Error && error.message ? error.message : String(error);
}

export function reportFigures(report: unknown): ReportFigures {
  const popeye = rec(rec(report).popeye);
  const sections = Array.isArray(popeye.sections) ? popeye.sections : [];
  const errors = rec(popeye.errors);
  const unread = (Array.isArray(popeye.unread) ? popeye.unread : [])
    .filter((k): k is string => typeof k === 'string')
    .map((kind) => ({ kind, reason: shortReason(str(errors[kind]) ?? 'not read') }));
  const out = { ok: 0, info: 0, warning: 0, error: 0, score: num(popeye.score), grade: str(popeye.grade) ?? '', unread, read: sections.length };
  for (const s of sections) {
    const t = rec(rec(s).tally);
    out.ok += num(t.ok);
    out.info += num(t.info);
    out.warning += num(t.warning);
    out.error += num(t.error);
  }
  return out;
}

export interface CostFigures {
  totalCost: number;
  cpuCost: number;
  ramCost: number;
  pvCost: number;
  networkCost: number;
  gpuCost: number;
  totalEfficiency: number;
}

// The allocation entry of the cluster: the member named after it, else the only
// member (the cost tool names it by its own cluster id), else none ($0.00).
export function costFigures(reply: unknown, cluster: string): CostFigures {
  const r = rec(reply);
  const data = 'data' in r ? r.data : reply;
  const first = Array.isArray(data) && data.length > 0 ? rec(data[0]) : {};
  const keys = Object.keys(first);
  const only = keys.length === 1 ? keys[0] : undefined;
  const entry = rec(first[cluster] ?? (only !== undefined ? first[only] : undefined));
  return {
    totalCost: num(entry.totalCost),
    cpuCost: num(entry.cpuCost),
    ramCost: num(entry.ramCost),
    pvCost: num(entry.pvCost),
    networkCost: num(entry.networkCost) + num(entry.networkCrossZoneCost) + num(entry.networkCrossRegionCost) + num(entry.networkInternetCost),
    gpuCost: num(entry.gpuCost),
    totalEfficiency: num(entry.totalEfficiency),
  };
}
