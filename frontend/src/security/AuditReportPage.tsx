// The operator's config audit reports of the current cluster, read through the proxy: count
// cards, filters, one row per audited resource and its drawer; the sample view while the
// operator is missing.
import { useEffect, useMemo, useState } from 'react';
import { useNavigate } from 'react-router-dom';
import { useNamespace } from '@/clusters/NamespaceProvider';
import { NamespaceSelector } from '@/clusters/NamespaceSelector';
import { listConfigAuditReports, type ConfigAuditReport } from '@/service';
import { Button } from '@/ui/dialog';
import { AuditReportDrawer } from './AuditReportDrawer';
import { ReportHeader, Spinner } from './ReportHeader';
import { auditMarker, auditRow, filterAuditRows, namespacePath, type AuditRow, type AuditSeverity, type AuditSortKey } from './reports';
import { SAMPLE_AUDIT_REPORTS, SampleView } from './SampleView';
import { useTrivyStatus } from './useTrivyStatus';

const MARKER = { red: 'bg-red-500', orange: 'bg-orange-500', yellow: 'bg-yellow-400', neutral: 'bg-muted' } as const;
const COUNTS = [
  ['critical', 'Critical'],
  ['high', 'High'],
  ['medium', 'Medium'],
  ['low', 'Low'],
] as const;
const NO_NAMESPACES: readonly string[] = [];

export function AuditReportView({ reports, error, sample = false }: { reports: readonly ConfigAuditReport[]; error?: string | null; sample?: boolean }) {
  const navigate = useNavigate();
  const { selectedNamespaces } = useNamespace();
  const [search, setSearch] = useState('');
  const [severity, setSeverity] = useState<AuditSeverity>('All');
  const [sort, setSort] = useState<{ key: AuditSortKey; asc: boolean } | null>(null);
  const [selected, setSelected] = useState<AuditRow | null>(null);
  const rows = useMemo(() => reports.map(auditRow), [reports]);
  const selection = sample ? NO_NAMESPACES : selectedNamespaces;
  const shown = useMemo(() => filterAuditRows(rows, { search, selectedNamespaces: selection, severity, sort }), [rows, search, selection, severity, sort]);
  const totals = useMemo(() => {
    const t = { critical: 0, high: 0, medium: 0, low: 0 };
    for (const r of shown) for (const [k] of COUNTS) t[k] += r[k];
    return t;
  }, [shown]);

  const head = (key: AuditSortKey, text: string, hint?: string) => (
    <th
      title={hint}
      className="cursor-pointer px-2 py-1 text-left"
      onClick={() => setSort((s) => (s && s.key === key ? { key, asc: !s.asc } : { key, asc: true }))}
    >
      {text}
      {sort?.key === key ? (sort.asc ? ' ▲' : ' ▼') : ''}
    </th>
  );

  return (
    <div className="space-y-4">
      <div className="grid grid-cols-4 gap-2">
        {COUNTS.map(([k, label]) => (
          <div key={k} className="rounded-md border border-border p-3">
            <div className="text-xs text-muted-foreground">{label}</div>
            <div className="text-2xl font-semibold" data-testid={`audit-total-${k}`}>
              {totals[k]}
            </div>
          </div>
        ))}
      </div>
      <div className="flex flex-wrap items-center gap-2">
        <input
          className="min-w-[16rem] flex-1 rounded border border-border bg-background px-2 py-1 text-foreground"
          placeholder="Enter search keywords"
          value={search}
          onChange={(e) => setSearch(e.target.value)}
        />
        <NamespaceSelector />
        <select aria-label="Severity" className="rounded border border-border bg-background px-2 py-1 text-foreground" value={severity} onChange={(e) => setSeverity(e.target.value as AuditSeverity)}>
          {(['All', 'CRITICAL', 'HIGH', 'MEDIUM', 'LOW'] as const).map((s) => (
            <option key={s}>{s}</option>
          ))}
        </select>
        <Button
          onClick={() => {
            setSearch('');
            setSeverity('All');
            setSort(null);
          }}
        >
          Clear all
        </Button>
        <span className="text-muted-foreground" data-testid="audit-count">{`${shown.length} reports`}</span>
      </div>
      {error && (
        <p role="alert" className="text-destructive">
          {error}
        </p>
      )}
      <table className="w-full">
        <thead className="text-xs uppercase text-muted-foreground">
          <tr>
            <th colSpan={4} />
            <th colSpan={4} className="px-2 pt-1 text-left">
              Vulnerabilities
            </th>
          </tr>
          <tr>
            <th className="w-2" />
            {head('resourceName', 'Resource')}
            {head('kind', 'Kind')}
            {head('namespace', 'Namespace')}
            {COUNTS.map(([k, label]) => (
              <th
                key={k}
                title={`${label} severity of vulnerabilities`}
                className="cursor-pointer px-2 py-1 text-left"
                onClick={() => setSort((s) => (s && s.key === k ? { key: k, asc: !s.asc } : { key: k, asc: true }))}
              >
                {label}
                {sort?.key === k ? (sort.asc ? ' ▲' : ' ▼') : ''}
              </th>
            ))}
          </tr>
        </thead>
        <tbody>
          {shown.length === 0 ? (
            <tr>
              <td colSpan={8} className="p-6 text-center">
                <p className="font-medium">No Config Audit Reports Found</p>
                <p className="text-muted-foreground">
                  No configuration audit reports were found for the selected filter criteria. Try clearing filters or ensure Trivy is properly configured.
                </p>
              </td>
            </tr>
          ) : (
            shown.map((r) => (
              <tr
                key={`${r.report.metadata?.namespace ?? ''}/${r.reportName}`}
                className="cursor-pointer border-t border-border hover:bg-muted"
                data-testid="audit-row"
                onClick={() => setSelected(r)}
              >
                <td>
                  <span className={`block h-8 w-1 rounded ${MARKER[auditMarker(r)]}`} data-marker={auditMarker(r)} />
                </td>
                <td className="px-2 py-1 font-medium">{r.resourceName}</td>
                <td className="px-2 py-1">{r.kind}</td>
                <td className="px-2 py-1">
                  {r.namespace === 'N/A' ? (
                    'N/A'
                  ) : (
                    <button
                      type="button"
                      className="text-blue-500 hover:underline"
                      onClick={(e) => {
                        e.stopPropagation();
                        navigate(namespacePath(r.namespace));
                      }}
                    >
                      {r.namespace}
                    </button>
                  )}
                </td>
                {COUNTS.map(([k]) => (
                  <td key={k} className="px-2 py-1">
                    {r[k]}
                  </td>
                ))}
              </tr>
            ))
          )}
        </tbody>
      </table>
      <AuditReportDrawer row={selected} onClose={() => setSelected(null)} />
    </div>
  );
}

