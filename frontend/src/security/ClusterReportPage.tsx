// The lint report of the current cluster: overall score and grade, tallies, and the findings in
// three tabs. Every visit and every refresh makes the service lint the cluster again.
import * as DropdownMenu from '@radix-ui/react-dropdown-menu';
import { observeElementRect, useVirtualizer, type Virtualizer } from '@tanstack/react-virtual';
import { useCallback, useEffect, useMemo, useRef, useState, type ReactNode } from 'react';
import { useNavigate } from 'react-router-dom';
import { useCluster } from '@/clusters/ClusterProvider';
import { ColumnPanel } from '@/explorer/ColumnPanel';
import { clearColumns, defaultColumns, loadColumns, saveColumns, type ColumnState } from '@/explorer/columns';
import type { ColumnDef } from '@/explorer/types';
import { getClusterReport, type ClusterLintReport, type LintSection } from '@/service';
import { Button } from '@/ui/dialog';
import { bandHex, bandText, gradeColour, graded, scoreColour, ungradedText } from '@/ui/score-colours';
import { VirtualTableBody } from '@/ui/VirtualTableBody';
import { Bar } from './charts';
import {
  detailsEntries,
  groupText,
  issueCount,
  issueRows,
  reportErrors,
  type DetailsEntry,
  type IssueRow,
  levelLabel,
  matchSections,
  nextDirection,
  overallTally,
  resourcePath,
  sectionTitle,
  sortIssues,
  type Direction,
  type IssueSortKey,
} from './cluster-report';
import { Spinner } from './ReportHeader';

type Tab = 'Overview' | 'Details' | 'Issues';

const OVERVIEW_TABLE = 'cluster-report';
const OVERVIEW_COLUMNS: ColumnDef[] = [
  { key: 'type', label: 'Resource Type', canToggle: false },
  { key: 'score', label: 'Score' },
  { key: 'ok', label: 'OK' },
  { key: 'info', label: 'Info' },
  { key: 'warning', label: 'Warnings' },
  { key: 'error', label: 'Errors' },
  { key: 'issues', label: 'Issues' },
  { key: 'actions', label: 'Actions', canToggle: false },
];

const ISSUES_TABLE = 'cluster-report-issues';
const ISSUE_COLUMNS: ColumnDef[] = [
  { key: 'resource', label: 'Resource', canToggle: false },
  { key: 'type', label: 'Type' },
  { key: 'severity', label: 'Severity' },
  { key: 'message', label: 'Message' },
  { key: 'group', label: 'Group' },
];

const LEVEL_ICON = ['✓', 'ℹ', '⚠', '✕'];
const LEVEL_TONE: Record<string, string> = {
  OK: 'bg-green-600 text-white',
  INFO: 'bg-blue-500 text-white',
  WARNING: 'bg-yellow-400 text-black',
  ERROR: 'bg-red-600 text-white',
};

function useColumnSet(table: string, defs: ColumnDef[]) {
  const [columns, setColumns] = useState<ColumnState[]>(() => loadColumns(table, defs));
  const change = useCallback(
    (next: ColumnState[]) => {
      setColumns(next);
      saveColumns(table, next);
    },
    [table],
  );
  const restore = useCallback(() => {
    clearColumns(table);
    setColumns(defaultColumns(defs).map((c) => ({ ...c, visible: true })));
  }, [table, defs]);
  return { columns, shown: columns.filter((c) => c.visible), change, restore };
}

function Level({ level }: { level: number }) {
  const label = levelLabel(level);
  return (
    <span className="inline-flex items-center gap-1">
      <span aria-hidden>{LEVEL_ICON[level] ?? '•'}</span>
      <span className={`rounded px-1.5 py-0.5 text-[10px] font-semibold ${LEVEL_TONE[label]}`}>{label}</span>
    </span>
  );
}

function ScoreBar({ score }: { score: number }) {
  const colour = bandHex(scoreColour(score));
  return (
    <div className="h-4 w-full" data-testid="score-bar">
      <Bar
        data={{ labels: ['Score'], datasets: [{ data: [Math.max(0, Math.min(100, score))], backgroundColor: colour, borderRadius: 6, borderSkipped: false, barPercentage: 1, categoryPercentage: 1 }] }}
        options={{
          indexAxis: 'y',
          responsive: true,
          maintainAspectRatio: false,
          animation: false,
          plugins: { legend: { display: false }, tooltip: { enabled: false } },
          scales: { x: { display: false, min: 0, max: 100 }, y: { display: false } },
        }}
      />
    </div>
  );
}

