// The PromQL spotlight's requests and text rules.
import { readJson } from '@/clusters/storage';
import { kubeProxyRequest, serviceProxyPath } from '@/service';

export interface PrometheusLocation {
  namespace: string;
  service: string;
}

export const DEFAULT_PROMETHEUS: PrometheusLocation = { namespace: 'monitoring', service: 'kube-prometheus-stack-prometheus:9090' };

export function prometheusOf(cluster: string): PrometheusLocation {
  const stored = readJson<unknown>(`${cluster}.monitoringConfig`, null);
  if (typeof stored === 'object' && stored !== null) {
    const { namespace, service } = stored as Partial<PrometheusLocation>;
    if (typeof namespace === 'string' && namespace && typeof service === 'string' && service) return { namespace, service };
  }
  return DEFAULT_PROMETHEUS;
}

export function prometheusPath(where: PrometheusLocation, api: string): string {
  return serviceProxyPath(where.namespace, where.service, `api/v1/${api}`);
}

export async function prometheusRequest(cluster: string, api: string): Promise<unknown> {
  return kubeProxyRequest(cluster, prometheusPath(prometheusOf(cluster), api), 'GET');
}

// The field's font size follows the text's length.
export function queryFontSize(text: string): number {
  if (text.length <= 50) return 16;
  if (text.length <= 100) return 14;
  if (text.length <= 200) return 12;
  return 10;
}

export function suggestionsFor(metrics: readonly string[], text: string): string[] {
  const needle = text.toLowerCase();
  return metrics.filter((m) => m.toLowerCase().includes(needle)).slice(0, 5);
}

export interface Series {
  metric: Record<string, string>;
  value?: [number, string];
}

export function seriesLabels(series: Series): string {
  return Object.entries(series.metric ?? {})
    .map(([k, v]) => `${k}="${v}"`)
    .join(', ');
}
