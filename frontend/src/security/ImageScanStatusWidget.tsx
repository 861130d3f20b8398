// The image-scan mark of the status bar.
import * as Menu from '@radix-ui/react-dropdown-menu';
import { useEffect } from 'react';
import type { ScanResult } from '@/service';
import { isPending } from './image-ref';
import { databaseMissing, distinctImages, scannerNotice, useOptionalScan, type ScanValue } from './ScanProvider';

export const AUTO_RESCAN_MS = 50_000;

export type MarkState = 'busy' | 'warning' | 'failed' | 'clean' | 'unavailable' | 'neutral';

// "clean" only when every image was scanned and none has findings: an image queued, failed or
// never scanned is not clean.
export function markState(results: ScanResult[], busy: boolean, noDatabase: boolean): MarkState {
  if (noDatabase) return 'unavailable';
  if (busy) return 'busy';
  if (results.length === 0) return 'neutral';
  if (results.some((r) => (r.summary?.total ?? 0) > 0)) return 'warning';
  if (results.some((r) => r.status === 'failed')) return 'failed';
  return results.every((r) => r.status === 'completed') ? 'clean' : 'neutral';
}

export function ImageScanStatusWidget() {
  const scan = useOptionalScan();
  return scan ? <Widget scan={scan} /> : null;
}

function Widget({ scan }: { scan: ScanValue }) {
  const { cluster, images, results, loading, scanning, error, loaded, scanner, fetchClusterImages, reScan } = scan;
  const count = distinctImages(images).length;
  const busy = loading || scanning;
  const noDatabase = databaseMissing(scanner);
  const found = results.some((r) => (r.summary?.total ?? 0) > 0);
  const failed = results.filter((r) => r.status === 'failed').length;
  const pending = results.some((r) => isPending(r.status));
  const state = markState(results, busy, noDatabase);

  // Images load once per cluster (an empty cluster is not asked again), and only where the
  // service has a scanner: the discovery reads every pod of the cluster, which the lists read
  // already, and without a scanner the mark has nothing to offer for it.
  const scannerOn = scanner?.available === true;
  useEffect(() => {
    if (cluster && scannerOn && !loaded && !loading && !error) void fetchClusterImages();
  }, [cluster, scannerOn, loaded, loading, error, fetchClusterImages]);

  // While a scan is queued or running, look again 50 s later; never while there is no database.
  const autoRescan = results.length > 0 && pending && !busy && !noDatabase;
  useEffect(() => {
    if (!autoRescan) return;
    const timer = setTimeout(() => void reScan(), AUTO_RESCAN_MS);
    return () => clearTimeout(timer);
  }, [autoRescan, reScan, results]);

  // Images not read yet are no count: the mark does not say 0 for them.
  const label = !loaded ? 'Images' : count > 15 ? '15+ Images' : `${count} Images`;
  const hint = `Vulnerability Scanner${count > 0 ? ` (${count} images)` : ''}`;
  const dot = {
    busy: 'bg-blue-500 animate-pulse',
    warning: 'bg-orange-500',
    failed: 'bg-red-500',
    clean: 'bg-green-500',
    unavailable: 'bg-red-500',
    neutral: 'bg-muted-foreground',
  }[state];
  const onScan = async () => {
    if (images.length === 0) await fetchClusterImages();
    await reScan({ asked: true });
  };
  return (
    <Menu.Root>
      <Menu.Trigger title={hint} aria-label={hint} data-state-mark={state} className="inline-flex items-center gap-1 rounded px-1.5 py-0.5 hover:bg-muted">
        <span className={`h-2 w-2 rounded-full ${dot}`} />
        {label}
      </Menu.Trigger>
      <Menu.Portal>
        <Menu.Content side="top" align="end" sideOffset={6} className="z-50 w-72 rounded-md border border-border bg-background p-2 text-xs text-foreground shadow-lg">
          <Menu.Label className="mb-1 font-semibold">Image Vulnerability Scanner</Menu.Label>
          <dl className="grid grid-cols-2 gap-1">
            <dt>Cluster</dt>
            <dd>{cluster ?? 'No cluster selected'}</dd>
            <dt>Images</dt>
            <dd>{count}</dd>
            {results.length > 0 && (
              <>
                <dt>Scanned</dt>
                <dd>{results.filter((r) => r.status === 'completed').length}</dd>
                <dt>Status</dt>
                <dd>{found ? 'Vulnerabilities found' : failed > 0 ? `Scan failed for ${failed} images` : 'Scan Initialized'}</dd>
              </>
            )}
          </dl>
          {noDatabase && scanner && (
            <p role="alert" className="mt-1 text-red-600">
              {scannerNotice(scanner)}
            </p>
          )}
          {autoRescan && <p className="mt-1 text-muted-foreground">Scanning initialized. Auto-rescanning in 50s to check for results.</p>}
          <button
            type="button"
            disabled={!cluster || busy || noDatabase}
            onClick={() => void onScan()}
            className="mt-2 w-full rounded bg-primary px-2 py-1 text-primary-foreground disabled:opacity-50"
          >
            {scanning ? 'Scanning...' : loading ? 'Loading...' : results.length > 0 ? 'Re-scan Cluster' : 'Scan Cluster'}
          </button>
        </Menu.Content>
      </Menu.Portal>
    </Menu.Root>
  );
}
