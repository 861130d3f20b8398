// Installs the metrics server through the service's operation queue and shows
// the operation's record, read again when the user asks.
import { useState } from 'react';
import { RECON_REFUSAL, useReconMode } from '@/app/recon/ReconModeProvider';
import { useCluster } from '@/clusters/ClusterProvider';
import { getMetricsServerStatus, getOperation, installMetricsServer, type MetricsServerStatus, type OperationRecord } from '@/service';
import { toast } from '@/shared/notices/use-toast';
import { Button, Dialog } from '@/ui/dialog';
import { TabStrip } from './TabStrip';

type InstallType = 'production' | 'local';

function messageOf(error: unknown, fallback: string): string {
  return error instanceof Error && error.message ? error.message : fallback;
}

export function statusBadgeClass(status: string): string {
  if (status === 'completed') return 'bg-green-500/15 text-green-700 dark:text-green-400';
  if (status === 'failed') return 'bg-red-500/15 text-red-700 dark:text-red-400';
  if (status === 'running') return 'bg-blue-500/15 text-blue-700 dark:text-blue-400';
  return 'bg-yellow-500/15 text-yellow-700 dark:text-yellow-400';
}

const STATE_ICONS: Record<string, string> = { completed: '✓', failed: '✕', running: '⟳' };

