import { act, fireEvent, render, screen, waitFor } from '@testing-library/react';
import { MemoryRouter } from 'react-router-dom';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { installFakeDesktop, jsonResponse, type FakeDesktop } from '@/desktop/testing';
import type { HubPackage } from '@/service';
import { ChartInstallDialog } from './ChartInstallDialog';
import { ChartSearchPage } from './ChartSearchPage';
import { ReleasesPage } from './ReleasesPage';

const recon = vi.hoisted(() => ({ on: false }));
const toasts = vi.hoisted(() => [] as { title: string; description?: string }[]);

vi.mock('@/clusters/ClusterProvider', () => ({ useCluster: () => ({ currentContext: { name: 'c' } }) }));
vi.mock('@/clusters/NamespaceProvider', () => ({ useNamespace: () => ({ availableNamespaces: ['default', 'team'] }) }));
vi.mock('@/app/recon/ReconModeProvider', () => ({
  RECON_REFUSAL: { title: 'Recon Mode', description: 'refused', variant: 'recon' },
  useReconMode: () => ({ isReconMode: recon.on }),
}));
vi.mock('@/shared/notices/use-toast', () => ({ toast: (t: { title: string; description?: string }) => toasts.push(t) }));

const RELEASE = {
  name: 'web',
  namespace: 'team',
  version: 2,
  info: { status: 'deployed', last_deployed: new Date().toISOString() },
  chart: { metadata: { name: 'nginx', version: '1.0.0', appVersion: '1.25' } },
};

let desktop: FakeDesktop | undefined;
let statuses: string[] = [];
beforeEach(() => {
  recon.on = false;
  toasts.length = 0;
  statuses = [];
});
afterEach(() => desktop?.uninstall());

function serve(releases: () => unknown[]) {
  desktop = installFakeDesktop((request) => {
    const url = new URL(request.url);
    if (url.pathname.endsWith('/helm/releases')) return jsonResponse(200, { releases: releases() });
    if (url.pathname.endsWith('/helm/release') && request.method === 'DELETE') return jsonResponse(202, { message: 'uninstall request accepted' });
    if (url.pathname.endsWith('/helm/release/status')) return jsonResponse(202, { status: statuses.shift() ?? 'success' });
    return jsonResponse(404, { error: 'not found' });
  });
}

const sent = (method: string, part: string) => desktop!.requests.filter((r) => r.request.method === method && r.request.url.includes(part));

async function confirmUninstall() {
  fireEvent.click(await screen.findByRole('button', { name: 'Actions for web' }));
  fireEvent.click(screen.getByRole('menuitem', { name: 'Uninstall' }));
  fireEvent.click(screen.getByRole('button', { name: 'Uninstall' }));
}

describe('the chart search', () => {
  const chart = (i: number): HubPackage => ({ package_id: `p${i}`, name: `chart-${i}`, version: '1.0.0', repository: { name: 'repo', url: 'https://charts.example' } });
  it('names the range of the charts it shows, not of the page still loading', async () => {
    let release: () => void = () => {};
    desktop = installFakeDesktop(async (request) => {
      const offset = Number(new URL(request.url).searchParams.get('offset'));
      if (offset > 0) await new Promise<void>((r) => (release = r));
      return jsonResponse(200, { packages: Array.from({ length: Math.min(20, 45 - offset) }, (_, i) => chart(offset + i)), metadata: { total: 45 } });
    });
    render(<ChartSearchPage />);
    await screen.findByText('Showing 1-20 of 45 results');
    fireEvent.click(screen.getByRole('button', { name: 'Next' }));
    await waitFor(() => expect(desktop!.requests.some((r) => r.request.url.includes('offset=20'))).toBe(true));
    expect(screen.getByTestId('results-range').textContent).toBe('Showing 1-20 of 45 results');
    act(() => release());
    await screen.findByText('Showing 21-40 of 45 results');
    expect(await screen.findByText('chart-20')).toBeTruthy();
  });
});