function Card({ title, children }: { title: string; children: ReactNode }) {
  return (
    <div className="rounded-md border border-border p-4">
      <p className="mb-2 text-xs font-medium uppercase text-muted-foreground">{title}</p>
      {children}
    </div>
  );
}

function OverviewTable({ sections, columns, onDetails }: { sections: LintSection[]; columns: ColumnState[]; onDetails(): void }) {
  const cell = (s: LintSection, key: string) => {
    switch (key) {
      case 'type':
        return (
          <>
            <div className="font-medium">{sectionTitle(s.linter)}</div>
            <div className="text-xs text-muted-foreground">{s.gvr}</div>
          </>
        );
      case 'score':
        return <span className={`font-semibold ${bandText(scoreColour(s.tally.score))}`}>{s.tally.score}</span>;
      case 'ok':
      case 'info':
      case 'warning':
      case 'error':
        return s.tally[key];
      case 'issues':
        return issueCount(s);
      case 'actions':
        return (
          <DropdownMenu.Root>
            <DropdownMenu.Trigger asChild>
              <button type="button" aria-label={`Actions for ${s.linter}`} className="rounded px-2 hover:bg-muted">
                ⋯
              </button>
            </DropdownMenu.Trigger>
            <DropdownMenu.Portal>
              <DropdownMenu.Content align="end" className="z-50 rounded-md border border-border bg-background p-1 text-sm shadow-lg">
                <DropdownMenu.Item className="cursor-pointer rounded px-2 py-1 outline-none data-[highlighted]:bg-muted" onSelect={onDetails}>
                  View Details
                </DropdownMenu.Item>
              </DropdownMenu.Content>
            </DropdownMenu.Portal>
          </DropdownMenu.Root>
        );
      default:
        return null;
    }
  };
  return (
    <table className="w-full">
      <thead className="text-xs text-muted-foreground">
        <tr>
          {columns.map((c) => (
            <th key={c.key} className="px-2 py-1 text-left">
              {c.key === 'actions' ? '' : c.label}
            </th>
          ))}
        </tr>
      </thead>
      <tbody>
        {sections.map((s) => (
          <tr key={`${s.linter}-${s.gvr}`} className="border-t border-border" data-testid="overview-row">
            {columns.map((c) => (
              <td key={c.key} className="px-2 py-1">
                {cell(s, c.key)}
              </td>
            ))}
          </tr>
        ))}
      </tbody>
    </table>
  );
}

// Long reports are drawn a window at a time: the rows in view and a margin either side. An
// Issues row has one height (a long message is cut, whole in its hint); Details entries are
// measured.
const ISSUE_ROW_HEIGHT = 37;
const DETAILS_ESTIMATE = 120;
const OVERSCAN = 12;
const VIEW = { width: 1200, height: 800 };
// Fixed column widths keep a window of rows from reflowing as it scrolls; the message takes
// the rest.
const ISSUE_WIDTHS: Record<string, string | undefined> = { resource: '22%', type: '12%', severity: '9rem', group: '10%' };
const BOX_STYLE = { maxHeight: 'calc(100vh - 260px)' };
// A box not laid out yet (or never, off screen) measures nothing; it is drawn as if a window
// high rather than empty.
function observeRect<T extends Element>(instance: Virtualizer<T, Element>, cb: (rect: { width: number; height: number }) => void) {
  return observeElementRect(instance, (rect) => cb(rect.height > 0 ? rect : VIEW));
}

