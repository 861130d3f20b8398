// The cluster's images with their scan results.
import { useEffect, useMemo, useState } from 'react';
import { useCluster } from '@/clusters/ClusterProvider';
import { loadColumns, saveColumns, type ColumnState } from '@/explorer/columns';
import type { ColumnDef } from '@/explorer/types';
import type { ImageRecord, ScanResult } from '@/service';
import { ImageDetailsDrawer } from './ImageDetailsDrawer';
import { splitReference, statusLabel } from './image-ref';
import { databaseMissing, scannerNotice, useScan } from './ScanProvider';
import { SeverityBar } from './SeverityBar';

type SortKey = 'image' | 'namespace' | 'critical' | 'high' | 'medium' | 'low' | 'unknown' | 'fixes' | 'status';
type Severity = 'All' | 'Critical' | 'High' | 'Medium' | 'Low';
// Columns that may be hidden; "Image Repository" and "Status" always show.
type Hideable = 'namespace' | 'critical' | 'high' | 'medium' | 'low' | 'unknown' | 'fixes';
// The severities counted in a result's total, each with its card and column.
const SEVERITIES = ['critical', 'high', 'medium', 'low', 'unknown'] as const;

// The table's column set, kept with every other table's (the user's choice survives a reload).
const COLUMN_TABLE = 'image-security';
const COLUMN_DEFS: ColumnDef[] = [
  { key: 'image', label: 'Image Repository', canToggle: false },
  { key: 'namespace', label: 'Namespace' },
  { key: 'critical', label: 'C' },
  { key: 'high', label: 'H' },
  { key: 'medium', label: 'M' },
  { key: 'low', label: 'L' },
  { key: 'unknown', label: 'U' },
  { key: 'fixes', label: 'Fixes' },
  { key: 'status', label: 'Status', canToggle: false },
];

interface Row {
  record: ImageRecord;
  result?: ScanResult;
}

function fixes(r?: ScanResult): number {
  return (r?.vulnerabilities ?? []).filter((v) => v.fixVersion && v.fixVersion !== 'N/A' && v.fixVersion !== "(won't fix)").length;
}

function sortValue(row: Row, key: SortKey): string | number {
  switch (key) {
    case 'image':
      return row.record.image.toLowerCase();
    case 'namespace':
      return row.record.namespace.toLowerCase();
    case 'fixes':
      return fixes(row.result);
    case 'status':
      return row.result?.status ?? 'unknown';
    default:
      return row.result?.summary?.[key] ?? 0;
  }
}

const HINTS: Record<(typeof SEVERITIES)[number], string> = {
  critical: 'Critical severity of vulnerability',
  high: 'High severity of vulnerability',
  medium: 'Medium severity of vulnerability',
  low: 'Low severity of vulnerability',
  unknown: 'Unknown severity of vulnerability',
};

