import { fireEvent, render, screen, waitFor, within } from '@testing-library/react';
import { MemoryRouter, Route, Routes, useLocation } from 'react-router-dom';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { installFakeDesktop, jsonResponse, type FakeDesktop } from '@/desktop/testing';
import type { LintSection } from '@/service';
import { issueRows, levelLabel, matchSections, resourcePath, sectionTitle, sortIssues } from './cluster-report';

vi.mock('@/clusters/ClusterProvider', () => ({ useCluster: () => ({ currentContext: { name: 'kind-a' } }) }));
vi.mock('./charts', () => ({ Bar: () => <div data-testid="bar-chart" />, Doughnut: () => null }));

const section = (linter: string, gvr: string, issues: LintSection['issues'], tally = { ok: 1, info: 0, warning: 0, error: 0, score: 100 }): LintSection => ({
  linter,
  gvr,
  tally,
  issues,
});

const PODS = section('Pods', 'v1/pods', {
  'team/web': [
    { group: 'web', gvr: 'v1/pods', level: 2, message: 'No probes' },
    { group: '__root__', gvr: 'v1/pods', level: 5, message: 'Odd level' },
  ],
  'team/api': [{ group: '__root__', gvr: 'v1/pods', level: 3, message: 'Not ready' }],
}, { ok: 3, info: 1, warning: 1, error: 1, score: 50 });
const DEPLOYMENTS = section('Deployments', 'apps/v1/deployments', { 'kube-system/coredns': [{ group: 'coredns', gvr: 'apps/v1/deployments', level: 1, message: 'Unpinned image' }] });
const ROLES = section('ClusterRoles', 'rbac.authorization.k8s.io/v1/clusterroles', {});

describe('the lint report helpers', () => {
  it('title sections, label levels and link resources', () => {
    expect(['ClusterRoles', 'Pods', 'HorizontalPodAutoscalers', ''].map(sectionTitle)).toEqual(['Cluster Roles', 'Pods', 'Horizontal Pod Autoscalers', '']);
    expect([0, 1, 2, 3, 5, -1].map(levelLabel)).toEqual(['OK', 'INFO', 'WARNING', 'ERROR', 'INFO', 'INFO']);
    expect(resourcePath('apps/v1/deployments', 'kube-system/coredns')).toBe('/dashboard/explore/deployments/kube-system/coredns');
    // A cluster-scoped object has no namespace segment at all.
    expect(resourcePath('v1/nodes', 'node-1')).toBe('/dashboard/explore/nodes/node-1');
    expect(resourcePath('rbac.authorization.k8s.io/v1/clusterroles', 'system:aggregate')).toBe('/dashboard/explore/clusterroles/system%3Aaggregate');
  });

  it.each([
    ['a message only', 'not ready', ['Pods']],
    ['a group', 'COREDNS', ['Deployments']],
    ['a resource path', 'team/api', ['Pods']],
    ['a gvr', 'rbac', ['ClusterRoles']],
    ['nothing', 'zzz', []],
    ['blank', '  ', ['Pods', 'Deployments', 'ClusterRoles']],
  ])('a search matching %s keeps whole sections', (_n, text, linters) => {
    const kept = matchSections([PODS, DEPLOYMENTS, ROLES], text);
    expect(kept.map((s) => s.linter)).toEqual(linters);
    // The section keeps all its issues, not only the matching one.
    if (linters.length === 1 && linters[0] === 'Pods') expect(issueRows(kept)).toHaveLength(3);
  });

  it('sorts issues by text with "Root" for the root group, by number for severity, and back to report order', () => {
    const rows = issueRows([PODS, DEPLOYMENTS]);
    expect(rows.map((r) => r.message)).toEqual(['No probes', 'Odd level', 'Not ready', 'Unpinned image']);
    expect(sortIssues(rows, 'severity', 'asc').map((r) => r.severity)).toEqual([1, 2, 3, 5]);
    expect(sortIssues(rows, 'group', 'asc').map((r) => r.group)).toEqual(['coredns', '__root__', '__root__', 'web']);
    expect(sortIssues(rows, 'resource', 'desc').map((r) => r.resource)).toEqual(['team/web', 'team/web', 'team/api', 'kube-system/coredns']);
    expect(sortIssues(rows, 'type', null)).toEqual(rows);
  });
});

