// The side drawer of a Cmd or Ctrl click: the image, resource or ingress
// analysis of the card. Text from the cluster or the scanner is shown as text;
// reference links open in the system's browser, web addresses only.
import * as DialogPrimitive from '@radix-ui/react-dialog';
import { Fragment, useCallback, useEffect, useMemo, useState, type ReactNode } from 'react';
import * as service from '@/service';
import type { ImageVulnerability, ScanResult } from '@/service';
import { isWebAddress } from '@/security/image-ref';
import { auditRow } from '@/security/reports';
import { useScan } from '@/security/ScanProvider';
import { toast } from '@/shared/notices/use-toast';
import {
  analysisFor,
  auditTotals,
  capitalised,
  matchesFinding,
  nextDirection,
  reportMatches,
  severityRank,
  sortFindings,
  type AuditCheck,
  type AuditReport,
  type Direction,
  type FindingKey,
} from './analysis';
import { copyText } from './copy';
import { iconFor } from './icons';

// What the drawer is about: a resource card's data, or the made-up records of
// container and image cards.
export type DrawerTarget = Record<string, unknown> & { resourceType: string; resourceName: string };

const str = (v: unknown): string => (typeof v === 'string' ? v : typeof v === 'number' ? String(v) : '');

function useDebounced<T>(value: T, ms = 300): T {
  const [v, setV] = useState(value);
  useEffect(() => {
    const t = setTimeout(() => setV(value), ms);
    return () => clearTimeout(t);
  }, [value, ms]);
  return v;
}

function CopyButton({ text }: { text: string }) {
  return (
    <button type="button" aria-label="Copy" title="Copy" className="ml-1 text-xs text-muted-foreground hover:text-foreground" onClick={() => void copyText(text)}>
      ⧉
    </button>
  );
}

function Totals({ values }: { values: [string, number][] }) {
  return (
    <div className="grid gap-2" style={{ gridTemplateColumns: `repeat(${values.length}, minmax(0, 1fr))` }}>
      {values.map(([k, n]) => (
        <div key={k} className="rounded border border-border p-2">
          <div className="text-xs text-muted-foreground">{k}</div>
          <div className="text-lg font-semibold" data-testid={`total-${k}`}>
            {n}
          </div>
        </div>
      ))}
    </div>
  );
}

function Empty({ title, text }: { title: string; text: string }) {
  return (
    <div className="p-4 text-center">
      <p className="font-medium">{title}</p>
      <p className="text-muted-foreground">{text}</p>
    </div>
  );
}

const SEVERITY_CLASS: Record<number, string> = { 4: 'bg-red-100 text-red-800', 3: 'bg-orange-100 text-orange-800', 2: 'bg-yellow-100 text-yellow-800', 1: 'bg-blue-100 text-blue-800', 0: 'bg-muted text-foreground' };

function Severity({ value }: { value: string | undefined }) {
  return <span className={`rounded px-1.5 py-0.5 text-xs font-medium ${SEVERITY_CLASS[severityRank(value)]}`}>{value || 'Unknown'}</span>;
}

// --- Image analysis -----------------------------------------------------------

type Finding = ImageVulnerability & { image: string };

