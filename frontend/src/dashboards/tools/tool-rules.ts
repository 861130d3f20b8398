// How the tool dashboard picks a port, names its tools and forms its address.
import type { ToolPort } from '@/service';

const DISPLAY_NAMES: Record<string, string> = {
  grafana: 'Grafana',
  prometheus: 'Prometheus',
  signoz: 'SigNoz',
  newrelic: 'New Relic',
  datadog: 'DataDog',
  jaeger: 'Jaeger',
  elastic: 'Elasticsearch',
  kibana: 'Kibana',
};

export function toolDisplayName(tool: string): string {
  return DISPLAY_NAMES[tool] ?? tool;
}

// The tool picker of the monitoring pages.
export const PICKABLE_TOOLS: readonly { id: string; label: string }[] = [
  { id: 'grafana', label: 'Grafana' },
  { id: 'signoz', label: 'SigNoz' },
  { id: 'newrelic', label: 'New Relic' },
  { id: 'datadog', label: 'Datadog' },
];

const WEB_PORTS = new Set([80, 3000, 8080, 9090]);

// The dashboard's port: the only one, else the first that looks like a web port
// (a name with "http" or "web", or 80, 3000, 8080, 9090); with `fallBackToFirst`
// the first port when none does.
export function pickPort(ports: readonly ToolPort[], fallBackToFirst = false): ToolPort | undefined {
  if (ports.length === 1) return ports[0];
  const web = ports.find((p) => {
    const name = (p.name ?? '').toLowerCase();
    return name.includes('http') || name.includes('web') || WEB_PORTS.has(p.port);
  });
  return web ?? (fallBackToFirst ? ports[0] : undefined);
}

// The Service's name: the instance address up to its first dot.
export function serviceNameOf(serviceAddress: string): string {
  const dot = serviceAddress.indexOf('.');
  return dot < 0 ? serviceAddress : serviceAddress.slice(0, dot);
}

export function portChoiceLabel(port: ToolPort): string {
  let label = String(port.port);
  if (port.name) label += ` (${port.name})`;
  if (port.protocol) label += ` - ${port.protocol}`;
  if (port.targetPort !== undefined && String(port.targetPort) !== String(port.port)) label += ` - ${port.targetPort}`;
  return label;
}
