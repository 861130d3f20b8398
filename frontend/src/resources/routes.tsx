// The explore screens of the resource kinds: each kind's list and the detail
// of one object, titled after the kind.
import type { FeatureRoute, PageTitle } from '@/shared/routes';

// The kinds whose list screen the explorer builds.
const LISTED = new Set([
  'nodes', 'namespaces', 'events', 'deployments', 'replicasets', 'daemonsets', 'replicationcontrollers', 'statefulsets', 'pods', 'jobs',
  'cronjobs', 'services', 'endpoints', 'ingresses', 'ingressclasses', 'networkpolicies', 'persistentvolumeclaims', 'persistentvolumes',
  'storageclasses', 'configmaps', 'secrets', 'resourcequotas', 'limitranges', 'horizontalpodautoscalers', 'verticalpodautoscalers',
  'leases', 'mutatingwebhookconfigurations', 'validatingwebhookconfigurations', 'priorityclasses', 'runtimeclasses',
  'poddisruptionbudgets', 'serviceaccounts', 'roles', 'rolebindings', 'clusterroles', 'clusterrolebindings', 'customresources',
]);
const listScreen = (plural: string) => () => import('@/explorer/screens').then((m) => m.screenFor(plural));
const detailScreen = (plural: string, list: string) => () => import('@/explorer/details/screens').then((m) => m.detailScreenFor(plural, list));

interface Kind {
  plural: string;
  // The list's title; the detail's title before the object's name. A kind
  // without a title shows "Explore".
  list?: string;
  detail?: string;
  // The detail address's parameter for the object's name, under
  // ":namespace" for a namespaced kind; none: no detail address.
  name?: string;
  namespaced?: boolean;
  // The kind has a detail address only.
  unlisted?: boolean;
}

