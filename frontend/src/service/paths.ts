// Every value put into a service path is percent-encoded, so that a cluster
// name with "/", "?", "#", "%" or spaces stays one path segment. "." and ".."
// are refused: a URL parser would fold them (even as "%2E%2E") into a step up
// the path, to another route than the one written.
import { SERVICE_BASE_URL, SERVICE_SOCKET_BASE_URL } from './config';

export function encodeSegment(value: string | number): string {
  const text = String(value);
  if (text === '.' || text === '..') throw new Error(`invalid path segment "${text}": may not be '${text}'`);
  return encodeURIComponent(text);
}

// A path template whose interpolated values are encoded: path`/cluster/${name}/report`.
export function path(strings: TemplateStringsArray, ...values: (string | number)[]): string {
  return strings.reduce((out, piece, i) => out + piece + (i < values.length ? encodeSegment(values[i] as string | number) : ''), '');
}

export function serviceUrl(servicePath: string): string {
  return SERVICE_BASE_URL + servicePath;
}

function stripLeadingSlash(kubePath: string): string {
  return kubePath.replace(/^\/+/, '');
}

// The service's proxy route to a cluster's API server. The Kubernetes path is
// already built (its own segments encoded by whoever built it).
export function clusterProxyUrl(cluster: string, kubePath: string): string {
  return `${SERVICE_BASE_URL}/clusters/${encodeSegment(cluster)}/${stripLeadingSlash(kubePath)}`;
}

export function watchSocketUrl(cluster: string, kubePath: string, query: Record<string, string> = {}): string {
  const more = new URLSearchParams(query).toString();
  return `${SERVICE_SOCKET_BASE_URL}/clusters/${encodeSegment(cluster)}/${stripLeadingSlash(kubePath)}?watch=1${more ? `&${more}` : ''}`;
}

// The Kubernetes path of a Service's proxy ("<service>" may carry ":<port>"),
// followed by the path inside that Service (kept as given, query included).
export function serviceProxyPath(namespace: string, service: string, inner: string): string {
  return `api/v1/namespaces/${encodeSegment(namespace)}/services/${encodeSegment(service)}/proxy/${stripLeadingSlash(inner)}`;
}
