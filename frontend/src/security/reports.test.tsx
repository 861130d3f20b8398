import { fireEvent, render, screen, waitFor, within } from '@testing-library/react';
import { MemoryRouter, Route, Routes, useLocation } from 'react-router-dom';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { DrawerProvider, useDrawer } from '@/assistant/DrawerProvider';
import { installFakeDesktop, jsonResponse, type FakeDesktop } from '@/desktop/testing';
import type { ConfigAuditReport, VulnerabilityReport } from '@/service';
import { auditRow, emptyVulnerabilityText, filterAuditRows, filterVulnerabilityReports, resolveContent, share } from './reports';

const recon = vi.hoisted(() => ({ on: false }));
const toasts = vi.hoisted(() => [] as { title: string; description?: string }[]);
const namespaces = vi.hoisted(() => ({ selected: [] as string[] }));
vi.mock('@/clusters/ClusterProvider', () => ({ useCluster: () => ({ currentContext: { name: 'kind-a' } }) }));
vi.mock('@/clusters/NamespaceProvider', () => ({
  useNamespace: () => ({
    availableNamespaces: ['default', 'shop', 'trivy-system'],
    selectedNamespaces: namespaces.selected,
    setSelectedNamespaces: (n: string[]) => (namespaces.selected = n),
  }),
}));
vi.mock('@/app/recon/ReconModeProvider', () => ({
  RECON_REFUSAL: { title: 'Recon Mode', description: 'refused', variant: 'recon' },
  useReconMode: () => ({ isReconMode: recon.on }),
}));
vi.mock('@/shared/notices/use-toast', () => ({ toast: (t: { title: string; description?: string }) => toasts.push(t) }));
vi.mock('./charts', () => ({ Doughnut: () => <div data-testid="donut-chart" />, Bar: () => null }));

const vuln = (name: string, namespace: string, summary: Partial<VulnerabilityReport['summary']>): VulnerabilityReport => ({
  name,
  namespace,
  creationTimestamp: '2026-03-04T05:06:07Z',
  summary: { critical: 0, high: 0, medium: 0, low: 0, unknown: 0, ...summary },
  owner: { name: `${name}-owner`, kind: 'ReplicaSet' },
});

