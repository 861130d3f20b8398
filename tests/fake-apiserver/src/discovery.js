// Discovery documents and OpenAPI probe documents, generated from the kind table.
import { subresourceInfo } from './kinds.js';

export const AGGREGATED_TYPE = 'application/json;g=apidiscovery.k8s.io;v=v2;as=APIGroupDiscoveryList';
const AGGREGATED_V2BETA1 = 'application/json;g=apidiscovery.k8s.io;v=v2beta1;as=APIGroupDiscoveryList';

// Which aggregated form the Accept header asks for, or null for the legacy documents.
export function wantsAggregated(accept) {
  if (!accept) return null;
  for (const part of accept.split(',')) {
    const p = part.replace(/\s+/g, '');
    if (p.includes('g=apidiscovery.k8s.io') && p.includes('as=APIGroupDiscoveryList')) {
      if (p.includes('v=v2beta1')) return AGGREGATED_V2BETA1;
      if (p.includes('v=v2')) return AGGREGATED_TYPE;
    }
  }
  return null;
}

function groupOrder(groups) {
  // Core first, then the built-in groups in table order; the table keeps insertion order.
  return [...groups.keys()];
}

export function aggregated(kinds, switches, core, mediaType) {
  const byGroup = kinds.groupVersions(switches);
  const items = [];
  for (const g of groupOrder(byGroup)) {
    if (core !== (g === '')) continue;
    const versions = byGroup.get(g).map((v) => ({
      version: v,
      freshness: 'Current',
      resources: kinds.served(switches).filter((k) => k.group === g && k.version === v).map((k) => ({
        resource: k.plural,
        responseKind: { group: k.group, version: k.version, kind: k.kind },
        scope: k.namespaced ? 'Namespaced' : 'Cluster',
        singularResource: k.singular,
        verbs: k.verbs,
        ...(k.shortNames.length ? { shortNames: k.shortNames } : {}),
        ...(k.categories.length ? { categories: k.categories } : {}),
        ...(k.subresources.length ? { subresources: k.subresources.map((s) => subresourceInfo(k, s)).filter(Boolean) } : {}),
      })),
    }));
    items.push({ metadata: { name: g, creationTimestamp: null }, versions });
  }
  const version = mediaType.includes('v2beta1') ? 'v2beta1' : 'v2';
  return { kind: 'APIGroupDiscoveryList', apiVersion: `apidiscovery.k8s.io/${version}`, metadata: {}, items };
}

export function apiVersions() {
  return { kind: 'APIVersions', versions: ['v1'], serverAddressByClientCIDRs: [{ clientCIDR: '0.0.0.0/0', serverAddress: '127.0.0.1' }] };
}

export function apiGroupList(kinds, switches) {
  const groups = [];
  for (const [g, versions] of kinds.groupVersions(switches)) {
    if (g === '') continue;
    const vs = versions.map((v) => ({ groupVersion: `${g}/${v}`, version: v }));
    groups.push({ name: g, versions: vs, preferredVersion: vs[0] });
  }
  return { kind: 'APIGroupList', apiVersion: 'v1', groups };
}

export function apiGroup(kinds, switches, group) {
  const versions = kinds.groupVersions(switches).get(group);
  if (!versions) return null;
  const vs = versions.map((v) => ({ groupVersion: `${group}/${v}`, version: v }));
  return { kind: 'APIGroup', apiVersion: 'v1', name: group, versions: vs, preferredVersion: vs[0] };
}

export function apiResourceList(kinds, switches, group, version) {
  const rows = kinds.served(switches).filter((k) => k.group === group && k.version === version);
  if (!rows.length) return null;
  const resources = [];
  for (const k of rows) {
    resources.push({
      name: k.plural, singularName: k.singular, namespaced: k.namespaced, kind: k.kind, verbs: k.verbs,
      ...(k.shortNames.length ? { shortNames: k.shortNames } : {}),
      ...(k.categories.length ? { categories: k.categories } : {}),
    });
    for (const s of k.subresources) {
      const info = subresourceInfo(k, s);
      if (!info) continue;
      resources.push({ name: `${k.plural}/${s}`, singularName: '', namespaced: k.namespaced, kind: info.responseKind.kind, verbs: info.verbs,
        ...(info.responseKind.group !== k.group ? { group: info.responseKind.group } : {}),
        ...(info.responseKind.version !== k.version ? { version: info.responseKind.version } : {}) });
    }
  }
  return { kind: 'APIResourceList', apiVersion: 'v1', groupVersion: group ? `${group}/${version}` : version, resources };
}

function gvPath(group, version) {
  return group ? `apis/${group}/${version}` : `api/${version}`;
}

export function openapiRoot(kinds, switches, hash) {
  const paths = {};
  for (const [g, versions] of kinds.groupVersions(switches)) {
    for (const v of versions) {
      const p = gvPath(g, v);
      paths[p] = { serverRelativeURL: `/openapi/v3/${p}?hash=${hash}` };
    }
  }
  return { paths };
}

// A per-group-version document with just what the clients probe: each resource's PATCH
// operation carries its group-version-kind and the fieldValidation query parameter.
export function openapiGroupVersion(kinds, switches, group, version) {
  const rows = kinds.served(switches).filter((k) => k.group === group && k.version === version);
  if (!rows.length) return null;
  const prefix = group ? `/apis/${group}/${version}` : `/api/${version}`;
  const paths = {};
  const schemas = {};
  for (const k of rows) {
    const gvk = { group: k.group, version: k.version, kind: k.kind };
    const schemaName = `io.zx.fake.${k.group || 'core'}.${k.version}.${k.kind}`;
    schemas[schemaName] = {
      type: 'object',
      'x-kubernetes-group-version-kind': [gvk],
      'x-kubernetes-preserve-unknown-fields': true,
      properties: {
        apiVersion: { type: 'string' }, kind: { type: 'string' },
        metadata: { type: 'object', 'x-kubernetes-preserve-unknown-fields': true },
      },
    };
    const op = (verb) => ({
      operationId: `${verb}${k.kind}`,
      'x-kubernetes-action': verb,
      'x-kubernetes-group-version-kind': gvk,
      parameters: [
        { name: 'dryRun', in: 'query', schema: { type: 'string', uniqueItems: true } },
        { name: 'fieldManager', in: 'query', schema: { type: 'string', uniqueItems: true } },
        { name: 'fieldValidation', in: 'query', schema: { type: 'string', uniqueItems: true } },
      ],
      responses: { 200: { description: 'OK', content: { 'application/json': { schema: { $ref: `#/components/schemas/${schemaName}` } } } } },
    });
    const item = k.namespaced ? `${prefix}/namespaces/{namespace}/${k.plural}/{name}` : `${prefix}/${k.plural}/{name}`;
    const coll = k.namespaced ? `${prefix}/namespaces/{namespace}/${k.plural}` : `${prefix}/${k.plural}`;
    paths[item] = { get: op('get'), put: op('put'), patch: op('patch'), delete: op('delete') };
    paths[coll] = { get: op('list'), post: op('post') };
  }
  return { openapi: '3.0.0', info: { title: 'Kubernetes', version: 'v1.32.4' }, paths, components: { schemas } };
}
