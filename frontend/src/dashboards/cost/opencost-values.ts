// The OpenCost chart's generated values: the exporter for the chosen cloud, the
// cluster's own Prometheus (the monitoring page's connection) as the external
// one, and modest resources.
import { encodeHelmValues } from '@/service';
import type { ServiceConnection } from '../tools/connection';

export type CloudProvider = 'aws' | 'gcp' | 'azure';

export const OPENCOST_CHART = {
  name: 'opencost',
  repository: 'opencost',
  defaultVersion: '2.3.1',
  description: 'OpenCost and OpenCost UI',
  packageId: 'a7cfe5e7-b5c5-4ef5-86f6-8d35d2bf6e1f',
} as const;

// "http://<service>.<namespace>.svc:<port>"; a port given by name cannot be written
// into an address, so it is left to the service's default.
export function prometheusAddress(connection: ServiceConnection): string {
  const [name, port] = connection.service.split(':');
  const tail = port && /^\d+$/.test(port) ? `:${port}` : '';
  return `http://${name}.${connection.namespace}.svc${tail}`;
}

function exporterFor(cloud: CloudProvider): Record<string, unknown> {
  switch (cloud) {
    case 'gcp':
      return { cloudProviderApiKey: '', gcp: { projectID: '' } };
    case 'azure':
      return { cloudProviderApiKey: '', azure: { subscriptionId: '', tenantId: '' } };
    default:
      return { cloudProviderApiKey: '', aws: { region: 'us-east-1' } };
  }
}

export function generatedValues(cloud: CloudProvider, prometheus: ServiceConnection): Record<string, unknown> {
  return {
    opencost: {
      exporter: exporterFor(cloud),
      prometheus: { internal: { enabled: false }, external: { enabled: true, url: prometheusAddress(prometheus) } },
    },
    productAnalytics: { enabled: false },
    service: { type: 'ClusterIP', port: 9003 },
    resources: { requests: { cpu: '100m', memory: '128Mi' }, limits: { cpu: '500m', memory: '256Mi' } },
  };
}

// The install's "values": the custom YAML when it is on and not blank, else the generated values as JSON.
export function installValues(custom: { on: boolean; text: string }, cloud: CloudProvider, prometheus: ServiceConnection): string {
  if (custom.on && custom.text.trim()) return encodeHelmValues(custom.text);
  return encodeHelmValues(JSON.stringify(generatedValues(cloud, prometheus), null, 2));
}

// What the "Default Values" tab shows of the chart hub's reply.
export function valuesText(reply: { ok: true; text: string } | { ok: false } | null, version: string): string {
  if (reply === null) return '# Loading values...';
  const hint = '# Please check the Artifact Hub website for values.yaml';
  if (!reply.ok) return `# Error fetching values for opencost version ${version}\n${hint}`;
  return reply.text.includes(':') ? reply.text : `# Unable to fetch values for opencost version ${version}\n${hint}`;
}
