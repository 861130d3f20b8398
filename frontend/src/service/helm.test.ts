import { afterEach, describe, expect, it } from 'vitest';
import { installFakeDesktop, jsonResponse, type FakeDesktop } from '@/desktop/testing';
import {
  addHelmRepository,
  encodeHelmValues,
  getChartValues,
  getChartVersionFeed,
  getHelmActionStatus,
  getHelmReleaseHistory,
  getHubPackage,
  installHelmRelease,
  listHelmReleases,
  parseVersionFeed,
  searchHubCharts,
  uninstallHelmRelease,
} from './helm';

let desktop: FakeDesktop | undefined;
afterEach(() => desktop?.uninstall());
const last = () => desktop!.requests.at(-1)!.request;

describe('the Helm request functions', () => {
  it('build their addresses with every value encoded', async () => {
    desktop = installFakeDesktop(() => jsonResponse(202, { status: 'processing', releases: [] }));
    await listHelmReleases('team/a', 'ns 1');
    expect(last().url).toBe('http://127.0.0.1:4688/api/v1/cluster/team%2Fa/helm/releases?namespace=ns+1');
    await listHelmReleases('c', undefined, true);
    expect(last().url).toBe('http://127.0.0.1:4688/api/v1/cluster/c/helm/releases?allNamespaces=true');
    await getHelmReleaseHistory('c', 'web&x', 'default');
    expect(last().url).toBe('http://127.0.0.1:4688/api/v1/cluster/c/helm/release/history?name=web%26x&namespace=default');
    await uninstallHelmRelease('c', 'web', 'default');
    expect([last().method, last().url]).toEqual(['DELETE', 'http://127.0.0.1:4688/api/v1/cluster/c/helm/release?name=web&namespace=default']);
    await getHelmActionStatus('c', 'web', 'install');
    expect(last().url).toBe('http://127.0.0.1:4688/api/v1/cluster/c/helm/release/status?name=web&action=install');
    await getChartValues('pkg/1', '1.0');
    expect([last().url, last().headers.get('accept')]).toEqual([
      'http://127.0.0.1:4688/api/v1/proxy/helm-values?package=pkg%2F1&version=1.0',
      'text/plain, text/yaml, */*',
    ]);
    await installHelmRelease('c', { name: 'w', namespace: 'n', description: 'd', chart: 'r/c', version: '1', values: '', createNamespace: false, dependencyUpdate: true });
    expect(await last().json()).toMatchObject({ chart: 'r/c', dependencyUpdate: true });
    expect(last().headers.get('content-type')).toBe('application/json');
  });

  it('search the hub with its fixed query and user agent', async () => {
    desktop = installFakeDesktop(() => jsonResponse(200, { packages: [{ name: 'a' }], metadata: { total: 41 } }));
    const result = await searchHubCharts('nginx ingress', 40);
    const url = new URL(last().url);
    expect(url.origin + url.pathname).toBe('https://artifacthub.io/api/v1/packages/search');
    expect(Object.fromEntries(url.searchParams)).toEqual({
      offset: '40', limit: '20', facets: 'true', kind: '0', ts_query_web: 'nginx ingress', sort: 'relevance', deprecated: 'false',
    });
    expect(last().headers.get('user-agent')).toBe('Mozilla/5.0 (Kubernetes Explorer)');
    expect(result.total).toBe(41);
  });

  it.each<[string, () => Promise<unknown>, Response, string]>([
    ['add a repository', () => addHelmRepository('c', 'r', 'u'), new Response('{"error":"bad"}', { status: 500 }), 'Failed to add Helm repository: bad'],
    ['list releases', () => listHelmReleases('c'), new Response('x', { status: 503 }), 'Failed to list Helm releases: Status 503'],
    ['list releases in HTML', () => listHelmReleases('c'), new Response('<html>', { status: 200, headers: { 'content-type': 'text/html' } }), 'Expected JSON response but got: text/html'],
    ['history of a missing release', () => getHelmReleaseHistory('c', 'web', 'ns'), jsonResponse(404, { error: 'release not found' }), 'Release not found: web'],
    ['uninstall', () => uninstallHelmRelease('c', 'w', 'n'), new Response('no', { status: 500 }), 'Failed to uninstall Helm release: no'],
    ['status', () => getHelmActionStatus('c', 'w', 'uninstall', 'n'), jsonResponse(500, { error: 'key not found' }), 'Failed to get Helm action status: {"error":"key not found"}'],
    ['versions', () => getChartVersionFeed('r', 'c'), new Response('', { status: 404 }), 'Failed to fetch chart versions: 404'],
    ['hub search', () => searchHubCharts('', 0), new Response('', { status: 429 }), 'Failed to fetch Helm charts: 429'],
    ['hub package', () => getHubPackage('r', 'c'), new Response('', { status: 404 }), 'Failed to fetch chart details: 404'],
  ])('%s fails with its text', async (_name, call, reply, text) => {
    desktop = installFakeDesktop(() => reply);
    await expect(call()).rejects.toThrow(text);
  });

  it('read releases from a plain-text body that holds them, and nothing from other shapes', async () => {
    desktop = installFakeDesktop(() => new Response('{"releases":[{"name":"web"}]}', { headers: { 'content-type': 'text/plain' } }));
    expect(await listHelmReleases('c')).toEqual([{ name: 'web' }]);
    desktop.uninstall();
    desktop = installFakeDesktop(() => jsonResponse(200, ['x']));
    expect(await listHelmReleases('c')).toEqual([]);
  });

  it('encode values as base64 of UTF-8, objects as JSON', () => {
    expect(atob(encodeHelmValues('a: ü\n'))).toBe(String.fromCharCode(...new TextEncoder().encode('a: ü\n')));
    expect(atob(encodeHelmValues({ replicas: 3 }))).toBe('{"replicas":3}');
  });

  it('read the version feed, skipping items without a version or a date', () => {
    const xml = '<rss><channel><item><title>2.0.0</title><pubDate>Mon, 01 Dec 2025 10:00:00 +0000</pubDate></item><item><title>1.9.0</title></item><item><pubDate>x</pubDate></item></channel></rss>';
    expect(parseVersionFeed(xml)).toEqual([{ version: '2.0.0', publishedAt: 'Mon, 01 Dec 2025 10:00:00 +0000' }]);
  });
});
