// One image: its findings, the workloads that use it, and the recommendations placeholder.
import * as DialogPrimitive from '@radix-ui/react-dialog';
import { Fragment, useCallback, useEffect, useMemo, useState } from 'react';
import { useNavigate } from 'react-router-dom';
import { useCluster } from '@/clusters/ClusterProvider';
import { toast } from '@/shared/notices/use-toast';
import * as service from '@/service';
import type { ImageRecord, ImageVulnerability, ScanResult, WorkloadRecord } from '@/service';
import { isPending, isWebAddress, splitReference, statusLabel, workloadPath } from './image-ref';
import { databaseMissing, scannerNotice, useScan } from './ScanProvider';

type Tab = 'Vulnerabilities' | 'Affected Resources' | 'Recommendation';
type Direction = 'asc' | 'desc' | null;

function useDebounced(value: string, ms = 300): string {
  const [v, setV] = useState(value);
  useEffect(() => {
    const t = setTimeout(() => setV(value), ms);
    return () => clearTimeout(t);
  }, [value, ms]);
  return v;
}

function nextDirection(d: Direction): Direction {
  return d === null ? 'asc' : d === 'asc' ? 'desc' : null;
}

export function scoreColor(score: number): string {
  if (score >= 9) return 'text-red-600';
  if (score >= 7) return 'text-orange-500';
  if (score >= 4) return 'text-yellow-600';
  return 'text-blue-600';
}

// By score: without a score last when ascending, first when descending.
export function sortByScore(list: ImageVulnerability[], d: Direction): ImageVulnerability[] {
  if (!d) return list;
  const sign = d === 'asc' ? 1 : -1;
  return [...list].sort((a, b) => {
    if (a.cvssScore === undefined && b.cvssScore === undefined) return 0;
    if (a.cvssScore === undefined) return d === 'asc' ? 1 : -1;
    if (b.cvssScore === undefined) return d === 'asc' ? -1 : 1;
    return sign * (a.cvssScore - b.cvssScore);
  });
}

function CopyButton({ text }: { text: string }) {
  const [done, setDone] = useState(false);
  return (
    <button
      type="button"
      className="ml-1 text-xs text-muted-foreground hover:text-foreground"
      onClick={() =>
        void navigator.clipboard?.writeText(text).then(() => {
          setDone(true);
          setTimeout(() => setDone(false), 2000);
        }, () => {})
      }
    >
      {done ? '✓' : 'Copy'}
    </button>
  );
}

