// The rules behind the details panel and the security drawer: what a card's
// kind opens, which audit reports belong to a card, and how findings sort.
import type { ConfigAuditCheck, ConfigAuditReport, ImageVulnerability } from '@/service';
import { sortByScore } from '@/security/ImageDetailsDrawer';
import { splitReference } from '@/security/image-ref';
import { auditRow } from '@/security/reports';

export type Direction = 'asc' | 'desc' | null;

export function nextDirection(d: Direction): Direction {
  return d === null ? 'asc' : d === 'asc' ? 'desc' : null;
}

export type DrawerAnalysis = 'image' | 'ingress' | 'resource' | 'none';

const RESOURCE_ANALYSIS = new Set(['pods', 'deployments', 'statefulsets', 'daemonsets', 'replicasets', 'services', 'configmaps', 'secrets', 'jobs', 'cronjobs']);

export function analysisFor(kind: string): DrawerAnalysis {
  if (kind === 'image') return 'image';
  if (kind === 'ingress' || kind === 'ingresses') return 'ingress';
  return RESOURCE_ANALYSIS.has(kind) ? 'resource' : 'none';
}

// --- Image findings -----------------------------------------------------------

const SEVERITY_RANK: Record<string, number> = { critical: 4, high: 3, medium: 2, low: 1 };

export function severityRank(severity: string | undefined): number {
  return SEVERITY_RANK[(severity ?? '').toLowerCase()] ?? 0;
}

export type FindingKey = 'id' | 'severity' | 'score' | 'package' | 'fix';

export function matchesFinding(v: ImageVulnerability, query: string): boolean {
  const q = query.trim().toLowerCase();
  if (!q) return true;
  return [v.id, v.packageName, v.severity, v.description ?? ''].some((t) => (t ?? '').toLowerCase().includes(q));
}

// Sorted by one column; unsorted keeps the scanner's order. Rows without a
// score go after the others when ascending.
export function sortFindings(list: ImageVulnerability[], key: FindingKey, d: Direction): ImageVulnerability[] {
  if (!d) return list;
  if (key === 'score') return sortByScore(list, d);
  const sign = d === 'asc' ? 1 : -1;
  const compare: (a: ImageVulnerability, b: ImageVulnerability) => number =
    key === 'severity'
      ? (a, b) => severityRank(a.severity) - severityRank(b.severity)
      : (a, b) => {
          const pick = (v: ImageVulnerability) => (key === 'id' ? v.id : key === 'package' ? v.packageName : v.fixVersion) ?? '';
          return pick(a).localeCompare(pick(b));
        };
  return [...list].sort((a, b) => sign * compare(a, b));
}

// --- Configuration audit reports ---------------------------------------------

export type AuditReport = ConfigAuditReport;
export type AuditCheck = ConfigAuditCheck;

// The report's kind, lower-cased, is the card's kind ("deployments"), the kind
// without its final "s", or the kind less one "s" plus "s".
export function reportMatches(report: AuditReport, node: { name: string; namespace: string; kind: string }): boolean {
  const target = auditRow(report);
  if (target.resourceName !== node.name || target.namespace !== node.namespace) return false;
  const kind = target.kind.toLowerCase();
  const wanted = node.kind.toLowerCase();
  return kind === wanted || kind === wanted.replace(/s$/, '') || `${kind}s` === wanted;
}

export function auditTotals(reports: AuditReport[]): { critical: number; high: number; medium: number; low: number } {
  const out = { critical: 0, high: 0, medium: 0, low: 0 };
  for (const row of reports.map(auditRow)) {
    out.critical += row.critical;
    out.high += row.high;
    out.medium += row.medium;
    out.low += row.low;
  }
  return out;
}

// --- Details panel facts ------------------------------------------------------

// "<repository's last part>:<tag>", with "latest" for an image without a tag.
export function imageWithTag(image: string): string {
  const shown = splitReference(image);
  const last = shown.repository.split('/').pop() ?? shown.repository;
  return shown.tag ? `${last}:${shown.tag}` : `${last}@${shown.digest ?? ''}`;
}

// A usage percentage as shown ("12.5"), a missing one as 0.
export function percentText(value: number | undefined): string {
  return (typeof value === 'number' && Number.isFinite(value) ? value : 0).toFixed(1);
}

export function usageColour(value: number | undefined): string {
  const v = typeof value === 'number' ? value : 0;
  if (v > 90) return 'bg-red-500';
  if (v > 70) return 'bg-yellow-500';
  return 'bg-green-500';
}

// The object's detail screen; cluster-wide objects have no namespace part.
export function detailPath(kind: string, namespace: string, name: string): string {
  const parts = [kind, ...(namespace ? [namespace] : []), name].map(encodeURIComponent);
  return `/dashboard/explore/${parts.join('/')}`;
}

export function capitalised(text: string): string {
  return text ? text[0]!.toUpperCase() + text.slice(1) : text;
}
