import { afterEach, describe, expect, it } from 'vitest';
import { installFakeDesktop, jsonResponse, type FakeDesktop } from '@/desktop/testing';
import { withExactIntegers } from '@/shared/exact-json';
import { deleteResource, getResource, listResources, replaceResource, ResourceError, resourcePath } from './resources';

let desktop: FakeDesktop | undefined;
afterEach(() => desktop?.uninstall());

describe('resourcePath', () => {
  it.each<[string, Parameters<typeof resourcePath>[1], string]>([
    ['pods', {}, 'api/v1/pods'],
    ['pods', { namespace: 'default' }, 'api/v1/namespaces/default/pods'],
    ['deployments', { apiGroup: 'apps', namespace: 'prod', name: 'web' }, 'apis/apps/v1/namespaces/prod/deployments/web'],
    ['cronjobs', { apiGroup: 'batch', apiVersion: 'v1beta1' }, 'apis/batch/v1beta1/cronjobs'],
    ['events', { namespace: 'd', fieldSelector: 'involvedObject.name=web,involvedObject.kind=Pod' }, 'api/v1/namespaces/d/events?fieldSelector=involvedObject.name%3Dweb%2CinvolvedObject.kind%3DPod'],
    ['pods', { labelSelector: 'app=web', fieldSelector: 'spec.nodeName=n1' }, 'api/v1/pods?labelSelector=app%3Dweb&fieldSelector=spec.nodeName%3Dn1'],
    ['configmaps', { namespace: 'a b', name: 'x/../y' }, 'api/v1/namespaces/a%20b/configmaps/x%2F..%2Fy'],
  ])('%s %j gives %s', (plural, options, path) => {
    expect(resourcePath(plural, options)).toBe(path);
  });
});

describe('resource client', () => {
  it('lists items on the bridged fetch with JSON headers', async () => {
    desktop = installFakeDesktop(() => jsonResponse(200, { items: [{ metadata: { name: 'a' } }] }));
    expect(await listResources('kind/dev', 'pods', { namespace: 'default' })).toEqual([{ metadata: { name: 'a' } }]);
    const { road, request } = desktop.requests[0]!;
    expect([road, request.method, request.url]).toEqual(['bridge', 'GET', 'http://127.0.0.1:4688/api/v1/clusters/kind%2Fdev/api/v1/namespaces/default/pods']);
    expect([request.headers.get('content-type'), request.headers.get('accept')]).toEqual(['application/json', 'application/json']);
  });

  it('gets one object by name and fails when there is none', async () => {
    desktop = installFakeDesktop(() => jsonResponse(200, { kind: 'Node', metadata: { name: 'n1' } }));
    expect(await getResource('c', 'nodes', 'n1')).toMatchObject({ kind: 'Node' });
    desktop.uninstall();
    desktop = installFakeDesktop(() => jsonResponse(200, { items: [] }));
    await expect(getResource('c', 'pods', 'gone', 'default')).rejects.toThrow('Resource not found: pods/gone');
  });

  it.each([
    ['a Kubernetes status gives its message', () => jsonResponse(404, { kind: 'Status', message: 'pods "x" not found' }), 'pods "x" not found', 404],
    ['any other reply gives the phrase, status and body', () => new Response('upstream reset', { status: 502 }), 'Failed to list resources (502): upstream reset', 502],
    [
      'an HTML reply is named as such',
      () => new Response(`<!doctype html>${'x'.repeat(200)}`, { status: 200, headers: { 'Content-Type': 'text/html' } }),
      `Server returned HTML instead of JSON (200): <!doctype html>${'x'.repeat(85)}...`,
      200,
    ],
  ])('list failure: %s', async (_name, answer, text, status) => {
    desktop = installFakeDesktop(answer);
    // The status goes with the text, so that a refusal of rights (403) can be told apart.
    await expect(listResources('c', 'pods')).rejects.toThrow(new ResourceError(text, status));
  });

  it.each([
    ['seconds', '7', 7],
    ['an HTTP date, counted from now', () => new Date(Date.now() + 4_200).toUTCString(), 5],
    ['a date already past', 'Thu, 01 Jan 2026 00:00:00 GMT', 0],
    ['nothing', undefined, undefined],
    ['something unreadable', 'soon', undefined],
  ] as const)("a busy server's Retry-After goes with the failure: %s", async (_what, header, seconds) => {
    const value = typeof header === 'function' ? header() : header;
    desktop = installFakeDesktop(
      () => new Response(JSON.stringify({ kind: 'Status', message: 'too many requests' }), { status: 429, headers: { 'Content-Type': 'application/json', ...(value ? { 'Retry-After': value } : {}) } }),
    );
    const failure = await listResources('c', 'pods').catch((e: unknown) => e);
    expect(failure).toMatchObject({ status: 429, message: 'too many requests' });
    // An HTTP date has a resolution of one second: the wait is rounded up.
    if (typeof header === 'function') expect((failure as ResourceError).retryAfter).toBeGreaterThanOrEqual(seconds! - 1);
    else expect((failure as ResourceError).retryAfter).toBe(seconds);
  });

  it('reads and writes int64 members with their digits', async () => {
    const served = '{"kind":"Ledger","metadata":{"name":"l"},"spec":{"limit":9007199254740993}}';
    desktop = installFakeDesktop((request) => new Response(request.method === 'PUT' ? request.body : served, { status: 200, headers: { 'content-type': 'application/json' } }));
    const read = await getResource<{ spec: { limit: number } }>('c', 'ledgers', 'l');
    expect(read.spec).toEqual({ limit: 9007199254740992 });
    const exact = withExactIntegers(read);
    expect(exact.spec.limit).toBe(9007199254740993n);
    const saved = await replaceResource('c', 'ledgers', 'l', exact);
    expect(await desktop.requests[1]!.request.text()).toBe(served);
    expect(withExactIntegers(saved).spec.limit).toBe(9007199254740993n);
  });

  it('replaces with a PUT of the whole object and deletes without a body', async () => {
    desktop = installFakeDesktop((request) =>
      request.method === 'PUT' ? jsonResponse(200, { metadata: { name: 'web', resourceVersion: '2' } }) : jsonResponse(404, { message: '' }),
    );
    const object = { metadata: { name: 'web', namespace: 'prod' }, spec: { replicas: 3 } };
    expect(await replaceResource('c', 'deployments', 'web', object, { namespace: 'prod', apiGroup: 'apps' })).toMatchObject({ metadata: { resourceVersion: '2' } });
    const put = desktop.requests[0]!.request;
    expect([put.method, put.url]).toEqual(['PUT', 'http://127.0.0.1:4688/api/v1/clusters/c/apis/apps/v1/namespaces/prod/deployments/web']);
    expect(await put.json()).toEqual(object);
    await expect(deleteResource('c', 'deployments', 'web', { namespace: 'prod', apiGroup: 'apps' })).rejects.toThrow(
      'Failed to delete resource (404): ',
    );
    const del = desktop.requests[1]!.request;
    expect([del.method, await del.text()]).toEqual(['DELETE', '']);
  });
});
