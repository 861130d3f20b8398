import { act, fireEvent, render, screen, within } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { ImageVulnerability, ScanResult } from '@/service';
import { sortByScore } from './ImageDetailsDrawer';
import { isWebAddress, splitReference, statusLabel, workloadPath } from './image-ref';

const service = vi.hoisted(() => ({
  getClusterImages: vi.fn(),
  scanImages: vi.fn(),
  getScanResult: vi.fn(),
  getWorkloadsByImage: vi.fn(),
  getScannerStatus: vi.fn(),
}));
const READY = { available: true, initialized: true };
vi.mock('@/service', () => service);
const cluster = vi.hoisted(() => ({ current: { name: 'kind-a' } as { name: string } | null }));
vi.mock('@/clusters/ClusterProvider', () => ({ useCluster: () => ({ currentContext: cluster.current }) }));

const { ScanProvider } = await import('./ScanProvider');
const { ImageScanStatusWidget, AUTO_RESCAN_MS, markState } = await import('./ImageScanStatusWidget');
const { RESULT_POLL_MS, SCANNER_POLL_MS } = await import('./ScanProvider');

function mountWidget() {
  render(
    <ScanProvider>
      <ImageScanStatusWidget />
    </ScanProvider>,
  );
}

// Lets the fake timers run `ms`, with React's updates applied.
async function advance(ms: number) {
  await act(async () => {
    await vi.advanceTimersByTimeAsync(ms);
  });
}

describe('image references', () => {
  it.each([
    ['debian:12', 'debian', '12', null],
    ['registry:5000/app', 'registry:5000/app', 'latest', null],
    ['registry:5000/app:v1', 'registry:5000/app', 'v1', null],
    ['nginx', 'nginx', 'latest', null],
    ['quay.io/app@sha256:abc', 'quay.io/app', null, 'sha256:abc'],
    ['quay.io/app:1@sha256:abc', 'quay.io/app', '1', 'sha256:abc'],
  ])('%s shows as %s, tag %s, digest %s', (ref, repository, tag, digest) => {
    expect(splitReference(ref)).toEqual({ repository, tag, digest });
  });

  it('labels statuses, builds workload paths and opens only web addresses', () => {
    expect(['completed', 'queued', 'in_progress', 'failed', 'not_found', undefined].map(statusLabel)).toEqual([
      'Scanned', 'Scanning', 'Scanning', 'Failed', 'Not Scanned', 'Not Scanned',
    ]);
    expect(workloadPath('Deployment', 'team', 'web')).toBe('/dashboard/explore/deployments/team/web');
    expect(workloadPath('DaemonSets', 'team', 'a b')).toBe('/dashboard/explore/daemonsets/team/a%20b');
    expect(['https://a.test/x', 'http://a.test', 'javascript:alert(1)', 'file:///etc/passwd', undefined].map(isWebAddress)).toEqual([
      true, true, false, false, false,
    ]);
  });

  it('sorts by score with unscored findings last ascending and first descending', () => {
    const v = (id: string, cvssScore?: number) => ({ id, cvssScore }) as ImageVulnerability;
    const list = [v('a', 5), v('b'), v('c', 9.8), v('d', 1)];
    expect(sortByScore(list, 'asc').map((x) => x.id)).toEqual(['d', 'a', 'c', 'b']);
    expect(sortByScore(list, 'desc').map((x) => x.id)).toEqual(['b', 'c', 'a', 'd']);
    expect(sortByScore(list, null)).toBe(list);
  });
});

function result(image: string, status: string, total = 0): ScanResult {
  return { image, status, scanTime: '', summary: { critical: 0, high: total, medium: 0, low: 0, unknown: 0, total } };
}

