// The monitoring page before Prometheus first answers: a loading state, not
// cards that read 0 and DEGRADED, then the cards or the missing notice.
import { render, screen } from '@testing-library/react';
import { MemoryRouter } from 'react-router-dom';
import { beforeEach, describe, expect, it, vi } from 'vitest';
import * as service from '@/service';
import { MonitoringPage } from './MonitoringPage';

vi.mock('@/clusters/ClusterProvider', () => ({ useCluster: () => ({ currentContext: { name: 'dev' } }) }));
vi.mock('../tools/connection', async (original) => ({
  ...(await original<typeof import('../tools/connection')>()),
  loadConnection: async () => ({ connection: { namespace: 'monitoring', service: 'prometheus:9090' } }),
}));
vi.mock('../tools/ToolDashboardDialog', () => ({ ToolDashboardDialog: () => null }));
vi.mock('../tools/ServiceProxySettingsDialog', () => ({ ServiceProxySettingsDialog: () => null }));
vi.mock('../tools/DemoVideoDialog', () => ({ DemoVideoDialog: () => null }));
vi.mock('./UsageDrawer', () => ({ CpuUsageDrawer: () => null, MemoryUsageDrawer: () => null }));
vi.mock('@/service', async (original) => ({
  ...(await original<typeof import('@/service')>()),
  prometheusQuery: vi.fn(),
  prometheusRangeQuery: vi.fn(),
  prometheusRequest: vi.fn(),
}));

const mocked = vi.mocked(service);
let answer: (ok: boolean) => void;

beforeEach(() => {
  vi.spyOn(console, 'error').mockImplementation(() => {});
  // Every query waits for the test's word: an answer, or a refusal from no Prometheus.
  const gate = new Promise<boolean>((resolve) => (answer = resolve));
  const reply = () => gate.then((ok) => (ok ? { status: 'success', data: { result: [] } } : Promise.reject(new Error('no endpoints available for service'))));
  mocked.prometheusQuery.mockImplementation(reply as never);
  mocked.prometheusRangeQuery.mockImplementation(reply as never);
  mocked.prometheusRequest.mockImplementation(reply as never);
});

const mount = () =>
  render(
    <MemoryRouter>
      <MonitoringPage />
    </MemoryRouter>,
  );

describe('the monitoring page before the first answer', () => {
  it.each([
    ['Prometheus answers: the cards', true, () => screen.findAllByText(/HEALTHY|DEGRADED/)],
    ['nothing answers: the missing notice', false, () => screen.findByTestId('prometheus-missing')],
  ] as const)('shows a loading state, then %s', async (_what, ok, next) => {
    mount();
    await screen.findByTestId('monitoring-loading');
    expect(screen.queryByText('DEGRADED')).toBeNull();
    answer(ok);
    await next();
    expect(screen.queryByTestId('monitoring-loading')).toBeNull();
  });
});