function SectionHead({ s }: { s: LintSection }) {
  return (
    <div className="flex flex-wrap items-center gap-2">
      <h3 className="font-semibold">{sectionTitle(s.linter)}</h3>
      <span className="rounded bg-green-600/15 px-1.5 text-xs text-green-600">{`${s.tally.ok} OK`}</span>
      <span className="rounded bg-blue-500/15 px-1.5 text-xs text-blue-500">{`${s.tally.info} Info`}</span>
      <span className="rounded bg-yellow-500/15 px-1.5 text-xs text-yellow-600">{`${s.tally.warning} Warning`}</span>
      <span className="rounded bg-red-600/15 px-1.5 text-xs text-red-600">{`${s.tally.error} Error`}</span>
      <span className="ml-auto">
        <span className={`font-semibold ${bandText(scoreColour(s.tally.score))}`}>{s.tally.score}</span>
        <span className="text-muted-foreground"> / 100</span>
      </span>
    </div>
  );
}

function PathIssues({ entry, open }: { entry: Extract<DetailsEntry, { kind: 'path' }>; open(path: string): void }) {
  return (
    <div className="rounded border border-border p-2">
      <button type="button" className="font-medium text-blue-500 hover:underline" onClick={() => open(resourcePath(entry.section.gvr, entry.where))}>
        {entry.where}
      </button>
      <ul className="mt-1 space-y-1">
        {entry.issues.map((i, n) => (
          <li key={n} className="flex items-start gap-2">
            <span aria-hidden>{LEVEL_ICON[i.level] ?? '•'}</span>
            <div className="flex-1">
              <p>{i.message}</p>
              {i.group !== '__root__' && <p className="text-xs text-muted-foreground">{`Group: ${i.group}`}</p>}
            </div>
            <span className={`rounded px-1.5 py-0.5 text-[10px] font-semibold ${LEVEL_TONE[levelLabel(i.level)]}`}>{levelLabel(i.level)}</span>
          </li>
        ))}
      </ul>
    </div>
  );
}

function DetailsTab({ sections, open }: { sections: LintSection[]; open(path: string): void }) {
  const entries = useMemo(() => detailsEntries(sections), [sections]);
  const box = useRef<HTMLDivElement>(null);
  const virtualizer = useVirtualizer({
    count: entries.length,
    getScrollElement: () => box.current,
    estimateSize: () => DETAILS_ESTIMATE,
    overscan: OVERSCAN,
    initialRect: VIEW,
    observeElementRect: observeRect,
  });
  return (
    <div ref={box} className="overflow-auto" style={BOX_STYLE} data-testid="details-list">
      <div className="relative w-full" style={{ height: virtualizer.getTotalSize() }}>
        {virtualizer.getVirtualItems().map((item) => {
          const entry = entries[item.index]!;
          return (
            <div
              key={item.key}
              ref={virtualizer.measureElement}
              data-index={item.index}
              className="absolute left-0 w-full pb-2"
              style={{ transform: `translateY(${item.start}px)` }}
            >
              {entry.kind === 'section' ? (
                <section className="rounded-md border border-border p-4" data-testid="details-section" aria-label={sectionTitle(entry.section.linter)}>
                  <SectionHead s={entry.section} />
                  {entry.hasIssues && <p className="mt-2 text-xs text-muted-foreground">{`GVR: ${entry.section.gvr}`}</p>}
                </section>
              ) : (
                <div className="pl-4" data-testid="details-path" data-section={entry.section.linter}>
                  <PathIssues entry={entry} open={open} />
                </div>
              )}
            </div>
          );
        })}
      </div>
    </div>
  );
}

