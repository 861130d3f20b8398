// The route table. Screens come with their own features; a route whose screen
// is not built yet renders nothing, as an unknown route does.
import { Outlet, type RouteObject } from 'react-router-dom';
import { HomeScreen } from '@/clusters/HomeScreen';
import { KubeconfigSettings } from '@/clusters/KubeconfigSettings';
import { DashboardFrame } from '@/frame/DashboardFrame';

export const EXPLORE_LISTS = [
  'nodes', 'namespaces', 'events', 'deployments', 'replicasets', 'daemonsets', 'replicationcontrollers', 'statefulsets',
  'pods', 'jobs', 'cronjobs', 'services', 'endpoints', 'ingresses', 'ingressclasses', 'networkpolicies',
  'persistentvolumeclaims', 'persistentvolumes', 'storageclasses', 'configmaps', 'secrets', 'resourcequotas',
  'limitranges', 'horizontalpodautoscalers', 'verticalpodautoscalers', 'leases', 'mutatingwebhookconfigurations',
  'validatingwebhookconfigurations', 'priorityclasses', 'runtimeclasses', 'poddisruptionbudgets', 'serviceaccounts',
  'roles', 'rolebindings', 'clusterroles', 'clusterrolebindings', 'customresources',
] as const;

// Detail screens and the name of their route parameter.
export const NAMESPACED_DETAILS: Readonly<Record<string, string>> = {
  pods: 'podName', deployments: 'deploymentName', daemonsets: 'daemonSetName', replicationcontrollers: 'rcName',
  replicasets: 'replicaSetName', statefulsets: 'statefulSetName', cronjobs: 'cronJobName', jobs: 'jobName',
  services: 'serviceName', endpoints: 'endpointName', ingresses: 'ingressName', networkpolicies: 'networkPolicyName',
  persistentvolumeclaims: 'pvcName', configmaps: 'configMapName', secrets: 'secretName', resourcequotas: 'resourceQuotaName',
  limitranges: 'limitRangeName', horizontalpodautoscalers: 'hpaName', verticalpodautoscalers: 'vpaName', leases: 'leaseName',
  poddisruptionbudgets: 'pdbName', serviceaccounts: 'serviceAccountName', roles: 'roleName', rolebindings: 'bindingName',
  events: 'eventName',
};

export const CLUSTER_DETAILS: Readonly<Record<string, string>> = {
  nodes: 'nodeName', namespaces: 'namespaceName', ingressclasses: 'ingressClassName', persistentvolumes: 'pvName',
  storageclasses: 'storageClassName', mutatingwebhookconfigurations: 'webhookName',
  validatingwebhookconfigurations: 'webhookName', priorityclasses: 'priorityClassName', runtimeclasses: 'runtimeClassName',
  clusterroles: 'clusterRoleName', clusterrolebindings: 'bindingName', customresourcedefinitions: 'name',
};

const DASHBOARD_SCREENS = [
  'monitoring', 'monitoring/drilldown', 'cluster-report', 'runbooks', 'investigations', 'tasks/report/:taskId', 'cost',
  'llm-comparison', 'llm-comparison/compare', 'editor', 'talk2cluster', 'talk2cluster/:sessionId',
  'explore/customresources/view/:namespace/:name', 'explore/customresources/view/:name', 'explore/portforwards',
  'explore/charts', 'explore/charts/:repo/:name', 'explore/releases', 'security/image-security',
  'security/vulnerability-report', 'security/audit-report', 'integrations/argo',
];

const SETTINGS_SCREENS = [
  'general', 'appearance', 'shortcuts', 'support', 'networks', 'updates', 'imagescans', 'watcher', 'indexing',
  'models', 'mcp', 'account',
];

const empty = (path: string): RouteObject => ({ path, element: null });

export function appRoutes(): RouteObject[] {
  return [
    { index: true, element: <HomeScreen /> },
    {
      path: 'dashboard',
      element: <DashboardFrame />,
      children: [
        { index: true, element: null },
        ...DASHBOARD_SCREENS.map(empty),
        ...EXPLORE_LISTS.map((plural) => empty(`explore/${plural}`)),
        ...Object.entries(NAMESPACED_DETAILS).map(([plural, param]) => empty(`explore/${plural}/:namespace/:${param}`)),
        ...Object.entries(CLUSTER_DETAILS).map(([plural, param]) => empty(`explore/${plural}/:${param}`)),
      ],
    },
    {
      path: 'settings',
      element: <Outlet />,
      children: [{ index: true, element: null }, { path: 'kubeconfig', element: <KubeconfigSettings /> }, ...SETTINGS_SCREENS.map(empty)],
    },
    { path: '*', element: null },
  ];
}
