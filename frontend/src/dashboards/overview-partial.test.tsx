// The overview of a user whose rights stop at some kinds: what could not be
// read is "—" with the reason, never 0, and nothing offers an install that
// the state of the cluster does not call for.
import { render, screen, within } from '@testing-library/react';
import { MemoryRouter } from 'react-router-dom';
import { beforeEach, describe, expect, it, vi } from 'vitest';
import * as service from '@/service';
import * as metrics from '@/service/metrics';
import * as security from '@/service/security';
import { DashboardOverview } from './overview/DashboardOverview';

const cluster = { currentContext: { name: 'dev' }, isMetricsServerInstalled: false, metricsServerNotReady: null as string | null };
vi.mock('@/clusters/ClusterProvider', () => ({ useCluster: () => cluster }));
vi.mock('@/service', async (original) => ({ ...(await original<typeof import('@/service')>()), listResources: vi.fn(), kubeProxyRequest: vi.fn() }));
vi.mock('@/service/metrics', async (original) => ({ ...(await original<typeof import('@/service/metrics')>()), getOpenCostStatus: vi.fn(), getNodeMetrics: vi.fn() }));
vi.mock('@/service/security', async (original) => ({ ...(await original<typeof import('@/service/security')>()), getClusterReport: vi.fn() }));
vi.mock('@/dashboards/tools/MetricsServerInstallDialog', () => ({ MetricsServerInstallDialog: () => null }));

const forbidden = (plural: string) => new service.ResourceError(`${plural} is forbidden: User "dev" cannot list resource "${plural}" in API group "" at the cluster scope`, 403);

beforeEach(() => {
  vi.spyOn(console, 'error').mockImplementation(() => {});
  cluster.metricsServerNotReady = null;
  vi.mocked(service.listResources).mockImplementation(async (_c, plural) => {
    if (plural === 'nodes') return [{ metadata: { name: 'node-1' }, status: { capacity: { cpu: '4', memory: '8Gi' } } }];
    throw forbidden(plural);
  });
  vi.mocked(metrics.getOpenCostStatus).mockRejectedValue(new Error('failed to get OpenCost status: deployments.apps is forbidden'));
  vi.mocked(security.getClusterReport).mockResolvedValue({
    popeye: {
      report_time: '',
      score: 100,
      grade: 'A',
      sections: [{ linter: 'configmaps', gvr: 'v1/configmaps', tally: { ok: 3, info: 0, warning: 0, error: 0, score: 100 }, issues: {} }],
      unread: ['pods', 'secrets'],
      errors: { pods: 'pods is forbidden', secrets: 'secrets is forbidden' },
    },
    ClusterName: 'dev',
    ContextName: 'dev',
  } as unknown as Awaited<ReturnType<typeof security.getClusterReport>>);
});

const mount = () =>
  render(
    <MemoryRouter>
      <DashboardOverview />
    </MemoryRouter>,
  );

describe('the overview with partial rights', () => {
  it('shows "—" and the reason for every figure it could not read', async () => {
    mount();
    const pods = await screen.findByTestId('pods-card');
    await within(pods).findByText('Could not read pods: forbidden');
    expect(screen.getByTestId('pods-figure').textContent).toBe('—');
    expect(screen.getByTestId('namespaces-figure').textContent).toBe('—');
    expect(await screen.findByText('Could not read events: forbidden')).toBeTruthy();
    expect(screen.getByTestId('events-warnings').textContent).toBe('—');
    expect(screen.queryByText('No warning events found')).toBeNull();
    expect((await screen.findByTestId('node-running')).textContent).toBe('Pods: — (could not read pods: forbidden)');
  });

  it('shows what was read with no grade when most kinds could not be read, and names those', async () => {
    mount();
    expect((await screen.findByTestId('report-unread')).textContent).toBe('Not graded, could not be read: pods (forbidden), secrets (forbidden)');
    expect(screen.getByText('All checks passed on what could be read')).toBeTruthy();
    expect(screen.queryByText('Cluster follows security best practices')).toBeNull();
    // One kind read of three: no grade, no score.
    expect(screen.getByTestId('report-ungraded').textContent).toBe('No grade: only 1 of 3 kinds could be read');
    expect(screen.queryByText(/^Grade /)).toBeNull();
    expect(screen.queryByText('100')).toBeNull();
  });

  it('grades a report that read most of the kinds', async () => {
    const report = (await security.getClusterReport('dev'))!;
    const sections = Array.from({ length: 3 }, (_, i) => ({ ...report.popeye.sections[0]!, linter: `kind-${i}` }));
    vi.mocked(security.getClusterReport).mockResolvedValue({ ...report, popeye: { ...report.popeye, sections } } as typeof report);
    mount();
    expect((await screen.findByText('Grade A')).textContent).toBe('Grade A');
    expect(screen.queryByTestId('report-ungraded')).toBeNull();
  });

  it('gives the cost status its reason and offers no install while the add-on is not known to be absent', async () => {
    mount();
    const card = await screen.findByTestId('cost-card');
    await within(card).findByText('failed to get OpenCost status: deployments.apps is forbidden');
    expect(within(card).queryByText('Install OpenCost')).toBeNull();
    expect(within(card).queryByText('Not Configured')).toBeNull();
  });

  it('shows no cost figure while the cost tool answers its allocation with a failure, and says why', async () => {
    vi.mocked(metrics.getOpenCostStatus).mockResolvedValue({ installed: true } as Awaited<ReturnType<typeof metrics.getOpenCostStatus>>);
    vi.mocked(service.kubeProxyRequest).mockRejectedValue(new Error('Request failed (503): no endpoints available for service "opencost"'));
    mount();
    const card = await screen.findByTestId('cost-card');
    await within(card).findByText('Could not read the cost allocation');
    expect(within(card).getByText(/503.*no endpoints/)).toBeTruthy();
    expect(screen.getByTestId('cost-total').textContent).toBe('—');
    expect(card.textContent).not.toMatch(/\$0\.00/);
  });

  it('calls a registered metrics API that is not Available "Not Ready", with its reason, and offers no install', async () => {
    cluster.metricsServerNotReady = 'FailedDiscoveryCheck: failing or missing response';
    mount();
    expect((await screen.findByTestId('metrics-not-ready')).textContent).toBe('Metrics API Not Ready: FailedDiscoveryCheck: failing or missing response');
    expect(screen.queryByTestId('metrics-server-chip')).toBeNull();
  });
});
