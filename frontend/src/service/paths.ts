// Every value put into a service path is percent-encoded, so that a cluster
// name with "/", "?", "#", "%" or spaces stays one path segment.
import { SERVICE_BASE_URL, SERVICE_SOCKET_BASE_URL } from './config';

export function encodeSegment(value: string | number): string {
  return encodeURIComponent(String(value));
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

export function watchSocketUrl(cluster: string, kubePath: string): string {
  return `${SERVICE_SOCKET_BASE_URL}/clusters/${encodeSegment(cluster)}/${stripLeadingSlash(kubePath)}?watch=1`;
}
