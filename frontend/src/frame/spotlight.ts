// The Kube spotlight's tables and the pure steps of its behaviour.
import type { SearchResult } from '@/service/search';

export interface Shortcut {
  title: string;
  shortcut: string;
  description: string;
  color: string;
  resourceType?: string;
}

const rt = (title: string, shortcut: string, description: string, color: string, resourceType: string): Shortcut => ({
  title,
  shortcut,
  description,
  color,
  resourceType,
});

export const RESOURCE_SHORTCUTS: Shortcut[] = [
  rt('Pods', 'po', 'Search pods in your cluster', 'rgba(59, 130, 246, 0.6)', 'pods'),
  rt('Deployments', 'deploy', 'Search deployments in your cluster', 'rgba(16, 185, 129, 0.6)', 'deployments'),
  rt('StatefulSets', 'sts', 'Search statefulsets in your cluster', 'rgba(245, 158, 11, 0.6)', 'statefulsets'),
  rt('DaemonSets', 'ds', 'Search daemonsets in your cluster', 'rgba(236, 72, 153, 0.6)', 'daemonsets'),
  rt('ReplicaSets', 'rs', 'Search replicasets in your cluster', 'rgba(139, 92, 246, 0.6)', 'replicasets'),
  rt('Jobs', 'job', 'Search jobs in your cluster', 'rgba(239, 68, 68, 0.6)', 'jobs'),
  rt('CronJobs', 'cj', 'Search cronjobs in your cluster', 'rgba(249, 115, 22, 0.6)', 'cronjobs'),
  rt('Services', 'svc', 'Search services in your cluster', 'rgba(37, 99, 235, 0.6)', 'services'),
  rt('ConfigMaps', 'cm', 'Search configmaps in your cluster', 'rgba(20, 184, 166, 0.6)', 'configmaps'),
  rt('Secrets', 'secret', 'Search secrets in your cluster', 'rgba(124, 58, 237, 0.6)', 'secrets'),
  rt('PersistentVolumeClaims', 'pvc', 'Search persistent volume claims in your cluster', 'rgba(217, 119, 6, 0.6)', 'persistentvolumeclaims'),
  rt('PersistentVolumes', 'pv', 'Search persistent volumes in your cluster', 'rgba(79, 70, 229, 0.6)', 'persistentvolumes'),
  rt('Endpoints', 'ep', 'Search endpoints in your cluster', 'rgba(6, 182, 212, 0.6)', 'endpoints'),
  rt('ServiceAccounts', 'sa', 'Search service accounts in your cluster', 'rgba(107, 114, 128, 0.6)', 'serviceaccounts'),
];
export const CONTEXT_SHORTCUT: Shortcut = { title: 'Context', shortcut: 'ctx', description: 'Switch context', color: 'rgba(14, 165, 233, 0.6)' };
export const MCP_SHORTCUT: Shortcut = { title: 'MCP', shortcut: 'mcp', description: 'Browse MCP servers', color: 'rgba(147, 51, 234, 0.6)' };

const GET_KINDS = ['deployments', 'pods', 'nodes', 'daemonsets', 'statefulsets', 'replicasets', 'jobs', 'cronjobs', 'configmaps', 'secrets', 'resourcequotas', 'limitranges', 'hpa', 'vpa', 'services', 'ingresses', 'endpoints', 'networkpolicies', 'pv', 'pvc', 'storageclasses', 'namespaces', 'events', 'serviceaccounts', 'roles', 'rolebindings', 'clusterroles', 'clusterrolebindings', 'crds'];
const ALL_NS_KINDS = ['deployments', 'pods', 'services', 'daemonsets', 'statefulsets', 'replicasets', 'jobs', 'cronjobs', 'configmaps', 'secrets', 'resourcequotas', 'limitranges', 'hpa', 'vpa', 'ingresses', 'endpoints', 'networkpolicies', 'pvc', 'events', 'serviceaccounts', 'roles', 'rolebindings'];
const DESCRIBE_FIRST = ['deployments', 'pods', 'services', 'nodes'];
export const COMMANDS: string[] = [
  ...GET_KINDS.map((k) => `kubectl get ${k}`),
  ...ALL_NS_KINDS.map((k) => `kubectl get ${k} --all-namespaces`),
  ...[...DESCRIBE_FIRST, ...GET_KINDS.filter((k) => !DESCRIBE_FIRST.includes(k))].map((k) => `kubectl describe ${k}`),
  ...ALL_NS_KINDS.map((k) => `kubectl describe ${k} --all-namespaces`),
];

export interface Entry {
  title: string;
  description: string;
  address: string;
}