export default function ImageSecurityPage() {
  const { currentContext } = useCluster();
  const { images, results, loading, scanning, loaded, scanner, fetchClusterImages, reScan } = useScan();
  const noDatabase = databaseMissing(scanner);
  const [search, setSearch] = useState('');
  const [namespace, setNamespace] = useState('All Namespaces');
  const [severity, setSeverity] = useState<Severity>('All');
  const [sort, setSort] = useState<{ key: SortKey; asc: boolean } | null>(null);
  const [columns, setColumns] = useState<ColumnState[]>(() => loadColumns(COLUMN_TABLE, COLUMN_DEFS));
  const [columnsOpen, setColumnsOpen] = useState(false);
  const [selected, setSelected] = useState<ImageRecord | null>(null);

  useEffect(() => {
    if (currentContext && !loaded && !loading) void fetchClusterImages();
  }, [currentContext, loaded, loading, fetchClusterImages]);

  const rows = useMemo<Row[]>(() => {
    const seen = new Map<string, Row>();
    for (const record of images) {
      if (seen.has(record.image)) continue;
      seen.set(record.image, { record, result: results.find((r) => r.image === record.image) });
    }
    return [...seen.values()];
  }, [images, results]);

  const namespaces = useMemo(() => [...new Set(images.map((i) => i.namespace))].sort(), [images]);

  const shown = useMemo(() => {
    const q = search.toLowerCase();
    let list = rows.filter(
      (r) =>
        (!q || [r.record.image, r.record.namespace, r.record.podName].some((t) => t.toLowerCase().includes(q))) &&
        (namespace === 'All Namespaces' || r.record.namespace === namespace) &&
        (severity === 'All' || (r.result?.vulnerabilities ?? []).some((v) => v.severity === severity)),
    );
    if (sort) {
      list = [...list].sort((a, b) => {
        const x = sortValue(a, sort.key), y = sortValue(b, sort.key);
        const c = typeof x === 'number' && typeof y === 'number' ? x - y : String(x).localeCompare(String(y));
        return sort.asc ? c : -c;
      });
    }
    return list;
  }, [rows, search, namespace, severity, sort]);

  const totals = useMemo(() => {
    const t = { critical: 0, high: 0, medium: 0, low: 0, unknown: 0, total: 0 };
    for (const r of shown) {
      for (const k of SEVERITIES) t[k] += r.result?.summary?.[k] ?? 0;
      t.total += r.result?.summary?.total ?? 0;
    }
    return t;
  }, [shown]);

  const head = (key: SortKey, text: string, hint?: string) => (
    <th
      title={hint}
      className="cursor-pointer px-2 py-1 text-left"
      onClick={() => setSort((s) => (s && s.key === key ? { key, asc: !s.asc } : { key, asc: true }))}
    >
      {text}
      {sort?.key === key ? (sort.asc ? ' ▲' : ' ▼') : ''}
    </th>
  );
  const show = (c: Hideable) => columns.find((col) => col.key === c)?.visible ?? true;
  const toggle = (c: Hideable) =>
    setColumns((current) => {
      const next = current.map((col) => (col.key === c && col.canToggle ? { ...col, visible: !col.visible } : col));
      saveColumns(COLUMN_TABLE, next);
      return next;
    });

  return (
    <div className="space-y-4 p-4 text-sm">
      <header className="flex items-start gap-2">
        <div>
          <h1 className="text-xl font-semibold">Image Security</h1>
          <p className="text-muted-foreground">Scan and monitor container images for security vulnerabilities</p>
        </div>
        <span className="ml-auto" />
        {currentContext ? (
          <>
            <button type="button" aria-label="Refresh images" className="rounded border px-2 py-1" onClick={() => void fetchClusterImages()}>
              ↻
            </button>
            <button
              type="button"
              className="rounded bg-primary px-3 py-1 text-primary-foreground disabled:opacity-50"
              disabled={scanning || loading || images.length === 0 || noDatabase}
              onClick={() => void reScan({ asked: true })}
            >
              {scanning ? 'Scanning...' : 'Scan All Images'}
            </button>
          </>
        ) : (
          <div className="rounded border border-red-400 p-2 text-red-600">
            <p className="font-medium">No Cluster Selected</p>
            <p>Please select a cluster first</p>
          </div>
        )}
      </header>

      {noDatabase && scanner && (
        <div role="alert" className="rounded border border-red-400 p-3 text-red-700 dark:text-red-300">
          <p className="font-medium">No vulnerability database</p>
          <p>{scannerNotice(scanner)}</p>
        </div>
      )}
      <div className="grid grid-cols-5 gap-2">
        {SEVERITIES.map((k) => (
          <div key={k} className="rounded border p-2">
            <div className="text-xs capitalize text-muted-foreground">{k}</div>
            <div className="text-lg font-semibold" data-testid={`total-${k}`}>
              {totals[k]}
            </div>
          </div>
        ))}
      </div>
      <p data-testid="totals-line">{`${shown.length} images | ${totals.total} total vulnerabilities`}</p>

      <div className="flex flex-wrap items-center gap-2">
        <input className="min-w-[18rem] flex-1 rounded border border-border bg-background px-2 py-1 text-foreground" placeholder="Search by image name, namespace, or pod..." value={search} onChange={(e) => setSearch(e.target.value)} />
        <select aria-label="Namespace" className="rounded border border-border bg-background px-2 py-1 text-foreground" value={namespace} onChange={(e) => setNamespace(e.target.value)}>
          <option>All Namespaces</option>
          {namespaces.map((n) => (
            <option key={n}>{n}</option>
          ))}
        </select>
        <select aria-label="Severity" className="rounded border border-border bg-background px-2 py-1 text-foreground" value={severity} onChange={(e) => setSeverity(e.target.value as Severity)}>
          {(['All', 'Critical', 'High', 'Medium', 'Low'] as Severity[]).map((s) => (
            <option key={s}>{s}</option>
          ))}
        </select>
        <button
          type="button"
          className="rounded border px-2 py-1"
          onClick={() => {
            setSearch('');
            setNamespace('All Namespaces');
            setSeverity('All');
            setSort(null);
          }}
        >
          Clear all
        </button>
        <div className="relative">
          <button type="button" className="rounded border px-2 py-1" onClick={() => setColumnsOpen((o) => !o)}>
            Filter columns
          </button>
          {columnsOpen && (
            <div role="dialog" aria-label="Image Security Columns" className="absolute right-0 z-10 mt-1 w-56 rounded border bg-background p-2 shadow">
              <p className="mb-1 font-medium">Image Security Columns</p>
              {(
                [
                  ['namespace', 'Namespace'],
                  ['critical', 'C'],
                  ['high', 'H'],
                  ['medium', 'M'],
                  ['low', 'L'],
                  ['unknown', 'U'],
                  ['fixes', 'Fixes'],
                ] as [Hideable, string][]
              ).map(([c, label]) => (
                <label key={c} className="flex items-center gap-2">
                  <input type="checkbox" checked={show(c)} onChange={() => toggle(c)} />
                  {label}
                </label>
              ))}
            </div>
          )}
        </div>
      </div>

      {loading && images.length === 0 ? (
        <p className="text-muted-foreground">Loading cluster images...</p>
      ) : shown.length === 0 ? (
        <div className="p-6 text-center">
          <p className="font-medium">No Images Found</p>
          <p className="text-muted-foreground">
            {currentContext ? 'No container images were found in the cluster. Try refreshing or check your filters.' : 'Please select a cluster to view images.'}
          </p>
        </div>
      ) : (
        <table className="w-full">
          <thead className="text-xs uppercase text-muted-foreground">
            <tr>
              {head('image', 'IMAGE REPOSITORY')}
              {show('namespace') && head('namespace', 'NAMESPACE')}
              {SEVERITIES.filter(show).length > 0 && <th className="px-2 py-1 text-left">VULNERABILITIES</th>}
              {SEVERITIES.filter(show).map((k) => head(k, k.charAt(0).toUpperCase(), HINTS[k]))}
              {show('fixes') && head('fixes', 'FIXES', 'Available fixes')}
              {head('status', 'STATUS')}
            </tr>
          </thead>
          <tbody>
            {shown.map((r) => {
              const ref = splitReference(r.record.image);
              return (
                <tr key={r.record.image} className="cursor-pointer border-t hover:bg-muted" onClick={() => setSelected(r.record)} data-testid="image-row">
                  <td className="px-2 py-1" title={r.record.image}>
                    <div className="font-medium">{ref.repository}</div>
                    <div className="text-xs text-muted-foreground">{ref.digest ? `Digest: ${ref.digest.slice(0, 19)}…` : `Tag: ${ref.tag}`}</div>
                  </td>
                  {show('namespace') && <td className="px-2 py-1">{r.record.namespace}</td>}
                  {SEVERITIES.filter(show).length > 0 && (
                    <td className="px-2 py-1">
                      <SeverityBar summary={r.result?.summary} />
                    </td>
                  )}
                  {SEVERITIES.filter(show).map((k) => (
                    <td key={k} className="px-2 py-1" data-testid={`count-${k}`}>
                      {r.result?.summary?.[k] ?? 0}
                    </td>
                  ))}
                  {show('fixes') && <td className="px-2 py-1">{fixes(r.result)}</td>}
                  <td className="px-2 py-1" data-testid="scan-status" title={r.result?.status === 'failed' ? r.result.error : undefined}>
                    {statusLabel(r.result?.status)}
                    {r.result?.status === 'failed' && r.result.error && <div className="max-w-xs truncate text-xs text-red-600">{r.result.error}</div>}
                  </td>
                </tr>
              );
            })}
          </tbody>
        </table>
      )}
      <ImageDetailsDrawer image={selected} onClose={() => setSelected(null)} />
    </div>
  );
}
