// The Helm family: the service's Helm routes and chart hub relay, and the public chart hub
// (search, package, logo), on the bridged fetch. The hub's address lives here alone.
import { isRecord, parseJson } from './failures';
import { path, serviceUrl } from './paths';
import { readJsonBody, send } from './request';

// The public chart hub.
export const CHART_HUB_URL = 'https://artifacthub.io';

export type HelmAction = 'install' | 'upgrade' | 'uninstall' | 'rollback';

export interface HubPackage {
  package_id: string;
  name: string;
  display_name?: string;
  description?: string;
  version: string;
  app_version?: string;
  ts?: number;
  stars?: number;
  logo_image_id?: string;
  license?: string;
  production_organizations_count?: number;
  security_report_summary?: { critical?: number; high?: number; medium?: number; low?: number; unknown?: number };
  repository: { name: string; display_name?: string; url: string; verified_publisher?: boolean; official?: boolean };
  containers_images?: { image: string }[];
  signed?: boolean;
  readme?: string;
  links?: { name: string; url: string }[];
  maintainers?: { name: string; email?: string }[];
}

export interface HubSearchResult {
  packages: HubPackage[];
  total: number;
}

export interface HelmRelease {
  name: string;
  namespace: string;
  version: number;
  info?: { status?: string; last_deployed?: string; description?: string };
  chart?: { metadata?: { name?: string; version?: string; appVersion?: string } } | string;
}

export interface InstallRequest {
  name: string;
  namespace: string;
  description: string;
  chart: string;
  version: string;
  values: string;
  createNamespace: boolean;
  dependencyUpdate: boolean;
}

export interface ActionStatus {
  status: 'processing' | 'success' | 'failed';
  message?: string;
}

export interface ChartVersion {
  version: string;
  publishedAt: string;
}

const JSON_HEADERS = { 'Content-Type': 'application/json' };

async function bodyText(response: Response): Promise<string> {
  return response.text().catch(() => '');
}

// The message of a failed reply: its "error" (or "message") member, else its text.
async function failureMessage(response: Response): Promise<string> {
  const text = await bodyText(response);
  const parsed = parseJson(text);
  if (parsed.ok && isRecord(parsed.value)) {
    const message = parsed.value.error ?? parsed.value.message;
    if (typeof message === 'string' && message !== '') return message;
  }
  return text || `Status ${response.status}`;
}

// Base64 of the values: an object is written as JSON first, a text is taken as it is.
export function encodeHelmValues(values: string | Record<string, unknown>): string {
  const text = typeof values === 'string' ? values : JSON.stringify(values);
  const bytes = new TextEncoder().encode(text);
  let binary = '';
  for (const b of bytes) binary += String.fromCharCode(b);
  return btoa(binary);
}

// Gives the name the repository is known by: the service adds it under another name when the
// user's own entry of that name points elsewhere.
export async function addHelmRepository(cluster: string, name: string, url: string): Promise<string> {
  const response = await send('bridge', serviceUrl(path`/cluster/${cluster}/helm/repositories`), {
    method: 'POST',
    headers: JSON_HEADERS,
    json: { name, url },
  });
  if (!response.ok) throw new Error(`Failed to add Helm repository: ${await failureMessage(response)}`);
  const body = await readJsonBody(response);
  return isRecord(body) && typeof body.name === 'string' && body.name !== '' ? body.name : name;
}

export async function listHelmReleases(cluster: string, namespace?: string, all?: boolean): Promise<HelmRelease[]> {
  const query = new URLSearchParams();
  if (namespace) query.set('namespace', namespace);
  if (all) query.set('allNamespaces', 'true');
  const response = await send('bridge', serviceUrl(path`/cluster/${cluster}/helm/releases` + `?${query.toString()}`), {
    headers: { ...JSON_HEADERS, Accept: 'application/json' },
  });
  if (!response.ok) throw new Error(`Failed to list Helm releases: Status ${response.status}`);
  const type = response.headers.get('content-type') ?? '';
  let body: unknown;
  if (type.includes('json')) {
    body = await response.json();
  } else {
    const text = await bodyText(response);
    if (!(text.trimStart().startsWith('{') && text.includes('releases'))) {
      throw new Error(`Expected JSON response but got: ${type || 'unknown content type'}`);
    }
    body = JSON.parse(text);
  }
  return isRecord(body) && Array.isArray(body.releases) ? (body.releases as HelmRelease[]) : [];
}

export async function getHelmReleaseHistory(cluster: string, name: string, namespace: string): Promise<HelmRelease[]> {
  const query = new URLSearchParams({ name, namespace });
  const response = await send('bridge', serviceUrl(path`/cluster/${cluster}/helm/release/history` + `?${query.toString()}`), {
    headers: JSON_HEADERS,
  });
  if (response.status === 404) throw new Error(`Release not found: ${name}`);
  if (!response.ok) throw new Error(`Failed to get Helm release history: ${await bodyText(response)}`);
  const body = await readJsonBody(response);
  return isRecord(body) && Array.isArray(body.releases) ? (body.releases as HelmRelease[]) : [];
}