describe('the report filters', () => {
  const reports = [vuln('web', 'shop', { critical: 1 }), vuln('api', 'default', { low: 2 }), vuln('node', '', { medium: 1 })];
  it.each([
    ['nothing', { search: '', selectedNamespaces: [], severity: 'all' as const }, ['web', 'api', 'node']],
    ['a name, ignoring case', { search: 'WE', selectedNamespaces: [], severity: 'all' as const }, ['web']],
    ['a namespace (reports without one stay)', { search: '', selectedNamespaces: ['shop'], severity: 'all' as const }, ['web', 'node']],
    ['a severity', { search: '', selectedNamespaces: [], severity: 'low' as const }, ['api']],
  ])('vulnerability reports by %s', (_n, filter, names) => {
    expect(filterVulnerabilityReports(reports, filter).map((r) => r.name)).toEqual(names);
  });

  it('explains an empty table by the first cause that holds, and counts a zero total as one', () => {
    expect(emptyVulnerabilityText(0, 'x', [])).toMatch(/^No vulnerability reports found\./);
    expect(emptyVulnerabilityText(3, 'x', [])).toBe('No vulnerability reports matching "x"');
    expect(emptyVulnerabilityText(3, '', [])).toBe('Please select at least one namespace to view vulnerability reports');
    expect(emptyVulnerabilityText(3, '', ['a'])).toMatch(/^No vulnerability reports match the current filters/);
    expect([share(0, 0), share(1, 3), share(2, 2)]).toEqual(['0.0%', '33.3%', '100.0%']);
  });

  it('reads the audited resource from the labels, with its fallbacks', () => {
    const labelled = auditRow({
      metadata: { name: 'rs-web', namespace: 'x', labels: { 'trivy-operator.resource.name': 'web', 'trivy-operator.resource.kind': 'ReplicaSet', 'trivy-operator.resource.namespace': 'shop' } },
      report: { summary: { criticalCount: 2, lowCount: 1 } },
    });
    expect([labelled.resourceName, labelled.kind, labelled.namespace, labelled.critical, labelled.high, labelled.low]).toEqual(['web', 'ReplicaSet', 'shop', 2, 0, 1]);
    const bare = auditRow({ metadata: { name: 'cluster-thing' } });
    expect([bare.resourceName, bare.kind, bare.namespace, bare.critical]).toEqual(['cluster-thing', 'Unknown', 'N/A', 0]);
    const rows = [labelled, bare, auditRow({ metadata: { name: 'b', namespace: 'default' }, report: { checks: [{ severity: 'HIGH' }] } })];
    expect(filterAuditRows(rows, { search: 'UNKNOWN', selectedNamespaces: [], severity: 'All', sort: null }).map((r) => r.reportName)).toEqual(['cluster-thing', 'b']);
    expect(filterAuditRows(rows, { search: '', selectedNamespaces: ['default'], severity: 'All', sort: null }).map((r) => r.reportName)).toEqual(['b']);
    expect(filterAuditRows(rows, { search: '', selectedNamespaces: [], severity: 'HIGH', sort: null }).map((r) => r.reportName)).toEqual(['b']);
    expect(filterAuditRows(rows, { search: '', selectedNamespaces: [], severity: 'All', sort: { key: 'critical', asc: false } })[0]!.reportName).toBe('rs-web');
  });

  it('writes the check that "Resolve" hands over', () => {
    const check = { id: 'KSV001', title: 'Process can elevate its own privileges', description: 'Set allowPrivilegeEscalation.', severity: 'MEDIUM', success: false, category: 'Kubernetes Security Check', messages: ['first', 'second'] };
    expect(resolveContent(check, { kind: 'Deployment', resourceName: 'web', namespace: 'shop' })).toEqual({
      title: 'Process can elevate ...',
      text: [
        '**Process can elevate its own privileges** MEDIUM FAIL',
        '',
        'Set allowPrivilegeEscalation.',
        '',
        '**Check ID:** KSV001',
        '**Category:** Kubernetes Security Check',
        '',
        '**Messages:**',
        '• first',
        '• second',
        '',
        '**Resource:** Deployment/web',
        '**Namespace:** shop',
      ].join('\n'),
    });
    expect(resolveContent({ title: 'T', success: true }, { kind: '', resourceName: 'x', namespace: '' }).text).toContain('**Check ID:** N/A');
    expect(resolveContent({ title: 'T', success: true }, { kind: '', resourceName: 'x', namespace: '' }).text).toMatch(/\*\*Resource:\*\* resource\/x\n\*\*Namespace:\*\* N\/A$/);
  });
});

let desktop: FakeDesktop | undefined;
let installed = false;
let statuses: string[] = [];
beforeEach(() => {
  recon.on = false;
  toasts.length = 0;
  namespaces.selected = [];
  installed = false;
  statuses = [];
  repositoryAdd = () => jsonResponse(500, { error: 'offline' });
});
afterEach(() => desktop?.uninstall());

const AUDIT: ConfigAuditReport = {
  metadata: { name: 'replicaset-web', namespace: 'shop', labels: { 'trivy-operator.resource.name': 'web', 'trivy-operator.resource.kind': 'ReplicaSet', 'trivy-operator.resource.namespace': 'shop' } },
  report: { summary: { highCount: 1 }, checks: [{ checkID: 'OLD', title: 'From the list', severity: 'LOW', success: true }] },
};
const HOSTILE = '<img src=x onerror="window.__ran=1"> [click](javascript:window.__ran=2) **bold** [docs](https://example.test/a)';

let repositoryAdd = () => jsonResponse(500, { error: 'offline' });

function serve(extra: (url: URL) => Response | undefined = () => undefined) {
  desktop = installFakeDesktop((request) => {
    const url = new URL(request.url);
    const answer = extra(url);
    if (answer) return answer;
    if (url.pathname.endsWith('/trivy/status')) return jsonResponse(200, { installed, cluster: 'kind-a' });
    if (url.pathname.endsWith('/trivy/vulnerabilities')) return jsonResponse(200, { reports: [vuln('replicaset-web-abc', 'shop', { critical: 3, high: 1 })], cluster: 'kind-a' });
    if (url.pathname.endsWith('/helm/repositories')) return repositoryAdd();
    if (url.pathname.endsWith('/helm/release/install')) return jsonResponse(202, { message: 'install request accepted' });
    if (url.pathname.endsWith('/helm/release/status')) return jsonResponse(202, { status: statuses.shift() ?? 'processing' });
    if (url.pathname.endsWith('/configauditreports')) return jsonResponse(200, { items: [AUDIT] });
    if (url.pathname.endsWith('/configauditreports/replicaset-web'))
      return jsonResponse(200, { ...AUDIT, report: { ...AUDIT.report, checks: [{ checkID: 'KSV014', title: 'Root file system is not read-only', severity: 'HIGH', success: false, category: 'Kubernetes Security Check', messages: [HOSTILE, 'value <128Mi is too low when a<b and x>y'] }] } });
    return jsonResponse(404, { error: 'not found' });
  });
}
const sent = (part: string) => desktop!.requests.filter((r) => r.request.url.includes(part));

