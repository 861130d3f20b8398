import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { createMemoryRouter, matchRoutes, RouterProvider } from 'react-router-dom';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { installFakeDesktop, jsonResponse, type FakeDesktop } from '@/desktop/testing';
import { rootRoutes } from './App';
import { resetToasts } from '@/shared/notices/use-toast';
import { READ_TIMEOUT_MS, RECON_REFUSAL, RECON_STORAGE_KEY, RECON_UNREAD, ReconModeProvider, useReconMode } from './recon/ReconModeProvider';
import { useActionRunner } from '@/explorer/useActionRunner';
import { Toaster } from '@/shared/notices/Toaster';

let desktop: FakeDesktop | undefined;
let settings: Record<string, unknown>;
let failPatch = false;
let holdPatch: Promise<void> | null = null;

beforeEach(() => {
  window.localStorage.clear();
  window.sessionStorage.clear();
  resetToasts();
  failPatch = false;
  holdPatch = null;
  settings = { agents: { recon: false, webSearch: false }, appearance: { fontFamily: 'DM Sans', fontSize: 14, colorMode: 'dark' } };
  vi.spyOn(console, 'error').mockImplementation(() => {});
  desktop = installFakeDesktop(async (request) => {
    const path = new URL(request.url).pathname;
    if (path === '/orchestrator/api/config' && request.method === 'GET') return jsonResponse(200, settings);
    if (path === '/orchestrator/api/config' && request.method === 'PATCH') {
      if (holdPatch) await holdPatch;
      if (failPatch) return new Response('', { status: 500, statusText: 'Internal Server Error' });
      return jsonResponse(200, {});
    }
    return new Response('', { status: 404 });
  });
});
afterEach(() => {
  desktop?.uninstall();
  vi.useRealTimers();
});

function renderApp(path = '/') {
  const router = createMemoryRouter(rootRoutes(), { initialEntries: [path] });
  return render(<RouterProvider router={router} />);
}

const patches = async () =>
  Promise.all(desktop!.requests.filter((r) => r.request.method === 'PATCH').map((r) => r.request.clone().json()));

describe('route table', () => {
  it.each([
    ['/', []],
    ['/dashboard', []],
    ['/dashboard/explore/pods', []],
    ['/dashboard/explore/pods/default/web-1', ['namespace', 'podName']],
    ['/dashboard/explore/deployments/prod/api', ['namespace', 'deploymentName']],
    ['/dashboard/explore/events/default/ev-1', ['namespace', 'eventName']],
    ['/dashboard/explore/nodes/node-a', ['nodeName']],
    ['/dashboard/explore/customresources/view/ns/thing', ['namespace', 'name']],
    ['/dashboard/tasks/report/t-1', ['taskId']],
    ['/dashboard/talk2cluster/s-1', ['sessionId']],
    ['/settings/kubeconfig', []],
  ])('matches %s with its parameters', (path, params) => {
    const matches = matchRoutes(rootRoutes(), path)!;
    const last = matches.at(-1)!;
    expect(last.route.path).not.toBe('*');
    expect(Object.keys(last.params).filter((k) => k !== '*')).toEqual(params);
  });

  it('sends an unknown address to the catch-all route, which renders nothing', () => {
    expect(matchRoutes(rootRoutes(), '/nowhere/at/all')!.at(-1)!.route.path).toBe('*');
    renderApp('/nowhere');
    expect(screen.getByRole('main').textContent).toBe('');
  });

  it('stores the guest record in session storage', () => {
    renderApp();
    expect(JSON.parse(window.sessionStorage.getItem('userInfo')!)).toMatchObject({ id: 'guest', name: 'Guest', isAuthenticated: false });
  });
});

