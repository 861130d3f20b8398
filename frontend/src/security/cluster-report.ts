// What the cluster report page derives from the lint report: tallies, titles, the issue rows,
// the sections a search keeps, and each resource's page.
import type { LintSection, LintTally } from '@/service';

export function overallTally(sections: readonly LintSection[]): Omit<LintTally, 'score'> {
  const t = { ok: 0, info: 0, warning: 0, error: 0 };
  for (const s of sections) {
    t.ok += s.tally.ok;
    t.info += s.tally.info;
    t.warning += s.tally.warning;
    t.error += s.tally.error;
  }
  return t;
}

// "ClusterRoles" reads "Cluster Roles".
export function sectionTitle(linter: string): string {
  return linter.replace(/([A-Z])/g, ' $1').trim();
}

export const LEVELS = ['OK', 'INFO', 'WARNING', 'ERROR'] as const;
export type LevelLabel = (typeof LEVELS)[number];

// The badge of a level; a level outside 0-3 reads "INFO".
export function levelLabel(level: number): LevelLabel {
  return LEVELS[level] ?? 'INFO';
}

// Every section whose linter, gvr, resource paths, messages or groups contain the text.
export function matchSections(sections: readonly LintSection[], search: string): LintSection[] {
  const q = search.trim().toLowerCase();
  if (!q) return [...sections];
  const has = (t: string) => t.toLowerCase().includes(q);
  return sections.filter(
    (s) => has(s.linter) || has(s.gvr) || Object.entries(s.issues).some(([where, list]) => has(where) || list.some((i) => has(i.message) || has(i.group))),
  );
}

// The resource's page. The kind is the gvr's last segment; "<namespace>/<name>" is a namespaced
// object, "<name>" alone a cluster-scoped one.
export function resourcePath(gvr: string, where: string): string {
  const kind = gvr.split('/').filter(Boolean).at(-1) ?? '';
  const parts = where.split('/');
  const segments = parts.length > 1 ? [parts[0]!, parts.slice(1).join('/')] : [where];
  return ['/dashboard/explore', kind, ...segments].map((s, i) => (i === 0 ? s : encodeURIComponent(s))).join('/');
}

export interface IssueRow {
  resource: string;
  type: string;
  gvr: string;
  severity: number;
  message: string;
  group: string;
}

export function issueRows(sections: readonly LintSection[]): IssueRow[] {
  return sections.flatMap((s) =>
    Object.entries(s.issues).flatMap(([where, list]) =>
      list.map((i) => ({ resource: where, type: sectionTitle(s.linter), gvr: s.gvr, severity: i.level, message: i.message, group: i.group })),
    ),
  );
}

export const groupText = (group: string) => (group === '__root__' ? 'Root' : group);

export type IssueSortKey = 'resource' | 'type' | 'severity' | 'message' | 'group';
export type Direction = 'asc' | 'desc' | null;

export function nextDirection(d: Direction): Direction {
  return d === null ? 'asc' : d === 'asc' ? 'desc' : null;
}

// Unsorted keeps the report's order.
export function sortIssues(rows: readonly IssueRow[], key: IssueSortKey, d: Direction): IssueRow[] {
  if (!d) return [...rows];
  const value = (r: IssueRow) => (key === 'group' ? groupText(r.group) : r[key]);
  const sign = d === 'asc' ? 1 : -1;
  return [...rows].sort((a, b) => {
    const x = value(a), y = value(b);
    return sign * (typeof x === 'number' && typeof y === 'number' ? x - y : String(x).localeCompare(String(y)));
  });
}

export const issueCount = (s: LintSection) => Object.values(s.issues).filter((list) => list.length > 0).length;