function Vulnerabilities({ image }: { image: ImageRecord }) {
  const { reScanImages, scanner } = useScan();
  const noDatabase = databaseMissing(scanner);
  const [result, setResult] = useState<ScanResult | null>(null);
  const [loading, setLoading] = useState(true);
  const [search, setSearch] = useState('');
  const query = useDebounced(search).toLowerCase();
  const [sort, setSort] = useState<{ key: 'id' | 'score' | 'fix'; dir: Direction }>({ key: 'id', dir: null });
  const [open, setOpen] = useState<string | null>(null);

  const load = useCallback(async () => {
    setLoading(true);
    try {
      const r = await service.getScanResult(image.image);
      setResult(r.status === 'not_found' ? null : r);
      return true;
    } catch {
      setResult(null);
      return false;
    } finally {
      setLoading(false);
    }
  }, [image.image]);
  useEffect(() => {
    void load();
  }, [load]);

  const list = useMemo(() => {
    const all = result?.vulnerabilities ?? [];
    const found = query
      ? all.filter((v) => [v.id, v.packageName, v.severity, v.description ?? ''].some((t) => t.toLowerCase().includes(query)))
      : all;
    if (sort.key === 'score') return sortByScore(found, sort.dir);
    if (!sort.dir) return found;
    const sign = sort.dir === 'asc' ? 1 : -1;
    const key = sort.key === 'id' ? (v: ImageVulnerability) => v.id : (v: ImageVulnerability) => v.fixVersion;
    return [...found].sort((a, b) => sign * key(a).localeCompare(key(b)));
  }, [result, query, sort]);

  const header = (key: 'id' | 'score' | 'fix', text: string) => (
    <th className="cursor-pointer px-2 py-1 text-left" onClick={() => setSort((s) => ({ key, dir: s.key === key ? nextDirection(s.dir) : 'asc' }))}>
      {text}
      {sort.key === key && sort.dir ? (sort.dir === 'asc' ? ' ▲' : ' ▼') : ''}
    </th>
  );

  const rescan = async () => {
    try {
      await reScanImages([image.image]);
      setTimeout(() => {
        void load().then(() => toast({ title: 'Scan Complete', description: `Successfully rescanned ${image.image}` }));
      }, 2000);
    } catch {
      toast({ title: 'Scan Failed', description: 'Failed to rescan image', variant: 'destructive' });
    }
  };
  const reload = async () => {
    if (await load()) toast({ title: 'Results Reloaded', description: `Reloaded scan results for ${image.image}` });
    else toast({ title: 'Reload Failed', description: 'Failed to reload scan results', variant: 'destructive' });
  };

  if (loading && !result) return <p className="p-4 text-sm text-muted-foreground">Loading scan results...</p>;
  const s = result?.summary;
  return (
    <div className="space-y-3 p-3 text-sm">
      <div className="flex items-center gap-2">
        <span className="font-medium">Digest</span>
        <code className="truncate text-xs">{image.imageId || '—'}</code>
        <button
          type="button"
          className="text-xs underline"
          onClick={() =>
            void (navigator.clipboard?.writeText(image.imageId) ?? Promise.reject(new Error('no clipboard'))).then(
              () => toast({ title: 'Copied!', description: 'Image digest copied to clipboard' }),
              () => toast({ title: 'Copy Failed', description: 'Failed to copy digest to clipboard', variant: 'destructive' }),
            )
          }
        >
          Copy
        </button>
        <span className="ml-auto" />
        <button type="button" className="whitespace-nowrap rounded border px-2 py-0.5" onClick={() => void reload()}>
          Reload
        </button>
        <button type="button" className="whitespace-nowrap rounded bg-primary px-2 py-0.5 text-primary-foreground" onClick={() => void rescan()}>
          Re-scan
        </button>
      </div>
      {result && (
        <p className="text-xs text-muted-foreground">
          Status: {statusLabel(result.status)}
          {result.status === 'failed' && result.error ? ` — ${result.error}` : ''}
        </p>
      )}
      <div className="grid grid-cols-5 gap-2">
        {(['Critical', 'High', 'Medium', 'Low', 'Unknown'] as const).map((k) => (
          <div key={k} className="rounded border p-2">
            <div className="text-xs text-muted-foreground">{k}</div>
            <div className="text-lg font-semibold" data-testid={`drawer-count-${k}`}>
              {s ? s[k.toLowerCase() as 'critical'] : 0}
            </div>
          </div>
        ))}
      </div>
      <input
        className="w-full rounded border border-border bg-background px-2 py-1 text-foreground"
        placeholder="Search vulnerabilities (CVE, package, severity, description)..."
        value={search}
        onChange={(e) => setSearch(e.target.value)}
      />
      {!result && noDatabase && scanner && (
        <div role="alert" className="p-4 text-center text-red-700 dark:text-red-300">
          <p className="font-medium">No vulnerability database</p>
          <p>{scannerNotice(scanner)}</p>
        </div>
      )}
      {!result && !noDatabase && (
        <div className="p-4 text-center">
          <p className="font-medium">No scan results available</p>
          <p className="text-muted-foreground">Click Re-scan to scan this image</p>
        </div>
      )}
      {result?.status === 'failed' && (
        <div role="alert" className="p-4 text-center">
          <p className="font-medium text-red-600">Scan failed</p>
          <p className="break-words text-muted-foreground">{result.error || 'The scan ended without a reason'}</p>
          <p className="text-muted-foreground">Click Re-scan to try again</p>
        </div>
      )}
      {result && isPending(result.status) && (
        <div className="p-4 text-center">
          <p className="font-medium">Scanning...</p>
          <p className="text-muted-foreground">The results appear here once the scan has ended</p>
        </div>
      )}
      {result?.status === 'completed' && (result.vulnerabilities ?? []).length === 0 && (
        <div className="p-4 text-center">
          <p className="font-medium">No vulnerabilities found</p>
          <p className="text-muted-foreground">This image appears to be secure</p>
        </div>
      )}
      {list.length > 0 && (
        <table className="w-full text-xs">
          <thead>
            <tr>
              {header('id', 'CVE')}
              {header('score', 'Score')}
              {header('fix', 'Fix Version')}
            </tr>
          </thead>
          <tbody>
            {list.map((v) => {
              const key = `${v.id}|${v.packageName}|${v.version}`;
              const description = v.description ?? '';
              return (
                <Fragment key={key}>
                  <tr className="cursor-pointer border-t hover:bg-muted" onClick={() => setOpen(open === key ? null : key)}>
                    <td className="px-2 py-1">
                      <div className="font-medium">{v.id}</div>
                      <div className="text-muted-foreground">{description.length > 100 ? `${description.slice(0, 100)}...` : `${description}.`}</div>
                    </td>
                    <td className="px-2 py-1">
                      {v.cvssScore !== undefined ? <span className={`rounded border px-1 ${scoreColor(v.cvssScore)}`}>{v.cvssScore}</span> : '—'}
                    </td>
                    <td className="px-2 py-1">{v.fixVersion || 'Not available'}</td>
                  </tr>
                  {open === key && (
                    <tr className="bg-muted/40">
                      <td colSpan={3} className="space-y-2 px-2 py-2">
                        <section>
                          <h4 className="font-semibold">Description</h4>
                          <p>{description}</p>
                        </section>
                        <section>
                          <h4 className="font-semibold">Score</h4>
                          <p>Severity: {v.severity || 'Unknown'}</p>
                          <p>Score: {v.cvssScore ?? '—'}</p>
                          <p>
                            Vector: {v.cvssVector ?? '—'}
                            {v.cvssVector && <CopyButton text={v.cvssVector} />}
                          </p>
                          <p>Modified: {v.lastModifiedDate ? new Date(v.lastModifiedDate).toLocaleDateString() : '—'}</p>
                        </section>
                        <section>
                          <h4 className="font-semibold">Package</h4>
                          <p>
                            Version: {v.version}
                            <CopyButton text={v.version} />
                          </p>
                          <p>Type: {v.packageType}</p>
                          <p>
                            Name: {v.packageName}
                            <CopyButton text={v.packageName} />
                          </p>
                          <p>
                            Location: {v.locations?.[0]?.path ?? '—'}
                            {v.locations?.[0]?.path && <CopyButton text={v.locations[0].path} />}
                          </p>
                        </section>
                        <section>
                          <h4 className="font-semibold">References</h4>
                          {(v.urls ?? []).filter(isWebAddress).map((u) => (
                            <button key={u} type="button" className="block text-left text-blue-600 underline" onClick={() => void service.openExternalUrl(u)}>
                              {u}
                            </button>
                          ))}
                        </section>
                        <section>
                          <h4 className="font-semibold">Data Source</h4>
                          {isWebAddress(v.dataSource) ? (
                            <button type="button" className="text-blue-600 underline" onClick={() => void service.openExternalUrl(v.dataSource as string)}>
                              {v.dataSource}
                            </button>
                          ) : (
                            <span>{v.dataSource ?? '—'}</span>
                          )}
                        </section>
                      </td>
                    </tr>
                  )}
                </Fragment>
              );
            })}
          </tbody>
        </table>
      )}
    </div>
  );
}

