// Server-side Table output (meta.k8s.io/v1 Table) for kubectl.

export function wantsTable(accept) {
  return !!accept && /as=Table/.test(accept) && /g=meta\.k8s\.io/.test(accept);
}

// The metadata-only media types (as=PartialObjectMetadata and as=PartialObjectMetadataList).
export function wantsPartial(accept) {
  return !!accept && /as=PartialObjectMetadata/.test(accept) && /g=meta\.k8s\.io/.test(accept);
}

export function age(ts) {
  if (!ts) return '<unknown>';
  let s = Math.max(0, Math.floor((Date.now() - Date.parse(ts)) / 1000));
  if (s < 120) return `${s}s`;
  const m = Math.floor(s / 60);
  if (m < 10) return `${m}m${s % 60}s`;
  if (m < 180) return `${m}m`;
  const h = Math.floor(m / 60);
  if (h < 48) return `${h}h`;
  return `${Math.floor(h / 24)}d`;
}

const col = (name, type = 'string', priority = 0, format = '', description = '') => ({ name, type, format, description, priority });
const NAME = col('Name', 'string', 0, 'name', 'Name must be unique within a namespace.');
const AGE = col('Age', 'string', 0, '', 'CreationTimestamp is a timestamp representing the server time when this object was created.');

function podStatus(p) {
  if (p.metadata.deletionTimestamp) return 'Terminating';
  const cs = p.status?.containerStatuses || [];
  for (const c of cs) {
    if (c.state?.waiting?.reason) return c.state.waiting.reason;
    if (c.state?.terminated?.reason) return c.state.terminated.reason;
  }
  return p.status?.reason || p.status?.phase || 'Pending';
}

const COLUMNS = {
  'pods': {
    columns: [NAME, col('Ready'), col('Status'), col('Restarts'), AGE, col('IP', 'string', 1), col('Node', 'string', 1),
      col('Nominated Node', 'string', 1), col('Readiness Gates', 'string', 1)],
    cells: (p) => {
      const cs = p.status?.containerStatuses || [];
      const total = (p.spec?.containers || []).length;
      const ready = cs.filter((c) => c.ready).length;
      const restarts = cs.reduce((n, c) => n + (c.restartCount || 0), 0);
      return [p.metadata.name, `${ready}/${total}`, podStatus(p), restarts, age(p.metadata.creationTimestamp),
        p.status?.podIP || '<none>', p.spec?.nodeName || '<none>', '<none>', '<none>'];
    },
  },
  'apps/deployments': {
    columns: [NAME, col('Ready'), col('Up-to-date', 'integer'), col('Available', 'integer'), AGE,
      col('Containers', 'string', 1), col('Images', 'string', 1), col('Selector', 'string', 1)],
    cells: (d) => [d.metadata.name, `${d.status?.readyReplicas || 0}/${d.spec?.replicas ?? 1}`, d.status?.updatedReplicas || 0,
      d.status?.availableReplicas || 0, age(d.metadata.creationTimestamp),
      (d.spec?.template?.spec?.containers || []).map((c) => c.name).join(','),
      (d.spec?.template?.spec?.containers || []).map((c) => c.image).join(','),
      Object.entries(d.spec?.selector?.matchLabels || {}).map(([k, v]) => `${k}=${v}`).join(',')],
  },
  'apps/replicasets': {
    columns: [NAME, col('Desired', 'integer'), col('Current', 'integer'), col('Ready', 'integer'), AGE,
      col('Containers', 'string', 1), col('Images', 'string', 1), col('Selector', 'string', 1)],
    cells: (r) => [r.metadata.name, r.spec?.replicas ?? 1, r.status?.replicas || 0, r.status?.readyReplicas || 0, age(r.metadata.creationTimestamp),
      (r.spec?.template?.spec?.containers || []).map((c) => c.name).join(','),
      (r.spec?.template?.spec?.containers || []).map((c) => c.image).join(','),
      Object.entries(r.spec?.selector?.matchLabels || {}).map(([k, v]) => `${k}=${v}`).join(',')],
  },
  'apiregistration.k8s.io/apiservices': {
    columns: [NAME, col('Service'), col('Available'), AGE],
    cells: (a) => {
      const c = (a.status?.conditions || []).find((x) => x.type === 'Available');
      const avail = !c ? 'Unknown' : c.status === 'True' ? (c.reason === 'Local' ? 'True (Local)' : 'True') : `${c.status} (${c.reason})`;
      return [a.metadata.name, a.spec?.service ? `${a.spec.service.namespace}/${a.spec.service.name}` : 'Local', avail, age(a.metadata.creationTimestamp)];
    },
  },
  'namespaces': {
    columns: [NAME, col('Status'), AGE],
    cells: (n) => [n.metadata.name, n.status?.phase || 'Active', age(n.metadata.creationTimestamp)],
  },
  'nodes': {
    columns: [NAME, col('Status'), col('Roles'), AGE, col('Version')],
    cells: (n) => [n.metadata.name, (n.status?.conditions || []).some((c) => c.type === 'Ready' && c.status === 'True') ? 'Ready' : 'NotReady',
      '<none>', age(n.metadata.creationTimestamp), n.status?.nodeInfo?.kubeletVersion || ''],
  },
  'services': {
    columns: [NAME, col('Type'), col('Cluster-IP'), col('External-IP'), col('Port(s)'), AGE],
    cells: (s) => [s.metadata.name, s.spec?.type || 'ClusterIP', s.spec?.clusterIP || '<none>', '<none>',
      (s.spec?.ports || []).map((p) => `${p.port}/${p.protocol || 'TCP'}`).join(',') || '<none>', age(s.metadata.creationTimestamp)],
  },
};