function IssuesTable({ sections, columns, open }: { sections: LintSection[]; columns: ColumnState[]; open(path: string): void }) {
  const [sort, setSort] = useState<{ key: IssueSortKey; dir: Direction }>({ key: 'resource', dir: null });
  const all = useMemo(() => issueRows(sections), [sections]);
  const rows = useMemo(() => sortIssues(all, sort.key, sort.dir), [all, sort]);
  const box = useRef<HTMLDivElement>(null);
  const virtualizer = useVirtualizer({
    count: rows.length,
    getScrollElement: () => box.current,
    estimateSize: () => ISSUE_ROW_HEIGHT,
    overscan: OVERSCAN,
    initialRect: VIEW,
    observeElementRect: observeRect,
  });
  const cell = (r: IssueRow, key: string) => {
    switch (key) {
      case 'resource':
        return (
          <button type="button" className="text-blue-500 hover:underline" onClick={() => open(resourcePath(r.gvr, r.resource))}>
            {r.resource}
          </button>
        );
      case 'type':
        return r.type;
      case 'severity':
        return <Level level={r.severity} />;
      case 'message':
        return r.message;
      case 'group':
        return groupText(r.group);
      default:
        return null;
    }
  };
  return (
    <div ref={box} className="overflow-auto" style={BOX_STYLE} data-testid="issues-table" data-rows={rows.length}>
      <table className="w-full table-fixed">
        <thead className="sticky top-0 z-10 bg-background text-xs text-muted-foreground">
          <tr>
            {columns.map((c) => (
              <th
                key={c.key}
                className="cursor-pointer px-2 py-1 text-left"
                style={{ width: ISSUE_WIDTHS[c.key] }}
                onClick={() => setSort((s) => ({ key: c.key as IssueSortKey, dir: s.key === c.key ? nextDirection(s.dir) : 'asc' }))}
              >
                {c.label}
                {sort.key === c.key && sort.dir ? (sort.dir === 'asc' ? ' ▲' : ' ▼') : ''}
              </th>
            ))}
          </tr>
        </thead>
        <VirtualTableBody virtualizer={virtualizer} span={columns.length}>
          {(item) => {
            const r = rows[item.index]!;
            return (
              <tr key={item.key} className="border-t border-border" style={{ height: ISSUE_ROW_HEIGHT }} data-testid="issue-row">
                {columns.map((c) => (
                  <td key={c.key} className="truncate px-2 py-1" title={c.key === 'message' ? r.message : undefined}>
                    {cell(r, c.key)}
                  </td>
                ))}
              </tr>
            );
          }}
        </VirtualTableBody>
      </table>
    </div>
  );
}

