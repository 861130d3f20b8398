// The kind table. Discovery (aggregated and legacy), the OpenAPI probe documents and
// routing are all generated from it. CRDs add and remove rows at run time.

const RW = ['create', 'delete', 'deletecollection', 'get', 'list', 'patch', 'update', 'watch'];
const RO = ['get', 'list'];

// [group, version, kind, plural, namespaced, shortNames, categories, subresources, extra]
const BUILTINS = [
  ['', 'v1', 'Pod', 'pods', true, ['po'], ['all'], ['status', 'log', 'exec', 'attach', 'portforward', 'eviction', 'ephemeralcontainers']],
  ['', 'v1', 'Service', 'services', true, ['svc'], ['all'], ['status', 'proxy']],
  ['', 'v1', 'Endpoints', 'endpoints', true, ['ep'], [], []],
  ['', 'v1', 'ConfigMap', 'configmaps', true, ['cm'], [], []],
  ['', 'v1', 'Secret', 'secrets', true, [], [], []],
  ['', 'v1', 'Namespace', 'namespaces', false, ['ns'], [], ['status', 'finalize']],
  ['', 'v1', 'Node', 'nodes', false, ['no'], [], ['status', 'proxy']],
  ['', 'v1', 'ServiceAccount', 'serviceaccounts', true, ['sa'], [], ['token']],
  ['', 'v1', 'Event', 'events', true, ['ev'], [], []],
  ['', 'v1', 'PersistentVolume', 'persistentvolumes', false, ['pv'], [], ['status']],
  ['', 'v1', 'PersistentVolumeClaim', 'persistentvolumeclaims', true, ['pvc'], [], ['status']],
  ['', 'v1', 'ReplicationController', 'replicationcontrollers', true, ['rc'], ['all'], ['status', 'scale']],
  ['', 'v1', 'ResourceQuota', 'resourcequotas', true, ['quota'], [], ['status']],
  ['', 'v1', 'LimitRange', 'limitranges', true, ['limits'], [], []],
  ['apps', 'v1', 'Deployment', 'deployments', true, ['deploy'], ['all'], ['status', 'scale']],
  ['apps', 'v1', 'ReplicaSet', 'replicasets', true, ['rs'], ['all'], ['status', 'scale']],
  ['apps', 'v1', 'StatefulSet', 'statefulsets', true, ['sts'], ['all'], ['status', 'scale']],
  ['apps', 'v1', 'DaemonSet', 'daemonsets', true, ['ds'], ['all'], ['status']],
  ['apps', 'v1', 'ControllerRevision', 'controllerrevisions', true, [], [], []],
  ['batch', 'v1', 'Job', 'jobs', true, [], ['all'], ['status']],
  ['batch', 'v1', 'CronJob', 'cronjobs', true, ['cj'], ['all'], ['status']],
  ['networking.k8s.io', 'v1', 'Ingress', 'ingresses', true, ['ing'], [], ['status']],
  ['networking.k8s.io', 'v1', 'IngressClass', 'ingressclasses', false, [], [], []],
  ['networking.k8s.io', 'v1', 'NetworkPolicy', 'networkpolicies', true, ['netpol'], [], []],
  ['rbac.authorization.k8s.io', 'v1', 'Role', 'roles', true, [], [], []],
  ['rbac.authorization.k8s.io', 'v1', 'RoleBinding', 'rolebindings', true, [], [], []],
  ['rbac.authorization.k8s.io', 'v1', 'ClusterRole', 'clusterroles', false, [], [], []],
  ['rbac.authorization.k8s.io', 'v1', 'ClusterRoleBinding', 'clusterrolebindings', false, [], [], []],
  ['storage.k8s.io', 'v1', 'StorageClass', 'storageclasses', false, ['sc'], [], []],
  ['storage.k8s.io', 'v1', 'CSIDriver', 'csidrivers', false, [], [], []],
  ['storage.k8s.io', 'v1', 'VolumeAttachment', 'volumeattachments', false, [], [], ['status']],
  ['policy', 'v1', 'PodDisruptionBudget', 'poddisruptionbudgets', true, ['pdb'], [], ['status']],
  ['autoscaling', 'v2', 'HorizontalPodAutoscaler', 'horizontalpodautoscalers', true, ['hpa'], ['all'], ['status']],
  ['autoscaling', 'v1', 'HorizontalPodAutoscaler', 'horizontalpodautoscalers', true, ['hpa'], ['all'], ['status']],
  ['discovery.k8s.io', 'v1', 'EndpointSlice', 'endpointslices', true, [], [], []],
  ['events.k8s.io', 'v1', 'Event', 'events', true, ['ev'], [], []],
  ['coordination.k8s.io', 'v1', 'Lease', 'leases', true, [], [], []],
  ['apiextensions.k8s.io', 'v1', 'CustomResourceDefinition', 'customresourcedefinitions', false, ['crd', 'crds'], ['api-extensions'], ['status']],
  ['apiregistration.k8s.io', 'v1', 'APIService', 'apiservices', false, [], ['api-extensions'], ['status']],
  ['scheduling.k8s.io', 'v1', 'PriorityClass', 'priorityclasses', false, ['pc'], [], []],
  ['node.k8s.io', 'v1', 'RuntimeClass', 'runtimeclasses', false, [], [], []],
  ['admissionregistration.k8s.io', 'v1', 'MutatingWebhookConfiguration', 'mutatingwebhookconfigurations', false, [], ['api-extensions'], []],
  ['admissionregistration.k8s.io', 'v1', 'ValidatingWebhookConfiguration', 'validatingwebhookconfigurations', false, [], ['api-extensions'], []],
  // Older versions that clusters of earlier releases serve instead; only with the switch
  // "fallbackVersions" on. They share their objects with the current version.
  ['batch', 'v1beta1', 'CronJob', 'cronjobs', true, ['cj'], ['all'], ['status'], { fallback: true }],
  ['policy', 'v1beta1', 'PodDisruptionBudget', 'poddisruptionbudgets', true, ['pdb'], [], ['status'], { fallback: true }],
  ['admissionregistration.k8s.io', 'v1beta1', 'MutatingWebhookConfiguration', 'mutatingwebhookconfigurations', false, [], ['api-extensions'], [], { fallback: true }],
  ['admissionregistration.k8s.io', 'v1beta1', 'ValidatingWebhookConfiguration', 'validatingwebhookconfigurations', false, [], ['api-extensions'], [], { fallback: true }],
  ['scheduling.k8s.io', 'v1alpha1', 'PriorityClass', 'priorityclasses', false, ['pc'], [], [], { fallback: true }],
  ['node.k8s.io', 'v1beta1', 'RuntimeClass', 'runtimeclasses', false, [], [], [], { fallback: true }],
  ['metrics.k8s.io', 'v1beta1', 'PodMetrics', 'pods', true, [], [], [], { verbs: RO, metrics: true }],
  ['metrics.k8s.io', 'v1beta1', 'NodeMetrics', 'nodes', false, [], [], [], { verbs: RO, metrics: true }],
];

