// Per-namespace rights, the way RBAC answers a user who holds Roles in some
// namespaces and no ClusterRole over a kind: a request on a namespaced kind in
// a namespace outside the rights, or across all namespaces, is the API
// server's 403 with its own wording. Cluster-scoped kinds (namespaces, nodes)
// and the control port are not restricted.
import { ApiError, qualified } from './status.js';

// policy: {namespaces: [names allowed] (absent: every one), deny: [names refused],
// clusterWide: false refuses the all-namespaces form, resources: [plurals] (absent: every kind)}
export function normalisePolicy(spec) {
  if (!spec || typeof spec !== 'object') throw new ApiError(400, 'access: expected an object');
  const list = (v, what) => {
    if (v === undefined || v === null) return null;
    if (!Array.isArray(v) || v.some((s) => typeof s !== 'string')) throw new ApiError(400, `access: ${what} must be a list of names`);
    return new Set(v);
  };
  return {
    namespaces: list(spec.namespaces, 'namespaces'),
    deny: list(spec.deny, 'deny') ?? new Set(),
    clusterWide: spec.clusterWide !== false,
    resources: list(spec.resources, 'resources'),
  };
}

export function describePolicy(policy) {
  if (!policy) return null;
  return {
    namespaces: policy.namespaces ? [...policy.namespaces] : null,
    deny: [...policy.deny],
    clusterWide: policy.clusterWide,
    resources: policy.resources ? [...policy.resources] : null,
  };
}

function verbOf(method, name, isWatch) {
  if (isWatch) return 'watch';
  switch (method) {
    case 'GET': case 'HEAD': return name ? 'get' : 'list';
    case 'POST': return 'create';
    case 'PUT': return 'update';
    case 'PATCH': return 'patch';
    case 'DELETE': return name ? 'delete' : 'deletecollection';
    default: return method.toLowerCase();
  }
}

// Throws the 403 that a real server sends when the policy refuses the request.
export function checkAccess(policy, { method, kind, ns, name, isWatch, user }) {
  if (!policy || !kind.namespaced) return;
  if (policy.resources && !policy.resources.has(kind.plural)) return;
  const refused = ns ? policy.deny.has(ns) || (policy.namespaces !== null && !policy.namespaces.has(ns)) : !policy.clusterWide;
  if (!refused) return;
  const verb = verbOf(method, name, isWatch);
  const who = user || 'system:anonymous';
  const what = name ? `${qualified(kind)} "${name}"` : qualified(kind);
  const where = ns ? `in the namespace "${ns}"` : 'at the cluster scope';
  const details = { ...(name ? { name } : {}), ...(kind.group ? { group: kind.group } : {}), kind: kind.plural };
  throw new ApiError(403, `${what} is forbidden: User "${who}" cannot ${verb} resource "${kind.plural}" in API group "${kind.group}" ${where}`, 'Forbidden', details);
}