export default function ClusterReportPage() {
  const { currentContext } = useCluster();
  const cluster = currentContext?.name ?? null;
  const navigate = useNavigate();
  const [report, setReport] = useState<ClusterLintReport | null>(null);
  const [loading, setLoading] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [search, setSearch] = useState('');
  const [tab, setTab] = useState<Tab>('Overview');
  const [panel, setPanel] = useState<'Overview' | 'Issues' | null>(null);
  const overview = useColumnSet(OVERVIEW_TABLE, OVERVIEW_COLUMNS);
  const issues = useColumnSet(ISSUES_TABLE, ISSUE_COLUMNS);
  const latest = useRef(0);

  const load = useCallback(async (name: string) => {
    const run = ++latest.current;
    setLoading(true);
    setError(null);
    try {
      const next = await getClusterReport(name);
      if (run === latest.current) setReport(next);
    } catch (e) {
      if (run === latest.current) setError(e instanceof Error && e.message ? e.message : 'Failed to fetch cluster report');
    } finally {
      if (run === latest.current) setLoading(false);
    }
  }, []);

  useEffect(() => {
    setReport(null);
    setError(null);
    if (cluster) void load(cluster);
    else latest.current++;
  }, [cluster, load]);

  const sections = useMemo(() => matchSections(report?.popeye.sections ?? [], search), [report, search]);
  const tally = useMemo(() => overallTally(report?.popeye.sections ?? []), [report]);
  const open = (path: string) => navigate(path);

  const header = (
    <header className="flex flex-wrap items-start gap-3">
      <div>
        <h1 className="text-xl font-semibold">Cluster Report</h1>
        <p className="text-muted-foreground">{`Security and best practices analysis for ${cluster ?? ''}`}</p>
      </div>
      <span className="ml-auto" />
      <Button variant="primary" disabled={!cluster || loading} onClick={() => cluster && void load(cluster)}>
        {loading && <span className="h-3 w-3 animate-spin rounded-full border-2 border-current border-t-transparent" />}
        Refresh Report
      </Button>
    </header>
  );

  let body: ReactNode;
  if (loading) body = <Spinner label="Linting the cluster..." />;
  else if (error)
    body = (
      <div role="alert" className="rounded-md border border-destructive p-4 text-destructive">
        <p className="font-medium">Error</p>
        <p>{error}</p>
      </div>
    );
  else if (!report) body = <p className="p-6 text-center text-muted-foreground">No cluster report available</p>;
  else {
    const p = report.popeye;
    const time = new Date(p.report_time);
    const unread = reportErrors(p.errors);
    body = (
      <>
        {unread.length > 0 && (
          <div role="alert" className="rounded-md border border-yellow-500 p-3 text-yellow-700 dark:text-yellow-300" data-testid="report-errors">
            <p className="font-medium">Parts of the cluster could not be read; they were not checked.</p>
            <ul className="mt-1 list-disc pl-5">
              {unread.map((line) => (
                <li key={line}>{line}</li>
              ))}
            </ul>
          </div>
        )}
        <div className="grid gap-3 md:grid-cols-2">
          <Card title="Overall Score">
            {graded(p.sections.length, p.unread.length) ? (
              <>
                <div className="flex items-baseline gap-2">
                  <span className={`text-4xl font-bold ${bandText(scoreColour(p.score))}`} data-testid="overall-score">
                    {p.score}
                  </span>
                  <span className="text-muted-foreground">/ 100</span>
                  <span className={`ml-auto text-4xl font-bold ${bandText(gradeColour(p.grade))}`} data-testid="overall-grade">
                    {p.grade}
                  </span>
                </div>
                <div className="mt-3">
                  <ScoreBar score={p.score} />
                </div>
              </>
            ) : (
              <p className="text-sm font-medium" data-testid="report-ungraded">
                {ungradedText(p.sections.length, p.unread.length)}
              </p>
            )}
          </Card>
          <Card title="Report Details">
            <dl className="grid grid-cols-[6rem_1fr] gap-y-1">
              <dt className="text-muted-foreground">Generated</dt>
              <dd>{Number.isNaN(time.getTime()) ? p.report_time : time.toLocaleString()}</dd>
              <dt className="text-muted-foreground">Cluster</dt>
              <dd>{report.ClusterName || cluster}</dd>
              <dt className="text-muted-foreground">Sections</dt>
              <dd data-testid="section-count">{p.sections.length}</dd>
            </dl>
          </Card>
        </div>
        <div className="grid grid-cols-2 gap-3 md:grid-cols-4">
          {(
            [
              ['Healthy Resources', 'No issues found', tally.ok, 'text-green-600'],
              ['Info Messages', 'Informational items', tally.info, 'text-blue-500'],
              ['Warnings', 'Should be reviewed', tally.warning, 'text-yellow-600'],
              ['Errors', 'Need immediate attention', tally.error, 'text-red-600'],
            ] as const
          ).map(([title, hint, value, tone]) => (
            <div key={title} className="rounded-md border border-border p-3" data-testid={`tally-${title}`}>
              <p className="text-xs text-muted-foreground">{title}</p>
              <p className={`text-2xl font-semibold ${tone}`}>{value}</p>
              <p className="text-xs text-muted-foreground">{hint}</p>
            </div>
          ))}
        </div>
        <div className="flex flex-wrap items-center gap-2">
          <input
            className="min-w-[18rem] flex-1 rounded border border-border bg-background px-2 py-1 text-foreground"
            placeholder="Search sections, resources, or issues..."
            value={search}
            onChange={(e) => setSearch(e.target.value)}
          />
          <Button onClick={() => setPanel(tab === 'Details' ? null : tab)}>Filter columns</Button>
        </div>
        <div role="tablist" className="flex gap-2 border-b border-border">
          {(['Overview', 'Details', 'Issues'] as const).map((t) => (
            <button key={t} role="tab" aria-selected={tab === t} className={`px-3 py-1 ${tab === t ? 'border-b-2 border-primary font-medium' : 'text-muted-foreground'}`} onClick={() => setTab(t)}>
              {t}
            </button>
          ))}
        </div>
        <div role="tabpanel">
          {tab === 'Overview' && <OverviewTable sections={sections} columns={overview.shown} onDetails={() => setTab('Details')} />}
          {tab === 'Details' && <DetailsTab sections={sections} open={open} />}
          {tab === 'Issues' && <IssuesTable sections={sections} columns={issues.shown} open={open} />}
        </div>
      </>
    );
  }

  const set = panel === 'Overview' ? overview : panel === 'Issues' ? issues : null;
  return (
    <div className="space-y-4 p-4 text-sm">
      {header}
      {body}
      {set && <ColumnPanel title={`${panel} Columns`} columns={set.columns} onChange={set.change} onRestore={set.restore} onClose={() => setPanel(null)} />}
    </div>
  );
}
