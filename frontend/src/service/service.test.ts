import { afterEach, describe, expect, it } from 'vitest';
import { installFakeDesktop, jsonResponse, type FakeDesktop } from '@/desktop/testing';
import { openExternalUrl, runExternalCommand } from './external';
import { jsonMemberFailure, replyTextFailure } from './failures';
import { clusterProxyUrl, path, serviceProxyPath, serviceUrl, watchSocketUrl } from './paths';
import { kubeProxyRequest } from './proxy';

let desktop: FakeDesktop | undefined;
afterEach(() => desktop?.uninstall());

describe('service paths', () => {
  it.each([
    ['kind-dev', 'kind-dev'],
    ['arn:aws:eks:eu-west-1:1:cluster/prod', 'arn%3Aaws%3Aeks%3Aeu-west-1%3A1%3Acluster%2Fprod'],
    ['my cluster?#%', 'my%20cluster%3F%23%25'],
    ['...', '...'],
  ])('keeps the cluster name %j one encoded segment', (name, encoded) => {
    expect(clusterProxyUrl(name, 'api/v1/pods')).toBe(`http://127.0.0.1:4688/api/v1/clusters/${encoded}/api/v1/pods`);
    expect(watchSocketUrl(name, '/api/v1/namespaces')).toBe(`ws://127.0.0.1:4688/api/v1/clusters/${encoded}/api/v1/namespaces?watch=1`);
    expect(serviceUrl(path`/cluster/${name}/report`)).toBe(`http://127.0.0.1:4688/api/v1/cluster/${encoded}/report`);
  });

  // A URL parser folds "." and ".." (and "%2E%2E") into a step up the path.
  it.each(['.', '..'])('refuses the segment %j wherever a value is put into a path', (segment) => {
    const refused = new Error(`invalid path segment "${segment}": may not be '${segment}'`);
    expect(() => clusterProxyUrl(segment, 'api/v1/pods')).toThrow(refused);
    expect(() => watchSocketUrl(segment, 'api/v1/pods')).toThrow(refused);
    expect(() => path`/workspaces/${segment}`).toThrow(refused);
    expect(() => serviceProxyPath(segment, 'web:80', 'metrics')).toThrow(refused);
    expect(() => serviceProxyPath('monitoring', segment, 'metrics')).toThrow(refused);
  });

  it('builds the proxy path of a Service, its name and port one segment', () => {
    expect(serviceProxyPath('team a', 'prom:9090', '/api/v1/query?query=up')).toBe(
      'api/v1/namespaces/team%20a/services/prom%3A9090/proxy/api/v1/query?query=up',
    );
  });
});

describe('kubeProxyRequest', () => {
  it('sends on the plugin road with a JSON content type and body, and parses a JSON reply', async () => {
    desktop = installFakeDesktop(() => jsonResponse(200, { kind: 'Pod' }));
    const result = await kubeProxyRequest('a/b', 'api/v1/namespaces/x/pods', 'POST', { metadata: { name: 'p' } });
    expect(result).toEqual({ kind: 'Pod' });
    const [{ road, request }] = desktop.requests as [FakeDesktop['requests'][0]];
    expect(road).toBe('plugin');
    expect(request.method).toBe('POST');
    expect(request.url).toBe('http://127.0.0.1:4688/api/v1/clusters/a%2Fb/api/v1/namespaces/x/pods');
    expect(request.headers.get('content-type')).toBe('application/json');
    expect(await request.json()).toEqual({ metadata: { name: 'p' } });
  });

  it('answers the text of a reply that is not JSON', async () => {
    desktop = installFakeDesktop(() => new Response('ok', { headers: { 'Content-Type': 'text/plain' } }));
    expect(await kubeProxyRequest('c', 'healthz')).toBe('ok');
    expect(desktop.requests[0]?.request.headers.get('content-type')).toBe('application/json');
  });

  it('fails with the reply text after "Failed to proxy request: "', async () => {
    const status = { kind: 'Status', message: 'pods "x" not found', code: 404 };
    desktop = installFakeDesktop(() => jsonResponse(404, status));
    await expect(kubeProxyRequest('c', 'api/v1/namespaces/d/pods/x')).rejects.toThrow(
      `Failed to proxy request: ${JSON.stringify(status)}`,
    );
  });
});

