import { afterEach, describe, expect, it } from 'vitest';
import { installFakeDesktop, jsonResponse, type FakeDesktop } from '@/desktop/testing';
import { getCanvasGraph } from './graph';
import { getPodMetrics } from './metrics';
import { getScanResult } from './security';

let desktop: FakeDesktop | undefined;
afterEach(() => desktop?.uninstall());

const text = (status: number, body: string, statusText = '') => new Response(body, { status, statusText, headers: { 'Content-Type': 'text/plain' } });
const object = { namespace: 'shop', group: 'apps', version: 'v1', resource_type: 'deployments', resource_name: 'web' };

describe('graph calls', () => {
  it('posts the object to the canvas route, with query=attack-path for the attack path, and keeps what it can of a thin reply', async () => {
    desktop = installFakeDesktop(() => jsonResponse(200, { nodes: [{ id: 'node-pod-a', type: 'resource' }, { type: 'resource' }, 7], edges: [{ source: 'x' }] }));
    const graph = await getCanvasGraph('a/b', object, true);
    expect(graph).toEqual({ nodes: [{ id: 'node-pod-a', type: 'resource', data: {} }], edges: [] });
    const [{ road, request }] = desktop.requests as [FakeDesktop['requests'][0]];
    expect(road).toBe('bridge');
    expect(request.method).toBe('POST');
    expect(request.url).toBe('http://127.0.0.1:4688/api/v1/cluster/a%2Fb/canvas?query=attack-path');
    expect(await request.json()).toEqual(object);
    desktop.uninstall();
    desktop = installFakeDesktop(() => jsonResponse(200, {}));
    expect(await getCanvasGraph('c', object, false)).toEqual({ nodes: [], edges: [] });
    expect(desktop.requests[0]?.request.url).toBe('http://127.0.0.1:4688/api/v1/cluster/c/canvas');
  });

  it.each([
    ['the reply error', () => jsonResponse(500, { error: 'failed to get graph nodes: deployments "web" not found' }), 'failed to get graph nodes: deployments "web" not found'],
    ['JSON without error: the status text', () => new Response('{"message":"x"}', { status: 502, statusText: 'Bad Gateway' }), 'Failed to get canvas data (502): Bad Gateway'],
    ['a text body', () => text(503, 'upstream down'), 'Failed to get canvas data (503): upstream down'],
  ])('a failed canvas reply raises %s', async (_, reply, message) => {
    desktop = installFakeDesktop(reply);
    await expect(getCanvasGraph('c', object, false)).rejects.toThrow(message);
  });

  it.each([
    ['pod metrics, its error', () => getPodMetrics('c', 'shop', 'web-1'), () => jsonResponse(500, { error: 'failed to get pod metrics: boom' }), 'failed to get pod metrics: boom'],
    ['pod metrics, no error', () => getPodMetrics('c', 'shop', 'web-1'), () => text(502, 'gateway'), 'Failed to get pod metrics (502): gateway'],
    ['scan result, its error', () => getScanResult('nginx:1'), () => jsonResponse(503, { error: 'vulnerability scanner not available' }), 'vulnerability scanner not available'],
    ['scan result, JSON without error', () => getScanResult('nginx:1'), () => jsonResponse(500, { status: 'x' }), 'Failed to get scan results (500)'],
  ])('a failed %s raises its text', async (_, call, reply, message) => {
    desktop = installFakeDesktop(reply);
    await expect(call()).rejects.toThrow(message);
  });

  it('puts the namespace and the pod in the metrics path', async () => {
    desktop = installFakeDesktop(() => jsonResponse(200, { podName: 'web 1' }));
    await getPodMetrics('c', 'shop', 'web 1');
    expect(desktop.requests.map((r) => r.request.url)).toEqual(['http://127.0.0.1:4688/api/v1/cluster/c/metrics/pods/shop/web%201']);
  });
});
