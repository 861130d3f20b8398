// The releases of the current cluster, with their history and uninstall (polled every 2 s).
import { useCallback, useEffect, useRef, useState } from 'react';
import { Link, useNavigate } from 'react-router-dom';
import { RECON_REFUSAL, useReconMode } from '@/app/recon/ReconModeProvider';
import { useCluster } from '@/clusters/ClusterProvider';
import { useNamespace } from '@/clusters/NamespaceProvider';
import { getHelmActionStatus, getHelmReleaseHistory, listHelmReleases, uninstallHelmRelease, type HelmRelease } from '@/service';
import { toast } from '@/shared/notices/use-toast';
import { Button, Dialog, Input } from '@/ui/dialog';
import { appVersion, chartName, chartVersion, matchesRelease, messageOf, releaseAge, statusTone, TONE_CLASSES } from './format';
import { useFindShortcut } from './useFindShortcut';

const POLL_MS = 2000;

function StatusBadge({ status, children }: { status?: string; children: string }) {
  return <span className={`rounded px-1.5 py-0.5 text-xs ${TONE_CLASSES[statusTone(status)]}`}>{children}</span>;
}

function listFailure(error: unknown): string {
  const text = messageOf(error, 'Failed to fetch Helm releases');
  return text.includes('is not valid JSON') ? 'Invalid response from server. The Helm API may not be configured correctly.' : text;
}

function HistoryDialog({ cluster, release, onClose }: { cluster: string; release: HelmRelease; onClose(): void }) {
  const [rows, setRows] = useState<HelmRelease[] | null>(null);
  const [error, setError] = useState('');
  useEffect(() => {
    getHelmReleaseHistory(cluster, release.name, release.namespace)
      .then(setRows)
      .catch((e: unknown) => setError(messageOf(e, 'Failed to fetch release history')));
  }, [cluster, release]);
  return (
    <Dialog open onOpenChange={(o) => !o && onClose()} title={`Release History: ${release.name}`} description="View the revision history for this Helm release" wide>
      {error ? (
        <div role="alert" className="text-destructive">
          Error: {error}
        </div>
      ) : !rows ? (
        <div role="status">Loading...</div>
      ) : (
        <table className="w-full text-sm">
          <thead className="text-left text-muted-foreground">
            <tr>
              <th>Revision</th>
              <th>Status</th>
              <th>Chart</th>
              <th>App Version</th>
              <th>Updated</th>
              <th>Description</th>
            </tr>
          </thead>
          <tbody>
            {rows.map((r) => (
              <tr key={r.version} className="border-t border-border">
                <td>{r.version}</td>
                <td>
                  <StatusBadge status={r.info?.status}>{r.info?.status ?? ''}</StatusBadge>
                </td>
                <td>{chartName(r)}</td>
                <td>{appVersion(r)}</td>
                <td>{releaseAge(r.info?.last_deployed)}</td>
                <td>{r.info?.description}</td>
              </tr>
            ))}
          </tbody>
        </table>
      )}
    </Dialog>
  );
}

