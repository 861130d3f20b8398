import { act, fireEvent, render, screen } from '@testing-library/react';
import { MemoryRouter } from 'react-router-dom';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { ClusterProvider } from '@/clusters/ClusterProvider';
import { WorkspaceProvider } from '@/clusters/WorkspaceProvider';
import * as service from '@/service';
import * as search from '@/service/search';
import { KubeSpotlight, SEARCH_PAUSE_MS } from './KubeSpotlight';

vi.mock('@/service', async (original) => ({
  ...(await original<typeof import('@/service')>()),
  listContexts: vi.fn(),
  listWorkspaces: vi.fn(),
}));
vi.mock('@/service/search', async (original) => ({ ...(await original<typeof import('@/service/search')>()), searchResources: vi.fn() }));
vi.mock('@/orchestrator/client', async (original) => ({ ...(await original<typeof import('@/orchestrator/client')>()), getMcpConfig: vi.fn(async () => ({})) }));
const mocked = vi.mocked(service);
const searched = vi.mocked(search.searchResources);

const billing = { namespace: 'shop', group: '', version: 'v1', resourceType: 'configmaps', resourceName: 'billing-settings', namespaced: true };

beforeEach(() => {
  window.localStorage.clear();
  window.localStorage.setItem('current-kube-context', 'dev');
  vi.spyOn(console, 'error').mockImplementation(() => {});
  mocked.listContexts.mockResolvedValue([{ name: 'dev', server: 's', kubeContext: { cluster: 'dev', user: 'u' } }]);
  mocked.listWorkspaces.mockResolvedValue([]);
  vi.useFakeTimers();
});
afterEach(() => {
  vi.useRealTimers();
  vi.clearAllMocks();
});

async function open() {
  render(
    <MemoryRouter>
      <WorkspaceProvider>
        <ClusterProvider>
          <KubeSpotlight />
        </ClusterProvider>
      </WorkspaceProvider>
    </MemoryRouter>,
  );
  await act(async () => {});
  fireEvent.keyDown(window, { key: 'k', ctrlKey: true });
  await act(async () => {});
  return screen.getByRole('textbox', { name: 'Spotlight query' });
}

const wait = (ms: number) => act(async () => void (await vi.advanceTimersByTimeAsync(ms)));

describe('Kube spotlight search', () => {
  it('searches once typing pauses, and aborts a search still running when the text changes', async () => {
    const signals: AbortSignal[] = [];
    searched.mockImplementation((_c, query, _l, _t, _n, signal) => {
      signals.push(signal!);
      // The first search hangs until it is aborted.
      if (query === 'bil') return new Promise((_resolve, reject) => signal!.addEventListener('abort', () => reject(new DOMException('aborted', 'AbortError'))));
      return Promise.resolve({ results: [billing], count: 1, query, cluster: 'dev', source: 'live' });
    });
    const field = await open();
    for (const text of ['bi', 'bil']) {
      fireEvent.change(field, { target: { value: text } });
      await wait(50);
    }
    expect(searched).not.toHaveBeenCalled();
    await wait(SEARCH_PAUSE_MS);
    expect(searched.mock.calls.map((c) => c[1])).toEqual(['bil']);
    fireEvent.change(field, { target: { value: 'bill' } });
    await wait(0);
    expect(signals[0]!.aborted).toBe(true);
    await wait(SEARCH_PAUSE_MS);
    expect(searched.mock.calls.map((c) => c[1])).toEqual(['bil', 'bill']);
    expect(screen.getByText('billing-settings')).toBeTruthy();
    expect(screen.queryByRole('alert')).toBeNull();
  });

  it('a failed search shows its error, not an empty result', async () => {
    searched.mockRejectedValue(new Error('search index unavailable'));
    const field = await open();
    fireEvent.change(field, { target: { value: 'billing' } });
    await wait(SEARCH_PAUSE_MS);
    expect(screen.getByRole('alert').textContent).toBe('Search failed: search index unavailable');
    expect(screen.queryByText(/No resources found/)).toBeNull();
  });
});
