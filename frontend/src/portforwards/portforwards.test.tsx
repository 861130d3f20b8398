import { act, fireEvent, render, screen, waitFor, within } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { Toaster } from '@/shared/notices/Toaster';
import { resetToasts } from '@/shared/notices/use-toast';
import * as service from '@/service';
import type { KubeObject, PortForwardRecord } from '@/service';
import { PortForwardButton } from './PortForwardButton';
import { PortForwardDialog } from './PortForwardDialog';
import { PortForwardsScreen } from './PortForwardsScreen';
import { randomLocalPort, resolveTargetPort } from './targets';

vi.mock('@/service', async (original) => ({
  ...(await original<typeof import('@/service')>()),
  fetchPortForwards: vi.fn(),
  beginPortForward: vi.fn(),
  endPortForward: vi.fn(),
  listResources: vi.fn(),
  openExternalUrl: vi.fn(),
}));
let recon = false;
let current: { name: string } | null = { name: 'dev' };
vi.mock('@/app/recon/ReconModeProvider', async (original) => ({
  ...(await original<typeof import('@/app/recon/ReconModeProvider')>()),
  useReconMode: () => ({ isReconMode: recon, isLoading: false, setReconMode: async () => {} }),
}));
vi.mock('@/clusters/ClusterProvider', () => ({ useCluster: () => ({ currentContext: current }) }));
const openBrowserWithUrl = vi.fn();
vi.mock('@/terminal/TerminalProvider', () => ({ useTerminal: () => ({ openBrowserWithUrl }) }));
const mocked = vi.mocked(service);

const record = (id: string, status: string, extra: Partial<PortForwardRecord> = {}): PortForwardRecord => ({
  id,
  pod: 'web-1',
  service: 'web',
  serviceNamespace: 'default',
  namespace: 'default',
  cluster: 'dev',
  port: '8080',
  targetPort: '80',
  status,
  error: '',
  ...extra,
});

beforeEach(() => {
  recon = false;
  current = { name: 'dev' };
  resetToasts();
  mocked.openExternalUrl.mockResolvedValue({});
});
afterEach(() => vi.clearAllMocks());

