import { act, fireEvent, render, screen } from '@testing-library/react';
import { createMemoryRouter, RouterProvider } from 'react-router-dom';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { ReconModeProvider } from '@/app/recon/ReconModeProvider';
import { DrawerProvider, useDrawer } from '@/assistant/DrawerProvider';
import { CustomThemeProvider } from '@/app/theme/CustomThemeProvider';
import { ClusterProvider } from '@/clusters/ClusterProvider';
import { WorkspaceProvider } from '@/clusters/WorkspaceProvider';
import { installFakeDesktop, jsonResponse, type FakeDesktop } from '@/desktop/testing';
import { TitleBar } from './TitleBar';

let desktop: FakeDesktop;
let platform: unknown = 'linux';
let decorated = false;
beforeEach(() => {
  window.localStorage.clear();
  vi.spyOn(console, 'error').mockImplementation(() => {});
  desktop = installFakeDesktop((request) => {
    const path = new URL(request.url).pathname;
    if (path === '/orchestrator/api/config') return jsonResponse(200, { agents: { recon: true } });
    if (path === '/api/v1/workspaces') return jsonResponse(200, { workspaces: [] });
    return jsonResponse(200, []);
  });
  desktop.commandResults.set('plugin:os|platform', () => platform);
  desktop.commandResults.set('plugin:window|is_maximized', () => false);
  desktop.commandResults.set('plugin:window|is_decorated', () => decorated);
  desktop.commandResults.set('plugin:window|start_dragging', () => null);
});
afterEach(() => desktop.uninstall());

function DrawerState() {
  return <span data-testid="drawer-state">{useDrawer().isOpen ? 'open' : 'closed'}</span>;
}

async function mount(path: string) {
  const router = createMemoryRouter(
    [
      {
        path: '*',
        element: (
          <CustomThemeProvider>
            <WorkspaceProvider>
              <ClusterProvider>
                <ReconModeProvider>
                  <DrawerProvider>
                    <TitleBar />
                    <DrawerState />
                  </DrawerProvider>
                </ReconModeProvider>
              </ClusterProvider>
            </WorkspaceProvider>
          </CustomThemeProvider>
        ),
      },
    ],
    { initialEntries: [path] },
  );
  render(<RouterProvider router={router} />);
  await act(async () => {});
  return router;
}

describe('title bar', () => {
  it('draws the page title with its dimmed part, and the read-only switch from the settings', async () => {
    await mount('/dashboard/explore/pods/default/web-1');
    expect(screen.getByText('Pod')).toBeTruthy();
    expect(screen.getByText('- web-1').className).toContain('text-muted-foreground');
    expect(screen.getByText('RECON')).toBeTruthy();
    expect(screen.getByRole('switch', { name: 'Read-only mode' }).getAttribute('aria-checked')).toBe('true');
  });

  it('opens the assistant drawer from its button', async () => {
    await mount('/');
    expect(screen.getByTestId('drawer-state').textContent).toBe('closed');
    fireEvent.click(screen.getByRole('button', { name: 'Open Assistant' }));
    expect(screen.getByTestId('drawer-state').textContent).toBe('open');
  });

  it('keeps its own history: A, B, A leaves back off and forward on', async () => {
    const router = await mount('/a');
    const back = () => (screen.getByRole('button', { name: 'Back' }) as HTMLButtonElement).disabled;
    const forward = () => (screen.getByRole('button', { name: 'Forward' }) as HTMLButtonElement).disabled;
    expect([back(), forward()]).toEqual([true, true]);
    await act(async () => router.navigate('/b'));
    expect([back(), forward()]).toEqual([false, true]);
    await act(async () => router.navigate('/a'));
    expect([back(), forward()]).toEqual([true, false]);
  });

  it('switches light and dark, and draws window buttons except on macOS', async () => {
    await mount('/');
    fireEvent.click(screen.getByRole('button', { name: 'Switch to Light Mode' }));
    expect(window.localStorage.getItem('theme-mode')).toBe('light');
    expect(screen.getByRole('button', { name: 'Switch to Dark Mode' })).toBeTruthy();
    expect(screen.getByRole('button', { name: 'Maximize' })).toBeTruthy();
    fireEvent.mouseDown(screen.getByRole('banner'), { button: 0, detail: 1 });
    await act(async () => {});
    expect(desktop.commands.some((c) => c.command === 'plugin:window|start_dragging')).toBe(true);
  });

  it('on macOS draws no window buttons and starts 3.5 rem from the left', async () => {
    platform = 'macos';
    decorated = true;
    await mount('/');
    expect(screen.queryByRole('button', { name: 'Close' })).toBeNull();
    expect(screen.getByRole('banner').className).toContain('pl-[3.5rem]');
    platform = 'linux';
    decorated = false;
  });

  // Where the system frames the window, its own buttons are there already: a second set would
  // be drawn twice, and its minimise is not granted to the page.
  it.each([
    { name: 'linux, framed by the window manager', os: 'linux', framed: true, buttons: false },
    { name: 'linux, no frame', os: 'linux', framed: false, buttons: true },
    { name: 'windows, framed by the system', os: 'windows', framed: true, buttons: false },
    { name: 'windows, no frame', os: 'windows', framed: false, buttons: true },
    { name: 'the window cannot tell', os: 'linux', framed: undefined, buttons: true },
  ])('window buttons: $name', async ({ os, framed, buttons }) => {
    platform = os;
    if (framed === undefined) desktop.commandResults.delete('plugin:window|is_decorated');
    else decorated = framed;
    await mount('/');
    for (const label of ['Minimize', 'Maximize', 'Close']) {
      expect(screen.queryByRole('button', { name: label }) !== null).toBe(buttons);
    }
    expect(screen.getByRole('banner').hasAttribute('data-zx-drag-region')).toBe(true);
    expect(screen.getByRole('banner').className).toContain('pl-2');
    platform = 'linux';
    decorated = false;
  });

  it('shows the offline mark while the monitor or the web view last reported offline', async () => {
    desktop.commandResults.set('get_network_status', () => ({ online: false }));
    desktop.commandResults.set('start_network_monitoring', () => null);
    await mount('/');
    const mark = () => screen.queryByRole('status', { name: 'Offline' });
    expect(mark()).toBeTruthy();
    expect(desktop.commands.some((c) => c.command === 'start_network_monitoring')).toBe(true);
    await act(async () => window.dispatchEvent(new Event('online')));
    expect(mark()).toBeNull();
    await act(async () => desktop.emit('network-status-changed', { online: false }));
    expect(mark()).toBeTruthy();
    await act(async () => desktop.emit('network-status-changed', { online: true }));
    expect(mark()).toBeNull();
    await act(async () => window.dispatchEvent(new Event('offline')));
    expect(mark()).toBeTruthy();
  });
});
