// The template catalogue: 32 short manifests, embedded (nothing is fetched
// from outside), each under the path it has in the catalogue.
export interface Template {
  group: string;
  name: string;
  description: string;
  path: string;
  resourceType: string;
}

const T = (group: string, name: string, path: string, resourceType: string, description: string): Template => ({ group, name, description, path, resourceType });

export const TEMPLATES: Template[] = [
  T('Workloads', 'Pod', 'workloads/pod.yaml', 'pods', 'Smallest deployable unit of computing'),
  T('Workloads', 'Deployment', 'workloads/deployment.yaml', 'deployments', 'Run a stateless application with replicas'),
  T('Workloads', 'StatefulSet', 'workloads/statefulsets.yaml', 'statefulsets', 'Manage stateful applications with stable identities'),
  T('Workloads', 'DaemonSet', 'workloads/daemonset.yaml', 'daemonsets', 'Run a pod on all (or some) nodes'),
  T('Workloads', 'ReplicaSet', 'workloads/replicaset.yaml', 'replicasets', 'Maintain a stable set of replica Pods'),
  T('Workloads', 'Job', 'workloads/job.yaml', 'jobs', 'Run a task to completion'),
  T('Workloads', 'CronJob', 'workloads/cronjob.yaml', 'cronjobs', 'Run tasks on a schedule'),
  T('Networking', 'Service (ClusterIP)', 'network/services.yaml', 'services', 'Expose an application within the cluster'),
  T('Networking', 'Service (NodePort)', 'network/services-nodeport.yaml', 'services', "Expose an application on each node's IP"),
  T('Networking', 'Service (LoadBalancer)', 'network/services-loadbalancer.yaml', 'services', "Expose an application using cloud provider's load balancer"),
  T('Networking', 'Ingress', 'network/ingress.yaml', 'ingresses', 'Manage external access to services'),
  T('Networking', 'Ingress Class', 'network/ingressclass.yaml', 'ingressclasses', 'Define Ingress controller types'),
  T('Networking', 'Network Policy', 'network/networkpolicies.yaml', 'networkpolicies', 'Control traffic flow between pods'),
  T('Networking', 'Endpoint', 'network/endpoint.yaml', 'endpoints', 'Track service endpoints'),
  T('Configuration', 'ConfigMap', 'configs/configmap.yaml', 'configmaps', 'Store non-confidential configuration data'),
  T('Configuration', 'Secret', 'configs/secret.yaml', 'secrets', 'Store sensitive information'),
  T('Configuration', 'Resource Quota', 'configs/resourcequota.yaml', 'resourcequotas', 'Set limits on resource consumption'),
  T('Configuration', 'Limit Range', 'configs/limitranges.yaml', 'limitranges', 'Define default and limit resource constraints'),
  T('Configuration', 'Horizontal Pod Autoscaler', 'configs/horizontalpodautoscaler.yaml', 'hpa', 'Automatically scale based on metrics'),
  T('Configuration', 'Pod Disruption Budget', 'configs/poddisruptionbudget.yaml', 'pdb', 'Maintain availability during disruptions'),
  T('Configuration', 'Priority Class', 'configs/priorityclass.yaml', 'priorityclasses', 'Define pod scheduling priority'),
  T('Configuration', 'Runtime Class', 'configs/runtimeclass.yaml', 'runtime-classes', 'Select container runtime configuration'),
  T('Configuration', 'Lease', 'configs/lease.yaml', 'leases', 'Distributed locking mechanism'),
  T('Storage', 'Persistent Volume Claim', 'storage/persistentvolumeclaim.yaml', 'persistentvolumeclaims', 'Request storage resources'),
  T('Storage', 'Persistent Volume', 'storage/persistentvolume.yaml', 'persistentvolumes', 'Represent a piece of storage'),
  T('Storage', 'Storage Class', 'storage/storageclass.yaml', 'storageclasses', 'Define storage provisioner and parameters'),
  T('Access Control', 'Service Account', 'accesscontrol/serviceaccount.yaml', 'serviceaccounts', 'Identity for processes in pods'),
  T('Access Control', 'Role', 'accesscontrol/role.yaml', 'roles', 'Namespace-scoped role definitions'),
  T('Access Control', 'Role Binding', 'accesscontrol/rolebinding.yaml', 'rolebindings', 'Bind roles to users in a namespace'),
  T('Access Control', 'Cluster Role', 'accesscontrol/clusterrole.yaml', 'clusterroles', 'Cluster-wide role definitions'),
  T('Access Control', 'Cluster Role Binding', 'accesscontrol/clusterrolebinding.yaml', 'clusterrolebindings', 'Bind cluster roles to users'),
  T('Cluster Management', 'Namespace', 'namespace.yaml', 'namespaces', 'Create an isolated environment'),
];