function Where() {
  return <p data-testid="where">{useLocation().pathname}</p>;
}
function Handed() {
  const { structuredContentToAdd } = useDrawer();
  return <pre data-testid="handed">{structuredContentToAdd ? `${structuredContentToAdd.title}|${structuredContentToAdd.content}` : ''}</pre>;
}

async function openPage(which: 'vulnerability' | 'audit') {
  const Page =
    which === 'vulnerability' ? (await import('./VulnerabilityReportPage')).default : (await import('./AuditReportPage')).default;
  return render(
    <DrawerProvider>
      <MemoryRouter initialEntries={['/page']}>
        <Routes>
          <Route path="/page" element={<Page />} />
          <Route path="*" element={<Where />} />
        </Routes>
      </MemoryRouter>
      <Handed />
    </DrawerProvider>,
  );
}

describe('the vulnerability report page', () => {
  it('shows the sample until the install succeeds, then the cluster\'s reports', async () => {
    serve();
    await openPage('vulnerability');
    await screen.findByText('Sample data: Install Trivy to see cluster vulnerability report');
    expect(sent('/trivy/vulnerabilities')).toHaveLength(0);
    fireEvent.click(screen.getByRole('button', { name: 'Install Trivy' }));
    const dialog = await screen.findByRole('dialog', { name: 'Install Trivy Operator' });
    expect((within(dialog).getByLabelText('Namespace *') as HTMLInputElement).value).toBe('trivy-system');
    fireEvent.change(within(dialog).getByLabelText('Namespace *'), { target: { value: 'Sec_Ops' } });
    expect((within(dialog).getByLabelText('Namespace *') as HTMLInputElement).value).toBe('sec-ops');
    fireEvent.click(within(dialog).getByRole('button', { name: 'Install Trivy Operator' }));
    // The repository add failed (offline): the install stops with the reason, since the name
    // "aqua" may be the user's own repository at another address.
    await within(dialog).findByText(/Failed to add Helm repository: .*offline/);
    expect(await sent('/helm/repositories')[0]!.request.json()).toEqual({ name: 'aqua', url: 'https://aquasecurity.github.io/helm-charts/' });
    expect(sent('/helm/release/install')).toHaveLength(0);
    // Once the add goes through, the install goes on.
    repositoryAdd = () => jsonResponse(200, { name: 'aqua' });
    fireEvent.click(within(dialog).getByRole('button', { name: 'Install Trivy Operator' }));
    await within(dialog).findByText('Installing trivy-operator... This may take a few minutes.');
    await waitFor(() => expect(sent('/helm/release/install')).toHaveLength(1));
    expect(await sent('/helm/release/install')[0]!.request.json()).toEqual({
      name: 'trivy-operator', namespace: 'sec-ops', description: 'Install trivy-operator security scanner', chart: 'aqua/trivy-operator',
      version: '0.13.0', values: '', createNamespace: true, dependencyUpdate: true,
    });
    statuses = ['processing', 'success'];
    fireEvent.click(within(dialog).getByRole('button', { name: 'Check Status' }));
    await waitFor(() => expect(sent('action=install')).toHaveLength(1));
    expect(screen.getByText('Installing trivy-operator... This may take a few minutes.')).toBeTruthy();
    fireEvent.click(within(dialog).getByRole('button', { name: 'Check Status' }));
    await screen.findByText('replicaset-web-abc');
    expect(sent('action=install')[1]!.request.url).toContain('name=trivy-operator&action=install&namespace=sec-ops');
    expect(screen.queryByRole('dialog')).toBeNull();
    expect(screen.getByTestId('total-vulnerabilities').textContent).toBe('4');
    expect(screen.getByTestId('legend-critical').textContent).toContain('75.0%');
    fireEvent.click(screen.getByText('ReplicaSet/replicaset-web-abc-owner'));
    expect(screen.getByTestId('where').textContent).toBe('/dashboard/explore/replicasets/shop/replicaset-web-abc-owner');
  });

  it('plays the security demo from the header', async () => {
    serve();
    await openPage('vulnerability');
    fireEvent.click(await screen.findByRole('button', { name: 'Watch Demo' }));
    await screen.findByRole('dialog', { name: 'Trivy Security Scanner Demo - Kubernetes Security Made Simple' });
  });

  it('refuses the install in recon mode without a request', async () => {
    recon.on = true;
    serve();
    await openPage('vulnerability');
    fireEvent.click(await screen.findByRole('button', { name: 'Install Trivy' }));
    fireEvent.click(within(await screen.findByRole('dialog')).getByRole('button', { name: 'Install Trivy Operator' }));
    await waitFor(() => expect(toasts.map((t) => t.title)).toContain('Recon Mode'));
    expect(sent('/helm/')).toHaveLength(0);
  });

  it('takes a failed status for a missing operator', async () => {
    serve((url) => (url.pathname.endsWith('/trivy/status') ? jsonResponse(500, { error: 'x' }) : undefined));
    await openPage('vulnerability');
    await screen.findByText('Sample data: Install Trivy to see cluster vulnerability report');
  });

  it('filters by severity', async () => {
    installed = true;
    serve();
    await openPage('vulnerability');
    await screen.findByText('replicaset-web-abc');
    fireEvent.change(screen.getByRole('combobox', { name: 'Severity' }), { target: { value: 'low' } });
    expect(screen.queryByText('replicaset-web-abc')).toBeNull();
    expect(screen.getByText('Please select at least one namespace to view vulnerability reports')).toBeTruthy();
  });
});