export function ReleasesPage() {
  const { currentContext } = useCluster();
  const { isReconMode } = useReconMode();
  const { availableNamespaces } = useNamespace();
  const cluster = currentContext?.name ?? '';
  const navigate = useNavigate();
  const [namespace, setNamespace] = useState('default');
  const [all, setAll] = useState(true);
  const [search, setSearch] = useState('');
  const [releases, setReleases] = useState<HelmRelease[]>([]);
  const [loading, setLoading] = useState(false);
  const [error, setError] = useState('');
  const [busy, setBusy] = useState<Set<string>>(new Set());
  const [menu, setMenu] = useState<string | null>(null);
  const [history, setHistory] = useState<HelmRelease | null>(null);
  const [confirm, setConfirm] = useState<HelmRelease | null>(null);
  const timers = useRef<ReturnType<typeof setTimeout>[]>([]);
  useFindShortcut();

  const load = useCallback(async () => {
    if (!cluster) return;
    setLoading(true);
    try {
      setReleases(await listHelmReleases(cluster, all ? undefined : namespace, all));
      setError('');
    } catch (e) {
      setReleases([]);
      setError(listFailure(e));
      throw e;
    } finally {
      setLoading(false);
    }
  }, [cluster, namespace, all]);

  useEffect(() => {
    void load().catch(() => {});
  }, [load]);
  useEffect(() => () => timers.current.forEach(clearTimeout), []);

  const setBusyMark = (key: string, on: boolean) =>
    setBusy((prev) => {
      const next = new Set(prev);
      if (on) next.add(key);
      else next.delete(key);
      return next;
    });

  function poll(release: HelmRelease, key: string) {
    const timer = setTimeout(async () => {
      try {
        const status = await getHelmActionStatus(cluster, release.name, 'uninstall', release.namespace);
        if (status.status === 'processing') {
          poll(release, key);
          return;
        }
        if (status.status === 'success') {
          toast({ title: 'Success', description: `Uninstall completed for ${release.name}` });
          await load().catch(() => setReleases((list) => list.filter((r) => !(r.name === release.name && r.namespace === release.namespace))));
        } else {
          toast({ title: 'Error', description: status.message || 'Failed to uninstall release', variant: 'destructive' });
        }
      } catch (e) {
        toast({ title: 'Error', description: `Failed to check uninstall status: ${e instanceof Error && e.message ? e.message : 'Unknown error'}`, variant: 'destructive' });
      }
      setBusyMark(key, false);
    }, POLL_MS);
    timers.current.push(timer);
  }

  async function uninstall(release: HelmRelease) {
    setConfirm(null);
    if (isReconMode) {
      toast(RECON_REFUSAL);
      return;
    }
    const key = `${release.namespace}/${release.name}`;
    setBusyMark(key, true);
    try {
      await uninstallHelmRelease(cluster, release.name, release.namespace);
      toast({ title: 'Uninstall started', description: `Uninstalling ${release.name} from ${release.namespace}...` });
      poll(release, key);
    } catch (e) {
      toast({ title: 'Error', description: messageOf(e, 'Failed to uninstall release'), variant: 'destructive' });
      setBusyMark(key, false);
    }
  }

  const namespaces = Array.from(new Set(releases.map((r) => r.namespace))).sort();
  const pickerNamespaces = namespaces.length > 0 ? Array.from(new Set([...namespaces, ...availableNamespaces])).sort() : availableNamespaces.length > 0 ? availableNamespaces : ['default'];
  const shown = releases.filter((r) => matchesRelease(r, search));
  const showNamespace = all || !namespace;

  return (
    <div className="space-y-4 p-6 text-sm">
      <div className="flex flex-wrap items-center gap-2">
        <h1 className="mr-auto text-2xl font-semibold">Helm Releases</h1>
        <select
          aria-label="Select Namespace"
          className="rounded border border-border bg-background p-1.5"
          value={namespace}
          onChange={(e) => {
            setNamespace(e.target.value);
            setAll(false);
          }}
        >
          {pickerNamespaces.map((n) => (
            <option key={n} value={n}>
              {n}
            </option>
          ))}
        </select>
        <Button variant={all ? 'primary' : 'outline'} aria-pressed={all} onClick={() => setAll((a) => !a)}>
          All Namespaces
        </Button>
        <Button
          onClick={() =>
            void load().then(
              () => toast({ title: 'Refreshed', description: 'Helm releases have been refreshed' }),
              (e: unknown) => toast({ title: 'Error', description: messageOf(e, 'Failed to refresh releases'), variant: 'destructive' }),
            )
          }
        >
          Refresh
        </Button>
        <Button variant="primary" onClick={() => navigate('/dashboard/explore/charts')}>
          Install
        </Button>
      </div>
      <Input placeholder="Search by name, chart, or namespace..." aria-label="Search releases" value={search} onChange={(e) => setSearch(e.target.value)} />
      {error && (
        <div role="alert" className="rounded border border-destructive p-2 text-destructive">
          {error}
        </div>
      )}
      {loading && releases.length === 0 ? (
        <div role="status">Loading...</div>
      ) : shown.length === 0 ? (
        <p className="p-6 text-center text-muted-foreground">
          {search
            ? `No Helm releases matching "${search}"`
            : namespace && !all
              ? `No Helm releases found in namespace "${namespace}"`
              : 'No Helm releases found in this cluster'}
        </p>
      ) : (
        <table className="w-full">
          <thead className="text-left text-muted-foreground">
            <tr>
              <th>Name</th>
              {showNamespace && <th>Namespace</th>}
              <th>Version</th>
              <th>Chart</th>
              <th>Revision</th>
              <th>App Version</th>
              <th>Updated</th>
              <th>Actions</th>
            </tr>
          </thead>
          <tbody>
            {shown.map((r) => {
              const key = `${r.namespace}/${r.name}`;
              const isBusy = busy.has(key);
              return (
                <tr key={key} className="border-t border-border" data-testid={`release-${key}`}>
                  <td className="py-2">{r.name}</td>
                  {showNamespace && (
                    <td>
                      <Link to={`/dashboard/namespaces/${encodeURIComponent(r.namespace)}`}>{r.namespace}</Link>
                    </td>
                  )}
                  <td>
                    <StatusBadge status={r.info?.status}>{chartVersion(r)}</StatusBadge>
                  </td>
                  <td>{chartName(r)}</td>
                  <td>{r.version}</td>
                  <td>{appVersion(r)}</td>
                  <td>{releaseAge(r.info?.last_deployed)}</td>
                  <td className="relative">
                    <Button small aria-label={`Actions for ${r.name}`} disabled={isBusy} onClick={() => setMenu(menu === key ? null : key)}>
                      {isBusy ? <span role="status" aria-label="Working">⟳</span> : '⋯'}
                    </Button>
                    {menu === key && (
                      <div role="menu" className="absolute right-0 z-10 flex flex-col rounded border border-border bg-background shadow">
                        <button role="menuitem" className="px-3 py-1 text-left hover:bg-muted" onClick={() => { setMenu(null); setHistory(r); }}>
                          History
                        </button>
                        <button
                          role="menuitem"
                          className="px-3 py-1 text-left hover:bg-muted"
                          onClick={() => {
                            setMenu(null);
                            toast({ title: 'Not yet implemented', description: `Upgrade for ${r.name} will be available soon!` });
                          }}
                        >
                          Upgrade
                        </button>
                        <button role="menuitem" className="px-3 py-1 text-left text-destructive hover:bg-muted" onClick={() => { setMenu(null); setConfirm(r); }}>
                          Uninstall
                        </button>
                      </div>
                    )}
                  </td>
                </tr>
              );
            })}
          </tbody>
        </table>
      )}
      {history && <HistoryDialog cluster={cluster} release={history} onClose={() => setHistory(null)} />}
      {confirm && (
        <Dialog open onOpenChange={(o) => !o && setConfirm(null)} title="Uninstall Helm Release" description="This action cannot be undone.">
          <div className="space-y-2">
            <p className="font-semibold">{confirm.name}</p>
            <p>Namespace: {confirm.namespace}</p>
            <p>Chart: {chartName(confirm)}</p>
            <p>
              Are you sure you want to uninstall {confirm.name} from namespace {confirm.namespace}? This will remove all associated resources.
            </p>
            <div className="flex justify-end gap-2">
              <Button onClick={() => setConfirm(null)}>Cancel</Button>
              <Button variant="destructive" onClick={() => void uninstall(confirm)}>
                Uninstall
              </Button>
            </div>
          </div>
        </Dialog>
      )}
    </div>
  );
}
