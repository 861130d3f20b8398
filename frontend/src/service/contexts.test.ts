// @vitest-environment node
// Node's own fetch machinery reads multipart forms, which jsdom's File and
// FormData cannot feed it; the page's window is the global object here.
import { afterEach, describe, expect, it } from 'vitest';
import { installFakeDesktop, jsonResponse, type FakeDesktop } from '@/desktop/testing';
import { deleteContext, listContexts, renameContext, uploadKubeconfigContent, uploadKubeconfigFile, validateKubeconfigPath } from './contexts';
import { checkClusterHealth } from './health';
import { createWorkspace, deleteWorkspace, listWorkspaces, updateWorkspace } from './workspaces';

const fileOf = (bits: string[], name: string, options?: { type?: string }) => new File(bits, name, options);
(globalThis as { window?: unknown }).window ??= globalThis;

let desktop: FakeDesktop | undefined;
afterEach(() => desktop?.uninstall());

const last = () => desktop!.requests.at(-1)!;

describe('context and kubeconfig calls', () => {
  it('take the plugin road with percent-encoded names and JSON bodies', async () => {
    desktop = installFakeDesktop(() => jsonResponse(200, { success: true, message: 'ok' }));
    await renameContext('team/a b', 'team-ab');
    expect([last().road, last().request.method, last().request.url]).toEqual([
      'plugin',
      'PATCH',
      'http://127.0.0.1:4688/api/v1/kubeconfig/contexts/team%2Fa%20b',
    ]);
    expect(last().request.headers.get('content-type')).toBe('application/json');
    expect(await last().request.json()).toEqual({ name: 'team-ab' });
    await deleteContext('x', true);
    expect(await last().request.json()).toEqual({ allowSystemKubeconfigDeletion: true });
    await uploadKubeconfigContent('apiVersion: v1', 'src');
    expect(await last().request.json()).toEqual({ content: 'apiVersion: v1', sourceName: 'src', ttl: 0 });
  });

  it('uploads a file as a multipart form whose boundary survives the plugin road', async () => {
    desktop = installFakeDesktop(() => jsonResponse(200, { success: true, contextsAdded: ['a-a'], filePath: '/u/a.yaml' }));
    const reply = await uploadKubeconfigFile(fileOf(['apiVersion: v1'], 'a.yaml', { type: 'application/x-yaml' }), 'a');
    expect(reply).toMatchObject({ contextsAdded: ['a-a'], filePath: '/u/a.yaml' });
    const form = await last().request.formData();
    expect([form.get('sourceName'), (form.get('file') as File).name, form.has('ttl')]).toEqual(['a', 'a.yaml', false]);
    await uploadKubeconfigFile(fileOf(['x'], 'b'), 'b', 24);
    expect((await last().request.formData()).get('ttl')).toBe('24');
  });

  it.each<[string, () => Promise<unknown>, Response, string]>([
    ['list contexts', () => listContexts(), jsonResponse(500, { error: 'boom' }), 'Failed to get cluster contexts'],
    ['upload a file', () => uploadKubeconfigFile(fileOf(['x'], 'x.yaml'), 'x'), jsonResponse(400, { success: false, message: 'Failed to add any contexts' }), 'Failed to add any contexts'],
    ['upload pasted text', () => uploadKubeconfigContent('x', 'y'), jsonResponse(400, { success: false, message: 'Invalid source name: sourceName is longer than 128 characters' }), 'Invalid source name: sourceName is longer than 128 characters'],
    ['upload with a reply that is no record', () => uploadKubeconfigContent('x', 'y'), new Response('down', { status: 500 }), 'Upload failed (500): down'],
    ['delete a context', () => deleteContext('gone', false), jsonResponse(404, { success: false, message: 'Context not found' }), 'Failed to delete context: {"success":false,"message":"Context not found"}'],
    ['rename a context', () => renameContext('a', 'b'), new Response('plain', { status: 500 }), 'Failed to rename context: plain'],
    ['validate a path', () => validateKubeconfigPath('/nope'), jsonResponse(400, { error: 'Path does not exist' }), 'Path does not exist'],
    ['validate a path without a reason', () => validateKubeconfigPath('/nope'), new Response('', { status: 400 }), 'Failed to validate path'],
    ['list workspaces', () => listWorkspaces(), new Response('down', { status: 503 }), 'Failed to list workspaces (503): down'],
    ['create a workspace', () => createWorkspace({ name: 'a', clusters: [] }), jsonResponse(409, { error: 'Failed to create workspace', details: 'exists' }), 'Failed to create workspace'],
    ['update a workspace', () => updateWorkspace('a', { name: 'b', clusters: [] }), jsonResponse(404, { error: 'Workspace not found' }), 'Workspace not found'],
    ['delete a workspace', () => deleteWorkspace('a'), jsonResponse(404, { error: '' }, {}), 'Failed to delete workspace (404): '],
  ])('%s fails with its text', async (_name, call, answer, text) => {
    desktop = installFakeDesktop(() => answer);
    await expect(call()).rejects.toThrow(new Error(text));
  });

  it('sends workspaces on the bridged fetch with JSON headers and the name encoded', async () => {
    desktop = installFakeDesktop(() => jsonResponse(200, { workspace: { name: 'b c', clusters: [] } }));
    await updateWorkspace('a/b', { name: 'b c', clusters: [] });
    expect([last().road, last().request.method, last().request.url]).toEqual(['bridge', 'PATCH', 'http://127.0.0.1:4688/api/v1/workspaces/a%2Fb']);
    expect([last().request.headers.get('accept'), last().request.headers.get('content-type'), last().request.credentials]).toEqual([
      'application/json',
      'application/json',
      'include',
    ]);
  });

  it.each([
    [200, 'ok'],
    [502, 'bad_gateway'],
    [500, 'bad_gateway'],
  ])('health %i is %s', async (status, health) => {
    desktop = installFakeDesktop(() => new Response('ok', { status }));
    expect(await checkClusterHealth('c')).toBe(health);
    expect(last().request.url).toBe('http://127.0.0.1:4688/api/v1/clusters/c/healthz');
  });
});
