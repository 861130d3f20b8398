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
const collator = new Intl.Collator();

export function sortIssues(rows: readonly IssueRow[], key: IssueSortKey, d: Direction): IssueRow[] {
  if (!d) return [...rows];
  const sign = d === 'asc' ? 1 : -1;
  if (key === 'severity') return [...rows].sort((a, b) => sign * (a.severity - b.severity));
  const value = (r: IssueRow) => (key === 'group' ? groupText(r.group) : r[key]);
  return [...rows].sort((a, b) => sign * collator.compare(value(a), value(b)));
}

export const issueCount = (s: LintSection) => Object.values(s.issues).filter((list) => list.length > 0).length;

// The kinds the linter could not read, one line each over the report: "Pods could not be
// read: <why>". Such a kind is not checked, so the score says nothing of it.
export function reportErrors(errors: Readonly<Record<string, unknown>>): string[] {
  return Object.entries(errors).map(([kind, why]) => {
    const name = sectionTitle(kind.charAt(0).toUpperCase() + kind.slice(1));
    const text = typeof why === 'string' ? why : JSON.stringify(why);
    return `${name} could not be read: ${text}`;
  });
}

// The Details tab as one flat list: a section's head, then one entry per resource path with
// issues, so that a long report can be drawn a window at a time.
export type DetailsEntry =
  | { kind: 'section'; section: LintSection; hasIssues: boolean }
  | { kind: 'path'; section: LintSection; where: string; issues: LintSection['issues'][string] };

export function detailsEntries(sections: readonly LintSection[]): DetailsEntry[] {
  const out: DetailsEntry[] = [];
  for (const s of sections) {
    const paths = Object.entries(s.issues).filter(([, list]) => list.length > 0);
    out.push({ kind: 'section', section: s, hasIssues: paths.length > 0 });
    for (const [where, issues] of paths) out.push({ kind: 'path', section: s, where, issues });
  }
  return out;
}