describe('failure conventions', () => {
  const reply = (status: number, body: string, statusText = 'Bad') => new Response(body, { status, statusText });

  it.each([
    ['the member when present', reply(500, '{"error":"workspace exists"}'), 'workspace exists'],
    ['the fallback with the reply text when not JSON', reply(502, 'gateway down'), 'Failed to list workspaces (502): gateway down'],
    ['the fallback with the reply text when the member is missing', reply(500, '{"other":1}'), 'Failed to list workspaces (500): {"other":1}'],
    ['the status text in place of the reply text when the member is empty', reply(500, '{"error":""}', 'Internal Server Error'), 'Failed to list workspaces (500): Internal Server Error'],
  ])('JSON member with fallback gives %s', async (_name, response, text) => {
    expect((await jsonMemberFailure(response, 'error', 'Failed to list workspaces')).message).toBe(text);
  });

  it('reads a Kubernetes status by its "message" member', async () => {
    const response = reply(404, '{"kind":"Status","message":"deployments.apps \\"web\\" not found"}');
    expect((await jsonMemberFailure(response, 'message', 'Failed to get resource')).message).toBe('deployments.apps "web" not found');
  });

  it('puts the reply text after a fixed prefix', async () => {
    expect((await replyTextFailure('Upload failed: ', reply(400, '{"error":"Invalid kubeconfig"}'))).message).toBe(
      'Upload failed: {"error":"Invalid kubeconfig"}',
    );
  });
});

describe('openExternalUrl and runExternalCommand', () => {
  it('opens the percent-encoded address through the bridged fetch', async () => {
    desktop = installFakeDesktop(() => jsonResponse(200, { success: true }));
    await openExternalUrl('https://example.org/a b?x=1&y=2#top');
    const { road, request } = desktop.requests[0]!;
    expect(road).toBe('bridge');
    expect(request.url).toBe(`http://127.0.0.1:4688/api/v1/externalUrl?url=${encodeURIComponent('https://example.org/a b?x=1&y=2#top')}`);
    expect(request.headers.get('accept')).toBe('application/json');
  });

  it('posts the command with JSON headers to the encoded cluster path', async () => {
    desktop = installFakeDesktop(() => jsonResponse(200, { success: true }));
    await runExternalCommand('ctx/one', 'kubectl get pods');
    const { request } = desktop.requests[0]!;
    expect([request.method, request.url]).toEqual(['POST', 'http://127.0.0.1:4688/api/v1/cluster/ctx%2Fone/externalShell']);
    expect(request.headers.get('content-type')).toBe('application/json');
    expect(request.headers.get('accept')).toBe('application/json');
    expect(await request.json()).toEqual({ command: 'kubectl get pods' });
  });

  it.each([
    ['its "error"', () => jsonResponse(400, { error: 'only http and https addresses' }), 'only http and https addresses', 'only http and https addresses'],
    ['"Unknown error" for a reply that is not JSON', () => new Response('<html>', { status: 500 }), 'Unknown error', 'Unknown error'],
    ['the status phrase without an "error"', () => jsonResponse(503, {}), 'Failed to open external URL (503)', 'Failed to run external shell command (503)'],
  ])('fail with %s', async (_name, answer, urlText, shellText) => {
    desktop = installFakeDesktop(answer);
    await expect(openExternalUrl('https://example.org')).rejects.toThrow(urlText);
    await expect(runExternalCommand('c', 'ls')).rejects.toThrow(shellText);
  });
});