export async function installHelmRelease(cluster: string, request: InstallRequest): Promise<void> {
  const response = await send('bridge', serviceUrl(path`/cluster/${cluster}/helm/release/install`), {
    method: 'POST',
    headers: JSON_HEADERS,
    json: request,
  });
  if (!response.ok) throw new Error(`Failed to install Helm release: ${await bodyText(response)}`);
}

export async function uninstallHelmRelease(cluster: string, name: string, namespace: string): Promise<void> {
  const query = new URLSearchParams({ name, namespace });
  const response = await send('bridge', serviceUrl(path`/cluster/${cluster}/helm/release` + `?${query.toString()}`), {
    method: 'DELETE',
    headers: JSON_HEADERS,
  });
  if (!response.ok) throw new Error(`Failed to uninstall Helm release: ${await bodyText(response)}`);
}

export async function getHelmActionStatus(cluster: string, name: string, action: HelmAction, namespace?: string): Promise<ActionStatus> {
  const query = new URLSearchParams({ name, action });
  if (namespace) query.set('namespace', namespace);
  const response = await send('bridge', serviceUrl(path`/cluster/${cluster}/helm/release/status` + `?${query.toString()}`), {
    headers: JSON_HEADERS,
  });
  if (!response.ok) throw new Error(`Failed to get Helm action status: ${await bodyText(response)}`);
  return (await response.json()) as ActionStatus;
}

export async function getChartVersionFeed(repository: string, chart: string): Promise<string> {
  const query = new URLSearchParams({ repo: repository, chart });
  const response = await send('bridge', serviceUrl(`/proxy/helm-versions?${query.toString()}`), {
    headers: { Accept: 'application/xml, text/xml, */*' },
  });
  if (!response.ok) throw new Error(`Failed to fetch chart versions: ${response.status}`);
  return response.text();
}

export async function getChartValues(packageId: string, version: string): Promise<string> {
  const query = new URLSearchParams({ package: packageId, version });
  const response = await send('bridge', serviceUrl(`/proxy/helm-values?${query.toString()}`), {
    headers: { Accept: 'text/plain, text/yaml, */*' },
  });
  if (!response.ok) throw new Error(`Failed to fetch chart values: ${response.status}`);
  return response.text();
}

// The versions of an RSS feed: each "item" with a "title" (the version) and a "pubDate".
export function parseVersionFeed(xml: string): ChartVersion[] {
  const doc = new DOMParser().parseFromString(xml, 'application/xml');
  const out: ChartVersion[] = [];
  for (const item of Array.from(doc.getElementsByTagName('item'))) {
    const version = item.getElementsByTagName('title')[0]?.textContent?.trim();
    const date = item.getElementsByTagName('pubDate')[0]?.textContent?.trim();
    if (version && date) out.push({ version, publishedAt: date });
  }
  return out;
}

const HUB_HEADERS = { 'User-Agent': 'Mozilla/5.0 (Kubernetes Explorer)' };

export const HUB_PAGE_SIZE = 20;

export async function searchHubCharts(text: string, offset: number): Promise<HubSearchResult> {
  const query = new URLSearchParams({
    offset: String(offset),
    limit: String(HUB_PAGE_SIZE),
    facets: 'true',
    kind: '0',
    ts_query_web: text,
    sort: 'relevance',
    deprecated: 'false',
  });
  const response = await send('bridge', `${CHART_HUB_URL}/api/v1/packages/search?${query.toString()}`, { headers: HUB_HEADERS });
  if (!response.ok) throw new Error(`Failed to fetch Helm charts: ${response.status}`);
  const body = await readJsonBody(response);
  const packages = isRecord(body) && Array.isArray(body.packages) ? (body.packages as HubPackage[]) : [];
  const metadata = isRecord(body) && isRecord(body.metadata) ? body.metadata : {};
  const total = typeof metadata.total === 'number' ? metadata.total : packages.length;
  return { packages, total };
}

export async function getHubPackage(repo: string, name: string): Promise<HubPackage> {
  const response = await send('bridge', CHART_HUB_URL + path`/api/v1/packages/helm/${repo}/${name}`, { headers: HUB_HEADERS });
  if (!response.ok) throw new Error(`Failed to fetch chart details: ${response.status}`);
  return (await response.json()) as HubPackage;
}

export function hubLogoUrl(logoImageId: string): string {
  return CHART_HUB_URL + path`/image/${logoImageId}`;
}

export function hubPackagePage(repo: string, chart: string): string {
  return CHART_HUB_URL + path`/packages/helm/${repo}/${chart}`;
}