const POD_SPEC = `    spec:
      containers:
        - name: app
          image: nginx:1.27
          ports:
            - containerPort: 80
`;
const META = (kind: string, apiVersion: string, name: string, namespaced = true) =>
  `apiVersion: ${apiVersion}\nkind: ${kind}\nmetadata:\n  name: ${name}\n${namespaced ? '  namespace: default\n' : ''}`;
const WORKLOAD = (kind: string, name: string, extra = '') =>
  `${META(kind, 'apps/v1', name)}spec:\n${extra}  selector:\n    matchLabels:\n      app: ${name}\n  template:\n    metadata:\n      labels:\n        app: ${name}\n${POD_SPEC}`;
const SERVICE = (type: string, name: string) =>
  `${META('Service', 'v1', name)}spec:\n  type: ${type}\n  selector:\n    app: web\n  ports:\n    - port: 80\n      targetPort: 80\n`;

const TEXTS: Record<string, string> = {
  'workloads/pod.yaml': `${META('Pod', 'v1', 'example-pod')}spec:\n  containers:\n    - name: app\n      image: nginx:1.27\n      ports:\n        - containerPort: 80\n`,
  'workloads/deployment.yaml': WORKLOAD('Deployment', 'example-deployment', '  replicas: 2\n'),
  'workloads/statefulsets.yaml': WORKLOAD('StatefulSet', 'example-statefulset', '  serviceName: example-statefulset\n  replicas: 1\n'),
  'workloads/daemonset.yaml': WORKLOAD('DaemonSet', 'example-daemonset'),
  'workloads/replicaset.yaml': WORKLOAD('ReplicaSet', 'example-replicaset', '  replicas: 2\n'),
  'workloads/job.yaml': `${META('Job', 'batch/v1', 'example-job')}spec:\n  backoffLimit: 3\n  template:\n    spec:\n      restartPolicy: Never\n      containers:\n        - name: task\n          image: busybox:1.36\n          command: ["sh", "-c", "echo done"]\n`,
  'workloads/cronjob.yaml': `${META('CronJob', 'batch/v1', 'example-cronjob')}spec:\n  schedule: "0 3 * * *"\n  jobTemplate:\n    spec:\n      template:\n        spec:\n          restartPolicy: OnFailure\n          containers:\n            - name: task\n              image: busybox:1.36\n              command: ["sh", "-c", "date"]\n`,
  'network/services.yaml': SERVICE('ClusterIP', 'example-service'),
  'network/services-nodeport.yaml': SERVICE('NodePort', 'example-nodeport'),
  'network/services-loadbalancer.yaml': SERVICE('LoadBalancer', 'example-loadbalancer'),
  'network/ingress.yaml': `${META('Ingress', 'networking.k8s.io/v1', 'example-ingress')}spec:\n  rules:\n    - host: example.local\n      http:\n        paths:\n          - path: /\n            pathType: Prefix\n            backend:\n              service:\n                name: example-service\n                port:\n                  number: 80\n`,
  'network/ingressclass.yaml': `${META('IngressClass', 'networking.k8s.io/v1', 'example-ingressclass', false)}spec:\n  controller: example.local/ingress-controller\n`,
  'network/networkpolicies.yaml': `${META('NetworkPolicy', 'networking.k8s.io/v1', 'example-networkpolicy')}spec:\n  podSelector:\n    matchLabels:\n      app: web\n  policyTypes:\n    - Ingress\n  ingress:\n    - from:\n        - podSelector:\n            matchLabels:\n              role: frontend\n`,
  'network/endpoint.yaml': `${META('Endpoints', 'v1', 'example-endpoints')}subsets:\n  - addresses:\n      - ip: 10.0.0.10\n    ports:\n      - port: 80\n`,
  'configs/configmap.yaml': `${META('ConfigMap', 'v1', 'example-configmap')}data:\n  app.properties: |\n    mode=production\n`,
  'configs/secret.yaml': `${META('Secret', 'v1', 'example-secret')}type: Opaque\nstringData:\n  username: admin\n`,
  'configs/resourcequota.yaml': `${META('ResourceQuota', 'v1', 'example-quota')}spec:\n  hard:\n    pods: "10"\n    requests.cpu: "4"\n    requests.memory: 8Gi\n`,
  'configs/limitranges.yaml': `${META('LimitRange', 'v1', 'example-limitrange')}spec:\n  limits:\n    - type: Container\n      default:\n        cpu: 500m\n        memory: 256Mi\n      defaultRequest:\n        cpu: 100m\n        memory: 128Mi\n`,
  'configs/horizontalpodautoscaler.yaml': `${META('HorizontalPodAutoscaler', 'autoscaling/v2', 'example-hpa')}spec:\n  scaleTargetRef:\n    apiVersion: apps/v1\n    kind: Deployment\n    name: example-deployment\n  minReplicas: 1\n  maxReplicas: 5\n  metrics:\n    - type: Resource\n      resource:\n        name: cpu\n        target:\n          type: Utilization\n          averageUtilization: 80\n`,
  'configs/poddisruptionbudget.yaml': `${META('PodDisruptionBudget', 'policy/v1', 'example-pdb')}spec:\n  minAvailable: 1\n  selector:\n    matchLabels:\n      app: web\n`,
  'configs/priorityclass.yaml': `${META('PriorityClass', 'scheduling.k8s.io/v1', 'example-priority', false)}value: 1000\nglobalDefault: false\ndescription: Example priority for important workloads\n`,
  'configs/runtimeclass.yaml': `${META('RuntimeClass', 'node.k8s.io/v1', 'example-runtime', false)}handler: runc\n`,
  'configs/lease.yaml': `${META('Lease', 'coordination.k8s.io/v1', 'example-lease')}spec:\n  holderIdentity: example-holder\n  leaseDurationSeconds: 30\n`,
  'storage/persistentvolumeclaim.yaml': `${META('PersistentVolumeClaim', 'v1', 'example-pvc')}spec:\n  accessModes:\n    - ReadWriteOnce\n  resources:\n    requests:\n      storage: 1Gi\n`,
  'storage/persistentvolume.yaml': `${META('PersistentVolume', 'v1', 'example-pv', false)}spec:\n  capacity:\n    storage: 1Gi\n  accessModes:\n    - ReadWriteOnce\n  persistentVolumeReclaimPolicy: Retain\n  hostPath:\n    path: /data/example\n`,
  'storage/storageclass.yaml': `${META('StorageClass', 'storage.k8s.io/v1', 'example-storageclass', false)}provisioner: example.local/provisioner\nreclaimPolicy: Delete\nvolumeBindingMode: WaitForFirstConsumer\n`,
  'accesscontrol/serviceaccount.yaml': META('ServiceAccount', 'v1', 'example-serviceaccount'),
  'accesscontrol/role.yaml': `${META('Role', 'rbac.authorization.k8s.io/v1', 'example-role')}rules:\n  - apiGroups: [""]\n    resources: ["pods"]\n    verbs: ["get", "list", "watch"]\n`,
  'accesscontrol/rolebinding.yaml': `${META('RoleBinding', 'rbac.authorization.k8s.io/v1', 'example-rolebinding')}subjects:\n  - kind: ServiceAccount\n    name: example-serviceaccount\n    namespace: default\nroleRef:\n  kind: Role\n  name: example-role\n  apiGroup: rbac.authorization.k8s.io\n`,
  'accesscontrol/clusterrole.yaml': `${META('ClusterRole', 'rbac.authorization.k8s.io/v1', 'example-clusterrole', false)}rules:\n  - apiGroups: [""]\n    resources: ["nodes"]\n    verbs: ["get", "list"]\n`,
  'accesscontrol/clusterrolebinding.yaml': `${META('ClusterRoleBinding', 'rbac.authorization.k8s.io/v1', 'example-clusterrolebinding', false)}subjects:\n  - kind: ServiceAccount\n    name: example-serviceaccount\n    namespace: default\nroleRef:\n  kind: ClusterRole\n  name: example-clusterrole\n  apiGroup: rbac.authorization.k8s.io\n`,
  'namespace.yaml': META('Namespace', 'v1', 'example-namespace', false),
};

// The text of a template, as the catalogue serves it.
export async function templateText(path: string): Promise<string> {
  const text = TEXTS[path];
  if (text === undefined) throw new Error(`no template at ${path}`);
  return text;
}
