// Where the cluster's Loki runs, and the three Loki reads through the service proxy.
import { connectionFault, type ServiceConnection } from '@/dashboards/tools/connection';
import { getClusterConfig, putClusterConfig } from '@/orchestrator';
import { kubeProxyRequest, serviceProxyPath } from '@/service';

export const LOKI_DEFAULTS: ServiceConnection = { namespace: 'monitoring', service: 'loki:3100' };

const storageKey = (cluster: string) => `${cluster}.lokiConfig`;

function stored(cluster: string): ServiceConnection | null {
  try {
    const raw = window.localStorage.getItem(storageKey(cluster));
    if (!raw) return null;
    const v = JSON.parse(raw) as Partial<ServiceConnection>;
    return typeof v.namespace === 'string' && typeof v.service === 'string' ? { namespace: v.namespace, service: v.service } : null;
  } catch {
    window.localStorage.removeItem(storageKey(cluster));
    return null;
  }
}

const writeStored = (cluster: string, c: ServiceConnection) => window.localStorage.setItem(storageKey(cluster), JSON.stringify({ namespace: c.namespace, service: c.service }));

// The orchestrator's "loki" member first (copied to local storage), else the local copy, else the defaults.
export async function loadLokiSettings(cluster: string): Promise<ServiceConnection> {
  try {
    const { config } = await getClusterConfig(cluster);
    const loki = (config as Record<string, unknown> | undefined)?.loki;
    if (typeof loki === 'object' && loki !== null) {
      const m = loki as Record<string, unknown>;
      const c = {
        namespace: typeof m.namespace === 'string' && m.namespace ? m.namespace : LOKI_DEFAULTS.namespace,
        service: typeof m.service_address === 'string' && m.service_address ? m.service_address : LOKI_DEFAULTS.service,
      };
      writeStored(cluster, c);
      return c;
    }
  } catch {
    console.warn('Cluster config load failed, falling back to local storage');
  }
  return stored(cluster) ?? { ...LOKI_DEFAULTS };
}

// Read, change "loki", write back: every other key of the cluster's configuration, and
// every other member of "loki", stays. A connection that fails the checks is refused.
export async function saveLokiSettings(cluster: string, c: ServiceConnection): Promise<void> {
  const fault = connectionFault(c);
  if (fault) throw new Error(fault);
  let config: Record<string, unknown> = {};
  try {
    const read = (await getClusterConfig(cluster)).config;
    if (typeof read === 'object' && read !== null) config = read;
  } catch (error) {
    if (!(error instanceof Error && error.message.endsWith('configuration not found'))) throw error;
  }
  const previous = typeof config.loki === 'object' && config.loki !== null ? (config.loki as Record<string, unknown>) : {};
  await putClusterConfig(cluster, { ...config, loki: { ...previous, namespace: c.namespace, service_address: c.service, enabled: true } });
  writeStored(cluster, c);
}

const lokiPath = (c: ServiceConnection, inner: string) => serviceProxyPath(c.namespace, c.service, `loki/api/v1/${inner}`);

export function queryRange(cluster: string, c: ServiceConnection, query: string, limit: number, startNs: string, endNs: string): Promise<unknown> {
  const q = new URLSearchParams({ query, limit: String(limit), start: startNs, end: endNs });
  return kubeProxyRequest(cluster, lokiPath(c, `query_range?${q.toString()}`));
}

export const lokiLabels = (cluster: string, c: ServiceConnection) => kubeProxyRequest(cluster, lokiPath(c, 'labels'));

export const lokiLabelValues = (cluster: string, c: ServiceConnection, label: string) => kubeProxyRequest(cluster, lokiPath(c, `label/${encodeURIComponent(label)}/values`));
