import { act, fireEvent, render, screen } from '@testing-library/react';
import { createMemoryRouter, RouterProvider, useLocation } from 'react-router-dom';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { ClusterProvider, useCluster } from '@/clusters/ClusterProvider';
import { WorkspaceProvider } from '@/clusters/WorkspaceProvider';
import * as service from '@/service';
import { DashboardFrame } from './DashboardFrame';

vi.mock('@/service', async (original) => ({
  ...(await original<typeof import('@/service')>()),
  listContexts: vi.fn(),
  listWorkspaces: vi.fn(),
  getMetricsServerStatus: vi.fn(),
  kubeProxyRequest: vi.fn(),
}));
const mocked = vi.mocked(service);
const ctx = (name: string) => ({ name, server: `https://${name}`, kubeContext: { cluster: `${name}-eks`, user: 'u' } });

beforeEach(() => {
  window.localStorage.clear();
  vi.spyOn(console, 'error').mockImplementation(() => {});
  mocked.listContexts.mockResolvedValue([ctx('plain'), ctx('with-argo')]);
  mocked.listWorkspaces.mockResolvedValue([]);
  mocked.getMetricsServerStatus.mockResolvedValue({ installed: false, ready: false });
  mocked.kubeProxyRequest.mockImplementation(async (cluster) => {
    if (cluster === 'with-argo') return { kind: 'APIResourceList', resources: [{ name: 'applications' }] };
    throw new Error('Failed to proxy request: 404 page not found');
  });
});
afterEach(() => vi.clearAllMocks());

let cluster: ReturnType<typeof useCluster> | undefined;
function Where() {
  cluster = useCluster();
  const location = useLocation();
  return <output data-testid="where">{location.pathname}</output>;
}

async function mount(path: string) {
  const router = createMemoryRouter(
    [
      {
        path: '/dashboard',
        element: (
          <WorkspaceProvider>
            <ClusterProvider>
              <DashboardFrame />
              <Where />
            </ClusterProvider>
          </WorkspaceProvider>
        ),
        children: [{ path: '*', element: null }],
      },
    ],
    { initialEntries: [path] },
  );
  render(<RouterProvider router={router} />);
  await act(async () => {});
}

describe('dashboard frame', () => {
  it('offers "Integrations" only while the current cluster serves the Argo API group', async () => {
    await mount('/dashboard');
    fireEvent.click(screen.getByText('Advanced Features'));
    expect(screen.queryByText('Integrations')).toBeNull();
    expect(mocked.kubeProxyRequest).toHaveBeenCalledWith('plain', 'apis/argoproj.io/v1alpha1', 'GET');
    await act(async () => cluster!.setCurrentContext(ctx('with-argo')));
    fireEvent.click(screen.getByText('Integrations'));
    expect(screen.getByTestId('where').textContent).toBe('/dashboard/integrations/argo');
  });

  it('follows the route with its selection, remembers visits and collapses with Ctrl+S', async () => {
    await mount('/dashboard/explore/pods');
    expect(screen.getByText('Pods').getAttribute('aria-current')).toBe('page');
    expect(JSON.parse(window.localStorage.getItem('recent-visited-resources')!)[0]).toMatchObject({ id: 'pods', label: 'Pods', path: '/dashboard/explore/pods' });
    fireEvent.click(screen.getByText('Storage'));
    fireEvent.click(screen.getByText('Storage Classes'));
    expect(screen.getByTestId('where').textContent).toBe('/dashboard/explore/storageclasses');
    expect(JSON.parse(window.localStorage.getItem('sidebar-selected-item')!)).toBe('storageclasses');
    fireEvent.keyDown(window, { key: 'S', ctrlKey: true });
    expect(screen.getByRole('button', { name: 'Expand sidebar' }).getAttribute('title')).toBe('Expand Sidebar ⌘ + S');
    expect(window.localStorage.getItem('sidebar-collapsed')).toBe('true');
  });

  it('shows the current cluster with the eks rule, and "No cluster selected" without one', async () => {
    await mount('/dashboard');
    expect(screen.getByRole('img', { name: 'AWS' })).toBeTruthy();
    expect(screen.getByText('plain-eks')).toBeTruthy();
    mocked.listContexts.mockResolvedValue([]);
    await act(async () => cluster!.refreshContexts());
    expect(screen.getByText('No cluster selected')).toBeTruthy();
    expect(screen.getByText('Click to select a cluster')).toBeTruthy();
  });
});