describe('the releases page', () => {
  it('uninstalls, polls the status every 2 s until it ends, and reloads the list', async () => {
    let gone = false;
    serve(() => (gone ? [] : [RELEASE]));
    statuses = ['processing', 'success'];
    vi.useFakeTimers({ shouldAdvanceTime: true });
    try {
      render(<MemoryRouter><ReleasesPage /></MemoryRouter>);
      await confirmUninstall();
      await waitFor(() => expect(sent('DELETE', '/helm/release?name=web&namespace=team')).toHaveLength(1));
      expect(screen.getByRole('button', { name: 'Actions for web' }).hasAttribute('disabled')).toBe(true);
      gone = true;
      await act(async () => vi.advanceTimersByTimeAsync(2000));
      await waitFor(() => expect(sent('GET', 'action=uninstall')).toHaveLength(1));
      await act(async () => vi.advanceTimersByTimeAsync(2000));
      await waitFor(() => expect(toasts.map((t) => t.description)).toContain('Uninstall completed for web'));
      await screen.findByText('No Helm releases found in this cluster');
    } finally {
      vi.useRealTimers();
    }
  });

  it('refuses the uninstall in recon mode without calling the service', async () => {
    recon.on = true;
    serve(() => [RELEASE]);
    render(<MemoryRouter><ReleasesPage /></MemoryRouter>);
    await confirmUninstall();
    await waitFor(() => expect(toasts.map((t) => t.title)).toContain('Recon Mode'));
    expect(sent('DELETE', '/helm/release')).toHaveLength(0);
  });

  it('searches the chart too', async () => {
    serve(() => [RELEASE]);
    render(<MemoryRouter><ReleasesPage /></MemoryRouter>);
    await screen.findByRole('button', { name: 'Actions for web' });
    fireEvent.change(screen.getByPlaceholderText('Search by name, chart, or namespace...'), { target: { value: 'NGINX' } });
    expect(screen.getByRole('button', { name: 'Actions for web' })).toBeTruthy();
    fireEvent.change(screen.getByPlaceholderText('Search by name, chart, or namespace...'), { target: { value: 'db' } });
    expect(screen.getByText('No Helm releases matching "db"')).toBeTruthy();
  });
});

describe('the install dialog', () => {
  const PKG: HubPackage = { package_id: 'p1', name: 'My_Chart', version: '1.0.0', repository: { name: 'repo', url: 'https://charts.example' } };

  it('names the release after the chart and refuses to install in recon mode', async () => {
    recon.on = true;
    desktop = installFakeDesktop(() => new Response('not yaml', { status: 200 }));
    render(<MemoryRouter><ChartInstallDialog pkg={PKG} onClose={() => {}} /></MemoryRouter>);
    fireEvent.click(screen.getByRole('tab', { name: 'Install' }));
    expect((screen.getByPlaceholderText('my-release') as HTMLInputElement).value).toBe('my-chart');
    fireEvent.click(screen.getByRole('button', { name: 'Install Chart' }));
    await waitFor(() => expect(toasts.map((t) => t.title)).toContain('Recon Mode'));
    expect(desktop.requests.filter((r) => r.request.method === 'POST')).toHaveLength(0);
    // A values text without any ":" is no values file.
    fireEvent.click(screen.getByRole('tab', { name: 'Default Values' }));
    await waitFor(() => expect((screen.getByLabelText('Default values') as HTMLTextAreaElement).value).toContain('# Unable to fetch values for My_Chart version 1.0.0'));
  });

  it.each([
    ['the name asked', { message: 'repository added successfully', name: 'repo' }, 'repo/My_Chart'],
    ['another name, when the user has their own "repo"', { message: 'repository added successfully', name: 'repo-2' }, 'repo-2/My_Chart'],
  ])('installs from the repository under %s', async (_name, added, chart) => {
    desktop = installFakeDesktop((request) => {
      const url = new URL(request.url);
      if (url.pathname.endsWith('/helm/repositories')) return jsonResponse(200, added);
      if (url.pathname.endsWith('/helm/release/install')) return jsonResponse(202, { message: 'install request accepted' });
      return new Response('', { status: 404 });
    });
    render(<MemoryRouter><ChartInstallDialog pkg={PKG} onClose={() => {}} /></MemoryRouter>);
    fireEvent.click(screen.getByRole('tab', { name: 'Install' }));
    fireEvent.click(screen.getByRole('button', { name: 'Install Chart' }));
    await waitFor(() => expect(sent('POST', '/helm/release/install')).toHaveLength(1));
    expect(await sent('POST', '/helm/release/install')[0]!.request.json()).toMatchObject({ chart });
  });

  // The asked name may be the user's own repository at another address: installing from it would
  // install another chart.
  it('stops when the repository cannot be added, and says why', async () => {
    desktop = installFakeDesktop((request) => {
      const url = new URL(request.url);
      if (url.pathname.endsWith('/helm/repositories')) return jsonResponse(500, { error: 'looks like "https://charts.example" is not a valid chart repository' });
      if (url.pathname.endsWith('/helm/release/install')) return jsonResponse(202, { message: 'install request accepted' });
      return new Response('', { status: 404 });
    });
    render(<MemoryRouter><ChartInstallDialog pkg={PKG} onClose={() => {}} /></MemoryRouter>);
    fireEvent.click(screen.getByRole('tab', { name: 'Install' }));
    fireEvent.click(screen.getByRole('button', { name: 'Install Chart' }));
    await screen.findByText('Installation failed: Failed to add Helm repository: looks like "https://charts.example" is not a valid chart repository');
    expect(sent('POST', '/helm/release/install')).toHaveLength(0);
    expect(screen.queryByText(/Successfully installed/)).toBeNull();
    expect((screen.getByRole('button', { name: 'Install Chart' }) as HTMLButtonElement).disabled).toBe(false);
  });
});