describe('read-only mode', () => {
  it('reads the setting at mount and switches with Cmd+"/" and Alt+"/", with its notices', async () => {
    settings = { agents: { recon: true } };
    renderApp();
    await act(async () => {});
    fireEvent.keyDown(window, { key: '/', metaKey: true });
    expect(await screen.findByText('Recon Mode Disabled')).toBeTruthy();
    expect(screen.getByText('All operations are now allowed. Full access restored.')).toBeTruthy();
    // The notice comes once the write is done; a key pressed at once starts from the new mode.
    fireEvent.keyDown(window, { key: '/', altKey: true });
    expect(await screen.findByText('Recon Mode Enabled')).toBeTruthy();
    expect(screen.getByText('All modifications blocked, read-only access only.')).toBeTruthy();
    expect(await patches()).toEqual([{ config: { agents: { recon: false } } }, { config: { agents: { recon: true } } }]);
  });

  it('ignores a second switch while a write is in flight', async () => {
    let release = () => {};
    holdPatch = new Promise<void>((r) => (release = r));
    renderApp();
    await act(async () => {});
    fireEvent.keyDown(window, { key: '/', metaKey: true });
    fireEvent.keyDown(window, { key: '/', metaKey: true });
    await act(async () => release());
    expect(await screen.findByText('Recon Mode Enabled')).toBeTruthy();
    expect(await patches()).toHaveLength(1);
  });

  it('reports a failed write, re-reads the setting and passes the failure on', async () => {
    failPatch = true;
    let api: ReturnType<typeof useReconMode> | undefined;
    function Probe() {
      api = useReconMode();
      return <span>{api.isReconMode ? 'on' : 'off'}</span>;
    }
    const { container } = render(
      <ReconModeProvider>
        <Probe />
      </ReconModeProvider>,
    );
    await act(async () => {});
    let failure: unknown;
    await act(async () => {
      await api!.setReconMode(true).catch((e: unknown) => (failure = e));
    });
    expect(failure).toEqual(new Error('Failed to patch config: 500 Internal Server Error'));
    expect(container.textContent).toBe('off');
    const configReads = desktop!.requests.filter((r) => r.request.method === 'GET');
    expect(configReads).toHaveLength(2);
  });

  it('keeps a switch made before the first read came back', async () => {
    let answer = () => {};
    desktop!.uninstall();
    desktop = installFakeDesktop(async (request) => {
      if (request.method === 'PATCH') return jsonResponse(200, {});
      await new Promise<void>((r) => (answer = r));
      return jsonResponse(200, { agents: { recon: false } });
    });
    let api: ReturnType<typeof useReconMode> | undefined;
    function Probe() {
      api = useReconMode();
      return null;
    }
    render(
      <ReconModeProvider>
        <Probe />
      </ReconModeProvider>,
    );
    await act(async () => {
      await api!.setReconMode(true);
    });
    await act(async () => answer());
    expect(api!.isReconMode).toBe(true);
  });
});

