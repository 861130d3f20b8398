import { beforeEach, describe, expect, it, vi } from 'vitest';
import * as service from '@/service';
import { clearKindCache } from '@/explorer/kind-resolver';
import { checkCreate, createFromYaml, derivedMetadata } from './create';
import { splitSuggestion, isWebAddress } from './ScanView';

vi.mock('@/service', async (original) => ({
  ...(await original<typeof import('@/service')>()),
  listApiResources: vi.fn(),
  listApiGroups: vi.fn(),
  kubeProxyRequest: vi.fn(),
}));
const mocked = vi.mocked(service);

const base = { cluster: 'dev', selectedNamespaces: [] as string[], reconMode: false };

describe('create refusals', () => {
  it.each<[string, Partial<typeof base> & { content: string }, string, string]>([
    ['read-only mode', { content: 'kind: Pod', reconMode: true }, 'Recon Mode', "This action can't be performed while recon mode is on. Disable recon mode to proceed."],
    ['no cluster', { content: 'kind: Pod', cluster: '' }, 'Error', 'No cluster context selected'],
    ['blank text', { content: '  \n' }, 'Error', 'Resource definition is empty'],
    ['text that does not parse', { content: 'a: [1' }, 'Error', 'Invalid YAML content'],
    ['a list', { content: '- a\n- b' }, 'Error', 'Invalid YAML content'],
    ['two documents', { content: 'apiVersion: v1\nkind: Pod\nmetadata: {name: a}\n---\napiVersion: v1\nkind: Pod\nmetadata: {name: b}\n' }, 'Error', 'The text holds 2 documents; this screen saves one object at a time.'],
    ['no apiVersion', { content: 'kind: Pod\nmetadata: {name: a}' }, 'Error', "Resource must have 'kind' and 'apiVersion' fields"],
    ['no name', { content: 'apiVersion: v1\nkind: Pod\nmetadata: {}' }, 'Error', "Resource must have 'metadata.name' field"],
  ])('%s', (_, input, title, description) => {
    expect(checkCreate({ ...base, ...input })).toEqual({ ok: false, title, description });
  });
});

describe('create', () => {
  beforeEach(() => {
    clearKindCache();
    mocked.kubeProxyRequest.mockReset();
    mocked.kubeProxyRequest.mockResolvedValue({});
    mocked.listApiResources.mockImplementation(async (_c, group) =>
      group === 'scheduling.k8s.io'
        ? [{ name: 'priorityclasses', kind: 'PriorityClass', namespaced: false }]
        : group === 'gateway.networking.k8s.io'
          ? [{ name: 'gateways', kind: 'Gateway', namespaced: true }]
          : group === 'storage.k8s.io'
            ? [{ name: 'storageclasses', kind: 'StorageClass', namespaced: false }]
            : [{ name: 'configmaps', kind: 'ConfigMap', namespaced: true }],
    );
  });

  it.each<[string, string, string[], string]>([
    ['a cluster-scoped kind the plural rule gets wrong', 'apiVersion: scheduling.k8s.io/v1\nkind: PriorityClass\nmetadata: {name: high}\nvalue: 1000', [], 'apis/scheduling.k8s.io/v1/priorityclasses'],
    ['a storage class, without a namespace', 'apiVersion: storage.k8s.io/v1\nkind: StorageClass\nmetadata: {name: fast, namespace: ignored}\nprovisioner: x', ['default'], 'apis/storage.k8s.io/v1/storageclasses'],
    ['a namespaced kind from its document', 'apiVersion: gateway.networking.k8s.io/v1\nkind: Gateway\nmetadata: {name: g, namespace: edge}', ['other'], 'apis/gateway.networking.k8s.io/v1/namespaces/edge/gateways'],
    ['a namespaced kind in the first selected namespace', 'apiVersion: v1\nkind: ConfigMap\nmetadata: {name: c}', ['team-a', 'team-b'], 'api/v1/namespaces/team-a/configmaps'],
  ])('%s', async (_, content, selectedNamespaces, path) => {
    expect(await createFromYaml({ ...base, content, selectedNamespaces })).toEqual({ title: 'Success', description: 'Resource created successfully', variant: 'success' });
    expect(mocked.kubeProxyRequest).toHaveBeenCalledWith('dev', path, 'POST', expect.objectContaining({ metadata: expect.anything() }));
  });

  it('refuses a namespaced kind with no namespace anywhere, and sends nothing', async () => {
    const answer = await createFromYaml({ ...base, content: 'apiVersion: v1\nkind: ConfigMap\nmetadata: {name: c}' });
    expect(answer.description).toBe('Namespace required for this resource type. Please select a namespace or specify it in YAML.');
    expect(mocked.kubeProxyRequest).not.toHaveBeenCalled();
  });

  it('shows the failure text, or the fixed text without one', async () => {
    mocked.kubeProxyRequest.mockRejectedValueOnce(new Error('Failed to proxy request: already exists'));
    const content = 'apiVersion: v1\nkind: ConfigMap\nmetadata: {name: c, namespace: a}';
    expect(await createFromYaml({ ...base, content })).toMatchObject({ title: 'Error', description: 'Failed to proxy request: already exists' });
    mocked.kubeProxyRequest.mockRejectedValueOnce(new Error(''));
    expect(await createFromYaml({ ...base, content })).toMatchObject({ description: 'Failed to create resource' });
  });
});

describe('editor texts', () => {
  it.each([
    ['apiVersion: apps/v1\nkind: Deployment\nmetadata:\n  name: web', { apiGroup: 'apps', apiVersion: 'v1', kind: 'Deployment', name: 'web' }],
    ['apiVersion: v1\nkind: Pod', { apiGroup: '', apiVersion: 'v1', kind: 'Pod', name: '' }],
    ['a: [', { apiGroup: '', apiVersion: '', kind: '', name: '' }],
  ])('%j derives %j', (text, meta) => expect(derivedMetadata(text)).toEqual(meta));

  it('splits a suggestion at its first YAML block, and opens web addresses only', () => {
    expect(splitSuggestion('Add this:\n```yaml\nsecurityContext: {}\n```\nmore')).toEqual({ intro: 'Add this:', yaml: 'securityContext: {}\n' });
    expect(splitSuggestion('no block')).toBeNull();
    expect([isWebAddress('https://a.example/x'), isWebAddress('http://a'), isWebAddress('javascript:alert(1)'), isWebAddress('file:///etc/passwd'), isWebAddress(undefined)]).toEqual([true, true, false, false, false]);
  });
});
