// The status bar's metrics-server mark: its state, and a menu to refresh,
// install or uninstall the metrics server of the current cluster.
import * as Menu from '@radix-ui/react-dropdown-menu';
import { useCallback, useEffect, useRef, useState } from 'react';
import { RECON_REFUSAL, useReconMode } from '@/app/recon/ReconModeProvider';
import { useCluster, useOptionalCluster } from '@/clusters/ClusterProvider';
import { getMetricsServerStatus, getOperation, uninstallMetricsServer, type MetricsServerStatus } from '@/service';
import { toast } from '@/shared/notices/use-toast';
import { MetricsServerInstallDialog } from './MetricsServerInstallDialog';
import { pollOperation, widgetWord } from './metrics-widget-rules';

const DOTS: Record<string, string> = {
  Ready: 'bg-green-500',
  'Not Ready': 'bg-yellow-500',
  Error: 'bg-red-500',
  'Not Installed': 'bg-muted-foreground',
};

function messageOf(error: unknown, fallback: string): string {
  return error instanceof Error && error.message ? error.message : fallback;
}

export function MetricsServerStatusWidget() {
  return useOptionalCluster() ? <MetricsServerMark /> : null;
}

function MetricsServerMark() {
  const { currentContext, isCheckingMetricsServer, checkMetricsServerStatus } = useCluster();
  const { isReconMode } = useReconMode();
  const cluster = currentContext?.name ?? '';
  const [status, setStatus] = useState<MetricsServerStatus | null>(null);
  const [checking, setChecking] = useState(false);
  const [uninstalling, setUninstalling] = useState(false);
  const [error, setError] = useState('');
  const [dialogOpen, setDialogOpen] = useState(false);
  const run = useRef(0);
  const stopPolling = useRef<(() => void) | null>(null);

  const fetchStatus = useCallback(async () => {
    if (!cluster) {
      setStatus(null);
      return;
    }
    const mine = ++run.current;
    setChecking(true);
    try {
      const next = await getMetricsServerStatus(cluster);
      if (mine === run.current) {
        setStatus(next);
        setError('');
      }
    } catch (e) {
      if (mine === run.current) setError(messageOf(e, 'Failed to get metrics server status'));
    } finally {
      if (mine === run.current) setChecking(false);
    }
  }, [cluster]);

  // Every cluster change reads the status, so that an installed server that is not ready shows.
  useEffect(() => {
    setStatus(null);
    setError('');
    void fetchStatus();
  }, [fetchStatus]);

  useEffect(() => () => stopPolling.current?.(), []);

  const uninstall = async () => {
    if (isReconMode) {
      toast(RECON_REFUSAL);
      return;
    }
    setUninstalling(true);
    setError('');
    let id: string;
    try {
      id = await uninstallMetricsServer(cluster);
    } catch (e) {
      setUninstalling(false);
      setError(messageOf(e, 'Failed to uninstall metrics server'));
      return;
    }
    stopPolling.current?.();
    stopPolling.current = pollOperation(
      () => getOperation(id),
      (outcome) => {
        stopPolling.current = null;
        setUninstalling(false);
        if (outcome.kind === 'completed') {
          void checkMetricsServerStatus();
          void fetchStatus();
        } else {
          setError(outcome.error);
        }
      },
    );
  };

  const onDialogChange = (open: boolean) => {
    setDialogOpen(open);
    if (open) return;
    void checkMetricsServerStatus().then(() => {
      setTimeout(() => void fetchStatus(), 1000);
    });
  };

  const word = widgetWord({ checking: checking || isCheckingMetricsServer, uninstalling, error, status });
  const installed = status?.installed === true;
  // Only a metrics server of our own (its deployment found) is ours to uninstall.
  const ours = installed && (status?.components ?? []).some((c) => c.name === 'deployment' && c.status !== 'NotFound');

  return (
    <>
      <Menu.Root>
        <Menu.Trigger title="Metrics Server Status" className="inline-flex items-center gap-1 rounded px-1.5 py-0.5 hover:bg-muted" data-testid="metrics-server-widget">
          <span aria-hidden="true" className={`h-1.5 w-1.5 rounded-full ${DOTS[word] ?? 'bg-blue-500'}`} />
          <span>Metrics Server</span>
          <span data-testid="metrics-server-word">{word}</span>
        </Menu.Trigger>
        <Menu.Portal>
          <Menu.Content side="top" align="start" sideOffset={6} className="z-50 w-72 rounded-md border border-border bg-background p-2 text-sm text-foreground shadow-lg">
            <Menu.Label className="px-1 pb-1 font-semibold">Metrics Server Status</Menu.Label>
            <dl className="grid grid-cols-[max-content_1fr] gap-x-3 gap-y-0.5 px-1 text-xs">
              <dt className="text-muted-foreground">Cluster</dt>
              <dd className="truncate">{cluster || 'No cluster selected'}</dd>
              <dt className="text-muted-foreground">Status</dt>
              <dd>{word}</dd>
              {status?.reason && (
                <>
                  <dt className="text-muted-foreground">Reason</dt>
                  <dd className="break-words" data-testid="metrics-server-reason">
                    {status.reason}
                  </dd>
                </>
              )}
              {status?.version && (
                <>
                  <dt className="text-muted-foreground">Version</dt>
                  <dd>{status.version}</dd>
                </>
              )}
            </dl>
            {error && <p className="px-1 pt-1 text-xs text-red-600 dark:text-red-400">{error}</p>}
            <Menu.Separator className="my-1 h-px bg-border" />
            {installed ? (
              <>
                <Menu.Item
                  className="rounded px-2 py-1 outline-none data-[highlighted]:bg-muted"
                  onSelect={() => {
                    void checkMetricsServerStatus();
                    void fetchStatus();
                  }}
                >
                  Refresh
                </Menu.Item>
                {ours && (
                  <Menu.Item className="rounded px-2 py-1 text-red-600 outline-none data-[highlighted]:bg-muted dark:text-red-400" disabled={uninstalling} onSelect={() => void uninstall()}>
                    Uninstall
                  </Menu.Item>
                )}
              </>
            ) : (
              <Menu.Item className="rounded px-2 py-1 outline-none data-[highlighted]:bg-muted" disabled={!cluster} onSelect={() => setDialogOpen(true)}>
                Install
              </Menu.Item>
            )}
          </Menu.Content>
        </Menu.Portal>
      </Menu.Root>
      <MetricsServerInstallDialog open={dialogOpen} onOpenChange={onDialogChange} />
    </>
  );
}