let desktop: FakeDesktop | undefined;
afterEach(() => desktop?.uninstall());
beforeEach(() => window.localStorage.clear());

function Where() {
  return <p data-testid="where">{useLocation().pathname}</p>;
}

async function openPage(reply: () => Response) {
  desktop = installFakeDesktop(reply);
  const { default: ClusterReportPage } = await import('./ClusterReportPage');
  return render(
    <MemoryRouter initialEntries={['/dashboard/cluster-report']}>
      <Routes>
        <Route path="/dashboard/cluster-report" element={<ClusterReportPage />} />
        <Route path="*" element={<Where />} />
      </Routes>
    </MemoryRouter>,
  );
}

const REPORT = { popeye: { report_time: '2026-01-02T03:04:05Z', score: 72, grade: 'C', sections: [PODS, DEPLOYMENTS, ROLES], errors: {} }, ClusterName: 'kind-a', ContextName: 'kind-a' };

describe('the cluster report page', () => {
  it('shows score, grade and tallies, and lints again on "Refresh Report"', async () => {
    await openPage(() => jsonResponse(200, REPORT));
    expect((await screen.findByTestId('overall-score')).textContent).toBe('72');
    expect(screen.getByTestId('overall-grade').textContent).toBe('C');
    expect(screen.getByTestId('section-count').textContent).toBe('3');
    expect(screen.getByTestId('tally-Healthy Resources').textContent).toContain('5');
    expect(screen.getByTestId('tally-Errors').textContent).toContain('1');
    expect(screen.getByTestId('bar-chart')).toBeTruthy();
    expect(screen.getAllByTestId('overview-row')).toHaveLength(3);
    fireEvent.click(screen.getByRole('button', { name: /Refresh Report/ }));
    await waitFor(() => expect(desktop!.requests).toHaveLength(2));
    await screen.findByTestId('overall-score');
  });

  it('shows each kind it could not read over the report', async () => {
    const errors = { pods: 'the server was unable to return a response in the time allotted', persistentvolumeclaims: { code: 403 } };
    await openPage(() => jsonResponse(200, { ...REPORT, popeye: { ...REPORT.popeye, errors } }));
    const alert = await screen.findByTestId('report-errors');
    expect([...alert.querySelectorAll('li')].map((li) => li.textContent)).toEqual([
      'Pods could not be read: the server was unable to return a response in the time allotted',
      'Persistentvolumeclaims could not be read: {"code":403}',
    ]);
    expect(screen.getByTestId('overall-score').textContent).toBe('72');
  });

  it('shows the sections read and no grade when most kinds could not be read', async () => {
    const unread = ['pods', 'secrets', 'services', 'nodes'];
    const errors = Object.fromEntries(unread.map((k) => [k, `${k} is forbidden`]));
    await openPage(() => jsonResponse(200, { ...REPORT, popeye: { ...REPORT.popeye, score: 100, grade: 'A', errors, unread } }));
    expect((await screen.findByTestId('report-ungraded')).textContent).toBe('No grade: only 3 of 7 kinds could be read');
    expect(screen.queryByTestId('overall-score')).toBeNull();
    expect(screen.queryByTestId('overall-grade')).toBeNull();
    expect(screen.getAllByTestId('overview-row')).toHaveLength(3);
  });

  it('draws a large Issues tab a window at a time, and sorts and searches all of it', async () => {
    const issues: LintSection['issues'] = {};
    for (let i = 0; i < 5000; i++) issues[`team/pod-${String(i).padStart(4, '0')}`] = [{ group: '__root__', gvr: 'v1/pods', level: i % 4, message: `finding ${i}` }];
    const big = { ...REPORT, popeye: { ...REPORT.popeye, sections: [section('Pods', 'v1/pods', issues)] } };
    await openPage(() => jsonResponse(200, big));
    fireEvent.click(await screen.findByRole('tab', { name: 'Issues' }));
    const drawn = screen.getAllByTestId('issue-row');
    expect(screen.getByTestId('issues-table').dataset.rows).toBe('5000');
    expect(drawn.length).toBeGreaterThan(10);
    expect(drawn.length).toBeLessThan(100);
    fireEvent.click(screen.getByRole('columnheader', { name: 'Resource' }));
    fireEvent.click(screen.getByRole('columnheader', { name: /Resource/ }));
    expect(screen.getAllByTestId('issue-row')[0]!.firstElementChild!.textContent).toBe('team/pod-4999');
    fireEvent.change(screen.getByPlaceholderText('Search sections, resources, or issues...'), { target: { value: 'nothing like it' } });
    expect(screen.queryAllByTestId('issue-row')).toHaveLength(0);
  });

  it('replaces the page with the failure text', async () => {
    await openPage(() => new Response('{"error":"Failed to generate cluster report: lint timed out after 120s"}', { status: 500 }));
    expect((await screen.findByRole('alert')).textContent).toContain('Failed to get cluster report: {"error":"Failed to generate cluster report: lint timed out after 120s"}');
  });

  it('reads a report without sections as zeros and empty tables', async () => {
    await openPage(() => jsonResponse(200, { popeye: { score: 0, grade: 'F' } }));
    expect((await screen.findByTestId('section-count')).textContent).toBe('0');
    expect(screen.getByTestId('tally-Healthy Resources').textContent).toContain('0');
    expect(screen.queryAllByTestId('overview-row')).toHaveLength(0);
  });

  it('shows the root group only in the Issues table, and opens a resource from Details', async () => {
    await openPage(() => jsonResponse(200, REPORT));
    fireEvent.click(await screen.findByRole('tab', { name: 'Issues' }));
    const groups = screen.getAllByTestId('issue-row').map((r) => r.lastElementChild!.textContent);
    expect(groups).toEqual(['web', 'Root', 'Root', 'coredns']);
    fireEvent.click(screen.getByRole('tab', { name: 'Details' }));
    expect(screen.getAllByTestId('details-section').map((s) => s.getAttribute('aria-label'))).toEqual(['Pods', 'Deployments', 'Cluster Roles']);
    const pods = screen.getAllByTestId('details-path').filter((p) => p.dataset.section === 'Pods');
    expect(pods.map((p) => within(p).getAllByRole('button')[0]!.textContent)).toEqual(['team/web', 'team/api']);
    expect(within(pods[0]!).getByText('Group: web')).toBeTruthy();
    expect(within(pods[0]!).queryByText('Group: __root__')).toBeNull();
    fireEvent.click(screen.getByRole('button', { name: 'kube-system/coredns' }));
    expect(screen.getByTestId('where').textContent).toBe('/dashboard/explore/deployments/kube-system/coredns');
  });

  it('keeps hidden Overview columns in the stored column sets', async () => {
    const first = await openPage(() => jsonResponse(200, REPORT));
    await screen.findAllByTestId('overview-row');
    fireEvent.click(screen.getByRole('button', { name: 'Filter columns' }));
    const panel = screen.getByRole('dialog', { name: 'Overview Columns' });
    fireEvent.click(within(panel).getByLabelText('Warnings'));
    expect(screen.queryByRole('columnheader', { name: 'Warnings' })).toBeNull();
    first.unmount();
    await openPage(() => jsonResponse(200, REPORT));
    await screen.findAllByTestId('overview-row');
    expect(screen.queryByRole('columnheader', { name: 'Warnings' })).toBeNull();
    expect(screen.getByRole('columnheader', { name: 'Errors' })).toBeTruthy();
    expect(JSON.parse(window.localStorage.getItem('zephranox_column_config')!)['cluster-report']).toContainEqual({ key: 'warning', visible: false });
  });
});