export function ImageAnalysis({ images }: { images: string[] }) {
  const scan = useScan();
  const [results, setResults] = useState<Map<string, ScanResult | null>>(new Map());
  const [loading, setLoading] = useState(true);
  const [search, setSearch] = useState('');
  const query = useDebounced(search);
  const [sort, setSort] = useState<{ key: FindingKey; dir: Direction }>({ key: 'id', dir: null });
  const [open, setOpen] = useState<string | null>(null);
  const stored = scan.results;
  const key = images.join('\n');

  const load = useCallback(async (): Promise<boolean> => {
    setLoading(true);
    let ok = true;
    const next = new Map<string, ScanResult | null>();
    for (const image of images) {
      try {
        next.set(image, await service.getScanResult(image));
      } catch (e) {
        ok = false;
        console.error('scan result', image, e);
        next.set(image, stored.find((r) => r.image === image) ?? null);
      }
    }
    setResults(next);
    setLoading(false);
    return ok;
    // One load per set of images; the stored results are those of the moment.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [key]);
  useEffect(() => {
    void load();
  }, [load]);

  const reload = async () => {
    if (images.length === 0) return toast({ title: 'No Images Found', description: 'No images to reload for this resource' });
    if (await load()) toast({ title: 'Results Reloaded', description: `Reloaded scan results for ${images.length} image(s)` });
    else toast({ title: 'Reload Failed', description: 'Failed to reload scan results', variant: 'destructive' });
  };
  const rescan = async () => {
    if (images.length === 0) return toast({ title: 'No Images Found', description: 'No images to scan for this resource' });
    try {
      await scan.reScanImages(images);
    } catch (e) {
      console.error('re-scan', e);
      return;
    }
    setTimeout(() => void load(), 2000);
  };

  const findings = useMemo<Finding[]>(
    () => images.flatMap((image) => (results.get(image)?.vulnerabilities ?? []).map((v) => ({ ...v, image }))),
    [images, results],
  );
  const shown = useMemo(() => sortFindings(findings.filter((v) => matchesFinding(v, query)), sort.key, sort.dir) as Finding[], [findings, query, sort]);
  const totals = useMemo(() => {
    const t = { critical: 0, high: 0, medium: 0, low: 0, unknown: 0 };
    for (const image of images) {
      const s = results.get(image)?.summary;
      if (!s) continue;
      t.critical += s.critical ?? 0;
      t.high += s.high ?? 0;
      t.medium += s.medium ?? 0;
      t.low += s.low ?? 0;
      t.unknown += s.unknown ?? 0;
    }
    return t;
  }, [images, results]);

  const header = (k: FindingKey, text: string) => (
    <th className="cursor-pointer select-none px-2 py-1 text-left" onClick={() => setSort((s) => ({ key: k, dir: s.key === k ? nextDirection(s.dir) : 'asc' }))}>
      {text}
      {sort.key === k && sort.dir ? (sort.dir === 'asc' ? ' ▲' : ' ▼') : ''}
    </th>
  );

  if (images.length === 0) return <Empty title="No images found" text="No container images found for this resource" />;
  return (
    <div className="space-y-3 text-sm" data-testid="image-analysis">
      <section className="rounded border border-border p-2">
        <div className="mb-1 flex items-center gap-2">
          <h3 className="flex-1 font-medium">{`Container Images (${images.length})`}</h3>
          <button type="button" className="rounded border border-border px-2 py-0.5" onClick={() => void reload()}>
            Reload
          </button>
          <button type="button" className="rounded bg-indigo-600 px-2 py-0.5 text-white disabled:opacity-50" disabled={scan.scanning} onClick={() => void rescan()}>
            Re-scan
          </button>
        </div>
        {images.map((image) => (
          <div key={image} className="break-all text-xs">
            {image} <span className="text-muted-foreground">({results.get(image)?.summary?.total ?? 0})</span>
          </div>
        ))}
      </section>
      {scan.scanning ? <p className="text-muted-foreground">Scanning images...</p> : loading ? <p className="text-muted-foreground">Loading scan results...</p> : null}
      <Totals values={[['Critical', totals.critical], ['High', totals.high], ['Medium', totals.medium], ['Low', totals.low], ['Unknown', totals.unknown]]} />
      <input
        className="w-full rounded border border-border bg-background px-2 py-1"
        placeholder="Search vulnerabilities (CVE, package, severity, description)..."
        value={search}
        onChange={(e) => setSearch(e.target.value)}
      />
      {!loading && shown.length === 0 && <Empty title="No vulnerabilities found" text="Selected images appear to be secure" />}
      {shown.length > 0 && (
        <table className="w-full text-xs">
          <thead className="bg-muted">
            <tr>
              {header('id', 'CVE')}
              {header('severity', 'Severity')}
              {header('score', 'Score')}
              {header('package', 'Package')}
              {header('fix', 'Fix Version')}
            </tr>
          </thead>
          <tbody>
            {shown.map((v) => {
              const rowKey = `${v.image}|${v.id}|${v.packageName}|${v.version}`;
              return (
                <Fragment key={rowKey}>
                  <tr className="cursor-pointer border-t border-border hover:bg-muted" onClick={() => setOpen(open === rowKey ? null : rowKey)}>
                    <td className="px-2 py-1 font-medium">{v.id}</td>
                    <td className="px-2 py-1">
                      <Severity value={v.severity} />
                    </td>
                    <td className="px-2 py-1">{v.cvssScore ?? '—'}</td>
                    <td className="px-2 py-1">{v.packageName}</td>
                    <td className="px-2 py-1">{v.fixVersion || 'Not available'}</td>
                  </tr>
                  {open === rowKey && (
                    <tr className="bg-muted">
                      <td colSpan={5} className="space-y-2 px-2 py-2">
                        <FindingDetails v={v} />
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

function Fact({ label, value }: { label: string; value: string | undefined }) {
  return (
    <p>
      {label}: {value || '—'}
      {value && <CopyButton text={value} />}
    </p>
  );
}

function ExternalLink({ address }: { address: string }) {
  if (!isWebAddress(address)) return <span className="block break-all">{address}</span>;
  return (
    <button type="button" className="block break-all text-left text-blue-700 underline" onClick={() => void service.openExternalUrl(address).catch((e) => console.error('open link', e))}>
      {address}
    </button>
  );
}

function FindingDetails({ v }: { v: Finding }) {
  return (
    <>
      <Fact label="Image" value={v.image} />
      <section>
        <h4 className="font-semibold">Description</h4>
        <p className="whitespace-pre-wrap">{v.description ?? ''}</p>
      </section>
      <section>
        <h4 className="font-semibold">Score</h4>
        <Fact label="Severity" value={v.severity} />
        <Fact label="Score" value={v.cvssScore !== undefined ? String(v.cvssScore) : undefined} />
        <Fact label="Vector" value={v.cvssVector} />
        <Fact label="Modified" value={v.lastModifiedDate} />
      </section>
      <section>
        <h4 className="font-semibold">Package</h4>
        <Fact label="Version" value={v.version} />
        <Fact label="Type" value={v.packageType} />
        <Fact label="Name" value={v.packageName} />
      </section>
      {(v.locations ?? []).length > 0 && (
        <section>
          <h4 className="font-semibold">Locations</h4>
          {(v.locations ?? []).map((l, i) => (
            <Fact key={i} label="Path" value={l.path} />
          ))}
        </section>
      )}
      {(v.urls ?? []).length > 0 && (
        <section>
          <h4 className="font-semibold">References</h4>
          {(v.urls ?? []).map((u) => (
            <ExternalLink key={u} address={u} />
          ))}
        </section>
      )}
      {v.dataSource && (
        <section>
          <h4 className="font-semibold">Data Source</h4>
          <ExternalLink address={v.dataSource} />
        </section>
      )}
    </>
  );
}

// --- Resource analysis --------------------------------------------------------

type Check = AuditCheck & { report: string; target: string; kind: string; namespace: string };
type CheckKey = 'title' | 'severity' | 'status';

export function matchesCheck(c: Check, query: string): boolean {
  const q = query.trim().toLowerCase();
  if (!q) return true;
  return [c.report, c.target, c.kind, c.title ?? '', c.description ?? '', c.severity ?? '', c.success ? 'pass' : 'fail', c.namespace].some((t) =>
    t.toLowerCase().includes(q),
  );
}

type AuditState = { at: 'loading' } | { at: 'missing' } | { at: 'failed'; message: string } | { at: 'shown'; reports: AuditReport[] };

export function ResourceAnalysis({ cluster, target }: { cluster: string; target: DrawerTarget }) {
  const [state, setState] = useState<AuditState>({ at: 'loading' });
  const [search, setSearch] = useState('');
  const query = useDebounced(search);
  const [severity, setSeverity] = useState('All Severities');
  const [sort, setSort] = useState<{ key: CheckKey; dir: Direction }>({ key: 'title', dir: null });
  const name = target.resourceName;
  const namespace = str(target.namespace);
  const kind = target.resourceType;

  useEffect(() => {
    let live = true;
    setState({ at: 'loading' });
    void (async () => {
      try {
        const installed = await service.getTrivyStatus(cluster);
        if (!live) return;
        if (!installed) return setState({ at: 'missing' });
        const items = await service.listConfigAuditReports(cluster);
        if (!live) return;
        setState({ at: 'shown', reports: items.filter((r) => reportMatches(r, { name, namespace, kind })) });
      } catch (e) {
        console.error('resource analysis', e);
        if (live) setState({ at: 'failed', message: e instanceof Error ? e.message : String(e) });
      }
    })();
    return () => {
      live = false;
    };
  }, [cluster, name, namespace, kind]);

  const reports = useMemo(() => (state.at === 'shown' ? state.reports : []), [state]);
  const checks = useMemo<Check[]>(
    () =>
      reports.flatMap((r) => {
        const t = auditRow(r);
        return (r.report?.checks ?? []).map((c) => ({ ...c, report: t.reportName, target: t.resourceName, kind: t.kind, namespace: t.namespace }));
      }),
    [reports],
  );
  const shown = useMemo(() => {
    const found = checks.filter((c) => matchesCheck(c, query) && (severity === 'All Severities' || (c.severity ?? '').toLowerCase() === severity.toLowerCase()));
    if (!sort.dir) return found;
    const sign = sort.dir === 'asc' ? 1 : -1;
    const compare = (a: Check, b: Check) =>
      sort.key === 'severity' ? severityRank(a.severity) - severityRank(b.severity) : sort.key === 'status' ? Number(a.success) - Number(b.success) : (a.title ?? '').localeCompare(b.title ?? '');
    return [...found].sort((a, b) => sign * compare(a, b));
  }, [checks, query, severity, sort]);

  if (state.at === 'loading') return <p className="text-muted-foreground">Loading audit reports...</p>;
  if (state.at === 'missing') return <Empty title="Trivy Not Installed" text="Trivy Operator is required for security audit reports." />;
  if (state.at === 'failed')
    return (
      <div className="p-4 text-center">
        <p className="font-medium text-red-700">Error</p>
        <p className="text-muted-foreground">{state.message}</p>
        <button type="button" className="mt-2 rounded border border-border px-2 py-0.5" onClick={() => window.location.reload()}>
          Retry
        </button>
      </div>
    );
  const totals = auditTotals(reports);
  const header = (k: CheckKey, text: string) => (
    <th className="cursor-pointer select-none px-2 py-1 text-left" onClick={() => setSort((s) => ({ key: k, dir: s.key === k ? nextDirection(s.dir) : 'asc' }))}>
      {text}
      {sort.key === k && sort.dir ? (sort.dir === 'asc' ? ' ▲' : ' ▼') : ''}
    </th>
  );
  return (
    <div className="space-y-3 text-sm" data-testid="resource-analysis">
      <Totals values={[['Critical', totals.critical], ['High', totals.high], ['Medium', totals.medium], ['Low', totals.low]]} />
      <div className="flex gap-2">
        <input className="flex-1 rounded border border-border bg-background px-2 py-1" placeholder="Search configuration checks..." value={search} onChange={(e) => setSearch(e.target.value)} />
        <select aria-label="Severity" className="rounded border border-border bg-background px-1" value={severity} onChange={(e) => setSeverity(e.target.value)}>
          {['All Severities', 'Critical', 'High', 'Medium', 'Low'].map((s) => (
            <option key={s}>{s}</option>
          ))}
        </select>
      </div>
      {shown.length === 0 ? (
        <Empty title="No configuration audit checks found" text="" />
      ) : (
        <table className="w-full text-xs" data-testid="audit-table">
          <thead className="bg-muted">
            <tr>
              {header('title', 'Title & Description')}
              {header('severity', 'Severity')}
              {header('status', 'Status')}
            </tr>
          </thead>
          <tbody>
            {shown.map((c, i) => (
              <tr key={`${c.report}|${c.checkID ?? i}`} className="border-t border-border align-top">
                <td className="px-2 py-1">
                  <div className="font-medium">{c.title ?? c.checkID ?? ''}</div>
                  <div className="text-muted-foreground">{c.description ?? ''}</div>
                  {c.category && <div className="text-muted-foreground">Category: {c.category}</div>}
                  {(c.messages ?? []).length > 0 && <div className="text-muted-foreground">Messages: {(c.messages ?? []).join('; ')}</div>}
                </td>
                <td className="px-2 py-1">
                  <Severity value={c.severity} />
                </td>
                <td className={`px-2 py-1 font-medium ${c.success ? 'text-green-700' : 'text-red-700'}`}>{c.success ? 'PASS' : 'FAIL'}</td>
              </tr>
            ))}
          </tbody>
        </table>
      )}
    </div>
  );
}

// --- Ingress analysis ---------------------------------------------------------

interface IngressRule {
  host?: string;
  http?: { paths?: { path?: string; backend?: { service?: { name?: string } } }[] };
}

export function IngressAnalysis({ cluster, name, namespace }: { cluster: string; name: string; namespace: string }) {
  const [state, setState] = useState<{ at: 'loading' } | { at: 'failed'; message: string } | { at: 'shown'; rules: IngressRule[] | null }>({ at: 'loading' });
  useEffect(() => {
    let live = true;
    setState({ at: 'loading' });
    service
      .getResource(cluster, 'ingresses', name, namespace, 'networking.k8s.io', 'v1')
      .then((ingress) => live && setState({ at: 'shown', rules: ((ingress as { spec?: { rules?: IngressRule[] } }).spec?.rules ?? null) }))
      .catch((e: unknown) => {
        console.error('ingress analysis', e);
        if (live) setState({ at: 'failed', message: (e instanceof Error && e.message) || 'Failed to fetch ingress data' });
      });
    return () => {
      live = false;
    };
  }, [cluster, name, namespace]);

  if (state.at === 'loading') return <p className="text-muted-foreground">Loading ingress data...</p>;
  if (state.at === 'failed') return <p className="text-red-700">{state.message}</p>;
  if (!state.rules) return <p className="text-muted-foreground">No ingress data available</p>;
  return (
    <div className="space-y-2 text-sm" data-testid="ingress-analysis">
      {state.rules.map((rule, i) => (
        <section key={i} className="rounded border border-border p-2">
          <h3 className="font-medium">{name}</h3>
          {(rule.http?.paths ?? []).map((p, j) => (
            <div key={j} className="mt-1 rounded bg-muted p-1.5">
              <div>Service: {p.backend?.service?.name ?? ''}</div>
              <div>Host: {rule.host ?? ''}</div>
              <button
                type="button"
                title="Click to copy path"
                className="font-mono text-indigo-700 hover:underline"
                onClick={() => void copyText(p.path ?? '', { title: 'Copied to clipboard', description: `"${p.path ?? ''}" has been copied` })}
              >
                {p.path ?? ''}
              </button>
            </div>
          ))}
        </section>
      ))}
    </div>
  );
}

// --- The drawer ---------------------------------------------------------------

export function SecurityDrawer({ target, cluster, onClose }: { target: DrawerTarget | null; cluster: string; onClose(): void }) {
  let body: ReactNode = null;
  if (target) {
    const analysis = analysisFor(target.resourceType);
    if (analysis === 'image') body = <ImageAnalysis images={str(target.image) ? [str(target.image)] : []} />;
    else if (analysis === 'ingress') body = <IngressAnalysis cluster={cluster} name={target.resourceName} namespace={str(target.namespace)} />;
    else if (analysis === 'resource') body = <ResourceAnalysis cluster={cluster} target={target} />;
  }
  return (
    <DialogPrimitive.Root open={target !== null} onOpenChange={(o) => !o && onClose()}>
      <DialogPrimitive.Portal>
        <DialogPrimitive.Overlay className="fixed inset-0 z-40 bg-black/30" />
        <DialogPrimitive.Content
          aria-describedby={undefined}
          data-testid="security-drawer"
          className="fixed right-0 top-0 z-50 flex h-full w-[40rem] max-w-full flex-col overflow-y-auto border-l border-border bg-background text-foreground shadow-xl"
        >
          {target && (
            <>
              <header className="flex items-center gap-2 border-b border-border p-3">
                <img src={iconFor(target.resourceType)} alt="" className="h-7 w-7" />
                <DialogPrimitive.Title className="min-w-0 flex-1 truncate font-semibold">
                  {capitalised(target.resourceType)} <span className="font-normal text-muted-foreground">{target.resourceName}</span>
                </DialogPrimitive.Title>
                <button type="button" aria-label="Copy resource name" title="Copy resource name" className="rounded px-1 hover:bg-muted" onClick={() => void copyText(target.resourceName)}>
                  ⧉
                </button>
                <DialogPrimitive.Close aria-label="Close" className="rounded px-1 hover:bg-muted">
                  ✕
                </DialogPrimitive.Close>
              </header>
              <div className="p-3">{body}</div>
            </>
          )}
        </DialogPrimitive.Content>
      </DialogPrimitive.Portal>
    </DialogPrimitive.Root>
  );
}
