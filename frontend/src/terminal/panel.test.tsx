import { act, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { installFakeDesktop, type FakeDesktop } from '@/desktop/testing';
import type { ContextRecord } from '@/service/contexts';
import { TerminalProvider, useTerminal } from './TerminalProvider';
import { TerminalPanel } from './TerminalPanel';

// The panel's own rules, without the terminal widget: a view stands in for
// it that offers "Start New Shell" as a tab whose shell has exited does.
// What a failed new shell rejected with, as the view would show it.
const failures: unknown[] = [];
vi.mock('./TerminalView', () => ({
  TerminalView: ({ sessionId, onNewShell }: { sessionId: string; onNewShell?: () => Promise<void> }) => (
    <button type="button" data-view={sessionId} onClick={() => onNewShell?.().catch((e: unknown) => failures.push(e))}>
      Start New Shell
    </button>
  ),
}));
vi.mock('@/assistant/DrawerProvider', () => ({ useDrawer: () => ({ addResourceContext: () => {} }) }));
let current: ContextRecord | null = null;
vi.mock('@/clusters/ClusterProvider', () => ({ useCluster: () => ({ currentContext: current }) }));

const cluster = (name: string, file: string): ContextRecord => ({
  name,
  server: 'https://k',
  kubeContext: { cluster: name, user: 'u' },
  meta_data: { origin: { kubeconfig: file }, originalName: name },
});

let desktop: FakeDesktop;
let opened = 0;
beforeEach(() => {
  opened = 0;
  failures.length = 0;
  desktop = installFakeDesktop(() => new Response('', { status: 404 }));
  desktop.commandResults.set('get_available_profiles', () => []);
  desktop.commandResults.set('close_session', () => null);
  desktop.commandResults.set('create_local_shell', (args) => ({ id: `s${++opened}`, session_type: 'Local', name: args?.name ?? `Terminal s${opened}`, created_at: 1 }));
});
afterEach(() => desktop.uninstall());

let panel: ReturnType<typeof useTerminal> | null = null;
function Grab() {
  panel = useTerminal();
  return null;
}

const creations = () => desktop.commands.filter((c) => c.command === 'create_local_shell').map((c) => c.args);

describe('Start New Shell', () => {
  it.each([
    ['a plain terminal', undefined, { cols: 80, rows: 24, kubeconfig: '/k/fake.yaml', context: 'fake' }],
    ['a pod shell', 'command kubectl exec -i -t -n shop web -- sh', { cols: 80, rows: 24, name: 'Shell: web', initialCommand: 'command kubectl exec -i -t -n shop web -- sh', kubeconfig: '/k/fake.yaml', context: 'fake' }],
  ])('starts %s again on its own cluster after the app moved to another', async (_label, command, want) => {
    current = cluster('fake', '/k/fake.yaml');
    const view = render(
      <TerminalProvider>
        <Grab />
        <TerminalPanel />
      </TerminalProvider>,
    );
    await act(async () => {
      if (command) panel!.openTerminalWithCommand(command, 'Shell: web');
      else panel!.openTerminal();
    });
    expect(creations()).toEqual([want]);

    current = cluster('other', '/k/other.yaml');
    view.rerender(
      <TerminalProvider>
        <Grab />
        <TerminalPanel />
      </TerminalProvider>,
    );
    await act(async () => fireEvent.click(screen.getByRole('button', { name: 'Start New Shell' })));
    expect(creations()).toEqual([want, { ...want, name: (want as Record<string, unknown>).name ?? 'Terminal s1' }]);
    expect(desktop.commands.some((c) => c.command === 'close_session' && c.args?.sessionId === 's1')).toBe(true);
  });

  // The tab's context has gone from its kubeconfig: the desktop refuses the
  // start, the view is given the reason, and the exited session keeps the tab.
  it('gives the reason when the tab\'s context has gone', async () => {
    current = cluster('fake', '/k/fake.yaml');
    render(
      <TerminalProvider>
        <Grab />
        <TerminalPanel />
      </TerminalProvider>,
    );
    await act(async () => panel!.openTerminal());
    desktop.commandResults.set('create_local_shell', () => {
      throw new Error('Failed to prepare the terminal\'s kubeconfig: context "fake" not found');
    });
    await act(async () => fireEvent.click(screen.getByRole('button', { name: 'Start New Shell' })));
    expect(failures.map(String)).toEqual(['Error: Failed to prepare the terminal\'s kubeconfig: context "fake" not found']);
    expect(desktop.commands.some((c) => c.command === 'close_session')).toBe(false);
    expect(document.querySelector('[data-view="s1"]')).not.toBeNull();
  });
});
