// Active alerts from an in-cluster Alertmanager, read through the Service's
// proxy on the cluster.
import { serviceProxyPath } from './paths';
import { kubeProxyRequest } from './proxy';

export interface Alert {
  labels?: Record<string, string>;
  annotations?: Record<string, string>;
  [key: string]: unknown;
}

export const DEFAULT_ALERTMANAGER = { namespace: 'monitoring', service: 'kube-prometheus-stack-alertmanager:http-web' };

// The active alerts: not silenced, inhibited or muted.
export async function listActiveAlerts(cluster: string, namespace: string, service: string): Promise<Alert[]> {
  const inner = 'api/v2/alerts?active=true&silenced=false&inhibited=false&muted=false';
  const reply = await kubeProxyRequest(cluster, serviceProxyPath(namespace, service, inner));
  if (!Array.isArray(reply)) throw new Error('Unexpected reply from Alertmanager');
  return reply as Alert[];
}