const KINDS: Kind[] = [
  { plural: 'nodes', list: 'Nodes', detail: 'Node', name: 'nodeName' },
  { plural: 'namespaces', list: 'Namespaces', detail: 'Namespace', name: 'namespaceName' },
  { plural: 'events', list: 'Events', detail: 'Event', name: 'eventName', namespaced: true },
  { plural: 'deployments', list: 'Deployments', detail: 'Deployment', name: 'deploymentName', namespaced: true },
  { plural: 'replicasets', list: 'ReplicaSets', detail: 'ReplicaSet', name: 'replicaSetName', namespaced: true },
  { plural: 'daemonsets', list: 'DaemonSets', detail: 'DaemonSets', name: 'daemonSetName', namespaced: true },
  { plural: 'replicationcontrollers', list: 'Replication Controllers', detail: 'Replication Controllers', name: 'rcName', namespaced: true },
  { plural: 'statefulsets', list: 'StatefulSets', detail: 'StatefulSets', name: 'statefulSetName', namespaced: true },
  { plural: 'pods', list: 'Pods', detail: 'Pod', name: 'podName', namespaced: true },
  { plural: 'jobs', list: 'Jobs', detail: 'Job', name: 'jobName', namespaced: true },
  { plural: 'cronjobs', list: 'CronJobs', detail: 'CronJob', name: 'cronJobName', namespaced: true },
  { plural: 'services', list: 'Services', detail: 'Service', name: 'serviceName', namespaced: true },
  { plural: 'endpoints', list: 'Endpoints', detail: 'Endpoints', name: 'endpointName', namespaced: true },
  { plural: 'ingresses', list: 'Ingresses', detail: 'Ingress', name: 'ingressName', namespaced: true },
  { plural: 'ingressclasses', list: 'Ingress Classes', detail: 'Ingress Class', name: 'ingressClassName' },
  { plural: 'networkpolicies', list: 'Network Policies', detail: 'Network Policies', name: 'networkPolicyName', namespaced: true },
  { plural: 'persistentvolumeclaims', list: 'Persistent Volume Claims', detail: 'PVCs', name: 'pvcName', namespaced: true },
  { plural: 'persistentvolumes', list: 'Persistent Volume', detail: 'PVs', name: 'pvName' },
  { plural: 'storageclasses', list: 'Storage Classes', detail: 'Storage Class', name: 'storageClassName' },
  { plural: 'configmaps', list: 'ConfigMaps', detail: 'ConfigMap', name: 'configMapName', namespaced: true },
  { plural: 'secrets', list: 'Secrets', detail: 'Secret', name: 'secretName', namespaced: true },
  { plural: 'resourcequotas', list: 'Resource Quotas', detail: 'Resource Quota', name: 'resourceQuotaName', namespaced: true },
  { plural: 'limitranges', list: 'Limit Ranges', detail: 'Limit Ranges', name: 'limitRangeName', namespaced: true },
  { plural: 'horizontalpodautoscalers', list: 'Horizontal Pod Autoscalers', detail: 'HPA', name: 'hpaName', namespaced: true },
  { plural: 'verticalpodautoscalers', list: 'Vertical Pod Autoscalers', detail: 'VPA', name: 'vpaName', namespaced: true },
  { plural: 'leases', list: 'Leases', detail: 'Lease', name: 'leaseName', namespaced: true },
  { plural: 'mutatingwebhookconfigurations', list: 'Mutating Webhook Configurations', detail: 'Mutating Webhook Configuration', name: 'webhookName' },
  { plural: 'validatingwebhookconfigurations', list: 'Validating Webhook Configurations', detail: 'Validating Webhook Configuration', name: 'webhookName' },
  { plural: 'priorityclasses', list: 'Priority Classes', detail: 'Priority Class', name: 'priorityClassName' },
  { plural: 'runtimeclasses', list: 'Runtime Classes', detail: 'Runtime Class', name: 'runtimeClassName' },
  { plural: 'poddisruptionbudgets', list: 'Pod Disruption Budgets', detail: 'PDB', name: 'pdbName', namespaced: true },
  { plural: 'serviceaccounts', list: 'Service Accounts', detail: 'Service Account', name: 'serviceAccountName', namespaced: true },
  { plural: 'roles', list: 'Roles', detail: 'Roles', name: 'roleName', namespaced: true },
  { plural: 'rolebindings', list: 'Role Bindings', detail: 'Role Binding', name: 'bindingName', namespaced: true },
  { plural: 'clusterroles', list: 'Cluster Roles', detail: 'Cluster Role', name: 'clusterRoleName' },
  { plural: 'clusterrolebindings', list: 'Cluster Role Bindings', detail: 'Cluster Role Binding', name: 'bindingName' },
  { plural: 'customresources', list: 'Custom Resources' },
  { plural: 'customresourcedefinitions', detail: 'CRDs', name: 'name', unlisted: true },
];

const EXPLORE: PageTitle = ['Explore'];

function kindRoutes({ plural, list, detail, name, namespaced, unlisted }: Kind): FeatureRoute[] {
  const out: FeatureRoute[] = [];
  if (!unlisted) {
    out.push({
      section: 'dashboard',
      path: `explore/${plural}`,
      title: list ? [list] : EXPLORE,
      ...(LISTED.has(plural) ? { screen: listScreen(plural) } : {}),
    });
  }
  if (name) {
    out.push({
      section: 'dashboard',
      path: namespaced ? `explore/${plural}/:namespace/:${name}` : `explore/${plural}/:${name}`,
      title: detail ? (params) => [detail, params[name] ?? ''] : EXPLORE,
      screen: detailScreen(plural, list ?? plural),
    });
  }
  return out;
}

// A custom resource's object is shown from its definition's view.
const customResourceTitle = ({ name }: { name?: string | undefined }): PageTitle => ['CustomResource', name ?? ''];

export const routes: FeatureRoute[] = [
  ...KINDS.flatMap(kindRoutes),
  // Any other kind: the known kinds' addresses rank above this one.
  { section: 'dashboard', path: 'explore/:plural', title: EXPLORE, screen: () => import('@/explorer/UnknownKind').then((m) => m.UnknownKind) },
  { section: 'dashboard', path: 'explore/customresources/view/:namespace/:name', title: customResourceTitle, screen: detailScreen('customresources', 'Custom Resources') },
  { section: 'dashboard', path: 'explore/customresources/view/:name', title: customResourceTitle, screen: detailScreen('customresources', 'Custom Resources') },
];
