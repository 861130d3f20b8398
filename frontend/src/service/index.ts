// The one road to the service: addresses, both request roads, the proxy
// helpers, the watch streams and one access module per service family.
export { SERVICE_BASE_URL, SERVICE_SOCKET_BASE_URL } from './config';
export { openExternalUrl, runExternalCommand } from './external';
export { errorMemberOrStatus, jsonMemberFailure, replyTextFailure } from './failures';
export { clusterProxyUrl, encodeSegment, path, serviceProxyPath, serviceUrl, watchSocketUrl } from './paths';
export { kubeProxyPatch, kubeProxyRequest } from './proxy';
export {
  ConflictError,
  createResource,
  deleteResource,
  deleteResourceWith,
  getResource,
  listResourcePage,
  listResources,
  ResourceError,
  type PageOptions,
  patchResource,
  replaceResource,
  resourcePath,
  type ResourceOptions,
} from './resources';
export { listApiGroups, listApiResources, type ApiGroup, type ApiResource } from './discovery';
export { readJsonOrText, send, type CallOptions, type Road } from './request';
export * from './watch';
export * from './contexts';
export * from './health';
export * from './metrics';
export * from './monitoring';
export * from './workspaces';
export * from './search';
export * from './portforwards';
export * from './helm';
export * from './security';
export * from './logs';
export * from './alerts';
export * from './config-scan';
export * from './graph';