describe('read-only mode across a failed read', () => {
  type Failure = 'a 503' | 'a timeout' | 'a refused connection' | 'a document without the setting';
  const failures: Failure[] = ['a 503', 'a timeout', 'a refused connection', 'a document without the setting'];

  // The orchestrator as the page meets it: the first `failing` reads fail as named, then every
  // read answers `recon`.
  function orchestrator(failure: Failure, failing: number, recon: boolean) {
    let reads = 0;
    desktop!.uninstall();
    desktop = installFakeDesktop(async (request) => {
      if (request.method !== 'GET') return jsonResponse(200, {});
      reads++;
      if (reads > failing) return jsonResponse(200, { agents: { recon } });
      if (failure === 'a 503') return new Response('', { status: 503, statusText: 'Service Unavailable' });
      if (failure === 'a refused connection') throw new TypeError('error sending request: Connection refused');
      if (failure === 'a document without the setting') return jsonResponse(200, { agents: {} });
      return new Promise<Response>(() => {});
    });
    return () => reads;
  }

  function mount() {
    const seen: { api?: ReturnType<typeof useReconMode> } = {};
    function Probe() {
      seen.api = useReconMode();
      const { allowed } = useActionRunner(async () => {});
      return (
        <button type="button" onClick={() => allowed() && deleted.push('settings')}>
          Delete
        </button>
      );
    }
    render(
      <ReconModeProvider>
        <Probe />
        <Toaster />
      </ReconModeProvider>,
    );
    return seen;
  }
  let deleted: string[] = [];
  beforeEach(() => {
    deleted = [];
    vi.useFakeTimers({ shouldAdvanceTime: true });
  });

  it.each(failures)('stays on after %s with no mode known, says so, and refuses a delete', async (failure) => {
    orchestrator(failure, Infinity, false);
    const seen = mount();
    expect(seen.api!.isReconMode).toBe(true);
    await act(async () => vi.advanceTimersByTime(READ_TIMEOUT_MS + 1));
    expect(seen.api!.isReconMode).toBe(true);
    expect(seen.api!.readError).toContain(RECON_UNREAD);
    expect(await screen.findByText(RECON_UNREAD)).toBeTruthy();
    fireEvent.click(screen.getByText('Delete'));
    expect(deleted).toEqual([]);
    expect(await screen.findByText(RECON_REFUSAL.description)).toBeTruthy();
  });

  it.each(failures)('keeps the mode last known on this machine after %s, on or off', async (failure) => {
    for (const known of [true, false]) {
      window.localStorage.setItem(RECON_STORAGE_KEY, String(known));
      orchestrator(failure, Infinity, !known);
      const seen = mount();
      await act(async () => vi.advanceTimersByTime(READ_TIMEOUT_MS + 1));
      expect([seen.api!.isReconMode, seen.api!.readError !== null]).toEqual([known, true]);
      expect(screen.queryByText(RECON_UNREAD)).toBeNull();
      cleanup();
    }
  });

  it('tries the read again until one succeeds, and keeps what it read', async () => {
    const reads = orchestrator('a 503', 3, false);
    const seen = mount();
    await act(async () => {});
    expect(seen.api!.isReconMode).toBe(true);
    // Retries after 2, 4 and 8 s.
    for (let i = 0; i < 20 && (seen.api!.readError !== null || seen.api!.isLoading); i++) await act(async () => vi.advanceTimersByTime(1000));
    expect(reads()).toBe(4);
    expect([seen.api!.isReconMode, seen.api!.readError]).toEqual([false, null]);
    expect(window.localStorage.getItem(RECON_STORAGE_KEY)).toBe('false');
    fireEvent.click(screen.getByText('Delete'));
    expect(deleted).toEqual(['settings']);
  });

  it('takes a later read when a switch failed while the mode could not be read', async () => {
    // Known off here; the orchestrator cannot be read, and the switch's write loses its answer
    // after it has been applied. The read that then succeeds must be taken.
    window.localStorage.setItem(RECON_STORAGE_KEY, 'false');
    let reads = 0;
    desktop!.uninstall();
    desktop = installFakeDesktop(async (request) => {
      if (request.method === 'PATCH') throw new TypeError('error sending request: connection reset');
      reads++;
      if (reads <= 2) return new Response('', { status: 503, statusText: 'Service Unavailable' });
      return jsonResponse(200, { agents: { recon: true } });
    });
    const seen = mount();
    await act(async () => {});
    expect(seen.api!.isReconMode).toBe(false);
    await act(async () => seen.api!.setReconMode(true).catch(() => {}));
    for (let i = 0; i < 20 && reads < 3; i++) await act(async () => vi.advanceTimersByTime(1000));
    await act(async () => {});
    expect([reads, seen.api!.isReconMode, seen.api!.readError]).toEqual([3, true, null]);
    fireEvent.click(screen.getByText('Delete'));
    expect(deleted).toEqual([]);
  });

  it('follows the mode another window of the app has read or written', async () => {
    orchestrator('a 503', 0, false);
    const seen = mount();
    await act(async () => {});
    expect(seen.api!.isReconMode).toBe(false);
    for (const [value, on] of [['true', true], ['junk', true], ['false', false], [null, false]] as const) {
      await act(async () => {
        window.dispatchEvent(new StorageEvent('storage', { key: RECON_STORAGE_KEY, newValue: value }));
      });
      expect([value, seen.api!.isReconMode]).toEqual([value, on]);
    }
  });

  it('keeps the mode a switch wrote when the next start cannot read it', async () => {
    orchestrator('a 503', 0, false);
    const seen = mount();
    await act(async () => {});
    await act(async () => seen.api!.setReconMode(true));
    expect(window.localStorage.getItem(RECON_STORAGE_KEY)).toBe('true');
    cleanup();
    orchestrator('a 503', Infinity, false);
    const next = mount();
    await act(async () => {});
    expect(next.api!.isReconMode).toBe(true);
  });
});

