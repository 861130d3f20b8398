// What the operator report screens derive from the reports: the rows that filters keep, the
// totals, the audit report's resource and the text that "Resolve" hands to the chat.
import type { ConfigAuditCheck, ConfigAuditReport, SeverityCounts, VulnerabilityReport } from '@/service';

export const SEVERITIES = ['critical', 'high', 'medium', 'low', 'unknown'] as const;
export type SeverityKey = (typeof SEVERITIES)[number];

const n = (v: unknown): number => (typeof v === 'number' && Number.isFinite(v) ? v : 0);

export function counts(report: VulnerabilityReport): SeverityCounts {
  const s = report.summary ?? ({} as Partial<SeverityCounts>);
  return { critical: n(s.critical), high: n(s.high), medium: n(s.medium), low: n(s.low), unknown: n(s.unknown) };
}

export interface VulnerabilityFilter {
  search: string;
  selectedNamespaces: readonly string[];
  // "All Severities" or one severity key: keeps the reports with at least one finding of it.
  severity: SeverityKey | 'all';
}

export function filterVulnerabilityReports(reports: readonly VulnerabilityReport[], f: VulnerabilityFilter): VulnerabilityReport[] {
  const q = f.search.toLowerCase();
  return reports.filter(
    (r) =>
      (r.name ?? '').toLowerCase().includes(q) &&
      (!r.namespace || f.selectedNamespaces.length === 0 || f.selectedNamespaces.includes(r.namespace)) &&
      (f.severity === 'all' || counts(r)[f.severity] > 0),
  );
}

export function vulnerabilityTotals(reports: readonly VulnerabilityReport[]): SeverityCounts & { total: number } {
  const t = { critical: 0, high: 0, medium: 0, low: 0, unknown: 0, total: 0 };
  for (const r of reports) {
    const c = counts(r);
    for (const k of SEVERITIES) {
      t[k] += c[k];
      t.total += c[k];
    }
  }
  return t;
}

// The share of one severity with one decimal; a total of 0 counts as 1.
export function share(part: number, total: number): string {
  return `${((part / (total || 1)) * 100).toFixed(1)}%`;
}

// The text under the table when no report is shown, in the order the causes are checked.
export function emptyVulnerabilityText(all: number, search: string, selectedNamespaces: readonly string[]): string {
  if (all === 0) return 'No vulnerability reports found. This could be because Trivy is still scanning your cluster or no vulnerabilities were detected.';
  if (search) return `No vulnerability reports matching "${search}"`;
  if (selectedNamespaces.length === 0) return 'Please select at least one namespace to view vulnerability reports';
  return 'No vulnerability reports match the current filters. Try adjusting your search criteria or filters.';
}

export function namespacePath(namespace: string): string {
  return `/dashboard/explore/namespaces/${encodeURIComponent(namespace)}`;
}

// An audit report as its row shows it: the audited resource from the operator's labels.
export interface AuditRow {
  report: ConfigAuditReport;
  reportName: string;
  resourceName: string;
  kind: string;
  // "N/A" when neither the label nor the report gives one.
  namespace: string;
  critical: number;
  high: number;
  medium: number;
  low: number;
}

export function auditRow(report: ConfigAuditReport): AuditRow {
  const labels = report.metadata?.labels ?? {};
  const name = report.metadata?.name ?? '';
  const s = report.report?.summary ?? {};
  return {
    report,
    reportName: name,
    resourceName: labels['trivy-operator.resource.name'] || name,
    kind: labels['trivy-operator.resource.kind'] || 'Unknown',
    namespace: labels['trivy-operator.resource.namespace'] || report.metadata?.namespace || 'N/A',
    critical: n(s.criticalCount),
    high: n(s.highCount),
    medium: n(s.mediumCount),
    low: n(s.lowCount),
  };
}

export type AuditSeverity = 'All' | 'CRITICAL' | 'HIGH' | 'MEDIUM' | 'LOW';
export type AuditSortKey = 'resourceName' | 'kind' | 'namespace' | 'critical' | 'high' | 'medium' | 'low';

export interface AuditFilter {
  search: string;
  selectedNamespaces: readonly string[];
  severity: AuditSeverity;
  sort: { key: AuditSortKey; asc: boolean } | null;
}

export function filterAuditRows(rows: readonly AuditRow[], f: AuditFilter): AuditRow[] {
  const q = f.search.toLowerCase();
  const kept = rows.filter(
    (r) =>
      (!q || [r.reportName, r.resourceName, r.kind, r.namespace].some((t) => t.toLowerCase().includes(q))) &&
      (f.selectedNamespaces.length === 0 || f.selectedNamespaces.includes(r.namespace)) &&
      (f.severity === 'All' || (r.report.report?.checks ?? []).some((c) => (c.severity ?? '').toUpperCase() === f.severity)),
  );
  const sort = f.sort;
  if (!sort) return kept;
  return [...kept].sort((a, b) => {
    const x = a[sort.key], y = b[sort.key];
    const c = typeof x === 'number' && typeof y === 'number' ? x - y : String(x).toLowerCase().localeCompare(String(y).toLowerCase());
    return sort.asc ? c : -c;
  });
}

// The row's marker: red with critical findings, else orange with high, else yellow with medium.
export function auditMarker(row: Pick<AuditRow, 'critical' | 'high' | 'medium'>): 'red' | 'orange' | 'yellow' | 'neutral' {
  if (row.critical > 0) return 'red';
  if (row.high > 0) return 'orange';
  if (row.medium > 0) return 'yellow';
  return 'neutral';
}

export function checkId(check: ConfigAuditCheck): string {
  return check.checkID || check.id || 'N/A';
}

// What "Resolve" hands to the chat: the check as Markdown, and its title.
export function resolveContent(check: ConfigAuditCheck, row: Pick<AuditRow, 'kind' | 'resourceName' | 'namespace'>): { text: string; title: string } {
  const title = check.title ?? '';
  const lines = [
    `**${title}** ${check.severity ?? ''} ${check.success ? 'PASS' : 'FAIL'}`,
    '',
    check.description ?? '',
    '',
    `**Check ID:** ${checkId(check)}`,
    `**Category:** ${check.category ?? ''}`,
    '',
    '**Messages:**',
    ...(check.messages ?? []).map((m) => `• ${m}`),
    '',
    `**Resource:** ${row.kind || 'resource'}/${row.resourceName}`,
    `**Namespace:** ${row.namespace || 'N/A'}`,
  ];
  return { text: lines.join('\n'), title: `${title.slice(0, 20)}...` };
}

// An operator's message is text that may carry Markdown ("**Set** `x`") but no HTML: a "<" is
// written as its entity, so "value <128Mi is too low when a<b and x>y" reads as written instead
// of losing what looked like a tag.
export function markupAsText(message: string): string {
  return message.replace(/</g, '&lt;');
}
