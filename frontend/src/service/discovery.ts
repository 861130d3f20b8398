// The API server's discovery documents through the proxy route: which
// resources a group version serves, and which groups exist.
import { jsonMemberFailure } from './failures';
import { clusterProxyUrl, encodeSegment } from './paths';
import { send } from './request';

export interface ApiResource {
  name: string;
  singularName?: string;
  namespaced: boolean;
  kind: string;
  verbs?: string[];
  shortNames?: string[];
}

export interface ApiGroup {
  name: string;
  versions: { groupVersion: string; version: string }[];
  preferredVersion?: { groupVersion: string; version: string };
}

async function getJson<T>(cluster: string, kubePath: string): Promise<T> {
  const response = await send('bridge', clusterProxyUrl(cluster, kubePath), { headers: { Accept: 'application/json' } });
  if (!response.ok) throw await jsonMemberFailure(response, 'message', 'Failed to read discovery');
  return (await response.json()) as T;
}

// The resources of one group version ("" for the core group); subresources left out.
export async function listApiResources(cluster: string, group: string, version: string): Promise<ApiResource[]> {
  const kubePath = group ? `apis/${encodeSegment(group)}/${encodeSegment(version)}` : `api/${encodeSegment(version)}`;
  const body = await getJson<{ resources?: ApiResource[] }>(cluster, kubePath);
  return (body.resources ?? []).filter((r) => !r.name.includes('/'));
}

export async function listApiGroups(cluster: string): Promise<ApiGroup[]> {
  const body = await getJson<{ groups?: ApiGroup[] }>(cluster, 'apis');
  return body.groups ?? [];
}
