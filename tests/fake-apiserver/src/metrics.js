// metrics.k8s.io/v1beta1 PodMetrics and NodeMetrics, computed from the store. A pod's usage
// is its containers' requests (or small defaults); annotations "fake.zx/cpu" and
// "fake.zx/memory" override it for every container.
import { ApiError } from './status.js';
import { parseLabelSelector, matchLabels, SelectorError } from './selectors.js';

function milli(q) {
  if (q === undefined || q === null) return null;
  const s = String(q);
  if (s.endsWith('m')) return Number(s.slice(0, -1));
  if (s.endsWith('n')) return Number(s.slice(0, -1)) / 1e6;
  return Number(s) * 1000;
}

const UNITS = { Ki: 1024, Mi: 1024 ** 2, Gi: 1024 ** 3, Ti: 1024 ** 4, k: 1e3, M: 1e6, G: 1e9 };
function bytes(q) {
  if (q === undefined || q === null) return null;
  const m = /^([0-9.]+)([A-Za-z]*)$/.exec(String(q));
  if (!m) return null;
  return Number(m[1]) * (UNITS[m[2]] || 1);
}

function usage(pod, container) {
  const a = pod.metadata.annotations || {};
  const req = container.resources?.requests || {};
  const cpu = milli(a['fake.zx/cpu']) ?? milli(req.cpu) ?? 5;
  const mem = bytes(a['fake.zx/memory']) ?? bytes(req.memory) ?? 16 * 1024 * 1024;
  return { cpu, mem };
}

const ts = () => new Date().toISOString().replace(/\.\d{3}Z$/, 'Z');
const fmt = (cpu, mem) => ({ cpu: `${Math.round(cpu * 1e6)}n`, memory: `${Math.round(mem / 1024)}Ki` });

function podMetrics(pod) {
  return {
    kind: 'PodMetrics', apiVersion: 'metrics.k8s.io/v1beta1',
    metadata: { name: pod.metadata.name, namespace: pod.metadata.namespace, creationTimestamp: ts(), labels: pod.metadata.labels || {} },
    timestamp: ts(), window: '15s',
    containers: (pod.spec?.containers || []).map((c) => { const u = usage(pod, c); return { name: c.name, usage: fmt(u.cpu, u.mem) }; }),
  };
}

function nodeMetrics(fake, node) {
  const pods = fake.store.list(fake.api.kindOf('pods')).filter((p) => p.spec?.nodeName === node.metadata.name && p.status?.phase === 'Running');
  let cpu = 100;
  let mem = 512 * 1024 * 1024;
  for (const p of pods) for (const c of p.spec?.containers || []) { const u = usage(p, c); cpu += u.cpu; mem += u.mem; }
  return {
    kind: 'NodeMetrics', apiVersion: 'metrics.k8s.io/v1beta1',
    metadata: { name: node.metadata.name, creationTimestamp: ts(), labels: node.metadata.labels || {} },
    timestamp: ts(), window: '20s', usage: fmt(cpu, mem),
  };
}

function running(fake, ns) {
  return fake.store.list(fake.api.kindOf('pods'), ns).filter((p) => p.status?.phase === 'Running' && !p.metadata.deletionTimestamp);
}

export function metricsList(fake, kind, ns, q) {
  let labels = [];
  try { labels = parseLabelSelector(q.get('labelSelector') || ''); } catch (e) { if (e instanceof SelectorError) throw new ApiError(400, e.message); throw e; }
  const items = kind.kind === 'PodMetrics'
    ? running(fake, ns).filter((p) => matchLabels(labels, p.metadata.labels)).map(podMetrics)
    : fake.store.list(fake.api.kindOf('nodes')).filter((n) => matchLabels(labels, n.metadata.labels)).map((n) => nodeMetrics(fake, n));
  return { kind: `${kind.kind}List`, apiVersion: 'metrics.k8s.io/v1beta1', metadata: {}, items };
}

export function metricsGet(fake, kind, ns, name) {
  if (kind.kind === 'PodMetrics') {
    const p = running(fake, ns).find((x) => x.metadata.name === name);
    if (!p) throw new ApiError(404, `podmetrics.metrics.k8s.io "${ns}/${name}" not found`, 'NotFound', { name, group: 'metrics.k8s.io', kind: 'pods' });
    return podMetrics(p);
  }
  const n = fake.store.get(fake.api.kindOf('nodes'), '', name);
  if (!n) throw new ApiError(404, `nodemetrics.metrics.k8s.io "${name}" not found`, 'NotFound', { name, group: 'metrics.k8s.io', kind: 'nodes' });
  return nodeMetrics(fake, n);
}