describe('first-run theme chooser', () => {
  beforeEach(() => vi.useFakeTimers({ shouldAdvanceTime: true }));

  async function openChooser() {
    renderApp();
    await act(async () => {});
    expect(screen.queryByText('Choose Your Theme')).toBeNull();
    await act(async () => vi.advanceTimersByTime(3000));
    expect(screen.getByText('Choose Your Theme')).toBeTruthy();
    expect(
      screen.getByText('Select a color theme to personalize your Zephranox experience. You can always change this later in Settings.'),
    ).toBeTruthy();
  }

  it('opens after 3 s on a first start and never by itself again after "Skip for Now"', async () => {
    await openChooser();
    expect(screen.getAllByRole('radio')).toHaveLength(16);
    fireEvent.click(screen.getByText('Skip for Now'));
    expect(window.localStorage.getItem('theme_set')).toBe('true');
    expect(screen.queryByText('Choose Your Theme')).toBeNull();
  });

  it('applies a picked pattern at once and saves it with "Apply Theme"', async () => {
    await openChooser();
    fireEvent.click(screen.getByRole('radio', { name: /Bubblegum/ }));
    expect(document.documentElement.classList.contains('theme-bubblegum')).toBe(true);
    fireEvent.click(screen.getByText('Apply Theme'));
    expect(await screen.findByText('Theme Applied')).toBeTruthy();
    expect(screen.getByText('Your theme has been set to Bubblegum.')).toBeTruthy();
    expect(await patches()).toEqual([
      { config: { appearance: { fontFamily: 'DM Sans', fontSize: 14, colorMode: 'bubblegum' } } },
    ]);
    expect(window.localStorage.getItem('theme_set')).toBe('true');
  });

  it('keeps the dialog open when saving fails', async () => {
    failPatch = true;
    await openChooser();
    fireEvent.click(screen.getByText('Apply Theme'));
    expect(await screen.findByText('Failed to save theme. Please try again.')).toBeTruthy();
    expect(screen.getByText('Choose Your Theme')).toBeTruthy();
    expect(window.localStorage.getItem('theme_set')).toBeNull();
  });

  it("keeps the theme on this machine when the assistant's backend is not running", async () => {
    desktop!.uninstall();
    desktop = installFakeDesktop(() => Promise.reject(new TypeError('Connection refused')));
    await openChooser();
    fireEvent.click(screen.getByRole('radio', { name: /Bubblegum/ }));
    fireEvent.click(screen.getByText('Apply Theme'));
    expect(await screen.findByText('Theme Applied')).toBeTruthy();
    expect(screen.getByText(/Your theme has been set to Bubblegum\. It is kept on this machine/)).toBeTruthy();
    expect(screen.queryByText('Failed to save theme. Please try again.')).toBeNull();
    expect(screen.queryByText('Choose Your Theme')).toBeNull();
    expect([window.localStorage.getItem('theme_set'), window.localStorage.getItem('theme-pattern')]).toEqual(['true', 'bubblegum']);
  });
});

describe('dialogs at first start', () => {
  beforeEach(() => vi.useFakeTimers({ shouldAdvanceTime: true }));

  it('shows the theme chooser and the tips one after the other, never both at once', async () => {
    desktop!.commandResults.set('plugin:app|version', () => '1.2.3');
    renderApp('/dashboard');
    await act(async () => {});
    await act(async () => vi.advanceTimersByTime(3500));
    const titles = () => screen.queryAllByRole('dialog', { hidden: true }).map((d) => d.querySelector('h2')?.textContent);
    expect(titles()).toEqual(['Choose Your Theme']);
    await act(async () => vi.advanceTimersByTime(10_000));
    expect(titles()).toEqual(['Choose Your Theme']);

    fireEvent.click(screen.getByText('Skip for Now'));
    expect(titles()).toEqual(['Tips & Features']);
    expect(window.localStorage.getItem('1.2.3.featured_update_shown')).toBe('true');
    fireEvent.click(screen.getByText('Skip for now'));
    expect(titles()).toEqual([]);
  });
});