describe('the status-bar mark', () => {
  beforeEach(() => {
    vi.useFakeTimers();
    cluster.current = { name: 'kind-a' };
    Object.values(service).forEach((f) => f.mockReset());
    service.getScannerStatus.mockResolvedValue(READY);
  });
  afterEach(() => vi.useRealTimers());

  it('loads an empty cluster once, and never scans it', async () => {
    service.getClusterImages.mockResolvedValue([]);
    mountWidget();
    await advance(200_000);
    expect(service.getClusterImages).toHaveBeenCalledTimes(1);
    expect(service.scanImages).not.toHaveBeenCalled();
    expect(screen.getByText('0 Images')).toBeTruthy();
  });

  it('reads no cluster images while the service has no scanner', async () => {
    service.getScannerStatus.mockResolvedValue({ available: false, initialized: false });
    mountWidget();
    await advance(200_000);
    expect(service.getScannerStatus).toHaveBeenCalled();
    expect(service.getClusterImages).not.toHaveBeenCalled();
    // Unread is no count.
    expect(screen.getByText('Images')).toBeTruthy();
    expect(screen.queryByText('0 Images')).toBeNull();
  });

  it('re-scans 50 s later only while a result is queued or in progress', async () => {
    const img = { name: 'c', namespace: 'n', podName: 'p', container: 'c', labels: null, annotations: null, image: 'app:1', imageId: '' };
    service.getClusterImages.mockResolvedValue([img, { ...img, podName: 'q' }]);
    const replies = ['queued', 'in_progress', 'completed'];
    let last = result('app:1', 'queued');
    service.scanImages.mockImplementation(async () => {
      last = result('app:1', replies.shift()!);
      return { success: true, message: '', results: [last] };
    });
    // The row's own look at the result finds what the last scan request said.
    service.getScanResult.mockImplementation(async () => last);
    mountWidget();
    await advance(10);
    expect(screen.getByText('1 Images')).toBeTruthy();
    // Start the first scan from the mark's menu action.
    await act(async () => {
      screen.getByRole('button', { name: /Vulnerability Scanner/ }).dispatchEvent(new PointerEvent('pointerdown', { bubbles: true, button: 0 }));
      await vi.advanceTimersByTimeAsync(10);
    });
    await act(async () => {
      screen.getByText('Scan Cluster').click();
      await vi.advanceTimersByTimeAsync(10);
    });
    expect(service.scanImages).toHaveBeenCalledTimes(1);
    // Pressed by the user: failures are retried and tags resolved again.
    expect(service.scanImages).toHaveBeenLastCalledWith(['app:1'], { rescan: true });
    await advance(AUTO_RESCAN_MS - 100);
    expect(service.scanImages).toHaveBeenCalledTimes(1);
    await advance(200);
    expect(service.scanImages).toHaveBeenCalledTimes(2);
    expect(service.scanImages).toHaveBeenLastCalledWith(['app:1'], {});
    await advance(AUTO_RESCAN_MS + 100);
    expect(service.scanImages).toHaveBeenCalledTimes(3);
    // Completed: no further re-scans.
    await advance(5 * AUTO_RESCAN_MS);
    expect(service.scanImages).toHaveBeenCalledTimes(3);
  });

  const img = { name: 'c', namespace: 'n', podName: 'p', container: 'c', labels: null, annotations: null, image: 'app:1', imageId: '' };
  const openMenu = async () => {
    await act(async () => {
      screen.getByRole('button', { name: /Vulnerability Scanner/ }).dispatchEvent(new PointerEvent('pointerdown', { bubbles: true, button: 0 }));
      await vi.advanceTimersByTimeAsync(10);
    });
  };

  it('without a database says what to do and posts nothing until the scanner has one', async () => {
    service.getClusterImages.mockResolvedValue([img]);
    service.getScannerStatus.mockResolvedValue({ available: true, initialized: false, error: 'no vulnerability database (ZEPHRANOX_VULNDB_URL is not set)' });
    service.scanImages.mockResolvedValue({ success: true, message: '', results: [result('app:1', 'queued')] });
    mountWidget();
    await advance(10);
    await openMenu();
    expect(screen.getByRole('alert').textContent).toMatch(/ZEPHRANOX_VULNDB_URL.*database builder/);
    expect(screen.getByRole('button', { name: 'Scan Cluster' })).toHaveProperty('disabled', true);
    expect(screen.getByRole('button', { name: /Vulnerability Scanner/, hidden: true }).getAttribute('data-state-mark')).toBe('unavailable');
    await advance(5 * AUTO_RESCAN_MS);
    expect(service.scanImages).not.toHaveBeenCalled();

    // The database arrives: the next look at the status enables scanning.
    service.getScannerStatus.mockResolvedValue(READY);
    await advance(SCANNER_POLL_MS);
    expect(screen.queryByRole('alert')).toBeNull();
    await act(async () => {
      screen.getByRole('button', { name: 'Scan Cluster' }).click();
      await vi.advanceTimersByTimeAsync(10);
    });
    expect(service.scanImages).toHaveBeenCalledTimes(1);
  });

  it('stops polling a failed scan and never calls an unscanned image clean', async () => {
    service.getClusterImages.mockResolvedValue([img]);
    service.scanImages.mockResolvedValue({ success: true, message: '', results: [{ ...result('app:1', 'failed'), error: 'failed to catalog app:1: no such host' }] });
    mountWidget();
    await advance(10);
    await openMenu();
    await act(async () => {
      screen.getByText('Scan Cluster').click();
      await vi.advanceTimersByTimeAsync(10);
    });
    expect(screen.getByRole('button', { name: /Vulnerability Scanner/, hidden: true }).getAttribute('data-state-mark')).toBe('failed');
    expect(screen.getByText('Scan failed for 1 images')).toBeTruthy();
    await advance(5 * AUTO_RESCAN_MS);
    expect(service.scanImages).toHaveBeenCalledTimes(1);
  });

  it.each([
    ['no results', [], false, false, 'neutral'],
    ['all scanned, none found', [result('a', 'completed')], false, false, 'clean'],
    ['one still queued', [result('a', 'completed'), result('b', 'queued')], false, false, 'neutral'],
    ['one never scanned', [result('a', 'completed'), result('b', 'not_found')], false, false, 'neutral'],
    ['one failed', [result('a', 'completed'), result('b', 'failed')], false, false, 'failed'],
    ['findings beside a failure', [result('a', 'completed', 2), result('b', 'failed')], false, false, 'warning'],
    ['busy', [result('a', 'completed')], true, false, 'busy'],
    ['no database', [result('a', 'queued')], false, true, 'unavailable'],
  ] as [string, ScanResult[], boolean, boolean, string][])('marks %s as %s', (_name, results, busy, noDb, want) => {
    expect(markState(results, busy, noDb)).toBe(want);
  });
});