const EXPLORER: [string, string, string][] = [
  ['applications', 'View Applications', 'Check status of all applications'],
  ['nodes', 'View Nodes', 'Check status of all nodes'],
  ['pods', 'View Pods', 'Check status of all pods'],
  ['deployments', 'View Deployments', 'Check status of all deployments'],
  ['daemonsets', 'View Daemon Sets', 'Check status of all daemon sets'],
  ['statefulsets', 'View Stateful Sets', 'Check status of all stateful sets'],
  ['replicasets', 'View Replica Sets', 'Check status of all replica sets'],
  ['replicationcontrollers', 'View Replication Controllers', 'Check status of all replication controllers'],
  ['jobs', 'View Jobs', 'Check status of all jobs'],
  ['cronjobs', 'View Cron Jobs', 'Check status of all cron jobs'],
  ['configmaps', 'View Configmaps', 'Check all configmaps'],
  ['secrets', 'View Secrets', 'Check all secrets'],
  ['resourcequotas', 'View Resource Quotas', 'Check all resource quotas'],
  ['limitranges', 'View Limit Ranges', 'Check all limit ranges'],
  ['horizontalpodautoscalers', 'View Horizontal Pod Autoscalers', 'Check all horizontal pod autoscalers'],
  ['verticalpodautoscalers', 'View Vertical Pod Autoscalers', 'Check all vertical pod autoscalers'],
  ['poddisruptionbudgets', 'View Pod Disruption Budgets', 'Check all pod disruption budgets'],
  ['priorityclasses', 'View Priority Classes', 'Check all priority classes'],
  ['runtimeclasses', 'View Runtime Classes', 'Check all runtime classes'],
  ['leases', 'View Leases', 'Check all leases'],
  ['mutatingwebhookconfigurations', 'View Mutating Webhook Configs', 'Check all mutating webhook configurations'],
  ['validatingwebhookconfigurations', 'View Validating Webhook Configs', 'Check all validating webhook configurations'],
  ['services', 'View Services', 'Check status of all services'],
  ['endpoints', 'View Endpoints', 'Check all endpoints'],
  ['ingresses', 'View Ingresses', 'Check all ingresses'],
  ['ingressclasses', 'View Ingress Classes', 'Check all ingress classes'],
  ['networkpolicies', 'View Network Policies', 'Check all network policies'],
  ['persistentvolumeclaims', 'View Persistent Volume Claims', 'Check all persistent volume claims'],
  ['persistentvolumes', 'View Persistent Volumes', 'Check all persistent volumes'],
  ['storageclasses', 'View Storage Classes', 'Check all storage classes'],
  ['namespaces', 'View Namespaces', 'Check all namespaces'],
  ['events', 'View Events', 'Check all events'],
  ['charts', 'View Helm Charts', 'Check all helm charts'],
  ['releases', 'View Helm Releases', 'Check all helm releases'],
  ['serviceaccounts', 'View Service Accounts', 'Check all service accounts'],
  ['clusterroles', 'View Cluster Roles', 'Check all cluster roles'],
  ['roles', 'View Roles', 'Check all roles'],
  ['clusterrolebindings', 'View Cluster Role Bindings', 'Check all cluster role bindings'],
  ['rolebindings', 'View Role Bindings', 'Check all role bindings'],
  ['customresources', 'View Custom Resources', 'Check all custom resources'],
];
export const EXPLORER_ENTRIES: Entry[] = EXPLORER.map(([id, title, description]) => ({ title, description, address: `/dashboard/explore/${id}` }));

export const SYSTEM_ENTRIES: Entry[] = [
  { title: 'Editor', description: 'Edit Resources', address: '/dashboard/editor' },
  { title: 'Switch Context', description: 'Switch Context', address: '/' },
  { title: 'Overview', description: 'ClusterOverview', address: '/' },
  { title: 'Configure Settings', description: 'Modify general configuration', address: '/settings/general' },
  { title: 'Change Theme', description: 'Toggle Theme', address: '/settings/appearance' },
  { title: 'Change Shortcuts', description: 'Change Shortcuts', address: '/settings/shortcuts' },
  { title: 'Change Kubeconfig', description: 'Change Kubeconfig', address: '/settings/kubeconfig' },
  { title: 'View Investigation', description: 'View Investigation', address: '/dashboard/investigations' },
  { title: 'View Cost Management', description: 'View Cost Management', address: '/dashboard/cost' },
  { title: 'View Security Audit Report', description: 'View Security Audit Report', address: '/dashboard/security/audit-report' },
  { title: 'View Vulnerability Report', description: 'View Vulnerability Report', address: '/dashboard/security/vulnerability-report' },
  { title: 'MCP Server', description: 'Configure MCP Server', address: '/settings/mcp' },
];

// "@" words (letters, digits, "-" and "_") leave the text; the first names the namespace.
export function parseQuery(query: string): { text: string; namespace: string | null } {
  let namespace: string | null = null;
  const text = query.replace(/@([A-Za-z0-9_-]+)/g, (_, word: string) => {
    if (namespace === null) namespace = word;
    return '';
  });
  return { text: text.trim().replace(/\s+/g, ' '), namespace };
}

const has = (haystack: string, needle: string) => haystack.toLowerCase().includes(needle.toLowerCase());

