// The resource client: Kubernetes objects through the service's proxy route,
// on the bridged fetch. Every path value is percent-encoded.
import { exactJsonText, parseExactJson } from '@/shared/exact-json';
import { jsonMemberFailure } from './failures';
import { clusterProxyUrl, encodeSegment } from './paths';
import { send } from './request';
import type { KubeObject } from './watch';

export interface ResourceOptions {
  namespace?: string;
  name?: string;
  apiGroup?: string;
  apiVersion?: string;
  labelSelector?: string;
  fieldSelector?: string;
  // Ends the read when the reader no longer wants it.
  signal?: AbortSignal;
}

// One page of a list: at most `limit` items, from where `continue` says.
export interface PageOptions extends ResourceOptions {
  limit: number;
  continue?: string;
}

const JSON_HEADERS = { 'Content-Type': 'application/json', Accept: 'application/json' };

export function resourcePath(plural: string, options: ResourceOptions = {}): string {
  const version = encodeSegment(options.apiVersion ?? 'v1');
  let out = options.apiGroup ? `apis/${encodeSegment(options.apiGroup)}/${version}` : `api/${version}`;
  out += options.namespace ? `/namespaces/${encodeSegment(options.namespace)}/${encodeSegment(plural)}` : `/${encodeSegment(plural)}`;
  if (options.name) out += `/${encodeSegment(options.name)}`;
  const query = new URLSearchParams();
  if (options.labelSelector) query.set('labelSelector', options.labelSelector);
  if (options.fieldSelector) query.set('fieldSelector', options.fieldSelector);
  const page = options as Partial<PageOptions>;
  if (page.limit) query.set('limit', String(page.limit));
  if (page.continue) query.set('continue', page.continue);
  const search = query.toString();
  return search ? `${out}?${search}` : out;
}

function isHtml(response: Response): boolean {
  return (response.headers.get('content-type') ?? '').includes('text/html');
}

// A refused request, with the reply's status: callers tell a refusal of
// rights (403) from other failures by it.
export class ResourceError extends Error {
  constructor(
    message: string,
    readonly status: number,
    // The server's Retry-After, in seconds, when it gave one.
    readonly retryAfter?: number,
  ) {
    super(message);
  }
}

// Retry-After as seconds ("5"); an HTTP date counts from now.
function retryAfterOf(response: Response): number | undefined {
  const text = response.headers.get('retry-after')?.trim();
  if (!text) return undefined;
  if (/^\d+$/.test(text)) return Number(text);
  const at = Date.parse(text);
  return Number.isNaN(at) ? undefined : Math.max(0, Math.ceil((at - Date.now()) / 1000));
}

async function failure(response: Response, phrase: string): Promise<ResourceError> {
  if (isHtml(response)) {
    const text = await response.text().catch(() => '');
    return new ResourceError(`Server returned HTML instead of JSON (${response.status}): ${text.slice(0, 100)}...`, response.status, retryAfterOf(response));
  }
  return new ResourceError((await jsonMemberFailure(response, 'message', phrase)).message, response.status, retryAfterOf(response));
}


export async function listResources<T extends KubeObject = KubeObject>(cluster: string, plural: string, options: ResourceOptions = {}): Promise<T[]> {
  const response = await send('bridge', clusterProxyUrl(cluster, resourcePath(plural, options)), { headers: JSON_HEADERS, ...(options.signal ? { signal: options.signal } : {}) });
  if (!response.ok || isHtml(response)) throw await failure(response, 'Failed to list resources');
  const body = (await response.json()) as { items?: T[] } & T;
  if (Array.isArray(body.items)) return body.items;
  return options.name ? [body] : [];
}

// One page of a collection and the token of the next (none on the last page).
export async function listResourcePage<T extends KubeObject = KubeObject>(
  cluster: string,
  plural: string,
  options: PageOptions,
): Promise<{ items: T[]; continue?: string; remaining?: number }> {
  const response = await send('bridge', clusterProxyUrl(cluster, resourcePath(plural, options)), { headers: JSON_HEADERS, ...(options.signal ? { signal: options.signal } : {}) });
  if (!response.ok || isHtml(response)) throw await failure(response, 'Failed to list resources');
  const body = (await response.json()) as { items?: T[]; metadata?: { continue?: string; remainingItemCount?: number } };
  const next = body.metadata?.continue;
  // How many objects the later pages hold, when the server says so.
  const remaining = body.metadata?.remainingItemCount;
  return {
    items: Array.isArray(body.items) ? body.items : [],
    ...(next ? { continue: next } : {}),
    ...(next && typeof remaining === 'number' && remaining >= 0 ? { remaining } : {}),
  };
}

