import { act, fireEvent, render, screen } from '@testing-library/react';
import { createMemoryRouter, RouterProvider, useLocation } from 'react-router-dom';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { Toaster } from '@/shared/notices/Toaster';
import { resetToasts } from '@/shared/notices/use-toast';
import * as service from '@/service';
import { ClusterProvider, useCluster } from './ClusterProvider';
import { NamespaceProvider, useNamespace } from './NamespaceProvider';
import { useWorkspace, WorkspaceProvider } from './WorkspaceProvider';
import { WorkspaceSwitcher } from './WorkspaceSwitcher';

vi.mock('@/service', async (original) => ({
  ...(await original<typeof import('@/service')>()),
  listContexts: vi.fn(),
  listWorkspaces: vi.fn(),
  createWorkspace: vi.fn(),
  deleteWorkspace: vi.fn(),
  getMetricsServerStatus: vi.fn(),
  listResources: vi.fn(),
}));
const mocked = vi.mocked(service);
const ctx = (name: string) => ({ name, server: `https://${name}`, kubeContext: { cluster: name, user: 'u' } });

beforeEach(() => {
  window.localStorage.clear();
  resetToasts();
  vi.spyOn(console, 'error').mockImplementation(() => {});
  mocked.listContexts.mockResolvedValue([ctx('a'), ctx('b'), ctx('c')]);
  mocked.listWorkspaces.mockResolvedValue([{ name: 'qa', clusters: [{ name: 'b', context: 'b', server: '' }] }]);
  mocked.getMetricsServerStatus.mockRejectedValue(new Error('no metrics'));
  mocked.listResources.mockResolvedValue([{ metadata: { name: 'default' } }, { metadata: { name: 'kube-system' } }, { metadata: { name: 'apps' } }]);
});
afterEach(() => vi.clearAllMocks());

let hooks: { ns: ReturnType<typeof useNamespace>; cluster: ReturnType<typeof useCluster>; ws: ReturnType<typeof useWorkspace> } | undefined;
function Probe() {
  const location = useLocation();
  hooks = { ns: useNamespace(), cluster: useCluster(), ws: useWorkspace() };
  return <output data-testid="where">{location.pathname + location.search}</output>;
}

async function mount(path = '/') {
  const router = createMemoryRouter(
    [
      {
        path: '*',
        element: (
          <WorkspaceProvider>
            <ClusterProvider>
              <NamespaceProvider>
                <WorkspaceSwitcher />
                <Probe />
                <Toaster />
              </NamespaceProvider>
            </ClusterProvider>
          </WorkspaceProvider>
        ),
      },
    ],
    { initialEntries: [path] },
  );
  render(<RouterProvider router={router} />);
  await act(async () => {});
  return router;
}

describe('namespace state', () => {
  it('selects only the address\'s namespace, and choosing removes the parameter from the address', async () => {
    await mount('/dashboard/explore/pods?namespace=kube-system&x=1');
    expect(mocked.listResources).toHaveBeenCalledWith('a', 'namespaces');
    expect(hooks!.ns.availableNamespaces).toEqual(['apps', 'default', 'kube-system']);
    expect(hooks!.ns.selectedNamespaces).toEqual(['kube-system']);
    act(() => hooks!.ns.setSelectedNamespaces(['apps', 'default']));
    expect(screen.getByTestId('where').textContent).toBe('/dashboard/explore/pods?x=1');
    expect(hooks!.ns.selectedNamespaces).toEqual(['apps', 'default']);
  });

  it('reads the namespaces of a newly chosen cluster', async () => {
    await mount('/');
    expect(hooks!.ns.selectedNamespaces).toHaveLength(3);
    mocked.listResources.mockResolvedValueOnce([{ metadata: { name: 'only-here' } }]);
    await act(async () => hooks!.cluster.setCurrentContext(ctx('b')));
    expect(mocked.listResources).toHaveBeenLastCalledWith('b', 'namespaces');
    expect(hooks!.ns.selectedNamespaces).toEqual(['only-here']);
    expect(screen.getByText('Switched to: b')).toBeTruthy();
  });

  it('says when there is no cluster', async () => {
    mocked.listContexts.mockResolvedValue([]);
    await mount('/');
    expect(hooks!.ns.error).toBe('No cluster context available');
  });

  it('keeps the selection when a fresh read fails, with the failure\'s text', async () => {
    await mount('/');
    mocked.listResources.mockRejectedValueOnce(new Error('Failed to list resources (503): down'));
    await act(async () => hooks!.ns.refreshNamespaces().catch(() => {}));
    expect(hooks!.ns.error).toBe('Failed to list resources (503): down');
    expect(hooks!.ns.selectedNamespaces).toHaveLength(3);
  });

  it.each([
    ['a 500', 500],
    ['a 401', 401],
  ])('after %s at connect says so, tries again, and takes the first list read as a fresh one', async (_what, status) => {
    mocked.listResources.mockRejectedValueOnce(new service.ResourceError(`Failed to list resources (${status})`, status));
    await mount('/');
    expect(hooks!.ns.error).toMatch(new RegExp(`\\(${status}\\).*trying again`));
    expect(hooks!.ns.selectedNamespaces).toEqual([]);
    await vi.waitFor(() => expect(hooks!.ns.selectedNamespaces).toHaveLength(3), { timeout: 3000 });
    expect(hooks!.ns.error).toBeNull();
    expect(hooks!.ns.availableNamespaces).toEqual(['apps', 'default', 'kube-system']);
  });

  it('after a failure at connect takes the picker\'s read as a fresh one', async () => {
    mocked.listResources.mockRejectedValueOnce(new service.ResourceError('Failed to list resources (500)', 500));
    await mount('/');
    expect(hooks!.ns.selectedNamespaces).toEqual([]);
    await act(async () => hooks!.ns.refreshNamespaces());
    expect(hooks!.ns.selectedNamespaces).toHaveLength(3);
    expect(hooks!.ns.error).toBeNull();
  });
});