// A CRD printer column's value: simple dotted JSON paths (".spec.size", ".status.conditions[0].type").
function jsonPath(obj, path) {
  let v = obj;
  for (const seg of String(path).replace(/^\./, '').split('.')) {
    if (v === undefined || v === null) return undefined;
    const m = /^([^[]+)((?:\[\d+\])*)$/.exec(seg);
    if (!m) return undefined;
    v = v[m[1]];
    for (const idx of m[2].match(/\d+/g) || []) v = v?.[Number(idx)];
  }
  return v;
}

function columnsFor(kind) {
  const key = kind.group ? `${kind.group}/${kind.plural}` : kind.plural;
  if (!kind.crd && COLUMNS[key]) return COLUMNS[key];
  if (kind.crd && kind.printerColumns?.length) {
    const cols = kind.printerColumns;
    return {
      columns: [NAME, ...cols.map((c) => col(c.name, c.type === 'date' ? 'date' : c.type || 'string', c.priority || 0, c.format || '', c.description || ''))],
      cells: (o) => [o.metadata.name, ...cols.map((c) => {
        const v = jsonPath(o, c.jsonPath);
        if (v === undefined || v === null) return null;
        return c.type === 'date' ? age(v) : v;
      })],
    };
  }
  return { columns: [NAME, AGE], cells: (o) => [o.metadata.name, age(o.metadata.creationTimestamp)] };
}

export function partial(obj) {
  return { kind: 'PartialObjectMetadata', apiVersion: 'meta.k8s.io/v1', metadata: obj.metadata };
}

export function table(kind, objects, { resourceVersion, includeObject = 'Metadata', withColumns = true, cont } = {}) {
  const spec = columnsFor(kind);
  const t = { kind: 'Table', apiVersion: 'meta.k8s.io/v1', metadata: { resourceVersion } };
  if (cont) t.metadata.continue = cont;
  t.columnDefinitions = withColumns ? spec.columns : null;
  t.rows = objects.map((o) => ({
    cells: spec.cells(o),
    ...(includeObject === 'None' ? {} : { object: includeObject === 'Object' ? o : partial(o) }),
  }));
  return t;
}
