import { act, fireEvent, render, screen, waitFor, within } from '@testing-library/react';
import { MemoryRouter, useLocation } from 'react-router-dom';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import * as service from '@/service';
import { clusterrolebindings, clusterroles, roles, rolebindings } from './kinds/access';
import { NodeHoverCard } from './kinds/NodeHoverCard';
import { NodeList } from './NodeList';
import type { ActionApi, K8sObject, KindDefinition } from './types';

const cluster = { currentContext: { name: 'c1' } as { name: string } | null, isMetricsServerInstalled: true };
vi.mock('@/clusters/ClusterProvider', () => ({ useCluster: () => cluster }));
vi.mock('@/clusters/NamespaceProvider', () => ({ useNamespace: () => ({ selectedNamespaces: [], availableNamespaces: [] }) }));
vi.mock('@/assistant/DrawerProvider', () => ({ useDrawer: () => ({ addResourceContext: () => {} }) }));
vi.mock('@/app/recon/ReconModeProvider', () => ({ useReconMode: () => ({ isReconMode: false }) }));
vi.mock('./DriftAnalysisProvider', () => ({ useDriftAnalysis: () => ({}) }));
vi.mock('@/service', async (original) => ({
  ...(await original<typeof import('@/service')>()),
  listResources: vi.fn(),
  getResource: vi.fn(),
}));
const mocked = vi.mocked(service);

const node = (name: string, cpu: string, memory: string, disk: string): K8sObject => ({
  metadata: { name, creationTimestamp: '2026-01-01T00:00:00Z' },
  status: {
    capacity: { cpu, memory, 'ephemeral-storage': disk, pods: '110' },
    conditions: [
      { type: 'MemoryPressure', status: 'False' },
      { type: 'Ready', status: 'True' },
    ],
    addresses: [{ type: 'InternalIP', address: '10.0.0.7' }],
    nodeInfo: { kubeletVersion: 'v1.30.2', osImage: 'Debian GNU/Linux 12', containerRuntimeVersion: 'containerd://1.7.0', kernelVersion: '6.1.0' },
  },
});

const NODES = [node('n1', '2', '8388608Ki', '52428800Ki'), node('n2', '4', '16777216Ki', '104857600Ki')];
const USAGE = [
  { metadata: { name: 'n1' }, usage: { cpu: '500m', memory: '2097152Ki' } },
  { metadata: { name: 'n2' }, usage: { cpu: '3000000000n', memory: '4194304Ki' } },
];

let nodesReply: () => Promise<K8sObject[]>;
beforeEach(() => {
  cluster.currentContext = { name: 'c1' };
  cluster.isMetricsServerInstalled = true;
  window.localStorage.clear();
  vi.spyOn(console, 'error').mockImplementation(() => {});
  nodesReply = async () => NODES;
  mocked.listResources.mockImplementation(async (_cluster, plural, options) => {
    if (plural === 'nodes' && options?.apiGroup === 'metrics.k8s.io') return USAGE as never;
    if (plural === 'nodes') return (await nodesReply()) as never;
    throw new Error(`unexpected ${plural}`);
  });
});
afterEach(() => vi.clearAllMocks());

function Where() {
  return <output data-testid="where">{useLocation().pathname}</output>;
}

async function mountNodes() {
  render(
    <MemoryRouter initialEntries={['/dashboard/explore/nodes']}>
      <NodeList />
      <Where />
    </MemoryRouter>,
  );
  await act(async () => {});
}

const row = (name: string) => screen.getByRole('button', { name }).closest('tr')!;
const card = (title: string) => screen.getByRole('region', { name: title });
const metricsCalls = () => mocked.listResources.mock.calls.filter(([, , o]) => o?.apiGroup === 'metrics.k8s.io').length;