// Subresource -> [responseKind group, version, kind | null (same as parent), verbs]
const SUBRESOURCES = {
  status: [null, null, null, ['get', 'patch', 'update']],
  scale: ['autoscaling', 'v1', 'Scale', ['get', 'patch', 'update']],
  log: ['', 'v1', 'Pod', ['get']],
  exec: ['', 'v1', 'PodExecOptions', ['create', 'get']],
  attach: ['', 'v1', 'PodAttachOptions', ['create', 'get']],
  portforward: ['', 'v1', 'PodPortForwardOptions', ['create', 'get']],
  eviction: ['policy', 'v1', 'Eviction', ['create']],
  ephemeralcontainers: [null, null, null, ['get', 'patch', 'update']],
  proxy: ['', 'v1', 'ServiceProxyOptions', ['create', 'delete', 'get', 'patch', 'update']],
  finalize: [null, null, null, ['update']],
  token: ['authentication.k8s.io', 'v1', 'TokenRequest', ['create']],
};

function makeKind(group, version, kind, plural, namespaced, shortNames, categories, subresources, extra = {}) {
  return {
    group, version, kind, plural, namespaced,
    singular: kind.toLowerCase(),
    shortNames, categories, subresources,
    verbs: extra.verbs || RW,
    metrics: !!extra.metrics,
    fallback: !!extra.fallback,
    crd: extra.crd || null,
    apiVersion: group ? `${group}/${version}` : version,
    listKind: `${kind}List`,
    printerColumns: extra.printerColumns || null,
  };
}

export class KindTable {
  constructor() {
    this.kinds = BUILTINS.map((row) => makeKind(...row));
  }

  // Kinds served right now: metrics rows only when metrics are on, the older versions only
  // with "fallbackVersions", and no group version named in "disabledGroupVersions".
  served(switches) {
    const disabled = new Set(String(switches.disabledGroupVersions || '').split(',').map((s) => s.trim()).filter(Boolean));
    return this.kinds.filter((k) => !(k.metrics && !switches.metrics) && !(k.fallback && !switches.fallbackVersions) && !disabled.has(k.apiVersion));
  }

  find(group, version, plural, switches) {
    return this.served(switches).find((k) => k.group === group && k.version === version && k.plural === plural) || null;
  }

  byKind(apiVersion, kind) {
    return this.kinds.find((k) => k.apiVersion === apiVersion && k.kind === kind) || null;
  }

  // The storage key of a kind: versions of one group share their objects.
  static storageKey(k) {
    return `${k.group}/${k.plural}`;
  }

  groupVersions(switches) {
    const out = new Map();
    for (const k of this.served(switches)) {
      const key = k.group;
      if (!out.has(key)) out.set(key, []);
      if (!out.get(key).includes(k.version)) out.get(key).push(k.version);
    }
    return out;
  }

  // Adds the rows of an established CRD (one per served version) and returns whether anything changed.
  addCrd(crd) {
    const spec = crd.spec || {};
    const names = spec.names || {};
    if (!spec.group || !names.plural || !names.kind) return false;
    this.removeCrd(crd.metadata.name);
    for (const v of spec.versions || []) {
      if (v.served === false) continue;
      const subs = [];
      if (v.subresources?.status) subs.push('status');
      if (v.subresources?.scale) subs.push('scale');
      this.kinds.push(makeKind(spec.group, v.name, names.kind, names.plural, spec.scope !== 'Cluster',
        names.shortNames || [], names.categories || [], subs,
        { crd: crd.metadata.name, printerColumns: v.additionalPrinterColumns || null }));
      this.kinds[this.kinds.length - 1].singular = names.singular || names.kind.toLowerCase();
    }
    return true;
  }

  removeCrd(name) {
    const before = this.kinds.length;
    this.kinds = this.kinds.filter((k) => k.crd !== name);
    return this.kinds.length !== before;
  }
}

export function subresourceInfo(k, sub) {
  const s = SUBRESOURCES[sub];
  if (!s) return null;
  const [g, v, kind, verbs] = s;
  return {
    subresource: sub,
    responseKind: { group: g === null ? k.group : g, version: v === null ? k.version : v, kind: kind === null ? k.kind : kind },
    verbs,
  };
}
