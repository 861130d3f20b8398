// The port-forward screen: the current cluster's forwards, opened, stopped or deleted.
import { useEffect, useState } from 'react';
import { RECON_REFUSAL, useReconMode } from '@/app/recon/ReconModeProvider';
import { useCluster } from '@/clusters/ClusterProvider';
import { endPortForward, fetchPortForwards, localForwardAddress, type PortForwardRecord } from '@/service';
import { useTerminal } from '@/terminal/TerminalProvider';
import { toast } from '@/shared/notices/use-toast';
import { Button, Dialog } from '@/ui/dialog';

const BADGES: Record<string, string> = {
  Running: 'bg-green-600 text-white',
  Stopped: 'bg-yellow-500 text-black',
  Error: 'bg-red-600 text-white',
};

type Action = 'stop' | 'delete';
interface Confirmation {
  open: boolean;
  id: string;
  name: string;
  action: Action;
}
const CLOSED: Confirmation = { open: false, id: '', name: '', action: 'stop' };

// How long the list may take before the screen gives up on it.
export const LOAD_TIMEOUT_MS = 15_000;

export function PortForwardsScreen({ loadTimeoutMs = LOAD_TIMEOUT_MS }: { loadTimeoutMs?: number } = {}) {
  const { currentContext } = useCluster();
  const { isReconMode } = useReconMode();
  const cluster = currentContext?.name ?? null;
  const [records, setRecords] = useState<PortForwardRecord[]>([]);
  const [loading, setLoading] = useState(false);
  const [error, setError] = useState('');
  const [reload, setReload] = useState(0);
  const [confirm, setConfirm] = useState<Confirmation>(CLOSED);

  useEffect(() => {
    if (!cluster) {
      setRecords([]);
      return;
    }
    let live = true;
    setLoading(true);
    // A service that never answers ends in the error view, not in "Loading…" for ever.
    const controller = new AbortController();
    let timedOut = false;
    const timer = setTimeout(() => {
      timedOut = true;
      controller.abort();
    }, loadTimeoutMs);
    fetchPortForwards(cluster, controller.signal)
      .then((list) => {
        if (!live) return;
        setRecords(Array.isArray(list) ? list : []);
        setError('');
      })
      .catch((e: unknown) => {
        if (!live) return;
        if (timedOut) setError(`Failed to get port forwards: the service did not answer within ${loadTimeoutMs / 1000} s`);
        else setError(e instanceof Error && e.message ? e.message : 'Failed to fetch port forwards');
        setRecords([]);
      })
      .finally(() => {
        clearTimeout(timer);
        if (live) setLoading(false);
      });
    return () => {
      live = false;
      clearTimeout(timer);
      controller.abort();
    };
  }, [cluster, reload, loadTimeoutMs]);

  const ask = (record: PortForwardRecord, action: Action) => {
    if (isReconMode) {
      toast(RECON_REFUSAL);
      return;
    }
    setConfirm({ open: true, id: record.id, name: `Port Forward ${record.port} → ${record.targetPort}`, action });
  };

  const confirmAction = async () => {
    const { id, action } = confirm;
    setConfirm(CLOSED);
    if (!cluster) return;
    if (isReconMode) {
      toast(RECON_REFUSAL);
      return;
    }
    try {
      await endPortForward({ id, cluster, stopOrDelete: action === 'stop' });
      setRecords((list) => (action === 'stop' ? list.map((r) => (r.id === id ? { ...r, status: 'Stopped' } : r)) : list.filter((r) => r.id !== id)));
      toast(
        action === 'stop'
          ? { title: 'Port Forward Stopped', description: 'Port forward was successfully stopped.' }
          : { title: 'Port Forward Deleted', description: 'Port forward was successfully deleted.' },
      );
    } catch (e) {
      const fallback = action === 'stop' ? 'Failed to stop port forward' : 'Failed to delete port forward';
      toast({ title: 'Operation Failed', description: e instanceof Error && e.message ? e.message : fallback, variant: 'destructive' });
    }
  };

  // A running forward opens in a browser tab of the terminal panel.
  const { openBrowserWithUrl } = useTerminal();
  const open = (record: PortForwardRecord) => {
    openBrowserWithUrl(localForwardAddress(record.port), record.service ? `${record.service} - ${record.port}` : `Port-forward - ${record.port}`);
  };

  if (loading) return <div role="status" aria-label="Loading port forwards" className="p-6 text-sm text-muted-foreground">Loading…</div>;

  return (
    <div className="space-y-4 p-4">
      {/* Notices come in at the top right: the header keeps its button by the title. */}
      <div className="flex items-center gap-3">
        <h1 className="text-xl font-semibold">Port Forwards</h1>
        <Button onClick={() => setReload((n) => n + 1)}>Refresh</Button>
      </div>
      {error && (
        <div role="alert" className="rounded-md border border-red-600 bg-red-600/10 p-3 text-sm text-red-600">
          {error}
        </div>
      )}
      <table className="w-full text-sm">
        <thead>
          <tr className="border-b border-border text-left">
            {['Status', 'Local Port', 'Target', 'Namespace', 'Pod', 'Service', 'Cluster'].map((h) => (
              <th key={h} className="p-2 font-medium">
                {h}
              </th>
            ))}
            <th className="p-2 text-right font-medium">Actions</th>
          </tr>
        </thead>
        <tbody>
          {records.length === 0 ? (
            <tr>
              <td colSpan={8} className="p-6 text-center text-muted-foreground">
                No active port forwards found. Start a port forward from a service, pod, or deployment to see it here.
              </td>
            </tr>
          ) : (
            records.map((r) => (
              <tr key={r.id} className="border-b border-border">
                <td className="p-2">
                  <span title={r.status === 'Error' ? r.error : r.lastError || undefined} className={`rounded px-2 py-0.5 text-xs ${BADGES[r.status] ?? 'bg-gray-500 text-white'}`}>
                    {r.status}
                  </span>
                  {/* The status stays as it is; why the port does not answer shows beneath. */}
                  {r.status === 'Running' && r.lastError && (
                    <div className="mt-1 max-w-xs break-words text-xs text-red-600" data-last-error>
                      {r.lastError}
                    </div>
                  )}
                </td>
                <td className="p-2 font-mono">{r.port}</td>
                <td className="p-2 font-mono">{r.targetPort}</td>
                <td className="p-2">{r.namespace}</td>
                <td className="p-2">{r.pod}</td>
                <td className="p-2">{r.service || '-'}</td>
                <td className="p-2">{r.cluster}</td>
                <td className="space-x-1 p-2 text-right">
                  {r.status === 'Running' && (
                    <>
                      <Button small aria-label="Open in browser" onClick={() => open(r)}>
                        Open
                      </Button>
                      <Button small aria-label="Stop port forward" onClick={() => ask(r, 'stop')}>
                        Stop
                      </Button>
                    </>
                  )}
                  <Button small variant="destructive" aria-label="Delete port forward" onClick={() => ask(r, 'delete')}>
                    Delete
                  </Button>
                </td>
              </tr>
            ))
          )}
        </tbody>
      </table>
      <Dialog
        open={confirm.open}
        onOpenChange={(o) => !o && setConfirm(CLOSED)}
        title={confirm.action === 'stop' ? 'Stop Port Forward' : 'Delete Port Forward'}
        description={
          confirm.action === 'stop'
            ? 'Are you sure you want to stop this port forward? You can restart it later if needed.'
            : 'Are you sure you want to delete this port forward? This action cannot be undone.'
        }
      >
        <p className="font-mono text-sm">{confirm.name}</p>
        <div className="mt-4 flex justify-end gap-2">
          <Button onClick={() => setConfirm(CLOSED)}>Cancel</Button>
          <Button variant={confirm.action === 'stop' ? 'primary' : 'destructive'} onClick={() => void confirmAction()}>
            {confirm.action === 'stop' ? 'Stop' : 'Delete'}
          </Button>
        </div>
      </Dialog>
    </div>
  );
}
