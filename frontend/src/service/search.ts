// The service's resource search and its per-cluster indexes, on the bridged fetch.
import { isRecord } from './failures';
import { path, serviceUrl } from './paths';
import { readJsonBody, send } from './request';

export interface SearchResult {
  namespace: string;
  group: string;
  version: string;
  resourceType: string;
  resourceName: string;
  namespaced: boolean;
}

export interface SearchReply {
  results: SearchResult[];
  count: number;
  query: string;
  cluster: string;
  source: string;
  searchTime?: string;
}

export interface IndexStatus {
  cluster: string;
  status: string;
  // What the last build came to: "complete", "building", "failed" or "unfinished".
  state?: string;
  stats?: { documentCount: number; indexSize: string; lastIndexed?: string } | null;
  sync?: { enabled: boolean; status: string; lastEvent: string; eventsProcessed: number } | null;
  currentOperation?: { operationId: string; type: string; status: string; progress: number; startedAt: string } | null;
  message?: string;
  error?: string;
}

const JSON_HEADERS = { headers: { 'Content-Type': 'application/json' } };

// The answer's "error" text, or the prefix and the answer's status text.
async function failure(response: Response, prefix: string): Promise<Error> {
  try {
    const body = await readJsonBody(response);
    if (isRecord(body) && typeof body.error === 'string' && body.error !== '') return new Error(body.error);
  } catch {
    // not JSON
  }
  return new Error(prefix + response.statusText);
}

export async function searchResources(
  cluster: string,
  query: string,
  limit = 10,
  resourceType?: string,
  namespaces?: string[],
  // Aborting it ends a search that a newer one replaces; the call then
  // rejects with the fetch's AbortError.
  signal?: AbortSignal,
): Promise<SearchReply> {
  const json: Record<string, unknown> = { query };
  if (limit > 0) json.limit = limit;
  if (resourceType) json.resourceType = resourceType;
  if (namespaces && namespaces.length > 0) json.namespaces = namespaces;
  const response = await send('bridge', serviceUrl(path`/cluster/${cluster}/search`), { ...JSON_HEADERS, method: 'POST', json, ...(signal ? { signal } : {}) });
  if (!response.ok) throw await failure(response, 'Failed to search resources: ');
  const body = (await readJsonBody(response)) as SearchReply;
  return { ...body, results: Array.isArray(body.results) ? body.results : [] };
}

export async function indexCluster(cluster: string, action: 'rebuild' | 'refresh'): Promise<unknown> {
  const response = await send('bridge', serviceUrl(path`/cluster/${cluster}/index`), {
    ...JSON_HEADERS,
    method: 'POST',
    json: { action, async: true },
  });
  if (!response.ok) throw await failure(response, `Failed to ${action} index: `);
  return readJsonBody(response);
}

export async function getIndexStatus(cluster: string): Promise<IndexStatus> {
  const response = await send('bridge', serviceUrl(path`/cluster/${cluster}/index/status`));
  if (!response.ok) throw await failure(response, 'Failed to get index status: ');
  return (await readJsonBody(response)) as IndexStatus;
}

export async function deleteClusterIndex(cluster: string): Promise<void> {
  const response = await send('bridge', serviceUrl(path`/cluster/${cluster}/index`), { method: 'DELETE' });
  if (!response.ok) throw await failure(response, 'Failed to delete index: ');
}