function message(e: unknown): string {
  return e instanceof Error && e.message ? e.message : 'Failed to fetch config audit reports';
}

export default function AuditReportPage() {
  const { cluster, installed, loading, markInstalled } = useTrivyStatus();
  const [state, setState] = useState<{ for: string | null; reports: ConfigAuditReport[]; error: string | null }>({ for: null, reports: [], error: null });

  useEffect(() => {
    setState({ for: null, reports: [], error: null });
    if (!cluster || !installed) return;
    let live = true;
    listConfigAuditReports(cluster).then(
      (reports) => live && setState({ for: cluster, reports, error: null }),
      (e: unknown) => live && setState({ for: cluster, reports: [], error: message(e) }),
    );
    return () => {
      live = false;
    };
  }, [cluster, installed]);

  if (loading || (installed && state.for !== cluster)) return <Spinner label="Loading audit reports..." />;
  if (!installed) {
    return (
      <SampleView
        title="Audit Report"
        subtitle="Trivy Operator is required to generate Audit Reports that identify misconfigurations in your Kubernetes resources. Install it to audit your cluster’s configuration and improve its security posture."
        banner="Sample data: Install Trivy to see cluster audit report"
        onInstalled={markInstalled}
      >
        <AuditReportView reports={SAMPLE_AUDIT_REPORTS} sample />
      </SampleView>
    );
  }
  return (
    <div className="space-y-4 p-4 text-sm">
      <ReportHeader title="Audit Report" subtitle="Security overview of your Kubernetes cluster, view your cluster vulnerabilities and compliance." />
      <AuditReportView reports={state.reports} error={state.error} />
    </div>
  );
}
