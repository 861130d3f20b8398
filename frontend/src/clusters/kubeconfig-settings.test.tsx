import { act, fireEvent, render, screen } from '@testing-library/react';
import { MemoryRouter } from 'react-router-dom';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { Toaster } from '@/shared/notices/Toaster';
import { resetToasts } from '@/shared/notices/use-toast';
import * as orchestrator from '@/orchestrator';
import * as service from '@/service';
import { ClusterProvider } from './ClusterProvider';
import { KubeconfigSettings } from './KubeconfigSettings';
import { WorkspaceProvider } from './WorkspaceProvider';

vi.mock('@/service', async (original) => ({
  ...(await original<typeof import('@/service')>()),
  listContexts: vi.fn(),
  listWorkspaces: vi.fn(),
  getMetricsServerStatus: vi.fn(),
  validateKubeconfigPath: vi.fn(),
  listUploadedContexts: vi.fn(),
  deleteContext: vi.fn(),
}));
vi.mock('@/orchestrator', async (original) => ({
  ...(await original<typeof import('@/orchestrator')>()),
  getConfig: vi.fn(),
  patchConfig: vi.fn(),
}));
const svc = vi.mocked(service);
const orch = vi.mocked(orchestrator);

beforeEach(() => {
  window.localStorage.clear();
  resetToasts();
  vi.spyOn(console, 'error').mockImplementation(() => {});
  svc.listContexts.mockResolvedValue([{ name: 'a', server: 's', kubeContext: { cluster: 'a', user: 'u' } }]);
  svc.listWorkspaces.mockResolvedValue([]);
  svc.getMetricsServerStatus.mockResolvedValue({ installed: false, ready: false });
  orch.getConfig.mockResolvedValue({ kubeconfig: { path: '/home/u/.kube/config', externalPaths: ['/work/team/config'], contextAutoRefresh: false } });
  orch.patchConfig.mockResolvedValue(undefined);
});
afterEach(() => vi.clearAllMocks());

async function mount() {
  render(
    <MemoryRouter>
      <WorkspaceProvider>
        <ClusterProvider>
          <KubeconfigSettings />
          <Toaster />
        </ClusterProvider>
      </WorkspaceProvider>
    </MemoryRouter>,
  );
  await act(async () => {});
}

describe('"/settings/kubeconfig"', () => {
  it('shows the sources with their counts', async () => {
    await mount();
    expect(screen.getByText('Kubeconfig Sources')).toBeTruthy();
    expect(screen.getByText('2 files • 1 contexts')).toBeTruthy();
    expect(screen.getByText('/work/team/config')).toBeTruthy();
  });

  it('validates an entered path, appends it and writes it back', async () => {
    svc.validateKubeconfigPath.mockResolvedValue({ contextCount: 3 });
    await mount();
    fireEvent.click(screen.getByText('Enter Path'));
    fireEvent.change(screen.getByLabelText('Path to kubeconfig file or directory'), { target: { value: '  /opt/kube/config ' } });
    fireEvent.click(screen.getByText('Add Path'));
    expect(await screen.findByText('Valid kubeconfig with 3 contexts added successfully.')).toBeTruthy();
    expect(svc.validateKubeconfigPath).toHaveBeenCalledWith('/opt/kube/config');
    expect(orch.patchConfig).toHaveBeenCalledWith({ kubeconfig: { externalPaths: ['/work/team/config', '/opt/kube/config'] } });
  });

  it('refuses a path the service cannot validate', async () => {
    svc.validateKubeconfigPath.mockRejectedValue(new Error('Path does not exist'));
    await mount();
    fireEvent.click(screen.getByText('Enter Path'));
    fireEvent.change(screen.getByLabelText('Path to kubeconfig file or directory'), { target: { value: '/nope' } });
    fireEvent.click(screen.getByText('Add Path'));
    expect(await screen.findByText('Invalid path')).toBeTruthy();
    expect(screen.getByText('Path does not exist')).toBeTruthy();
    expect(orch.patchConfig).not.toHaveBeenCalled();
  });

  it('removes a path with the uploaded contexts named after it', async () => {
    svc.listUploadedContexts.mockResolvedValue([{ name: 'team-dev' }, { name: 'other-dev' }]);
    svc.deleteContext.mockResolvedValue({});
    await mount();
    fireEvent.click(screen.getByText('Remove'));
    expect(await screen.findByText('External path and associated contexts have been removed successfully.')).toBeTruthy();
    expect(orch.patchConfig).toHaveBeenCalledWith({ kubeconfig: { externalPaths: [] } });
    expect(svc.deleteContext.mock.calls).toEqual([['team-dev', false]]);
  });

  it('puts the path back when the write fails', async () => {
    orch.patchConfig.mockRejectedValue(new Error('Failed to patch config: 500 Internal Server Error'));
    await mount();
    fireEvent.click(screen.getByText('Remove'));
    expect(await screen.findByText('Could not remove the external path. Please try again.')).toBeTruthy();
    expect(screen.getByText('/work/team/config')).toBeTruthy();
  });
});