describe('the audit report page', () => {
  it('opens a report\'s drawer with its fresh checks, inert Markdown, and "Resolve"', async () => {
    installed = true;
    serve();
    await openPage('audit');
    fireEvent.click(await screen.findByText('web'));
    const drawer = await screen.findByRole('dialog');
    await within(drawer).findByText('Root file system is not read-only');
    expect(within(drawer).queryByText('From the list')).toBeNull();
    const messages = within(drawer).getByTestId('audit-messages');
    expect(messages.querySelector('img, script, [onerror]')).toBeNull();
    expect(messages.querySelector('strong')?.textContent).toBe('bold');
    expect([...messages.querySelectorAll('a')].map((a) => a.getAttribute('href'))).toEqual(['https://example.test/a']);
    expect((window as { __ran?: number }).__ran).toBeUndefined();
    // What looked like a tag is text, shown whole.
    expect(messages.textContent).toContain('<img src=x onerror="window.__ran=1">');
    expect(messages.textContent).toContain('value <128Mi is too low when a<b and x>y');
    fireEvent.click(within(drawer).getByRole('button', { name: 'Resolve' }));
    expect(screen.getByTestId('handed').textContent).toMatch(/^Root file system is ...\|\*\*Root file system is not read-only\*\* HIGH FAIL/);
    expect(toasts).toContainEqual({ title: 'Added to chat', description: 'Security issue added to chat context' });
  });

  it('keeps the list entry\'s checks when a report has no resource namespace', async () => {
    installed = true;
    serve((url) => (url.pathname.endsWith('/configauditreports') ? jsonResponse(200, { items: [{ ...AUDIT, metadata: { name: 'replicaset-web' } }] }) : undefined));
    await openPage('audit');
    fireEvent.click(await screen.findByText('replicaset-web'));
    await within(await screen.findByRole('dialog')).findByText('From the list');
    expect(sent('/configauditreports/')).toHaveLength(0);
  });

  it('shows a list that is not a list as the error line', async () => {
    installed = true;
    serve((url) => (url.pathname.endsWith('/configauditreports') ? jsonResponse(200, { kind: 'Status' }) : undefined));
    await openPage('audit');
    expect((await screen.findByRole('alert')).textContent).toBe('Invalid data format received from API');
    expect(screen.getByText('No Config Audit Reports Found')).toBeTruthy();
  });
});