describe('a user who may not list namespaces', () => {
  const refusal = () => new service.ResourceError('namespaces is forbidden: User "dev" cannot list resource "namespaces" in API group "" at the cluster scope', 403);
  beforeEach(() => {
    mocked.listContexts.mockResolvedValue([{ ...ctx('a'), meta_data: { namespace: 'team-a' } }, ctx('b')]);
    mocked.listResources.mockRejectedValue(refusal());
  });

  it('is told so, starts from the context\'s own namespace, and keeps the names typed for the cluster', async () => {
    await mount('/');
    expect(hooks!.ns.namespacesRefused).toMatch(/namespaces is forbidden/);
    expect(hooks!.ns.error).toBeNull();
    expect(hooks!.ns.availableNamespaces).toEqual(['team-a']);
    expect(hooks!.ns.selectedNamespaces).toEqual(['team-a']);
    let refused: string | null = null;
    act(() => {
      refused = hooks!.ns.addNamespace('Team_B');
    });
    expect(refused).toMatch(/lower-case letters/);
    act(() => {
      hooks!.ns.addNamespace(' team-b ');
    });
    expect(hooks!.ns.availableNamespaces).toEqual(['team-a', 'team-b']);
    expect(hooks!.ns.selectedNamespaces).toEqual(['team-a', 'team-b']);
    // A context without a namespace of its own starts where kubectl does; the names typed on "a" stay on "a".
    await act(async () => hooks!.cluster.setCurrentContext(ctx('b')));
    expect(hooks!.ns.availableNamespaces).toEqual(['default']);
    await act(async () => hooks!.cluster.setCurrentContext({ ...ctx('a'), meta_data: { namespace: 'team-a' } }));
    expect(hooks!.ns.availableNamespaces).toEqual(['team-a', 'team-b']);
    // The picker's fresh read keeps them.
    await act(async () => hooks!.ns.refreshNamespaces());
    expect(hooks!.ns.availableNamespaces).toEqual(['team-a', 'team-b']);
  });

  it('lists the namespaces once allowed to, on the picker\'s fresh read', async () => {
    await mount('/');
    expect(hooks!.ns.namespacesRefused).not.toBeNull();
    mocked.listResources.mockResolvedValue([{ metadata: { name: 'team-a' } }, { metadata: { name: 'team-z' } }]);
    await act(async () => hooks!.ns.refreshNamespaces());
    expect(hooks!.ns.namespacesRefused).toBeNull();
    expect(hooks!.ns.availableNamespaces).toEqual(['team-a', 'team-z']);
    // Every typed name was selected: every listed one is.
    expect(hooks!.ns.selectedNamespaces).toEqual(['team-a', 'team-z']);
  });

  it('honours the address\'s namespace', async () => {
    await mount('/dashboard/explore/pods?namespace=team-c');
    expect(hooks!.ns.availableNamespaces).toEqual(['team-a', 'team-c']);
    expect(hooks!.ns.selectedNamespaces).toEqual(['team-c']);
  });
});

describe('workspaces', () => {
  it('offers only the selected workspace\'s contexts and falls back to "home" for a workspace that is gone', async () => {
    window.localStorage.setItem('selected-workspace', 'qa');
    await mount('/');
    expect(hooks!.cluster.contexts.map((c) => c.name)).toEqual(['b']);
    expect(hooks!.cluster.currentContext?.name).toBe('a');
    mocked.listWorkspaces.mockResolvedValue([]);
    await act(async () => hooks!.ws.refreshWorkspaces());
    expect(hooks!.ws.selectedWorkspace).toBe('home');
    expect(window.localStorage.getItem('selected-workspace')).toBe('home');
    expect(hooks!.cluster.contexts).toHaveLength(3);
  });

  it('deleting the selected workspace selects "home" first, and failures carry the service text', async () => {
    window.localStorage.setItem('selected-workspace', 'qa');
    mocked.deleteWorkspace.mockResolvedValue(undefined);
    await mount('/');
    await act(async () => hooks!.ws.deleteWorkspace('qa'));
    expect(hooks!.ws.selectedWorkspace).toBe('home');
    expect(screen.getByText('Workspace "qa" deleted successfully')).toBeTruthy();
    mocked.createWorkspace.mockRejectedValue(new Error('Failed to create workspace'));
    let failure: unknown;
    await act(async () => hooks!.ws.createWorkspace({ name: 'qa', clusters: [] }).catch((e: unknown) => (failure = e)));
    expect(failure).toEqual(new Error('Failed to create workspace'));
    expect(hooks!.ws.error).toBe('Failed to create workspace');
  });

  it('the switcher shows "Home" with all clusters and each workspace with its summary', async () => {
    await mount('/');
    fireEvent.pointerDown(screen.getByRole('button', { name: 'Workspace' }), { button: 0, ctrlKey: false, pointerType: 'mouse' });
    expect(await screen.findByText('All clusters - 3 clusters')).toBeTruthy();
    expect(screen.getByText('1 cluster - b')).toBeTruthy();
    expect(screen.getByText('Create Workspace')).toBeTruthy();
    expect(screen.getByText('Manage Workspaces')).toBeTruthy();
  });
});
