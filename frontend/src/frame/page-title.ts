// The title bar's page title, from the route path. A title [A, B] is drawn
// "A - B" with B dimmed.
export type PageTitle = [string] | [string, string] | [];

const SETTINGS: [string, string][] = [
  ['/general', 'General'], ['/appearance', 'Appearance'], ['/shortcuts', 'Shortcuts'], ['/kubeconfig', 'Kubeconfig'],
  ['/models', 'Models'], ['/support', 'Support'], ['/mcp', 'MCP Server'], ['/networks', 'Network Diagnosis'],
  ['/account', 'Account'], ['/updates', 'Updates'], ['/imagescans', 'Image Scans'], ['/watcher', 'Watcher'], ['/indexing', 'Indexing'],
];

// kind, list title, detail title prefix; checked in this order.
const KINDS: [string, string, string][] = [
  ['pods', 'Pods', 'Pod'], ['deployments', 'Deployments', 'Deployment'], ['daemonsets', 'DaemonSets', 'DaemonSets'],
  ['replicasets', 'ReplicaSets', 'ReplicaSet'], ['replicationcontrollers', 'Replication Controllers', 'Replication Controllers'],
  ['statefulsets', 'StatefulSets', 'StatefulSets'], ['cronjobs', 'CronJobs', 'CronJob'], ['jobs', 'Jobs', 'Job'],
  ['services', 'Services', 'Service'], ['endpoints', 'Endpoints', 'Endpoints'], ['ingresses', 'Ingresses', 'Ingress'],
  ['ingressclasses', 'Ingress Classes', 'Ingress Class'], ['networkpolicies', 'Network Policies', 'Network Policies'],
  ['persistentvolumeclaims', 'Persistent Volume Claims', 'PVCs'], ['persistentvolumes', 'Persistent Volume', 'PVs'],
  ['storageclasses', 'Storage Classes', 'Storage Class'], ['configmaps', 'ConfigMaps', 'ConfigMap'], ['secrets', 'Secrets', 'Secret'],
  ['resourcequotas', 'Resource Quotas', 'Resource Quota'], ['limitranges', 'Limit Ranges', 'Limit Ranges'],
  ['horizontalpodautoscalers', 'Horizontal Pod Autoscalers', 'HPA'], ['verticalpodautoscalers', 'Vertical Pod Autoscalers', 'VPA'],
  ['nodes', 'Nodes', 'Node'], ['namespaces', 'Namespaces', 'Namespace'], ['events', 'Events', 'Event'],
  ['serviceaccounts', 'Service Accounts', 'Service Account'], ['roles', 'Roles', 'Roles'], ['rolebindings', 'Role Bindings', 'Role Binding'],
  ['clusterroles', 'Cluster Roles', 'Cluster Role'], ['clusterrolebindings', 'Cluster Role Bindings', 'Cluster Role Binding'],
  ['customresources', 'Custom Resources', 'CustomResource'], ['customresourcedefinitions', 'Custom Resource Definitions', 'CRDs'],
];

const NAMESPACED = new Set([
  'pods', 'deployments', 'daemonsets', 'replicationcontrollers', 'replicasets', 'statefulsets', 'cronjobs', 'jobs', 'services',
  'endpoints', 'ingresses', 'networkpolicies', 'persistentvolumeclaims', 'configmaps', 'secrets', 'resourcequotas', 'limitranges',
  'horizontalpodautoscalers', 'verticalpodautoscalers', 'leases', 'poddisruptionbudgets', 'serviceaccounts', 'roles', 'rolebindings', 'events',
]);

function exploreTitle(path: string): PageTitle {
  for (const [kind, list, detail] of KINDS) {
    if (!path.includes(`/${kind}`)) continue;
    const segments = path.split('/').filter(Boolean);
    const at = segments.indexOf(kind);
    if (at === -1) continue;
    const rest = segments.slice(at + 1);
    if (kind === 'customresources') {
      if (rest[0] === 'view' && rest.length > 1) return [detail, decodeURIComponent(rest[rest.length - 1]!)];
      return [list];
    }
    const name = NAMESPACED.has(kind) ? rest[1] : rest[0];
    return name ? [detail, decodeURIComponent(name)] : [list];
  }
  if (path.includes('/charts')) {
    const segments = path.split('/').filter(Boolean);
    const at = segments.indexOf('charts');
    const chart = segments[at + 2];
    return chart ? ['Helm Charts', decodeURIComponent(chart)] : ['Helm Charts'];
  }
  if (path.includes('/releases')) return ['Helm Releases'];
  if (path.includes('/portforwards')) return ['Port Forwards'];
  return ['Explore'];
}

export function pageTitle(path: string): PageTitle {
  if (path === '/' || path === '') return [];
  if (path === '/settings' || path.startsWith('/settings/')) {
    const found = SETTINGS.find(([part]) => path.includes(part));
    return [found ? found[1] : 'Settings'];
  }
  if (path === '/dashboard' || path === '/dashboard/') return ['Overview'];
  if (path.startsWith('/dashboard/')) {
    if (path.includes('/monitoring')) return path.includes('/drilldown') ? ['Monitoring', 'Drill Down'] : ['Monitoring'];
    if (path.includes('/cluster-report')) return ['Cluster Report'];
    if (path.includes('/runbooks')) return ['Runbooks'];
    if (path.includes('/investigations')) return ['Investigations'];
    if (path.includes('/cost')) return ['Cost Overview'];
    if (path.includes('/llm-comparison')) return path.includes('/compare') ? ['LLM Comparison', 'Compare'] : ['LLM Comparison'];
    if (path.includes('/editor')) return ['AI Resource Editor'];
    if (path.includes('/talk2cluster')) {
      const id = path.split('/talk2cluster/')[1];
      return id ? ['Talk to Cluster', `Session ${decodeURIComponent(id)}`] : ['Talk to Cluster'];
    }
    if (path.includes('/security')) {
      if (path.includes('vulnerability-report')) return ['Vulnerability Report'];
      if (path.includes('audit-report')) return ['Audit Report'];
      if (path.includes('image-security')) return ['Image Security'];
      return ['Security'];
    }
    if (path.includes('/explore')) return exploreTitle(path);
    return ['Dashboard'];
  }
  return ['Unknown'];
}