function AffectedResources({ image }: { image: ImageRecord }) {
  const { currentContext } = useCluster();
  const navigate = useNavigate();
  const [workloads, setWorkloads] = useState<WorkloadRecord[] | null>(null);
  const [loading, setLoading] = useState(true);
  const [search, setSearch] = useState('');
  const query = useDebounced(search).toLowerCase();
  const [sort, setSort] = useState<{ key: 'name' | 'kind' | 'namespace'; dir: Direction }>({ key: 'name', dir: null });
  const cluster = currentContext?.name;

  const load = useCallback(async () => {
    if (!cluster) return null;
    setLoading(true);
    try {
      const r = await service.getWorkloadsByImage(cluster, image.image);
      setWorkloads(r.workloads);
      return r.count;
    } catch {
      toast({ title: 'Error', description: 'Failed to fetch affected workloads', variant: 'destructive' });
      setWorkloads([]);
      return null;
    } finally {
      setLoading(false);
    }
  }, [cluster, image.image]);
  useEffect(() => {
    void load();
  }, [load]);

  const all = useMemo(() => workloads ?? [], [workloads]);
  const shown = useMemo(() => {
    const found = query ? all.filter((w) => [w.name, w.namespace, w.kind].some((t) => t.toLowerCase().includes(query))) : all;
    if (!sort.dir) return found;
    const sign = sort.dir === 'asc' ? 1 : -1;
    return [...found].sort((a, b) => sign * a[sort.key].localeCompare(b[sort.key]));
  }, [all, query, sort]);
  const byKind = useMemo(() => {
    const m = new Map<string, number>();
    for (const w of all) m.set(w.kind, (m.get(w.kind) ?? 0) + 1);
    return [...m.entries()];
  }, [all]);
  const anyStatus = all.some((w) => w.status);
  const header = (key: 'name' | 'kind' | 'namespace', text: string) => (
    <th className="cursor-pointer px-2 py-1 text-left" onClick={() => setSort((s) => ({ key, dir: s.key === key ? nextDirection(s.dir) : 'asc' }))}>
      {text}
    </th>
  );

  if (loading && workloads === null) return <p className="p-4 text-sm text-muted-foreground">Loading affected workloads...</p>;
  return (
    <div className="space-y-3 p-3 text-sm">
      <div className="flex flex-wrap gap-2">
        {byKind.map(([kind, n]) => (
          <div key={kind} className="rounded border px-2 py-1">
            <span className="text-xs text-muted-foreground">{kind}</span> <span className="font-semibold">{n}</span>
          </div>
        ))}
      </div>
      <div className="flex gap-2">
        <input className="flex-1 rounded border border-border bg-background px-2 py-1 text-foreground" placeholder="Search workloads (name, namespace, kind)..." value={search} onChange={(e) => setSearch(e.target.value)} />
        <button
          type="button"
          className="rounded border px-2"
          onClick={() =>
            void load().then((n) =>
              n === null
                ? toast({ title: 'Reload Failed', description: 'Failed to reload workloads', variant: 'destructive' })
                : toast({ title: 'Workloads Reloaded', description: `Found ${n} workload(s) using this image` }),
            )
          }
        >
          Reload
        </button>
      </div>
      {shown.length === 0 ? (
        <div className="p-4 text-center">
          <p className="font-medium">{query ? 'No matching workloads found' : 'No workloads found'}</p>
          <p className="text-muted-foreground">{query ? 'Try adjusting your search criteria' : 'No resources are using this image'}</p>
        </div>
      ) : (
        <table className="w-full text-xs">
          <thead>
            <tr>
              {header('name', 'Resource Name')}
              {header('kind', 'Kind')}
              {header('namespace', 'Namespace')}
              <th className="px-2 py-1 text-left">Containers</th>
              {anyStatus && <th className="px-2 py-1 text-left">Status</th>}
            </tr>
          </thead>
          <tbody>
            {shown.map((w) => (
              <tr key={`${w.kind}/${w.namespace}/${w.name}`} className="cursor-pointer border-t hover:bg-muted" onClick={() => navigate(workloadPath(w.kind, w.namespace, w.name))}>
                <td className="px-2 py-1">{w.name}</td>
                <td className="px-2 py-1">
                  <span className="rounded bg-muted px-1">{w.kind}</span>
                </td>
                <td className="px-2 py-1">
                  <button
                    type="button"
                    className="text-blue-600 underline"
                    onClick={(e) => {
                      e.stopPropagation();
                      navigate(`/dashboard/explore/namespaces/${encodeURIComponent(w.namespace)}`);
                    }}
                  >
                    {w.namespace}
                  </button>
                </td>
                <td className="px-2 py-1">{w.containers.map((c) => c.name).join(', ')}</td>
                {anyStatus && <td className="px-2 py-1">{w.status ?? ''}</td>}
              </tr>
            ))}
          </tbody>
        </table>
      )}
      <p className="text-xs text-muted-foreground">{`Showing ${shown.length} of ${all.length} workload(s)`}</p>
    </div>
  );
}

