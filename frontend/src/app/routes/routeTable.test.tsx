// Every address of the route table, with the title and the screen it shows.
// The rows were taken from the table as it stood before the features gave
// their own routes; a route that moves must keep its row.
import { matchRoutes, type RouteObject } from 'react-router-dom';
import { describe, expect, it } from 'vitest';
import { pageTitle } from '@/frame/page-title';
import { rootRoutes } from '../App';
import type { RouteHandle } from './routeTable';

// Address pattern, title of a sample address (each parameter filled with its
// own name), screen ("null" while a screen is not built).
const TABLE: [string, string[], string][] = [
  ['/', [], 'HomeScreen'],
  ['/dashboard', ['Overview'], 'DashboardOverview'],
  ['/dashboard/monitoring', ['Monitoring'], 'MonitoringPage'],
  ['/dashboard/monitoring/drilldown', ['Monitoring', 'Drill Down'], 'MonitoringDrilldownPage'],
  ['/dashboard/cluster-report', ['Cluster Report'], 'ClusterReportPage'],
  ['/dashboard/runbooks', ['Runbooks'], 'RunbooksScreen'],
  ['/dashboard/investigations', ['Investigations'], 'TasksScreen'],
  ['/dashboard/tasks/report/:taskId', ['Dashboard'], 'ReportScreen'],
  ['/dashboard/cost', ['Cost Overview'], 'CostPage'],
  ['/dashboard/llm-comparison', ['LLM Comparison'], 'CatalogueScreen'],
  ['/dashboard/llm-comparison/compare', ['LLM Comparison', 'Compare'], 'CompareScreen'],
  ['/dashboard/editor', ['AI Resource Editor'], 'EditorScreen'],
  ['/dashboard/talk2cluster', ['Talk to Cluster'], 'null'],
  ['/dashboard/talk2cluster/:sessionId', ['Talk to Cluster', 'Session sessionId'], 'null'],
  ['/dashboard/explore/customresources/view/:namespace/:name', ['CustomResource', 'name'], 'CustomResourceView'],
  ['/dashboard/explore/customresources/view/:name', ['CustomResource', 'name'], 'CustomResourceView'],
  ['/dashboard/explore/portforwards', ['Port Forwards'], 'PortForwardsScreen'],
  ['/dashboard/explore/charts', ['Helm Charts'], 'ChartSearchPage'],
  ['/dashboard/explore/charts/:repo/:name', ['Helm Charts', 'name'], 'ChartDetailsPage'],
  ['/dashboard/explore/releases', ['Helm Releases'], 'ReleasesPage'],
  ['/dashboard/security/image-security', ['Image Security'], 'ImageSecurityPage'],
  ['/dashboard/security/vulnerability-report', ['Vulnerability Report'], 'VulnerabilityReportPage'],
  ['/dashboard/security/audit-report', ['Audit Report'], 'AuditReportPage'],
  ['/dashboard/integrations/argo', ['Dashboard'], 'ArgoIntegrationPage'],
  ['/dashboard/explore/nodes', ['Nodes'], 'NodeList'],
  ['/dashboard/explore/namespaces', ['Namespaces'], 'NamespaceList'],
  ['/dashboard/explore/events', ['Events'], 'EventsScreen'],
  ['/dashboard/explore/deployments', ['Deployments'], 'DeploymentList'],
  ['/dashboard/explore/replicasets', ['ReplicaSets'], 'ReplicaSetList'],
  ['/dashboard/explore/daemonsets', ['DaemonSets'], 'DaemonSetList'],
  ['/dashboard/explore/replicationcontrollers', ['Replication Controllers'], 'ReplicationControllerList'],
  ['/dashboard/explore/statefulsets', ['StatefulSets'], 'StatefulSetList'],
  ['/dashboard/explore/pods', ['Pods'], 'PodList'],
  ['/dashboard/explore/jobs', ['Jobs'], 'JobList'],
  ['/dashboard/explore/cronjobs', ['CronJobs'], 'CronJobList'],
  ['/dashboard/explore/services', ['Services'], 'ServiceList'],
  ['/dashboard/explore/endpoints', ['Endpoints'], 'EndpointList'],
  ['/dashboard/explore/ingresses', ['Ingresses'], 'IngressList'],
  ['/dashboard/explore/ingressclasses', ['Ingress Classes'], 'IngressClassList'],
  ['/dashboard/explore/networkpolicies', ['Network Policies'], 'NetworkPolicyList'],
  ['/dashboard/explore/persistentvolumeclaims', ['Persistent Volume Claims'], 'PersistentVolumeClaimList'],
  ['/dashboard/explore/persistentvolumes', ['Persistent Volume'], 'PersistentVolumeList'],
  ['/dashboard/explore/storageclasses', ['Storage Classes'], 'StorageClassList'],
  ['/dashboard/explore/configmaps', ['ConfigMaps'], 'ConfigMapList'],
  ['/dashboard/explore/secrets', ['Secrets'], 'SecretList'],
  ['/dashboard/explore/resourcequotas', ['Resource Quotas'], 'ResourceQuotaList'],
  ['/dashboard/explore/limitranges', ['Limit Ranges'], 'LimitRangeList'],
  ['/dashboard/explore/horizontalpodautoscalers', ['Horizontal Pod Autoscalers'], 'HorizontalPodAutoscalerList'],
  ['/dashboard/explore/verticalpodautoscalers', ['Vertical Pod Autoscalers'], 'VerticalPodAutoscalerList'],
  ['/dashboard/explore/:plural', ['Explore'], 'UnknownKind'],
  ['/dashboard/explore/leases', ['Leases'], 'LeaseList'],
  ['/dashboard/explore/mutatingwebhookconfigurations', ['Mutating Webhook Configurations'], 'MutatingWebhookConfigurationList'],
  ['/dashboard/explore/validatingwebhookconfigurations', ['Validating Webhook Configurations'], 'ValidatingWebhookConfigurationList'],
  ['/dashboard/explore/priorityclasses', ['Priority Classes'], 'PriorityClassList'],
  ['/dashboard/explore/runtimeclasses', ['Runtime Classes'], 'RuntimeClassList'],
  ['/dashboard/explore/poddisruptionbudgets', ['Pod Disruption Budgets'], 'PodDisruptionBudgetList'],
  ['/dashboard/explore/serviceaccounts', ['Service Accounts'], 'ServiceAccountList'],
  ['/dashboard/explore/roles', ['Roles'], 'RoleList'],
  ['/dashboard/explore/rolebindings', ['Role Bindings'], 'RoleBindingList'],
  ['/dashboard/explore/clusterroles', ['Cluster Roles'], 'ClusterRoleList'],
  ['/dashboard/explore/clusterrolebindings', ['Cluster Role Bindings'], 'ClusterRoleBindingList'],
  ['/dashboard/explore/customresources', ['Custom Resources'], 'CustomResources'],
  ['/dashboard/explore/pods/:namespace/:podName', ['Pod', 'podName'], 'PodDetail'],
  ['/dashboard/explore/deployments/:namespace/:deploymentName', ['Deployment', 'deploymentName'], 'DeploymentDetail'],
  ['/dashboard/explore/daemonsets/:namespace/:daemonSetName', ['DaemonSets', 'daemonSetName'], 'DaemonSetDetail'],
  ['/dashboard/explore/replicationcontrollers/:namespace/:rcName', ['Replication Controllers', 'rcName'], 'ReplicationControllerDetail'],
  ['/dashboard/explore/replicasets/:namespace/:replicaSetName', ['ReplicaSet', 'replicaSetName'], 'ReplicaSetDetail'],
  ['/dashboard/explore/statefulsets/:namespace/:statefulSetName', ['StatefulSets', 'statefulSetName'], 'StatefulSetDetail'],
  ['/dashboard/explore/cronjobs/:namespace/:cronJobName', ['CronJob', 'cronJobName'], 'CronJobDetail'],
  ['/dashboard/explore/jobs/:namespace/:jobName', ['Job', 'jobName'], 'JobDetail'],
  ['/dashboard/explore/services/:namespace/:serviceName', ['Service', 'serviceName'], 'ServiceDetail'],
  ['/dashboard/explore/endpoints/:namespace/:endpointName', ['Endpoints', 'endpointName'], 'EndpointsDetail'],
  ['/dashboard/explore/ingresses/:namespace/:ingressName', ['Ingress', 'ingressName'], 'IngressDetail'],
  ['/dashboard/explore/networkpolicies/:namespace/:networkPolicyName', ['Network Policies', 'networkPolicyName'], 'NetworkPolicyDetail'],
  ['/dashboard/explore/persistentvolumeclaims/:namespace/:pvcName', ['PVCs', 'pvcName'], 'PersistentVolumeClaimDetail'],
  ['/dashboard/explore/configmaps/:namespace/:configMapName', ['ConfigMap', 'configMapName'], 'ConfigMapDetail'],
  ['/dashboard/explore/secrets/:namespace/:secretName', ['Secret', 'secretName'], 'SecretDetail'],
  ['/dashboard/explore/resourcequotas/:namespace/:resourceQuotaName', ['Resource Quota', 'resourceQuotaName'], 'ResourceQuotaDetail'],
  ['/dashboard/explore/limitranges/:namespace/:limitRangeName', ['Limit Ranges', 'limitRangeName'], 'LimitRangeDetail'],
  ['/dashboard/explore/horizontalpodautoscalers/:namespace/:hpaName', ['HPA', 'hpaName'], 'HorizontalPodAutoscalerDetail'],
  ['/dashboard/explore/verticalpodautoscalers/:namespace/:vpaName', ['VPA', 'vpaName'], 'VerticalPodAutoscalerDetail'],
  ['/dashboard/explore/leases/:namespace/:leaseName', ['Lease', 'leaseName'], 'LeaseDetail'],
  ['/dashboard/explore/poddisruptionbudgets/:namespace/:pdbName', ['PDB', 'pdbName'], 'PodDisruptionBudgetDetail'],
  ['/dashboard/explore/serviceaccounts/:namespace/:serviceAccountName', ['Service Account', 'serviceAccountName'], 'ServiceAccountDetail'],
  ['/dashboard/explore/roles/:namespace/:roleName', ['Roles', 'roleName'], 'RoleDetail'],
  ['/dashboard/explore/rolebindings/:namespace/:bindingName', ['Role Binding', 'bindingName'], 'RoleBindingDetail'],
  ['/dashboard/explore/events/:namespace/:eventName', ['Event', 'eventName'], 'EventDetail'],
  ['/dashboard/explore/nodes/:nodeName', ['Node', 'nodeName'], 'NodeDetail'],
  ['/dashboard/explore/namespaces/:namespaceName', ['Namespace', 'namespaceName'], 'NamespaceDetail'],
  ['/dashboard/explore/ingressclasses/:ingressClassName', ['Ingress Class', 'ingressClassName'], 'IngressClassDetail'],
  ['/dashboard/explore/persistentvolumes/:pvName', ['PVs', 'pvName'], 'PersistentVolumeDetail'],
  ['/dashboard/explore/storageclasses/:storageClassName', ['Storage Class', 'storageClassName'], 'StorageClassDetail'],
  ['/dashboard/explore/mutatingwebhookconfigurations/:webhookName', ['Mutating Webhook Configuration', 'webhookName'], 'MutatingWebhookConfigurationDetail'],
  ['/dashboard/explore/validatingwebhookconfigurations/:webhookName', ['Validating Webhook Configuration', 'webhookName'], 'ValidatingWebhookConfigurationDetail'],
  ['/dashboard/explore/priorityclasses/:priorityClassName', ['Priority Class', 'priorityClassName'], 'PriorityClassDetail'],
  ['/dashboard/explore/runtimeclasses/:runtimeClassName', ['Runtime Class', 'runtimeClassName'], 'RuntimeClassDetail'],
  ['/dashboard/explore/clusterroles/:clusterRoleName', ['Cluster Role', 'clusterRoleName'], 'ClusterRoleDetail'],
  ['/dashboard/explore/clusterrolebindings/:bindingName', ['Cluster Role Binding', 'bindingName'], 'ClusterRoleBindingDetail'],
  ['/dashboard/explore/customresourcedefinitions/:name', ['CRDs', 'name'], 'CustomResourceDefinitionDetail'],
  ['/settings', ['Settings'], 'GeneralScreen'],
  ['/settings/kubeconfig', ['Kubeconfig'], 'KubeconfigSettings'],
  ['/settings/general', ['General'], 'GeneralScreen'],
  ['/settings/appearance', ['Appearance'], 'AppearanceScreen'],
  ['/settings/shortcuts', ['Shortcuts'], 'ShortcutsScreen'],
  ['/settings/support', ['Support'], 'SupportScreen'],
  ['/settings/networks', ['Network Diagnosis'], 'NetworkScreen'],
  ['/settings/updates', ['Updates'], 'UpdatesScreen'],
  ['/settings/imagescans', ['Image Scans'], 'ImageScansScreen'],
  ['/settings/watcher', ['Watcher'], 'WatcherScreen'],
  ['/settings/indexing', ['Indexing'], 'IndexingScreen'],
  ['/settings/models', ['Models'], 'ModelsScreen'],
  ['/settings/mcp', ['MCP Server'], 'McpScreen'],
  ['/settings/account', ['Account'], 'AccountScreen'],
  ['/*', ['Unknown'], 'null'],
];