export async function getResource<T extends KubeObject = KubeObject>(
  cluster: string,
  plural: string,
  name: string,
  namespace?: string,
  apiGroup?: string,
  apiVersion = 'v1',
): Promise<T> {
  const options = { name, apiVersion, ...(namespace ? { namespace } : {}), ...(apiGroup ? { apiGroup } : {}) };
  const response = await send('bridge', clusterProxyUrl(cluster, resourcePath(plural, options)), { headers: JSON_HEADERS });
  if (!response.ok || isHtml(response)) throw await failure(response, 'Failed to list resources');
  // One object, read so that the YAML tab can show and save its int64 members exactly.
  const body = parseExactJson(await response.text()) as ({ items?: T[] } & T) | null;
  const found = body && (Array.isArray(body.items) ? body.items[0] : body);
  if (!found) throw new Error(`Resource not found: ${plural}/${name}`);
  return found;
}

type Where = Pick<ResourceOptions, 'namespace' | 'apiGroup' | 'apiVersion'>;

// A replacement refused with 409: the object changed since the version sent.
export class ConflictError extends Error {}

export async function replaceResource<T extends KubeObject = KubeObject>(cluster: string, plural: string, name: string, object: T, where: Where = {}): Promise<T> {
  // Written and read back with int64 members as their digits.
  const response = await send('bridge', clusterProxyUrl(cluster, resourcePath(plural, { ...where, name })), {
    method: 'PUT',
    headers: JSON_HEADERS,
    body: exactJsonText(object),
  });
  if (response.status === 409) throw new ConflictError((await failure(response, 'Failed to update resource')).message);
  if (!response.ok) throw await failure(response, 'Failed to update resource');
  return parseExactJson(await response.text()) as T;
}

export async function deleteResource(cluster: string, plural: string, name: string, where: Where = {}): Promise<unknown> {
  const response = await send('bridge', clusterProxyUrl(cluster, resourcePath(plural, { ...where, name })), {
    method: 'DELETE',
    headers: JSON_HEADERS,
  });
  if (!response.ok) throw await failure(response, 'Failed to delete resource');
  const text = await response.text();
  try {
    return text ? JSON.parse(text) : undefined;
  } catch {
    return text;
  }
}

// A row action's change to one object: a PATCH of the given patch type
// ("application/strategic-merge-patch+json", "application/json-patch+json",
// "application/merge-patch+json"). Failures as for the list call.
export async function patchResource<T extends KubeObject = KubeObject>(
  cluster: string,
  plural: string,
  name: string,
  patch: unknown,
  contentType: string,
  where: Where = {},
): Promise<T> {
  const response = await send('bridge', clusterProxyUrl(cluster, resourcePath(plural, { ...where, name })), {
    method: 'PATCH',
    headers: { Accept: 'application/json', 'Content-Type': contentType },
    body: JSON.stringify(patch),
  });
  if (!response.ok) throw await failure(response, 'Failed to patch resource');
  return (await response.json()) as T;
}

// POST of a new object into its collection (a job re-run, a cron job's manual run).
export async function createResource<T extends KubeObject = KubeObject>(cluster: string, plural: string, object: unknown, where: Where = {}): Promise<T> {
  const response = await send('bridge', clusterProxyUrl(cluster, resourcePath(plural, where)), { method: 'POST', headers: JSON_HEADERS, json: object });
  if (!response.ok) throw await failure(response, 'Failed to create resource');
  return (await response.json()) as T;
}

// DELETE with DeleteOptions in the body (a propagation policy).
export async function deleteResourceWith(cluster: string, plural: string, name: string, options: unknown, where: Where = {}): Promise<void> {
  const response = await send('bridge', clusterProxyUrl(cluster, resourcePath(plural, { ...where, name })), {
    method: 'DELETE',
    headers: JSON_HEADERS,
    json: options,
  });
  if (!response.ok) throw await failure(response, 'Failed to delete resource');
}
