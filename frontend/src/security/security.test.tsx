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
}));
vi.mock('@/service', () => service);
const cluster = vi.hoisted(() => ({ current: { name: 'kind-a' } as { name: string } | null }));
vi.mock('@/clusters/ClusterProvider', () => ({ useCluster: () => ({ currentContext: cluster.current }) }));

const { ScanProvider } = await import('./ScanProvider');
const { ImageScanStatusWidget, AUTO_RESCAN_MS } = await import('./ImageScanStatusWidget');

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
  });
  afterEach(() => vi.useRealTimers());

  it('loads an empty cluster once, and never scans it', async () => {
    service.getClusterImages.mockResolvedValue([]);
    render(
      <ScanProvider>
        <ImageScanStatusWidget />
      </ScanProvider>,
    );
    await act(async () => {
      await vi.advanceTimersByTimeAsync(200_000);
    });
    expect(service.getClusterImages).toHaveBeenCalledTimes(1);
    expect(service.scanImages).not.toHaveBeenCalled();
    expect(screen.getByText('0 Images')).toBeTruthy();
  });

  it('re-scans 50 s later only while a result is queued or in progress', async () => {
    const img = { name: 'c', namespace: 'n', podName: 'p', container: 'c', labels: null, annotations: null, image: 'app:1', imageId: '' };
    service.getClusterImages.mockResolvedValue([img, { ...img, podName: 'q' }]);
    service.scanImages
      .mockResolvedValueOnce({ success: true, message: '', results: [result('app:1', 'queued')] })
      .mockResolvedValueOnce({ success: true, message: '', results: [result('app:1', 'in_progress')] })
      .mockResolvedValueOnce({ success: true, message: '', results: [result('app:1', 'completed', 0)] });
    render(
      <ScanProvider>
        <ImageScanStatusWidget />
      </ScanProvider>,
    );
    await act(async () => {
      await vi.advanceTimersByTimeAsync(10);
    });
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
    expect(service.scanImages).toHaveBeenLastCalledWith(['app:1']);
    await act(async () => {
      await vi.advanceTimersByTimeAsync(AUTO_RESCAN_MS - 100);
    });
    expect(service.scanImages).toHaveBeenCalledTimes(1);
    await act(async () => {
      await vi.advanceTimersByTimeAsync(200);
    });
    expect(service.scanImages).toHaveBeenCalledTimes(2);
    await act(async () => {
      await vi.advanceTimersByTimeAsync(AUTO_RESCAN_MS + 100);
    });
    expect(service.scanImages).toHaveBeenCalledTimes(3);
    // Completed: no further re-scans.
    await act(async () => {
      await vi.advanceTimersByTimeAsync(5 * AUTO_RESCAN_MS);
    });
    expect(service.scanImages).toHaveBeenCalledTimes(3);
  });
});

describe('the image page', () => {
  beforeEach(() => {
    window.localStorage.clear();
    cluster.current = { name: 'kind-a' };
    Object.values(service).forEach((f) => f.mockReset());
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
});
