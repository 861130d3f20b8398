import { act, fireEvent, render, screen, within } from '@testing-library/react';
import { createMemoryRouter, RouterProvider, useLocation } from 'react-router-dom';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { Toaster } from '@/shared/notices/Toaster';
import { resetToasts } from '@/shared/notices/use-toast';
import type { ContextRecord } from '@/service';
import * as service from '@/service';
import { ClusterProvider, useCluster } from './ClusterProvider';
import { HEALTH_DELAY_MS, HomeScreen } from './HomeScreen';
import { WorkspaceProvider } from './WorkspaceProvider';

vi.mock('@/service', async (original) => ({
  ...(await original<typeof import('@/service')>()),
  listContexts: vi.fn(),
  listWorkspaces: vi.fn(),
  getMetricsServerStatus: vi.fn(),
  checkClusterHealth: vi.fn(),
  getClusterVersion: vi.fn(),
  renameContext: vi.fn(),
  deleteContext: vi.fn(),
}));
const mocked = vi.mocked(service);

const ctx = (name: string, source = 'dynamic_cluster'): ContextRecord => ({
  name,
  server: `https://${name}.example:6443`,
  kubeContext: { cluster: `${name}-cluster`, user: name.includes('kind') ? 'kind-user' : 'admin' },
  meta_data: { source, origin: { kubeconfig: '/home/u/.kube/config' } },
});

let contexts: ContextRecord[];

beforeEach(() => {
  window.localStorage.clear();
  window.sessionStorage.setItem('zephranox_home_reloaded', 'true');
  resetToasts();
  vi.spyOn(console, 'error').mockImplementation(() => {});
  contexts = [ctx('alpha', 'kubeconfig'), ctx('kind-beta'), ctx('gamma')];
  mocked.listContexts.mockImplementation(async () => contexts);
  mocked.listWorkspaces.mockResolvedValue([{ name: 'team', clusters: [{ name: 'gamma', context: 'gamma', server: '' }] }]);
  mocked.getMetricsServerStatus.mockResolvedValue({ installed: true, ready: true });
  mocked.checkClusterHealth.mockImplementation(async (name) => (name === 'gamma' ? 'bad_gateway' : 'ok'));
  mocked.getClusterVersion.mockResolvedValue('v1.32.0');
});
afterEach(() => vi.clearAllMocks());

function Where() {
  const location = useLocation();
  return <output data-testid="where">{location.pathname + location.search}</output>;
}

let cluster: ReturnType<typeof useCluster> | undefined;
function Probe() {
  cluster = useCluster();
  return null;
}

async function renderHome() {
  const router = createMemoryRouter(
    [
      {
        path: '/',
        element: (
          <WorkspaceProvider>
            <ClusterProvider>
              <Probe />
              <HomeScreen />
              <Where />
              <Toaster />
            </ClusterProvider>
          </WorkspaceProvider>
        ),
      },
      { path: '/dashboard', element: <Where /> },
    ],
    { initialEntries: ['/'] },
  );
  const view = render(<RouterProvider router={router} />);
  await act(async () => {});
  // The health checks start once the cards are painted.
  await act(() => new Promise((r) => setTimeout(r, HEALTH_DELAY_MS + 20)));
  return view;
}

const cardNames = () => screen.queryAllByTestId('cluster-card').map((c) => within(c).getAllByText(/./)[0]!.textContent);