interface Leaf {
  pattern: string;
  route: RouteObject;
}

function leaves(routes: RouteObject[], base = ''): Leaf[] {
  return routes.flatMap((route) => {
    const full = route.index ? base || '/' : `${base}/${route.path}`.replace(/\/+/g, '/');
    return route.children ? leaves(route.children, full) : [{ pattern: full, route }];
  });
}

// The screen a route loads, by its component's name.
async function screenOf(route: RouteObject): Promise<string> {
  const screen = (route.handle as RouteHandle | undefined)?.screen;
  return screen ? (await screen()).name : 'null';
}

const sample = (pattern: string) => pattern.replace(/:([A-Za-z]+)/g, '$1');

describe('route table', () => {
  const table = leaves(rootRoutes());

  it('holds exactly the addresses it held before', () => {
    expect(table.map((l) => l.pattern).sort()).toEqual(TABLE.map(([pattern]) => pattern).sort());
  });

  it.each(TABLE)('%s keeps its title %j and its screen %s', async (pattern, title, screen) => {
    const leaf = table.find((l) => l.pattern === pattern)!;
    expect(matchRoutes(rootRoutes(), sample(pattern))!.at(-1)!.route.path).toBe(leaf.route.path);
    expect(pageTitle(sample(pattern))).toEqual(title);
    expect(await screenOf(leaf.route)).toBe(screen);
  });

  // The title comes from the route that holds the address, so a namespace or
  // name that reads like another screen's address does not take its title.
  it.each<[string, string[]]>([
  ['/dashboard/explore/pods/monitoring/web', ['Pod', 'web']],
  ['/dashboard/explore/services/security/cost', ['Service', 'cost']],
  ['/dashboard/explore/nodes/talk2cluster', ['Node', 'talk2cluster']],
  ['/dashboard/explore/pods/default/a%20b', ['Pod', 'a b']],
  ])('titles %s after its own route', (path, title) => {
    expect(pageTitle(path)).toEqual(title);
  });

  it('hangs the dashboard screens in the dashboard frame', () => {
    const frame = matchRoutes(rootRoutes(), '/dashboard/explore/pods')!.map((m) => (m.route.element as { type?: { name?: string } } | null)?.type?.name);
    expect(frame).toContain('DashboardFrame');
  });
});