describe('port-forward screen', () => {
  it('sends nothing without a cluster and shows the empty text', async () => {
    current = null;
    render(<PortForwardsScreen />);
    expect(await screen.findByText(/No active port forwards found/)).toBeTruthy();
    expect(mocked.fetchPortForwards).not.toHaveBeenCalled();
  });

  it('gives up on a service that never answers and shows the error view', async () => {
    mocked.fetchPortForwards.mockImplementation(
      (_cluster, signal) => new Promise((_resolve, reject) => signal?.addEventListener('abort', () => reject(new Error('The operation was aborted.')))),
    );
    render(<PortForwardsScreen loadTimeoutMs={50} />);
    expect(screen.getByRole('status', { name: 'Loading port forwards' })).toBeTruthy();
    const alert = await screen.findByRole('alert');
    expect(alert.textContent).toBe('Failed to get port forwards: the service did not answer within 0.05 s');
    expect(screen.getByRole('button', { name: 'Refresh' })).toBeTruthy();
    expect(screen.getByText(/No active port forwards found/)).toBeTruthy();
  });

  it('stops a running row in place and deletes another', async () => {
    mocked.fetchPortForwards.mockResolvedValue([record('a', 'Running'), record('b', 'Stopped', { service: '' })]);
    mocked.endPortForward.mockResolvedValue();
    render(
      <>
        <PortForwardsScreen />
        <Toaster />
      </>,
    );
    const rows = await screen.findAllByRole('row');
    expect(within(rows[2]!).getByText('-')).toBeTruthy();
    expect(within(rows[2]!).queryByLabelText('Stop port forward')).toBeNull();
    fireEvent.click(within(rows[1]!).getByLabelText('Stop port forward'));
    expect(await screen.findByText('Port Forward 8080 → 80')).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: 'Stop' }));
    expect(await screen.findByText('Port Forward Stopped')).toBeTruthy();
    expect(mocked.endPortForward).toHaveBeenLastCalledWith({ id: 'a', cluster: 'dev', stopOrDelete: true });
    expect(within(screen.getAllByRole('row')[1]!).getByText('Stopped')).toBeTruthy();
    fireEvent.click(within(screen.getAllByRole('row')[2]!).getByLabelText('Delete port forward'));
    fireEvent.click(await screen.findByRole('button', { name: 'Delete' }));
    await waitFor(() => expect(screen.getAllByRole('row')).toHaveLength(2));
    expect(mocked.endPortForward).toHaveBeenLastCalledWith({ id: 'b', cluster: 'dev', stopOrDelete: false });
    expect(mocked.fetchPortForwards).toHaveBeenCalledTimes(1);
  });

  it('opens a running forward in a browser tab named after its service', async () => {
    mocked.fetchPortForwards.mockResolvedValue([record('a', 'Running'), record('b', 'Running', { service: '', port: '9090' })]);
    render(<PortForwardsScreen />);
    const rows = await screen.findAllByRole('row');
    fireEvent.click(within(rows[1]!).getByLabelText('Open in browser'));
    fireEvent.click(within(rows[2]!).getByLabelText('Open in browser'));
    expect(openBrowserWithUrl.mock.calls).toEqual([
      [service.localForwardAddress('8080'), `${record('a', 'Running').service} - 8080`],
      [service.localForwardAddress('9090'), 'Port-forward - 9090'],
    ]);
    expect(mocked.openExternalUrl).not.toHaveBeenCalled();
  });

  it('shows why a running forward does not answer, and keeps it Running', async () => {
    mocked.fetchPortForwards.mockResolvedValue([
      record('a', 'Running', { lastError: 'error creating forwarding stream: connection refused' }),
      record('b', 'Running', { port: '9090', lastError: '' }),
    ]);
    render(<PortForwardsScreen />);
    const rows = await screen.findAllByRole('row');
    const badge = within(rows[1]!).getByText('Running');
    expect(badge.getAttribute('title')).toBe('error creating forwarding stream: connection refused');
    expect(within(rows[1]!).getByText('error creating forwarding stream: connection refused')).toBeTruthy();
    expect(within(rows[1]!).getByLabelText('Stop port forward')).toBeTruthy();
    expect(rows[2]!.querySelector('[data-last-error]')).toBeNull();
    expect(within(rows[2]!).getByText('Running').getAttribute('title')).toBeNull();
  });

  it('shows an Error row with its text as the title and only Delete', async () => {
    mocked.fetchPortForwards.mockResolvedValue([record('a', 'Error', { error: 'pods "web-1" not found' })]);
    render(<PortForwardsScreen />);
    const badge = await screen.findByText('Error');
    expect(badge.getAttribute('title')).toBe('pods "web-1" not found');
    expect(screen.queryByLabelText('Open in browser')).toBeNull();
    expect(screen.getByLabelText('Delete port forward')).toBeTruthy();
  });

  it('refuses stop and delete in read-only mode', async () => {
    recon = true;
    mocked.fetchPortForwards.mockResolvedValue([record('a', 'Running')]);
    render(
      <>
        <PortForwardsScreen />
        <Toaster />
      </>,
    );
    fireEvent.click(await screen.findByLabelText('Stop port forward'));
    expect(await screen.findByText('Recon Mode')).toBeTruthy();
    fireEvent.click(screen.getByLabelText('Delete port forward'));
    expect(screen.queryByText('Delete Port Forward')).toBeNull();
    expect(mocked.endPortForward).not.toHaveBeenCalled();
  });

  it('shows a list failure above an empty table', async () => {
    mocked.fetchPortForwards.mockRejectedValue(new Error('Failed to get port forwards: boom'));
    render(<PortForwardsScreen />);
    expect((await screen.findByRole('alert')).textContent).toBe('Failed to get port forwards: boom');
  });
});

const pod = (name: string, ready: boolean, ports: { name: string; containerPort: number }[] = []): KubeObject => ({
  metadata: { name },
  spec: { containers: [{ name: 'c', ports }] },
  status: { containerStatuses: [{ ready }] },
});

function servicesAndPods(pods: KubeObject[], selector: Record<string, string> | null = { app: 'web' }) {
  mocked.listResources.mockImplementation(async (_c, plural) => (plural === 'services' ? [{ metadata: { name: 'web' }, spec: selector ? { selector } : {} }] : pods));
}