function Recommendation({ image }: { image: ImageRecord }) {
  return (
    <div className="space-y-3 p-3 text-sm">
      <h3 className="font-semibold">Recommendations</h3>
      <p className="text-muted-foreground">Get intelligent suggestions for securing your container images based on vulnerability analysis and best practices.</p>
      <p className="font-medium">Coming Soon</p>
      <div className="grid grid-cols-2 gap-2">
        <div className="rounded border p-2">
          <p className="font-medium">Smart Remediation</p>
          <p className="text-muted-foreground">Prioritized fixes based on severity, exploitability, and business impact.</p>
        </div>
        <div className="rounded border p-2">
          <p className="font-medium">Alternative Images</p>
          <p className="text-muted-foreground">Discover secure alternatives and updated versions with fewer vulnerabilities.</p>
        </div>
      </div>
      <div className="rounded border p-2">
        <p className="font-medium">Current Image</p>
        <p className="break-all">{image.image}</p>
        <p>Namespace: {image.namespace}</p>
        <p>Pod: {image.podName}</p>
      </div>
    </div>
  );
}

export function ImageDetailsDrawer({ image, onClose }: { image: ImageRecord | null; onClose(): void }) {
  const [tab, setTab] = useState<Tab>('Vulnerabilities');
  useEffect(() => setTab('Vulnerabilities'), [image?.image]);
  const shown = image ? splitReference(image.image) : null;
  return (
    <DialogPrimitive.Root open={image !== null} onOpenChange={(o) => !o && onClose()}>
      <DialogPrimitive.Portal>
        <DialogPrimitive.Overlay className="fixed inset-0 z-40 bg-black/30" />
        <DialogPrimitive.Content className="fixed right-0 top-0 z-50 flex h-full w-[44rem] max-w-full flex-col overflow-y-auto border-l border-border bg-background text-foreground shadow-xl">
          {image && shown && (
            <>
              <header className="border-b p-3">
                <DialogPrimitive.Title className="font-semibold">{`${image.namespace} / ${image.name}`}</DialogPrimitive.Title>
                <DialogPrimitive.Description className="break-all text-xs text-muted-foreground">{image.image}</DialogPrimitive.Description>
              </header>
              <nav className="flex gap-1 border-b px-3" role="tablist">
                {(['Vulnerabilities', 'Affected Resources', 'Recommendation'] as Tab[]).map((t) => (
                  <button key={t} type="button" role="tab" aria-selected={tab === t} onClick={() => setTab(t)} className={`px-2 py-1 text-sm ${tab === t ? 'border-b-2 border-primary font-medium' : ''}`}>
                    {t}
                  </button>
                ))}
              </nav>
              {tab === 'Vulnerabilities' && <Vulnerabilities image={image} />}
              {tab === 'Affected Resources' && <AffectedResources image={image} />}
              {tab === 'Recommendation' && <Recommendation image={image} />}
            </>
          )}
        </DialogPrimitive.Content>
      </DialogPrimitive.Portal>
    </DialogPrimitive.Root>
  );
}
