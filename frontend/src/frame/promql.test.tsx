import { act, fireEvent, render, screen } from '@testing-library/react';
import { MemoryRouter } from 'react-router-dom';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { ClusterProvider } from '@/clusters/ClusterProvider';
import { WorkspaceProvider } from '@/clusters/WorkspaceProvider';
import * as service from '@/service';
import { PromQLSpotlight } from './PromQLSpotlight';

vi.mock('@/service', async (original) => ({
  ...(await original<typeof import('@/service')>()),
  listContexts: vi.fn(),
  listWorkspaces: vi.fn(),
  getMetricsServerStatus: vi.fn(),
  kubeProxyRequest: vi.fn(),
}));
const mocked = vi.mocked(service);
const BASE = 'api/v1/namespaces/monitoring/services/kube-prometheus-stack-prometheus%3A9090/proxy/api/v1/';

beforeEach(() => {
  window.localStorage.clear();
  vi.spyOn(console, 'error').mockImplementation(() => {});
  mocked.listContexts.mockResolvedValue([{ name: 'dev', server: 's', kubeContext: { cluster: 'dev', user: 'u' } }]);
  mocked.listWorkspaces.mockResolvedValue([]);
  mocked.getMetricsServerStatus.mockResolvedValue({ installed: false, ready: false });
  mocked.kubeProxyRequest.mockImplementation(async (_cluster, path) => {
    if (path.endsWith('/metadata')) return { status: 'success', data: { up: [], node_load1: [], node_cpu_seconds_total: [] } };
    if (path.includes('/query?query=')) {
      if (path.includes('bad')) return { status: 'error', error: 'parse error at char 4' };
      return { status: 'success', data: { result: [{ metric: { job: 'api', instance: 'a:9090' }, value: [1700000000, '1'] }] } };
    }
    return {};
  });
});
afterEach(() => vi.clearAllMocks());

async function open() {
  render(
    <MemoryRouter>
      <WorkspaceProvider>
        <ClusterProvider>
          <PromQLSpotlight />
        </ClusterProvider>
      </WorkspaceProvider>
    </MemoryRouter>,
  );
  await act(async () => {});
  fireEvent.keyDown(window, { key: 'p', metaKey: true });
  await act(async () => {});
  return screen.getByPlaceholderText('Search for Prometheus queries...');
}

describe('PromQL spotlight', () => {
  it('reads the metadata of the default Prometheus, runs a query in PromQL mode and shows its series', async () => {
    const field = await open();
    expect(mocked.kubeProxyRequest).toHaveBeenCalledWith('dev', `${BASE}metadata`, 'GET');
    expect(screen.getByText('Metrics (3)')).toBeTruthy();
    fireEvent.keyDown(field, { key: 'Tab' });
    const promql = screen.getByPlaceholderText('Enter PromQL query...');
    expect(screen.getByText('Type a PromQL query and press Enter to execute')).toBeTruthy();
    fireEvent.change(promql, { target: { value: 'node' } });
    expect(screen.getAllByRole('button', { name: /^node_/ })).toHaveLength(2);
    fireEvent.change(promql, { target: { value: ' up{job="api"} ' } });
    fireEvent.keyDown(promql, { key: 'Enter' });
    await act(async () => {});
    expect(mocked.kubeProxyRequest).toHaveBeenLastCalledWith('dev', `${BASE}query?query=${encodeURIComponent('up{job="api"}')}`, 'GET');
    expect(screen.getByText('Query Results (1 series)')).toBeTruthy();
    expect(screen.getByText('job="api", instance="a:9090"')).toBeTruthy();
  });

  it('shows the answer\'s error, and leaves PromQL mode with Backspace in an empty field; Escape closes', async () => {
    const field = await open();
    fireEvent.keyDown(field, { key: 'Tab' });
    const promql = screen.getByPlaceholderText('Enter PromQL query...');
    fireEvent.change(promql, { target: { value: 'bad(' } });
    fireEvent.keyDown(promql, { key: 'Enter' });
    expect(await screen.findByText('parse error at char 4')).toBeTruthy();
    fireEvent.change(promql, { target: { value: '' } });
    fireEvent.keyDown(promql, { key: 'Backspace' });
    expect(screen.getByPlaceholderText('Search for Prometheus queries...')).toBeTruthy();
    fireEvent.keyDown(window, { key: 'Escape' });
    expect(screen.queryByRole('dialog')).toBeNull();
  });
});