describe('home screen', () => {
  it('lists the contexts, makes the first one current and stores its name', async () => {
    await renderHome();
    expect(cardNames()).toEqual(['alpha', 'kind-beta', 'gamma']);
    expect(screen.getByText('Selected: alpha')).toBeTruthy();
    expect(window.localStorage.getItem('current-kube-context')).toBe('alpha');
    expect(screen.getByText('No pinned clusters yet. Right-click on a cluster to pin it.')).toBeTruthy();
    expect(screen.getByText('⚠ Bad Gateway')).toBeTruthy();
    expect(screen.getAllByRole('img', { name: 'Kubernetes' })).toHaveLength(3);
  });

  it('falls back to the first context when the stored one is gone', async () => {
    window.localStorage.setItem('current-kube-context', 'deleted-elsewhere');
    await renderHome();
    expect(cluster!.currentContext?.name).toBe('alpha');
    expect(window.localStorage.getItem('current-kube-context')).toBe('alpha');
    contexts = [];
    await act(async () => cluster!.refreshContexts());
    expect(cluster!.currentContext).toBeNull();
    expect(window.localStorage.getItem('current-kube-context')).toBeNull();
    expect(screen.getByText('No available Kubernetes contexts found.')).toBeTruthy();
  });

  it('connects on a double click: current cluster, recent list and the dashboard address', async () => {
    await renderHome();
    fireEvent.doubleClick(screen.getAllByTestId('cluster-card')[1]!);
    await act(async () => {});
    expect(screen.getByTestId('where').textContent).toBe('/dashboard?cluster=kind-beta');
    expect(window.localStorage.getItem('current-kube-context')).toBe('kind-beta');
    const recent = JSON.parse(window.localStorage.getItem('home.recent-connected-clusters')!);
    expect(recent.map((r: { kubeContext: ContextRecord }) => r.kubeContext.name)).toEqual(['kind-beta']);
  });

  it('refuses to connect to a cluster marked "Bad Gateway"', async () => {
    await renderHome();
    fireEvent.doubleClick(screen.getAllByTestId('cluster-card')[2]!);
    expect(await screen.findByText('Connection Failed')).toBeTruthy();
    expect(screen.getByText('Cannot connect to cluster with Bad Gateway status')).toBeTruthy();
    expect(screen.getByTestId('where').textContent).toBe('/');
  });

  it('shows recent connections first and pinned cards apart; drops entries of vanished contexts', async () => {
    window.localStorage.setItem('home.recent-connected-clusters', JSON.stringify([{ kubeContext: ctx('gamma'), connectedAt: 'x' }, { kubeContext: ctx('old'), connectedAt: 'y' }]));
    window.localStorage.setItem('home.pinned-clusters', JSON.stringify([{ id: 'kind-beta', name: 'kind-beta', description: '', type: 'kind' }]));
    await renderHome();
    const pinned = screen.getByRole('region', { name: 'Pinned' });
    expect(within(pinned).getAllByTestId('cluster-card')).toHaveLength(1);
    expect(cardNames()).toEqual(['kind-beta', 'gamma', 'alpha']);
    expect(JSON.parse(window.localStorage.getItem('home.recent-connected-clusters')!)).toHaveLength(1);
    fireEvent.change(screen.getByLabelText('Search cluster'), { target: { value: 'nothing-like-it' } });
    expect(screen.getByText('No clusters match your search criteria.')).toBeTruthy();
    expect(within(pinned).getAllByTestId('cluster-card')).toHaveLength(1);
  });

  it('keeps the workspace\'s own lists and offers only its contexts', async () => {
    window.localStorage.setItem('selected-workspace', 'team');
    window.localStorage.setItem('team.pinned-clusters', 'not json');
    await renderHome();
    expect(cardNames()).toEqual(['gamma']);
    expect(window.localStorage.getItem('team.pinned-clusters')).toBe('[]');
  });

  it('shows the failure with "Retry", and the notice', async () => {
    mocked.listContexts.mockRejectedValueOnce(new Error('Failed to get cluster contexts'));
    await renderHome();
    expect(screen.getAllByText('Failed to get cluster contexts')).toHaveLength(2);
    fireEvent.click(screen.getByText('Retry'));
    await act(async () => {});
    expect(cardNames()).toEqual(['alpha', 'kind-beta', 'gamma']);
  });

  it('deletes an imported context at once, and cleans up', async () => {
    mocked.deleteContext.mockResolvedValue({ message: 'ignored here' });
    window.localStorage.setItem('home.pinned-clusters', JSON.stringify([{ id: 'gamma', name: 'gamma', description: '', type: 'local' }]));
    await renderHome();
    fireEvent.click(screen.getByRole('radio', { name: 'List view' }));
    contexts = [ctx('alpha', 'kubeconfig'), ctx('gamma')];
    fireEvent.click(screen.getByText('kind-beta'));
    fireEvent.click(screen.getByRole('button', { name: 'Delete' }));
    expect(await screen.findByText('Context "kind-beta" deleted successfully')).toBeTruthy();
    expect(mocked.deleteContext).toHaveBeenCalledWith('kind-beta', false);
    await act(async () => {});
    // the pinned card first, then the rest
    expect(cardNames()).toEqual(['gamma', 'alpha']);
    expect(screen.getByText('Select one cluster to get started')).toBeTruthy();
    expect(window.localStorage.getItem('view-mode')).toBe('list');
  });

  it('opens the delete dialog for a context of the user\'s own kubeconfig, switching away from the current one first', async () => {
    mocked.deleteContext.mockResolvedValue({ message: "Context 'alpha' deleted successfully from Zephranox" });
    await renderHome();
    fireEvent.click(screen.getByRole('radio', { name: 'List view' }));
    fireEvent.click(screen.getAllByTestId('cluster-card')[0]!);
    fireEvent.click(screen.getByRole('button', { name: 'Delete' }));
    expect(screen.getByText('Are you sure you want to delete the context "alpha"?')).toBeTruthy();
    expect(screen.getByText('You are deleting your current active context. You need to select another context before proceeding.')).toBeTruthy();
    fireEvent.click(screen.getByRole('checkbox'));
    fireEvent.click(screen.getByRole('button', { name: 'Switch and Delete' }));
    await act(async () => {});
    expect(mocked.deleteContext).toHaveBeenCalledWith('alpha', true);
    expect(cluster!.currentContext?.name).toBe('kind-beta');
    expect(screen.getByText("Context 'alpha' deleted successfully from Zephranox")).toBeTruthy();
  });

  it('checks a new name before renaming, and follows it in the lists', async () => {
    mocked.renameContext.mockResolvedValue({});
    window.localStorage.setItem('home.pinned-clusters', JSON.stringify([{ id: 'gamma', name: 'gamma', description: '', type: 'local' }]));
    await renderHome();
    fireEvent.click(screen.getByRole('radio', { name: 'List view' }));
    fireEvent.click(screen.getAllByTestId('cluster-card')[0]!);
    fireEvent.click(screen.getByRole('button', { name: 'Rename' }));
    const field = screen.getByLabelText('New name');
    const button = () => screen.getByRole('button', { name: 'Rename' }) as HTMLButtonElement;
    expect(button().disabled).toBe(true);
    fireEvent.change(field, { target: { value: 'my gamma' } });
    fireEvent.submit(field.closest('form')!);
    expect(screen.getByRole('alert').textContent).toBe('Context name can only contain letters, numbers, dots, hyphens, and underscores');
    expect(button().disabled).toBe(true);
    fireEvent.change(field, { target: { value: 'gamma-2' } });
    expect(screen.queryByRole('alert')).toBeNull();
    contexts = [ctx('alpha', 'kubeconfig'), ctx('kind-beta'), ctx('gamma-2')];
    fireEvent.click(button());
    expect(await screen.findByText('Context renamed from "gamma" to "gamma-2"')).toBeTruthy();
    expect(mocked.renameContext).toHaveBeenCalledWith('gamma', 'gamma-2');
    await act(async () => {});
    expect(JSON.parse(window.localStorage.getItem('home.pinned-clusters')!)[0]).toMatchObject({ id: 'gamma-2', name: 'gamma-2' });
  });
});