describe('the image page', () => {
  beforeEach(() => {
    window.localStorage.clear();
    cluster.current = { name: 'kind-a' };
    Object.values(service).forEach((f) => f.mockReset());
    service.getScannerStatus.mockResolvedValue(READY);
  });

  it('keeps its hidden columns in the shared column sets across a reload', async () => {
    const img = { name: 'c', namespace: 'shop', podName: 'p', container: 'c', labels: null, annotations: null, image: 'app:1', imageId: '' };
    service.getClusterImages.mockResolvedValue([img]);
    const { default: ImageSecurityPage } = await import('./ImageSecurityPage');
    const page = () => (
      <ScanProvider>
        <ImageSecurityPage />
      </ScanProvider>
    );
    const first = render(page());
    expect(await screen.findByText('NAMESPACE')).toBeTruthy();
    fireEvent.click(screen.getByText('Filter columns'));
    fireEvent.click(within(screen.getByRole('dialog', { name: 'Image Security Columns' })).getByLabelText('Namespace'));
    expect(screen.queryByText('NAMESPACE')).toBeNull();
    first.unmount();

    render(page());
    expect(await screen.findByText('FIXES')).toBeTruthy();
    expect(screen.queryByText('NAMESPACE')).toBeNull();
    const stored = JSON.parse(window.localStorage.getItem('zephranox_column_config') ?? '{}');
    expect(stored['image-security']).toContainEqual({ key: 'namespace', visible: false });
    expect(stored['image-security']).toContainEqual({ key: 'image', visible: true });
  });

  it('shows a failure with its reason on the row and in the drawer, and counts Unknown findings', async () => {
    const img = { name: 'c', namespace: 'shop', podName: 'p', container: 'c', labels: null, annotations: null, image: 'app:1', imageId: '' };
    const other = { ...img, image: 'arm-only:1' };
    service.getClusterImages.mockResolvedValue([img, other]);
    const failed = { ...result('arm-only:1', 'failed'), error: 'no linux/amd64 image in the index of arm-only:1' };
    const scanned: ScanResult = {
      ...result('app:1', 'completed'),
      summary: { critical: 0, high: 2, medium: 0, low: 1, unknown: 1, total: 4 },
    };
    service.scanImages.mockResolvedValue({ success: true, message: '', results: [scanned, failed] });
    service.getScanResult.mockResolvedValue(failed);
    const { default: ImageSecurityPage } = await import('./ImageSecurityPage');
    render(
      <ScanProvider>
        <ImageSecurityPage />
      </ScanProvider>,
    );
    fireEvent.click(await screen.findByText('Scan All Images'));
    expect(await screen.findByText('no linux/amd64 image in the index of arm-only:1')).toBeTruthy();
    expect(service.scanImages).toHaveBeenCalledWith(['app:1', 'arm-only:1'], { rescan: true });
    const statuses = screen.getAllByTestId('scan-status').map((c) => c.firstChild?.textContent);
    expect(statuses).toEqual(['Scanned', 'Failed']);
    // Every finding the total counts has its card.
    expect(screen.getByTestId('totals-line').textContent).toBe('2 images | 4 total vulnerabilities');
    const cards = ['critical', 'high', 'medium', 'low', 'unknown'].map((k) => Number(screen.getByTestId(`total-${k}`).textContent));
    expect(cards).toEqual([0, 2, 0, 1, 1]);
    expect(cards.reduce((a, b) => a + b, 0)).toBe(4);

    fireEvent.click(screen.getAllByTestId('image-row')[1]!);
    const drawer = await screen.findByRole('dialog');
    expect(await within(drawer).findByText('Scan failed')).toBeTruthy();
    expect(within(drawer).getAllByText(/no linux\/amd64 image/).length).toBeGreaterThan(0);
    expect(within(drawer).queryByText('This image appears to be secure')).toBeNull();
  });

  it('rows follow each queued scan to its end, without waiting for the status bar', async () => {
    vi.useFakeTimers();
    try {
      const img = { name: 'c', namespace: 'shop', podName: 'p', container: 'c', labels: null, annotations: null, image: 'app:1', imageId: '' };
      service.getClusterImages.mockResolvedValue([img, { ...img, image: 'db:1' }]);
      service.scanImages.mockResolvedValue({ success: true, message: '', results: [result('app:1', 'queued'), result('db:1', 'queued')] });
      service.getScanResult.mockImplementation(async (image: string) => (image === 'app:1' ? result(image, 'completed', 3) : result(image, 'in_progress')));
      const { default: ImageSecurityPage } = await import('./ImageSecurityPage');
      render(
        <ScanProvider>
          <ImageSecurityPage />
        </ScanProvider>,
      );
      await advance(10);
      await act(async () => {
        fireEvent.click(screen.getByText('Scan All Images'));
        await vi.advanceTimersByTimeAsync(10);
      });
      const statuses = () => screen.getAllByTestId('scan-status').map((c) => c.firstChild?.textContent);
      expect(statuses()).toEqual(['Scanning', 'Scanning']);
      await advance(RESULT_POLL_MS + 10);
      expect(statuses()).toEqual(['Scanned', 'Scanning']);
      expect(screen.getByTestId('totals-line').textContent).toBe('2 images | 3 total vulnerabilities');
      // Only the image still scanning is asked again.
      service.getScanResult.mockClear();
      await advance(RESULT_POLL_MS);
      expect(service.getScanResult.mock.calls).toEqual([['db:1']]);
    } finally {
      vi.useRealTimers();
    }
  });

  it('without a database says so over the table and offers no scan', async () => {
    const img = { name: 'c', namespace: 'shop', podName: 'p', container: 'c', labels: null, annotations: null, image: 'app:1', imageId: '' };
    service.getClusterImages.mockResolvedValue([img]);
    service.getScannerStatus.mockResolvedValue({ available: true, initialized: false, error: 'no vulnerability database (ZEPHRANOX_VULNDB_URL is not set)' });
    const { default: ImageSecurityPage } = await import('./ImageSecurityPage');
    render(
      <ScanProvider>
        <ImageSecurityPage />
      </ScanProvider>,
    );
    const alert = await screen.findByRole('alert');
    expect(alert.textContent).toContain('No vulnerability database');
    expect(alert.textContent).toContain('Set ZEPHRANOX_VULNDB_URL');
    expect(screen.getByText('Scan All Images')).toHaveProperty('disabled', true);
    expect(service.scanImages).not.toHaveBeenCalled();
  });
});