describe('forward dialog and per-port button', () => {
  it('preselects the first ready pod, resolves a named port, and sends no empty local port', async () => {
    servicesAndPods([pod('web-0', false), pod('web-1', true, [{ name: 'http', containerPort: 8081 }])]);
    mocked.beginPortForward.mockResolvedValue(record('id-1', 'Running', { port: '40000', targetPort: '8081' }));
    render(
      <>
        <PortForwardDialog open onClose={() => {}} clusterName="dev" namespace="default" serviceName="web" ports={[{ port: 80, targetPort: 'http', protocol: 'TCP', name: 'web' }]} />
        <Toaster />
      </>,
    );
    await waitFor(() => expect((screen.getByLabelText('Target Pod') as HTMLSelectElement).value).toBe('web-1'));
    expect(mocked.listResources).toHaveBeenLastCalledWith('dev', 'pods', { namespace: 'default', labelSelector: 'app=web' });
    fireEvent.change(screen.getByLabelText('Service Port'), { target: { value: '80' } });
    await act(async () => fireEvent.click(screen.getByRole('button', { name: 'Start Port Forward' })));
    expect(mocked.beginPortForward).toHaveBeenCalledWith({ namespace: 'default', pod: 'web-1', service: 'web', serviceNamespace: 'default', targetPort: '8081', cluster: 'dev' });
    expect(await screen.findByText('Port Forward Active')).toBeTruthy();
    expect(screen.getByText('http://localhost:40000')).toBeTruthy();
  });

  it('per-port button forwards to the first pod and opens the address', async () => {
    servicesAndPods([pod('web-0', false)]);
    mocked.beginPortForward.mockResolvedValue(record('id-2', 'Running', { port: '443' }));
    render(
      <>
        <PortForwardButton clusterName="dev" namespace="default" serviceName="web" port={443} targetPort="https" />
        <Toaster />
      </>,
    );
    await act(async () => fireEvent.click(screen.getByLabelText('Forward port 443')));
    expect(mocked.beginPortForward).toHaveBeenCalledWith({ namespace: 'default', pod: 'web-0', service: 'web', serviceNamespace: 'default', targetPort: '443', cluster: 'dev' });
    expect(mocked.openExternalUrl).toHaveBeenCalledWith('https://localhost:443');
    expect(await screen.findByText('Port 443 forwarded to localhost:443')).toBeTruthy();
  });

  it.each([
    ['a service without a selector', null, [], "This service doesn't have a selector to target pods"],
    ['no matching pods', { app: 'web' }, [], 'No pods available for this service'],
  ])('per-port button fails for %s', async (_name, selector, pods, text) => {
    servicesAndPods(pods, selector);
    render(
      <>
        <PortForwardButton clusterName="dev" namespace="default" serviceName="web" port={80} />
        <Toaster />
      </>,
    );
    await act(async () => fireEvent.click(screen.getByLabelText('Forward port 80')));
    expect(await screen.findByText(text)).toBeTruthy();
    expect(mocked.beginPortForward).not.toHaveBeenCalled();
  });

  it('read-only mode refuses a start', async () => {
    recon = true;
    render(
      <>
        <PortForwardButton clusterName="dev" namespace="default" serviceName="web" port={80} />
        <Toaster />
      </>,
    );
    await act(async () => fireEvent.click(screen.getByLabelText('Forward port 80')));
    expect(await screen.findByText('Recon Mode')).toBeTruthy();
    expect(mocked.listResources).not.toHaveBeenCalled();
  });

  it('random ports skip the product ports and stay in range', () => {
    const seq = [(4688 - 1024) / 64512, (4689 - 1024) / 64512, (5422 - 1024) / 64512, 0, 0.9999999];
    let i = 0;
    expect(randomLocalPort(() => seq[i++] ?? 0)).toBe(1024);
    expect(randomLocalPort(() => 0.9999999)).toBe(65535);
    expect(resolveTargetPort({ port: 80, targetPort: 'missing' }, pod('p', true))).toBe(80);
    expect(resolveTargetPort({ port: 80, targetPort: 8080 })).toBe(8080);
  });
});
