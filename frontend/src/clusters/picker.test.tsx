import { act, fireEvent, render, screen } from '@testing-library/react';
import { MemoryRouter } from 'react-router-dom';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import * as service from '@/service';
import { ClusterProvider } from './ClusterProvider';
import { NamespacePicker } from './NamespacePicker';
import { NamespaceProvider, useNamespace } from './NamespaceProvider';
import { WorkspaceProvider } from './WorkspaceProvider';

vi.mock('@/service', async (original) => ({
  ...(await original<typeof import('@/service')>()),
  listContexts: vi.fn(),
  listWorkspaces: vi.fn(),
  getMetricsServerStatus: vi.fn(),
  listResources: vi.fn(),
}));
const mocked = vi.mocked(service);
const NAMES = ['alpha', 'beta', 'gamma', 'delta', 'epsilon', 'zeta', 'eta'];

beforeEach(() => {
  vi.useFakeTimers({ shouldAdvanceTime: true });
  vi.spyOn(console, 'error').mockImplementation(() => {});
  mocked.listContexts.mockResolvedValue([{ name: 'c', server: 's', kubeContext: { cluster: 'c', user: 'u' } }]);
  mocked.listWorkspaces.mockResolvedValue([]);
  mocked.getMetricsServerStatus.mockResolvedValue({ installed: false, ready: false });
  mocked.listResources.mockResolvedValue(NAMES.map((name) => ({ metadata: { name } })));
});
afterEach(() => {
  vi.clearAllMocks();
  vi.useRealTimers();
});

let ns: ReturnType<typeof useNamespace> | undefined;
function Probe() {
  ns = useNamespace();
  return null;
}

async function open() {
  render(
    <MemoryRouter>
      <WorkspaceProvider>
        <ClusterProvider>
          <NamespaceProvider>
            <Probe />
            <NamespacePicker />
          </NamespaceProvider>
        </ClusterProvider>
      </WorkspaceProvider>
    </MemoryRouter>,
  );
  await act(async () => {});
  fireEvent.keyDown(window, { key: 'n', ctrlKey: true });
  await act(async () => {});
  return screen.getByRole('dialog');
}

const option = (name: string) => screen.getByRole('option', { name });

describe('namespace picker', () => {
  it('opens with Ctrl+N on a fresh list, in locale order, all selected', async () => {
    await open();
    expect(mocked.listResources).toHaveBeenCalledTimes(2);
    expect(screen.getAllByRole('option').map((o) => o.textContent)).toEqual(['alpha', 'beta', 'delta', 'epsilon', 'eta', 'gamma', 'zeta']);
    expect(screen.getByText('7 selected (7 total)')).toBeTruthy();
  });

  it('moves the highlight by column and row of three and toggles with Enter', async () => {
    const dialog = await open();
    for (const key of ['ArrowDown', 'ArrowDown', 'ArrowRight']) fireEvent.keyDown(dialog, { key });
    // 0, then down a row to 3 ("epsilon"), then right to 4 ("eta")
    expect(option('eta').hasAttribute('data-highlighted')).toBe(true);
    fireEvent.keyDown(dialog, { key: 'Enter' });
    expect(ns!.selectedNamespaces).not.toContain('eta');
    expect(screen.getByText('6 selected (7 total)')).toBeTruthy();
    fireEvent.keyDown(dialog, { key: 'Escape' });
    expect(ns!.isNamespacePickerOpen).toBe(false);
  });

  it('filters 300 ms after the last key; "Select All" takes what the filter shows', async () => {
    await open();
    fireEvent.click(screen.getByText('Clear All'));
    expect(ns!.selectedNamespaces).toEqual([]);
    fireEvent.change(screen.getByPlaceholderText('Search namespaces...'), { target: { value: 'ET' } });
    expect(screen.getAllByRole('option')).toHaveLength(7);
    await act(async () => vi.advanceTimersByTime(300));
    expect(screen.getAllByRole('option').map((o) => o.textContent)).toEqual(['beta', 'eta', 'zeta']);
    fireEvent.click(screen.getByText('Select All'));
    expect(ns!.selectedNamespaces).toEqual(['beta', 'eta', 'zeta']);
    fireEvent.change(screen.getByPlaceholderText('Search namespaces...'), { target: { value: 'nothing' } });
    await act(async () => vi.advanceTimersByTime(300));
    expect(screen.getByText('No namespaces found')).toBeTruthy();
  });

  it('opened before the contexts arrive, it lists the namespaces once the cluster is known', async () => {
    let contexts!: (value: Awaited<ReturnType<typeof service.listContexts>>) => void;
    mocked.listContexts.mockReturnValueOnce(new Promise((resolve) => (contexts = resolve)));
    await open();
    await act(async () => contexts([{ name: 'c', server: 's', kubeContext: { cluster: 'c', user: 'u' } }]));
    await act(async () => {});
    expect(screen.queryByText('Failed to load namespaces')).toBeNull();
    expect(screen.getAllByRole('option')).toHaveLength(7);
  });

  it('offers "Retry" when the fresh list cannot be read', async () => {
    mocked.listResources.mockResolvedValueOnce(NAMES.map((name) => ({ metadata: { name } }))).mockRejectedValueOnce(new Error('down'));
    await open();
    expect(screen.getByText('Failed to load namespaces')).toBeTruthy();
    fireEvent.click(screen.getByText('Retry'));
    await act(async () => {});
    expect(screen.getAllByRole('option')).toHaveLength(7);
  });
});
