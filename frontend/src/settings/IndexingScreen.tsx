// The "Indexing" settings screen: each cluster's search index, built, refreshed and deleted
// through the service.
import { useCallback, useEffect, useRef, useState } from 'react';
import { useCluster } from '@/clusters/ClusterProvider';
import { deleteClusterIndex, getIndexStatus, indexCluster, type IndexStatus } from '@/service/search';
import { toast } from '@/shared/notices/use-toast';

const LABELS: Record<string, string> = { healthy: 'Healthy', indexing: 'Indexing...', error: 'Error', not_indexed: 'Not Indexed' };

function lastIndexed(text: string | undefined): string {
  if (!text || text.startsWith('0001-')) return 'Never';
  const d = new Date(text);
  if (Number.isNaN(d.getTime())) return 'Never';
  const two = (n: number) => String(n).padStart(2, '0');
  const hours = d.getHours() % 12 || 12;
  return `${two(d.getDate())}/${two(d.getMonth() + 1)}/${two(d.getFullYear() % 100)}, ${two(hours)}:${two(d.getMinutes())} ${d.getHours() < 12 ? 'AM' : 'PM'}`;
}

const message = (e: unknown, fallback: string) => (e instanceof Error && e.message ? e.message : fallback);

export function IndexingScreen() {
  const { contexts } = useCluster();
  const [statuses, setStatuses] = useState<Record<string, IndexStatus>>({});
  const [loaded, setLoaded] = useState(false);
  const [syncing, setSyncing] = useState<Set<string>>(new Set());
  const names = contexts.map((c) => c.name);
  const namesKey = names.join('\u0000');
  const latest = useRef(names);
  latest.current = names;

  const readAll = useCallback(async () => {
    const next: Record<string, IndexStatus> = {};
    for (const name of latest.current) {
      try {
        next[name] = await getIndexStatus(name);
      } catch {
        next[name] = { cluster: name, status: 'not_indexed', message: 'Index not found for this cluster' };
      }
    }
    setStatuses(next);
    setLoaded(true);
    setSyncing((s) => {
      const kept = new Set(s);
      for (const [name, st] of Object.entries(next)) {
        const op = st.currentOperation;
        if ((op && (op.status === 'completed' || op.status === 'error')) || (st.status === 'healthy' && !op)) kept.delete(name);
      }
      return kept;
    });
  }, []);

  useEffect(() => {
    void readAll();
    const t = setInterval(() => void readAll(), 10000);
    return () => clearInterval(t);
  }, [namesKey, readAll]);

  const sync = async (name: string, indexed: boolean) => {
    setSyncing((s) => new Set(s).add(name));
    try {
      await indexCluster(name, indexed ? 'refresh' : 'rebuild');
      toast(
        indexed
          ? { title: 'Index Refresh Started', description: `Refreshing index for ${name} in background...` }
          : { title: 'Index Creation Started', description: `Creating index for ${name} in background...` },
      );
      setTimeout(() => void readAll(), 1000);
    } catch (e) {
      toast({ title: 'Sync Failed', description: message(e, 'Failed to sync index'), variant: 'destructive' });
      setSyncing((s) => {
        const kept = new Set(s);
        kept.delete(name);
        return kept;
      });
    }
  };

  const remove = async (name: string) => {
    try {
      await deleteClusterIndex(name);
      toast({ title: 'Index Deleted', description: `Index for ${name} has been deleted` });
      void readAll();
    } catch (e) {
      toast({ title: 'Delete Failed', description: message(e, 'Failed to delete index'), variant: 'destructive' });
    }
  };

  return (
    <div className="space-y-4 p-6">
      <h1 className="text-lg font-semibold">Indexing</h1>
      <div className="rounded border border-border p-3 text-sm">
        <p className="font-medium">About Resource Indexing</p>
        <p className="text-muted-foreground">
          Create search indices for your clusters to enable fast resource queries. Indices are stored locally in your application data directory and
          automatically stay in sync with cluster changes through real-time watchers.
        </p>
      </div>
      {names.length === 0 && <p>No clusters available. Add a cluster to enable indexing.</p>}
      {names.length > 0 && !loaded && <p>Loading cluster indices...</p>}
      {loaded &&
        names.map((name) => {
          const st = statuses[name] ?? { cluster: name, status: 'not_indexed' };
          const op = st.currentOperation ?? null;
          const indexed = st.status !== 'not_indexed';
          const busy = (st.status === 'indexing' || syncing.has(name)) && op !== null && op.status !== 'completed' && op.status !== 'error';
          return (
            <section key={name} aria-label={`Index of ${name}`} className="rounded border border-border p-3">
              <div className="flex items-center gap-2">
                <span className="font-medium">{name}</span>
                <span className="text-sm text-muted-foreground">({LABELS[st.status] ?? st.status})</span>
                <button type="button" className="ml-auto rounded border border-border px-2 py-0.5 text-sm" disabled={busy} onClick={() => void sync(name, indexed)}>
                  {indexed ? 'Sync' : 'Index'}
                </button>
                {indexed && (
                  <button type="button" className="rounded border border-border px-2 py-0.5 text-sm" disabled={busy} onClick={() => void remove(name)}>
                    Delete
                  </button>
                )}
              </div>
              {st.stats && (
                <dl className="mt-2 grid grid-cols-4 gap-2 text-sm">
                  <div>
                    <dt className="text-muted-foreground">Documents</dt>
                    <dd>{st.stats.documentCount.toLocaleString('en-US')}</dd>
                  </div>
                  <div>
                    <dt className="text-muted-foreground">Size</dt>
                    <dd>{st.stats.indexSize}</dd>
                  </div>
                  <div>
                    <dt className="text-muted-foreground">Last Indexed</dt>
                    <dd>{lastIndexed(st.stats.lastIndexed)}</dd>
                  </div>
                  {st.sync && (
                    <div>
                      <dt className="text-muted-foreground">Events Synced</dt>
                      <dd>{st.sync.eventsProcessed.toLocaleString('en-US')}</dd>
                    </div>
                  )}
                </dl>
              )}
              {busy && op?.status === 'in_progress' && (
                <div className="mt-2 text-sm">
                  <p>
                    Indexing in progress... {op.progress}%
                  </p>
                  <div role="progressbar" aria-valuenow={op.progress} aria-valuemin={0} aria-valuemax={100} className="h-1.5 w-full rounded bg-muted">
                    <div className="h-1.5 rounded bg-primary" style={{ width: `${op.progress}%` }} />
                  </div>
                </div>
              )}
              {/* Why the index does not answer: also while it is being built again after a failed build. */}
              {(st.status === 'error' || st.status === 'indexing') && st.error && <p className="mt-2 text-sm text-destructive">{st.error}</p>}
            </section>
          );
        })}
    </div>
  );
}

