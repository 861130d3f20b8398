// The image-scan mark of the status bar.
import * as Menu from '@radix-ui/react-dropdown-menu';
import { useEffect } from 'react';
import { isPending } from './image-ref';
import { distinctImages, useOptionalScan, type ScanValue } from './ScanProvider';

export const AUTO_RESCAN_MS = 50_000;

export function ImageScanStatusWidget() {
  const scan = useOptionalScan();
  return scan ? <Widget scan={scan} /> : null;
}

function Widget({ scan }: { scan: ScanValue }) {
  const { cluster, images, results, loading, scanning, error, loaded, fetchClusterImages, reScan } = scan;
  const count = distinctImages(images).length;
  const busy = loading || scanning;
  const found = results.some((r) => (r.summary?.total ?? 0) > 0);
  const pending = results.some((r) => isPending(r.status));
  const state = busy ? 'busy' : results.length > 0 ? (found ? 'warning' : 'clean') : 'neutral';

  // Images load once per cluster (an empty cluster is not asked again).
  useEffect(() => {
    if (cluster && !loaded && !loading && !error) void fetchClusterImages();
  }, [cluster, loaded, loading, error, fetchClusterImages]);

  // While a scan is queued or running, look again 50 s later.
  const autoRescan = results.length > 0 && pending && !busy;
  useEffect(() => {
    if (!autoRescan) return;
    const timer = setTimeout(() => void reScan(), AUTO_RESCAN_MS);
    return () => clearTimeout(timer);
  }, [autoRescan, reScan, results]);

  const label = count > 15 ? '15+ Images' : `${count} Images`;
  const hint = `Vulnerability Scanner${count > 0 ? ` (${count} images)` : ''}`;
  const dot = { busy: 'bg-blue-500 animate-pulse', warning: 'bg-orange-500', clean: 'bg-green-500', neutral: 'bg-muted-foreground' }[state];
  const onScan = async () => {
    if (images.length === 0) await fetchClusterImages();
    await reScan();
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
                <dd>{found ? 'Vulnerabilities found' : 'Scan Initialized'}</dd>
              </>
            )}
          </dl>
          {autoRescan && <p className="mt-1 text-muted-foreground">Scanning initialized. Auto-rescanning in 50s to check for results.</p>}
          <button
            type="button"
            disabled={!cluster || busy}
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