describe('node list', () => {
  it('shows usage over capacity in the cells and cards, a row click picks the card node and the name opens the node', async () => {
    await mountNodes();
    await waitFor(() => expect(within(row('n2')).getByText('3.00 / 4')).toBeTruthy());
    expect(within(row('n2')).getByText('(75.0%)')).toBeTruthy();
    expect(within(row('n1')).getByText('0.50 / 2')).toBeTruthy();
    expect(within(row('n1')).getByText('8.00 GiB')).toBeTruthy();
    expect(within(row('n1')).getByText('2.00 GiB (25.0%)')).toBeTruthy();

    // The first node at start.
    expect(within(card('CPU')).getByText('CPU · n1')).toBeTruthy();
    expect(within(card('CPU')).getByText('0.50 cores used (25.0%)')).toBeTruthy();
    expect(within(card('Memory')).getByText('8.00 GiB')).toBeTruthy();

    fireEvent.click(within(row('n2')).getByText('v1.30.2'));
    expect(screen.getByTestId('where').textContent).toBe('/dashboard/explore/nodes');
    expect(within(card('CPU')).getByText('4 cores')).toBeTruthy();
    expect(within(card('CPU')).getByText('3.00 cores used (75.0%)')).toBeTruthy();
    expect(within(card('CPU')).getByRole('meter').getAttribute('aria-valuenow')).toBe('75');
    expect(within(card('Memory')).getByText('4.00 GiB used (25.0%)')).toBeTruthy();

    fireEvent.click(screen.getByRole('button', { name: 'n2' }));
    expect(screen.getByTestId('where').textContent).toBe('/dashboard/explore/nodes/n2');
  });

  it('switches the memory and disk cards between GiB and MiB, each on its own', async () => {
    await mountNodes();
    await waitFor(() => expect(within(card('Disk')).getByText('50.00 GiB')).toBeTruthy());
    const memory = within(card('Memory'));
    expect(memory.getByRole('button', { name: 'GiB' }).getAttribute('aria-pressed')).toBe('true');
    fireEvent.click(memory.getByRole('button', { name: 'MiB' }));
    expect(memory.getByText('8192.00 MiB')).toBeTruthy();
    expect(memory.getByText('2048.00 MiB used (25.0%)')).toBeTruthy();
    expect(within(card('Disk')).getByText('50.00 GiB')).toBeTruthy();
    fireEvent.click(within(card('Disk')).getByRole('button', { name: 'MiB' }));
    expect(within(card('Disk')).getByText('51200.00 MiB')).toBeTruthy();
  });

  it('sends no metrics request and shows capacities alone without the metrics server', async () => {
    cluster.isMetricsServerInstalled = false;
    await mountNodes();
    await waitFor(() => expect(within(row('n2')).getByText('4')).toBeTruthy());
    expect(within(row('n2')).getByText('16.00 GiB')).toBeTruthy();
    expect(screen.queryByText(/cores used/)).toBeNull();
    expect(metricsCalls()).toBe(0);
  });

  it('polls every 10 s and keeps the last values when a read fails', async () => {
    vi.useFakeTimers({ shouldAdvanceTime: true });
    try {
      await mountNodes();
      await waitFor(() => expect(within(row('n1')).getByText('0.50 / 2')).toBeTruthy());
      const before = metricsCalls();
      mocked.listResources.mockImplementation(async (_c, plural, options) => {
        if (options?.apiGroup === 'metrics.k8s.io') throw new Error('Service Unavailable');
        return (plural === 'nodes' ? NODES : []) as never;
      });
      await act(async () => vi.advanceTimersByTime(10_000));
      expect(metricsCalls()).toBe(before + 1);
      expect(console.error).toHaveBeenCalledWith('Failed to fetch metrics: Service Unavailable');
      expect(within(row('n1')).getByText('0.50 / 2')).toBeTruthy();
    } finally {
      vi.useRealTimers();
    }
  });

  it.each([
    ['a failed load', () => Promise.reject(new Error('boom')), true, 'Failed to fetch nodes'],
    ['no cluster', () => Promise.resolve([]), false, 'No cluster context available'],
  ])('tells of %s', async (_what, reply, hasCluster, text) => {
    nodesReply = reply as () => Promise<K8sObject[]>;
    if (!hasCluster) cluster.currentContext = null;
    await mountNodes();
    await waitFor(() => expect(screen.getByText(text)).toBeTruthy());
  });
});

