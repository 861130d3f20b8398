import { act, fireEvent, render, screen } from '@testing-library/react';
import { MemoryRouter } from 'react-router-dom';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { Toaster } from '@/shared/notices/Toaster';
import { resetToasts } from '@/shared/notices/use-toast';
import * as service from '@/service';
import { ClusterProvider } from './ClusterProvider';
import { ImportDialog } from './ImportDialog';
import { WorkspaceProvider } from './WorkspaceProvider';

vi.mock('@/service', async (original) => ({
  ...(await original<typeof import('@/service')>()),
  listContexts: vi.fn(),
  listWorkspaces: vi.fn(),
  getMetricsServerStatus: vi.fn(),
  uploadKubeconfigContent: vi.fn(),
  uploadKubeconfigFile: vi.fn(),
}));
const mocked = vi.mocked(service);

const YAML = 'apiVersion: v1\nclusters:\n- name: kubernetes\ncontexts:\n- name: existing\n- name: fresh\n';

beforeEach(() => {
  window.localStorage.clear();
  resetToasts();
  vi.useFakeTimers({ shouldAdvanceTime: true });
  vi.spyOn(Math, 'random').mockReturnValue(0.99);
  vi.spyOn(console, 'error').mockImplementation(() => {});
  mocked.listContexts.mockResolvedValue([{ name: 'existing', server: 's', kubeContext: { cluster: 'c', user: 'u' } }]);
  mocked.listWorkspaces.mockResolvedValue([]);
  mocked.getMetricsServerStatus.mockResolvedValue({ installed: false, ready: false });
});
afterEach(() => {
  vi.clearAllMocks();
  vi.useRealTimers();
});

async function mount(onUploaded = vi.fn()) {
  render(
    <MemoryRouter>
      <WorkspaceProvider>
        <ClusterProvider>
          <ImportDialog open onOpenChange={() => {}} onUploaded={onUploaded} />
          <Toaster />
        </ClusterProvider>
      </WorkspaceProvider>
    </MemoryRouter>,
  );
  await act(async () => {});
  return onUploaded;
}

async function paste(text: string, name = '') {
  fireEvent.mouseDown(screen.getByRole('tab', { name: 'Paste YAML' }));
  fireEvent.change(screen.getByLabelText('File Name (optional)'), { target: { value: name } });
  fireEvent.change(screen.getByLabelText('YAML Content'), { target: { value: text } });
  fireEvent.click(screen.getByText('Add YAML Content'));
  // 15 % per 300 ms reaches 100 % in seven steps; the check follows 100 ms later.
  for (let i = 0; i < 8; i++) await act(async () => vi.advanceTimersByTime(300));
  await act(async () => vi.advanceTimersByTime(100));
  await act(async () => {});
}

describe('import dialog', () => {
  it('checks pasted YAML, warns of existing contexts and uploads it under the file name', async () => {
    mocked.uploadKubeconfigContent.mockResolvedValue({ success: true, contextsAdded: ['team-existing', 'team-fresh'], filePath: '/u/team.yaml' });
    const onUploaded = await mount();
    await paste(YAML, 'team.yaml');
    expect(screen.getByText('From text')).toBeTruthy();
    expect(screen.getByText('Warning: Context(s) already exist: existing. The upload adds its own under distinct names.')).toBeTruthy();
    expect(screen.getByText('Contexts: kubernetes, existing, fresh')).toBeTruthy();
    expect(screen.getByText('1 valid')).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: 'Add 1 Kubeconfig' }));
    await act(async () => {});
    expect(mocked.uploadKubeconfigContent).toHaveBeenCalledWith(YAML, 'team');
    expect(screen.getByText('Successfully added 2 context(s) from 1 file(s).')).toBeTruthy();
    expect(onUploaded).toHaveBeenCalledWith(['/u/team.yaml']);
  });

  it('marks an invalid text and keeps the add button off', async () => {
    await mount();
    await paste('kind: Config\n');
    expect(screen.getByText('Missing apiVersion field')).toBeTruthy();
    expect(screen.getByText('0 valid')).toBeTruthy();
    expect(screen.getByText('1 invalid')).toBeTruthy();
    expect((screen.getByRole('button', { name: 'Add Kubeconfigs' }) as HTMLButtonElement).disabled).toBe(true);
  });

  it('stops at the first failed upload, says the service reason and stays open', async () => {
    mocked.uploadKubeconfigContent.mockRejectedValue(new Error('Invalid source name: sourceName holds a control character'));
    const onUploaded = await mount();
    await paste(YAML, 'lab.yaml');
    fireEvent.click(screen.getByRole('button', { name: 'Add 1 Kubeconfig' }));
    await act(async () => {});
    expect(screen.getByText('Error uploading files')).toBeTruthy();
    expect(screen.getByText('Failed to upload lab.yaml: Invalid source name: sourceName holds a control character')).toBeTruthy();
    expect(onUploaded).not.toHaveBeenCalled();
    expect(screen.getByText('Add Kubeconfig Files')).toBeTruthy();
  });
});