export interface ShortcutMatch {
  context: boolean;
  mcp: boolean;
  resource: Shortcut | null;
}

export function matchShortcuts(settled: string): ShortcutMatch {
  const q = settled.trim().toLowerCase();
  const exact = RESOURCE_SHORTCUTS.find((s) => s.shortcut === q);
  const resource =
    q === '' ? null : exact ?? RESOURCE_SHORTCUTS.find((s) => has(s.shortcut, q) || has(s.title, q)) ?? null;
  return {
    context: q === 'ctx' || 'context'.includes(q) || 'contexts'.includes(q),
    mcp: q === 'mcp' || 'mcp'.includes(q),
    resource,
  };
}

// The hint beside the input: context first, then MCP, then the resource type.
export function hintOf(m: ShortcutMatch): Shortcut | null {
  if (m.context) return CONTEXT_SHORTCUT;
  if (m.mcp) return MCP_SHORTCUT;
  return m.resource;
}

// The mode Tab or Enter enters: the same order as the hint.
export function modeFor(m: ShortcutMatch): Shortcut | null {
  return hintOf(m);
}

export function filterEntries(entries: Entry[], query: string, count: number): Entry[] {
  if (query.trim() === '') return [];
  return entries.filter((e) => has(e.title, query) || has(e.description, query)).slice(0, count);
}

export function filterCommands(query: string): string[] {
  if (query.trim() === '') return [];
  return COMMANDS.filter((c) => has(c, query)).slice(0, 3);
}

// One argument for a shell, in single quotes.
export function shellQuote(arg: string): string {
  return `'${arg.replace(/'/g, `'\\''`)}'`;
}

export function describeCommand(result: SearchResult, kubeContext: string): string {
  const parts = ['kubectl', 'describe', shellQuote(result.resourceType), shellQuote(result.resourceName)];
  if (result.namespaced && result.namespace) parts.push('-n', shellQuote(result.namespace));
  parts.push('--context', shellQuote(kubeContext));
  return parts.join(' ');
}

export function getCommand(shortcut: string): string {
  return `kubectl get ${shortcut} -o=wide`;
}

// The output lines holding `filter` literally; the header line is kept.
export function filterOutput(output: string, filter: string): string {
  if (filter === '') return output;
  const lines = output.split('\n');
  return lines.filter((line, i) => i === 0 || line.includes(filter)).join('\n');
}

const NAMESPACED_SCREENS = new Set(['pods', 'deployments', 'daemonsets', 'statefulsets', 'jobs', 'cronjobs', 'configmaps', 'secrets', 'serviceaccounts', 'roles', 'rolebindings', 'services', 'endpoints', 'ingresses', 'networkpolicies', 'persistentvolumeclaims', 'horizontalpodautoscalers', 'verticalpodautoscalers', 'leases']);
const CLUSTER_SCREENS = new Set(['clusterroles', 'clusterrolebindings', 'ingressclasses', 'persistentvolumes', 'storageclasses', 'namespaces', 'nodes', 'customresourcedefinitions']);

export function resultAddress(r: SearchResult): string {
  const e = encodeURIComponent;
  if (NAMESPACED_SCREENS.has(r.resourceType)) return `/dashboard/explore/${r.resourceType}/${e(r.namespace)}/${e(r.resourceName)}`;
  if (CLUSTER_SCREENS.has(r.resourceType)) return `/dashboard/explore/${r.resourceType}/${e(r.resourceName)}`;
  if (r.group && r.group !== 'core') {
    const base = r.namespaced
      ? `/dashboard/explore/customresources/view/${e(r.namespace)}/${e(r.resourceName)}`
      : `/dashboard/explore/customresources/view/${e(r.resourceName)}`;
    return `${base}?${new URLSearchParams({ apiGroup: r.group, apiVersion: r.version, plural: r.resourceType })}`;
  }
  const base = `/dashboard/explore/resources/${e(r.group)}/${e(r.version)}/${e(r.resourceType)}/${e(r.resourceName)}`;
  return r.namespaced ? `${base}/namespace/${e(r.namespace)}` : base;
}

// One output line as coloured text segments: a first line with "NAMESPACE" emphasised, and in
// table lines (three blanks in a row) the first six words coloured by position.
export interface Segment {
  text: string;
  tone: 'plain' | 'header' | `col${number}`;
}
export function colourLine(line: string, index: number): Segment[] {
  if (index === 0 && line.includes('NAMESPACE')) return [{ text: line, tone: 'header' }];
  if (!line.includes('   ')) return [{ text: line, tone: 'plain' }];
  const out: Segment[] = [];
  let word = 0;
  for (const piece of line.split(/(\s+)/)) {
    if (piece === '') continue;
    if (/^\s+$/.test(piece) || word >= 6) out.push({ text: piece, tone: 'plain' });
    else out.push({ text: piece, tone: `col${word++}` });
  }
  return out;
}

export function shortenKubectl(command: string): string {
  return command.replace(/\S*\/kubectl\b/g, 'kubectl');
}
