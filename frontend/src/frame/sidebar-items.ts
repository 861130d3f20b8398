// The dashboard sidebar's resource items and advanced features.
export interface SidebarItem {
  id: string;
  label: string;
  children?: SidebarItem[];
}

const leaf = (id: string, label: string): SidebarItem => ({ id, label });

export const RESOURCE_ITEMS: SidebarItem[] = [
  leaf('nodes', 'Nodes'),
  leaf('namespaces', 'Namespaces'),
  leaf('events', 'Events'),
  {
    id: 'workloads',
    label: 'Workloads',
    children: [
      leaf('pods', 'Pods'), leaf('deployments', 'Deployments'), leaf('daemonsets', 'Daemon Sets'), leaf('statefulsets', 'Stateful Sets'),
      leaf('replicasets', 'Replica Sets'), leaf('replicationcontrollers', 'Replication Controllers'), leaf('jobs', 'Jobs'), leaf('cronjobs', 'Cron Jobs'),
    ],
  },
  {
    id: 'config',
    label: 'Config',
    children: [
      leaf('configmaps', 'Config Maps'), leaf('secrets', 'Secrets'), leaf('resourcequotas', 'Resource Quotas'), leaf('limitranges', 'Limit Ranges'),
      leaf('horizontalpodautoscalers', 'Horizontal Pod Autoscalers'), leaf('verticalpodautoscalers', 'Vertical Pod Autoscalers'),
      leaf('poddisruptionbudgets', 'Pod Disruption Budgets'), leaf('priorityclasses', 'Priority Classes'), leaf('runtimeclasses', 'Runtime Classes'),
      leaf('leases', 'Leases'), leaf('mutatingwebhookconfigurations', 'Mutating Webhook Configs'),
      leaf('validatingwebhookconfigurations', 'Validating Webhook Configs'),
    ],
  },
  {
    id: 'network',
    label: 'Network',
    children: [
      leaf('services', 'Services'), leaf('endpoints', 'Endpoints'), leaf('ingresses', 'Ingresses'), leaf('ingressclasses', 'Ingress Classes'),
      leaf('networkpolicies', 'Network Policies'),
    ],
  },
  {
    id: 'storage',
    label: 'Storage',
    children: [leaf('persistentvolumeclaims', 'Persistent Volume Claims'), leaf('persistentvolumes', 'Persistent Volumes'), leaf('storageclasses', 'Storage Classes')],
  },
  { id: 'helm', label: 'Helm', children: [leaf('charts', 'Charts'), leaf('releases', 'Releases')] },
  {
    id: 'accesscontrol',
    label: 'Access Control',
    children: [
      leaf('serviceaccounts', 'Service Accounts'), leaf('clusterroles', 'Cluster Roles'), leaf('roles', 'Roles'),
      leaf('clusterrolebindings', 'Cluster Role Bindings'), leaf('rolebindings', 'Role Bindings'),
    ],
  },
  leaf('portforwards', 'Port Forwards'),
  leaf('customresources', 'Custom Resources'),
];

export interface FeatureItem {
  id: string;
  label: string;
  path: string;
  children?: FeatureItem[];
}

export function featureItems(withArgo: boolean): FeatureItem[] {
  const items: FeatureItem[] = [
    { id: 'investigations', label: 'Investigations', path: '/dashboard/investigations' },
    { id: 'editor', label: 'AI Editor', path: '/dashboard/editor' },
    { id: 'monitoring', label: 'Monitoring', path: '/dashboard/monitoring', children: [{ id: 'monitoring-overview', label: 'Overview', path: '/dashboard/monitoring' }] },
    {
      id: 'security',
      label: 'Security',
      path: '/dashboard/security',
      children: [
        { id: 'image-security', label: 'Image Security', path: '/dashboard/security/image-security' },
        { id: 'audit-report', label: 'Audit Report', path: '/dashboard/security/audit-report' },
        { id: 'vulnerability-reports', label: 'Vulnerability Reports', path: '/dashboard/security/vulnerability-report' },
      ],
    },
    { id: 'optimizations', label: 'Cost', path: '/dashboard/cost', children: [{ id: 'cost-overview', label: 'Cost Overview', path: '/dashboard/cost' }] },
  ];
  if (withArgo) {
    items.push({ id: 'integrations', label: 'Integrations', path: '/dashboard/integrations', children: [{ id: 'argo', label: 'Argo', path: '/dashboard/integrations/argo' }] });
  }
  return items;
}

export function findItem(items: readonly SidebarItem[], id: string): SidebarItem | undefined {
  for (const item of items) {
    if (item.id === id) return item;
    const inner = item.children && findItem(item.children, id);
    if (inner) return inner;
  }
  return undefined;
}

// The kind segment of "/dashboard/explore/<kind>".
export function exploreKind(path: string): string | null {
  const match = /^\/dashboard\/explore\/([^/]+)/.exec(path);
  return match ? decodeURIComponent(match[1]!) : null;
}

export interface RecentVisit {
  id: string;
  label: string;
  path: string;
  timestamp: number;
}

export function pushVisit(visits: readonly RecentVisit[], visit: RecentVisit): RecentVisit[] {
  return [visit, ...visits.filter((v) => v.id !== visit.id)].slice(0, 3);
}
