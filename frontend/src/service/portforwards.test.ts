// @vitest-environment node
import { afterEach, describe, expect, it } from 'vitest';
import { installFakeDesktop, jsonResponse, type FakeDesktop } from '@/desktop/testing';
import { beginPortForward, endPortForward, fetchPortForwards, localForwardAddress } from './portforwards';

(globalThis as { window?: unknown }).window ??= globalThis;

let desktop: FakeDesktop | undefined;
afterEach(() => desktop?.uninstall());
const last = () => desktop!.requests.at(-1)!;
const text = (status: number, body: string) => new Response(body, { status, headers: { 'Content-Type': 'text/plain; charset=utf-8' } });

describe('port-forward calls', () => {
  it('list, start and stop on the bridge with JSON bodies', async () => {
    desktop = installFakeDesktop(() => jsonResponse(200, []));
    expect(await fetchPortForwards('team/a b')).toEqual([]);
    expect([last().road, last().request.url]).toEqual(['bridge', 'http://127.0.0.1:4688/api/v1/portforward/?cluster=team%2Fa%20b']);
    desktop.uninstall();
    desktop = installFakeDesktop(() => jsonResponse(200, { id: 'x', port: '1234' }));
    const start = { namespace: 'n', pod: 'p', service: 's', serviceNamespace: 'n', targetPort: '80', cluster: 'c' };
    expect(await beginPortForward(start)).toMatchObject({ port: '1234' });
    expect(await last().request.json()).toEqual(start);
    expect(last().request.headers.get('content-type')).toBe('application/json');
    await endPortForward({ id: 'x', cluster: 'c', stopOrDelete: false });
    expect(await last().request.json()).toEqual({ id: 'x', cluster: 'c', stopOrDelete: false });
  });

  it.each([
    ['list', () => fetchPortForwards('c'), 'Failed to get port forwards: cluster is required\n'],
    ['start', () => beginPortForward({ namespace: '', pod: '', service: '', serviceNamespace: '', targetPort: '', cluster: 'c' }), 'Failed to start port forward: cluster is required\n'],
    ['stop', () => endPortForward({ id: 'x', cluster: 'c', stopOrDelete: true }), 'Failed to stop port forward: cluster is required\n'],
  ])('a failed %s carries the reply text', async (_name, call, message) => {
    desktop = installFakeDesktop(() => text(400, 'cluster is required\n'));
    const quiet = console.error;
    console.error = () => {};
    await expect(call()).rejects.toThrow(message);
    console.error = quiet;
  });

  it('builds local forward addresses', () => {
    expect(localForwardAddress('443')).toBe('https://localhost:443');
    expect(localForwardAddress('8080', 'api')).toBe('http://localhost:8080/api');
    expect(localForwardAddress(8080, '/x')).toBe('http://localhost:8080/x');
  });
});