export function MetricsServerInstallDialog({ open, onOpenChange }: { open: boolean; onOpenChange(open: boolean): void }) {
  const { currentContext, checkMetricsServerStatus } = useCluster();
  const { isReconMode } = useReconMode();
  const cluster = currentContext?.name ?? '';
  const [tab, setTab] = useState<'install' | 'status'>('install');
  const [type, setType] = useState<InstallType>('production');
  const [starting, setStarting] = useState(false);
  const [operation, setOperation] = useState<OperationRecord | null>(null);
  const [error, setError] = useState('');
  const [checking, setChecking] = useState(false);
  const [done, setDone] = useState(false);
  const [status, setStatus] = useState<MetricsServerStatus | null>(null);
  const [statusError, setStatusError] = useState('');

  const reset = () => {
    setTab('install');
    setType('production');
    setStarting(false);
    setOperation(null);
    setError('');
    setChecking(false);
    setDone(false);
    setStatus(null);
    setStatusError('');
  };

  const close = () => {
    reset();
    onOpenChange(false);
  };

  const start = async () => {
    if (isReconMode) {
      toast(RECON_REFUSAL);
      return;
    }
    setStarting(true);
    setError('');
    try {
      const id = await installMetricsServer(cluster, type);
      setOperation({ id, type: 'metrics-install', status: 'pending', target: cluster, startTime: new Date().toISOString(), progress: 0, message: 'Installation started' });
    } catch (e) {
      setError(messageOf(e, 'Failed to start installation'));
    } finally {
      setStarting(false);
    }
  };

  const checkOperation = async () => {
    if (!operation) return;
    setChecking(true);
    setError('');
    try {
      const record = await getOperation(operation.id);
      setOperation(record);
      if (record.status === 'completed') {
        setDone(true);
        void checkMetricsServerStatus();
      } else if (record.status === 'failed') {
        setError(record.error || 'Installation failed');
      }
    } catch (e) {
      setError(messageOf(e, 'Failed to check operation status'));
    } finally {
      setChecking(false);
    }
  };

  const checkStatus = async () => {
    setStatusError('');
    try {
      setStatus(await getMetricsServerStatus(cluster));
    } catch (e) {
      setStatusError(messageOf(e, 'Failed to check metrics server status'));
    }
  };

  return (
    <Dialog
      open={open}
      onOpenChange={(next) => (next ? onOpenChange(true) : close())}
      title="Metrics Server Installation"
      description="Install and configure the Kubernetes Metrics Server on your cluster to enable resource usage monitoring."
      wide
    >
      <TabStrip<'install' | 'status'>
        value={tab}
        onChange={setTab}
        tabs={[
          { id: 'install', label: 'Install' },
          { id: 'status', label: 'Current Status' },
        ] as const}
      >
        {tab === 'install' && !operation && (
          <div className="space-y-3">
            <h3 className="font-semibold">Installation Configuration</h3>
            <p className="text-sm text-muted-foreground">Choose the installation type based on your cluster environment.</p>
            <fieldset className="space-y-2">
              <legend className="text-sm font-medium">Installation Type</legend>
              <label className="flex items-start gap-2 text-sm">
                <input type="radio" name="metrics-type" checked={type === 'production'} onChange={() => setType('production')} />
                <span>
                  <span className="font-medium">Production</span> <span className="text-muted-foreground">- Standard configuration for production clusters</span>
                </span>
              </label>
              <label className="flex items-start gap-2 text-sm">
                <input type="radio" name="metrics-type" checked={type === 'local'} onChange={() => setType('local')} />
                <span>
                  <span className="font-medium">Local Cluster</span> <span className="text-muted-foreground">- Adds --kubelet-insecure-tls for local clusters (kind, minikube)</span>
                </span>
              </label>
            </fieldset>
            {error && (
              <p role="alert" className="text-sm text-red-600 dark:text-red-400">
                {error}
              </p>
            )}
            <div className="flex justify-end gap-2 pt-2">
              <Button onClick={close}>Cancel</Button>
              <Button variant="primary" disabled={starting || !cluster} onClick={() => void start()}>
                {starting ? 'Starting Installation...' : 'Start Installation'}
              </Button>
            </div>
          </div>
        )}
        {tab === 'install' && operation && (
          <div className="space-y-3 text-sm">
            <h3 className="flex items-center gap-2 font-semibold">
              <span aria-hidden="true">{STATE_ICONS[operation.status] ?? '…'}</span>
              Installation Progress
            </h3>
            <p className="text-muted-foreground">{`Installation ID: ${operation.id}`}</p>
            <div className="flex items-center gap-2">
              <span>Status</span>
              <span data-testid="operation-status" className={`rounded px-2 py-0.5 text-xs font-medium ${statusBadgeClass(operation.status)}`}>
                {operation.status}
              </span>
            </div>
            <div>
              <div className="flex justify-between">
                <span>Progress</span>
                <span>{`${operation.progress}%`}</span>
              </div>
              <div className="mt-1 h-2 rounded bg-muted">
                <div className="h-2 rounded bg-primary" style={{ width: `${Math.min(100, Math.max(0, operation.progress))}%` }} />
              </div>
            </div>
            <p>
              <span className="text-muted-foreground">Type: </span>
              {operation.type}
            </p>
            <p>
              <span className="text-muted-foreground">Target: </span>
              {operation.target}
            </p>
            <p>
              <span className="text-muted-foreground">Started: </span>
              {operation.startTime ? new Date(operation.startTime).toLocaleString() : ''}
            </p>
            <p>
              <span className="text-muted-foreground">Message: </span>
              {operation.message}
            </p>
            {operation.error && <p className="text-red-600 dark:text-red-400">{operation.error}</p>}
            {done && <p className="font-medium text-green-700 dark:text-green-400">Metrics server installation completed successfully!</p>}
            {error && (
              <p role="alert" className="text-red-600 dark:text-red-400">
                {error}
              </p>
            )}
            <div className="flex justify-end gap-2 pt-2">
              {done ? (
                <Button variant="primary" onClick={close}>
                  Done
                </Button>
              ) : (
                <>
                  <Button onClick={close}>Cancel</Button>
                  <Button variant="primary" disabled={checking} onClick={() => void checkOperation()}>
                    Check Status
                  </Button>
                </>
              )}
            </div>
          </div>
        )}
        {tab === 'status' && (
          <div className="space-y-3 text-sm">
            <Button onClick={() => void checkStatus()}>Check Status</Button>
            {statusError && (
              <p role="alert" className="text-red-600 dark:text-red-400">
                {statusError}
              </p>
            )}
            {status && (
              <dl className="grid grid-cols-[max-content_1fr] gap-x-4 gap-y-1">
                <dt className="text-muted-foreground">Installed</dt>
                <dd>{status.installed ? 'Yes' : 'No'}</dd>
                <dt className="text-muted-foreground">Ready</dt>
                <dd>{status.ready ? 'Yes' : 'No'}</dd>
                <dt className="text-muted-foreground">Version</dt>
                <dd>{status.version ?? ''}</dd>
                <dt className="text-muted-foreground">Service Address</dt>
                <dd className="font-mono text-xs">{status.serviceAddress ?? ''}</dd>
                <dt className="text-muted-foreground">Components</dt>
                <dd>
                  <ul>
                    {(status.components ?? []).map((c) => (
                      <li key={`${c.type}/${c.name}`} className="flex justify-between gap-2">
                        <span>{`${c.name} (${c.type})`}</span>
                        <span className={c.status === 'Ready' ? 'text-green-700 dark:text-green-400' : 'text-muted-foreground'}>{c.status}</span>
                      </li>
                    ))}
                  </ul>
                </dd>
              </dl>
            )}
          </div>
        )}
      </TabStrip>
    </Dialog>
  );
}