describe('pod list node hover card', () => {
  it('reads the node once on hover, shows its card and opens the node on click', async () => {
    mocked.getResource.mockResolvedValue(NODES[0] as never);
    const onOpen = vi.fn();
    render(<NodeHoverCard name="n1" cluster="c1" onOpen={onOpen} />);
    const link = screen.getByRole('button', { name: 'n1' });
    expect(screen.queryByRole('tooltip')).toBeNull();
    fireEvent.mouseEnter(link.parentElement!);
    const tip = await screen.findByRole('tooltip');
    await waitFor(() => expect(within(tip).getByText('Ready')).toBeTruthy());
    for (const [label, value] of [
      ['CPU:', '2'],
      ['Memory:', '8.00 GiB'],
      ['Pods:', '110'],
      ['OS:', 'Debian GNU/Linux 12'],
      ['Kubelet:', 'v1.30.2'],
      ['Runtime:', 'containerd://1.7.0'],
      ['Kernel:', '6.1.0'],
      ['Internal IP:', '10.0.0.7'],
    ] as [string, string][]) {
      expect(within(tip).getByText(label).nextElementSibling?.textContent).toBe(value);
    }
    expect(within(tip).getByText('InternalIP')).toBeTruthy();
    expect(within(tip).getByText('Conditions')).toBeTruthy();
    expect(within(tip).getByText('MemoryPressure: False')).toBeTruthy();
    expect(within(tip).getByText('Click to view node details page')).toBeTruthy();

    fireEvent.mouseLeave(link.parentElement!);
    expect(screen.queryByRole('tooltip')).toBeNull();
    fireEvent.mouseEnter(link.parentElement!);
    expect(await screen.findByRole('tooltip')).toBeTruthy();
    expect(mocked.getResource).toHaveBeenCalledTimes(1);
    expect(mocked.getResource).toHaveBeenCalledWith('c1', 'nodes', 'n1');

    fireEvent.click(link);
    expect(onOpen).toHaveBeenCalledTimes(1);
  });
});

describe('cluster role and binding context menus', () => {
  const object = (name: string, namespace?: string): K8sObject => ({ metadata: { name, ...(namespace ? { namespace } : {}) } });
  function entries(def: KindDefinition, targets: K8sObject[]) {
    const api = { targets, navigate: vi.fn(), view: vi.fn(), confirmDelete: vi.fn() } as unknown as ActionApi;
    const list = def.contextMenu!.entries(api, targets[0]!);
    return { api, list, get: (label: string) => list.find((e) => e.label === label) };
  }

  it.each([
    ['clusterroles', clusterroles, 'System ClusterRoles cannot be deleted', 'System ClusterRoles are managed by Kubernetes'],
    ['clusterrolebindings', clusterrolebindings, 'System ClusterRoleBindings cannot be deleted', 'System ClusterRoleBindings are managed by Kubernetes'],
  ])('%s: a system object disables Delete and says who manages it', (_plural, def, tooltip, caption) => {
    const system = entries(def, [object('admin'), object('system:node')]);
    expect(system.get('Delete')).toMatchObject({ disabled: true, tooltip });
    expect(system.get(caption)).toMatchObject({ disabled: true });
    const plain = entries(def, [object('admin')]);
    expect(plain.get('Delete')?.disabled).toBeFalsy();
    expect(plain.get(caption)).toBeUndefined();
  });

  it.each([
    ['roles', roles, object('reader', 'ns1')],
    ['rolebindings', rolebindings, object('bind', 'ns1')],
    ['clusterrolebindings', clusterrolebindings, object('bind')],
  ])('%s: the entries whose forms do not exist yet stay out', (_plural, def, target) => {
    const { get } = entries(def, [target]);
    expect(get('Create RoleBinding')).toBeUndefined();
    expect(get('Add Subject')).toBeUndefined();
  });
});
