// Argo CD applications as the page reads them: statistics, filters, links and times.
type Obj = Record<string, unknown>;
const rec = (v: unknown): Obj => (typeof v === 'object' && v !== null && !Array.isArray(v) ? (v as Obj) : {});
const str = (v: unknown) => (typeof v === 'string' ? v : undefined);

export interface ArgoResource {
  kind: string;
  name: string;
  namespace?: string;
  status?: string;
  health?: string;
}

export interface ArgoApp {
  name: string;
  namespace?: string;
  project: string;
  repoURL: string;
  targetRevision: string;
  path?: string;
  chart?: string;
  destinationServer: string;
  destinationNamespace: string;
  syncPolicy?: unknown;
  automated: boolean;
  sync?: string;
  health?: string;
  healthMessage?: string;
  reconciledAt?: string;
  resources: ArgoResource[];
  operation?: { phase?: string; startedAt?: string; finishedAt?: string; message?: string };
}

export function readApp(item: unknown): ArgoApp {
  const o = rec(item);
  const meta = rec(o.metadata);
  const spec = rec(o.spec);
  const source = rec(spec.source);
  const dest = rec(spec.destination);
  const status = rec(o.status);
  const op = status.operationState === undefined ? undefined : rec(status.operationState);
  return {
    name: str(meta.name) ?? '',
    namespace: str(meta.namespace),
    project: str(spec.project) ?? '',
    repoURL: str(source.repoURL) ?? '',
    targetRevision: str(source.targetRevision) ?? '',
    path: str(source.path),
    chart: str(source.chart),
    destinationServer: str(dest.server) ?? '',
    destinationNamespace: str(dest.namespace) ?? '',
    syncPolicy: spec.syncPolicy,
    automated: rec(spec.syncPolicy).automated !== undefined,
    sync: str(rec(status.sync).status),
    health: str(rec(status.health).status),
    healthMessage: str(rec(status.health).message),
    reconciledAt: str(status.reconciledAt),
    resources: (Array.isArray(status.resources) ? status.resources : []).map((r) => {
      const x = rec(r);
      return { kind: str(x.kind) ?? '', name: str(x.name) ?? '', namespace: str(x.namespace) || undefined, status: str(x.status), health: str(rec(x.health).status) };
    }),
    operation: op && { phase: str(op.phase), startedAt: str(op.startedAt), finishedAt: str(op.finishedAt), message: str(op.message) },
  };
}

const SYNC_SHOWN = new Set(['Synced', 'OutOfSync']);
const HEALTH_SHOWN = new Set(['Healthy', 'Progressing', 'Degraded', 'Suspended', 'Missing']);
export const syncLabel = (s?: string) => (s && SYNC_SHOWN.has(s) ? s : 'Unknown');
export const healthLabel = (h?: string) => (h && HEALTH_SHOWN.has(h) ? h : 'Unknown');

export interface ArgoStats {
  total: number;
  synced: number;
  healthy: number;
  outOfSync: number;
  degraded: number;
  progressing: number;
  projects: number;
}

export function argoStats(apps: ArgoApp[], projects: number): ArgoStats {
  const count = (f: (a: ArgoApp) => boolean) => apps.filter(f).length;
  return {
    total: apps.length,
    synced: count((a) => a.sync === 'Synced'),
    healthy: count((a) => a.health === 'Healthy'),
    outOfSync: count((a) => a.sync === 'OutOfSync'),
    degraded: count((a) => a.health === 'Degraded'),
    progressing: count((a) => a.health === 'Progressing'),
    projects,
  };
}

export interface ArgoFilters {
  search: string;
  sync: string;
  health: string;
  project: string;
}

export const NO_FILTERS: ArgoFilters = { search: '', sync: 'All', health: 'All', project: 'All' };

// A filter other than "All" keeps exact matches only: an application without a
// status matches neither "Unknown".
export function filterApps(apps: ArgoApp[], f: ArgoFilters): ArgoApp[] {
  const text = f.search.toLowerCase();
  return apps.filter(
    (a) =>
      (!text || a.name.toLowerCase().includes(text) || a.project.toLowerCase().includes(text) || a.repoURL.toLowerCase().includes(text)) &&
      (f.sync === 'All' || a.sync === f.sync) &&
      (f.health === 'All' || a.health === f.health) &&
      (f.project === 'All' || a.project === f.project),
  );
}

export function resourceLink(r: ArgoResource): string {
  const lower = r.kind.toLowerCase();
  const kinds = lower.endsWith('s') ? lower : `${lower}s`;
  const enc = encodeURIComponent;
  return r.namespace ? `/dashboard/explore/${kinds}/${enc(r.namespace)}/${enc(r.name)}` : `/dashboard/explore/${kinds}/${enc(r.name)}`;
}

export function since(time: string | undefined, now: number): string {
  const t = time ? Date.parse(time) : Number.NaN;
  if (Number.isNaN(t)) return '';
  const s = Math.max(0, Math.floor((now - t) / 1000));
  if (s < 60) return `${s}s ago`;
  if (s < 3600) return `${Math.floor(s / 60)}m ago`;
  if (s < 86400) return `${Math.floor(s / 3600)}h ago`;
  return `${Math.floor(s / 86400)}d ago`;
}

export function usDateTime(time: string | undefined): string {
  const t = time ? new Date(time) : undefined;
  if (!t || Number.isNaN(t.getTime())) return 'N/A';
  return t.toLocaleString('en-US', { month: 'short', day: 'numeric', year: 'numeric', hour: '2-digit', minute: '2-digit', hour12: true });
}

const ARGO_WEB_PORTS = new Set([80, 443, 3000, 8080, 8443, 9090]);

// The Argo CD server's port: the only one, else the first whose name says http, web or
// server, or whose number is a usual web port; with `fallBackToFirst` the first one.
export function pickArgoPort<P extends { name?: string; port: number }>(ports: readonly P[], fallBackToFirst = false): P | undefined {
  if (ports.length === 1) return ports[0];
  const web = ports.find((p) => {
    const name = (p.name ?? '').toLowerCase();
    return name.includes('http') || name.includes('web') || name.includes('server') || ARGO_WEB_PORTS.has(p.port);
  });
  return web ?? (fallBackToFirst ? ports[0] : undefined);
}

export const argoAddress = (localPort: string) => `${localPort === '443' ? 'https' : 'http'}://localhost:${localPort}`;
