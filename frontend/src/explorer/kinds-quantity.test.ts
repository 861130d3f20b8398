import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import * as service from '@/service';
import { clearKindCache, pluralOf, resolveKind } from './kind-resolver';
import { cpuText, memoryText, MI, parseQuantity } from './quantity';

vi.mock('@/service', async (original) => ({
  ...(await original<typeof import('@/service')>()),
  listApiResources: vi.fn(),
  listApiGroups: vi.fn(),
}));
const mocked = vi.mocked(service);

describe('quantities', () => {
  it.each([
    ['250m', 0.25],
    ['100n', 1e-7],
    ['500u', 5e-4],
    ['2', 2],
    ['1.5', 1.5],
    ['1k', 1000],
    ['2M', 2e6],
    ['1G', 1e9],
    ['3T', 3e12],
    ['1Ki', 1024],
    ['128Mi', 128 * MI],
    ['1Gi', 1024 * MI],
    ['1Ti', 2 ** 40],
    ['2e3', 2000],
    ['1E', 1e18],
    ['1Ei', 2 ** 60],
    ['.5', 0.5],
    ['128974848', 128974848],
  ])('%s is %d in base units', (text, value) => {
    expect(parseQuantity(text)).toBeCloseTo(value, 12);
  });

  it.each(['', 'abc', '1Xi', '1 Gi', 'Mi'])('%j is not a quantity', (text) => {
    expect(parseQuantity(text)).toBeNaN();
  });

  it.each([
    [0.005, '5m'],
    [0.25, '0.25'],
    [2, '2.00'],
  ])('cpu %d cores reads %s', (cores, text) => expect(cpuText(cores)).toBe(text));

  it.each([
    [0.5, '512Ki'],
    [64, '64Mi'],
    [2048, '2.00Gi'],
  ])('memory %d Mi reads %s', (mi, text) => expect(memoryText(mi)).toBe(text));
});

describe('kind resolver', () => {
  beforeEach(() => clearKindCache());
  afterEach(() => vi.clearAllMocks());

  it.each([
    ['Pod', 'pods'],
    ['Ingress', 'ingresses'],
    ['NetworkPolicy', 'networkpolicies'],
    ['Endpoints', 'endpoints'],
    ['StorageClass', 'storageclasses'],
    ['Gateway', 'gateways'],
  ])('the plural rule makes %s %s', (kind, plural) => expect(pluralOf(kind)).toBe(plural));

  it('asks discovery once per group version and cluster, and takes its plural and scope', async () => {
    mocked.listApiResources.mockResolvedValue([{ name: 'deployments', kind: 'Deployment', namespaced: true }]);
    expect(await resolveKind('a', 'Deployment', 'apps/v1')).toEqual({ kind: 'Deployment', plural: 'deployments', group: 'apps', version: 'v1', namespaced: true });
    await resolveKind('a', 'Deployment', 'apps/v1');
    expect(mocked.listApiResources).toHaveBeenCalledTimes(1);
    await resolveKind('b', 'Deployment', 'apps/v1');
    expect(mocked.listApiResources).toHaveBeenCalledTimes(2);
  });

  it('falls back to the plural rule when discovery fails or does not know the kind, and asks again after a failure', async () => {
    mocked.listApiResources.mockRejectedValueOnce(new Error('down'));
    expect(await resolveKind('a', 'Ingress', 'networking.k8s.io/v1')).toMatchObject({ plural: 'ingresses', group: 'networking.k8s.io', version: 'v1' });
    mocked.listApiResources.mockResolvedValueOnce([{ name: 'widgets', kind: 'Widget', namespaced: false }]);
    expect(await resolveKind('a', 'Gizmo', 'networking.k8s.io/v1')).toMatchObject({ plural: 'gizmos', namespaced: true });
    expect(mocked.listApiResources).toHaveBeenCalledTimes(2);
  });

  it('finds a kind without apiVersion in the core group, else in the groups preferred versions', async () => {
    mocked.listApiResources.mockImplementation(async (_c, group) =>
      group === '' ? [{ name: 'pods', kind: 'Pod', namespaced: true }] : group === 'apps' ? [{ name: 'deployments', kind: 'Deployment', namespaced: true }] : [],
    );
    mocked.listApiGroups.mockResolvedValue([
      { name: 'batch', versions: [{ groupVersion: 'batch/v1', version: 'v1' }] },
      { name: 'apps', versions: [{ groupVersion: 'apps/v1', version: 'v1' }], preferredVersion: { groupVersion: 'apps/v1', version: 'v1' } },
    ]);
    expect(await resolveKind('a', 'Pod')).toMatchObject({ plural: 'pods', group: '' });
    expect(await resolveKind('a', 'Deployment')).toMatchObject({ plural: 'deployments', group: 'apps', version: 'v1' });
  });
});
