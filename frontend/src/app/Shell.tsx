// What exists once for the whole page: the providers in their order, the
// routed screen, the notices and the page-wide listeners.
import { lazy, Suspense, useEffect, useLayoutEffect, useRef, useState, type ReactNode } from 'react';
import { Outlet } from 'react-router-dom';
import { ClusterProvider } from '@/clusters/ClusterProvider';
import { NamespaceProvider } from '@/clusters/NamespaceProvider';
import { WorkspaceProvider } from '@/clusters/WorkspaceProvider';
import { NamespacePicker } from '@/clusters/NamespacePicker';
import { CodeBlockProvider } from '@/assistant/CodeBlockProvider';
import { DrawerProvider } from '@/assistant/DrawerProvider';
import { ModelsProvider } from '@/assistant/ModelsProvider';
import { ScanProvider } from '@/security/ScanProvider';
import { DriftAnalysisProvider } from '@/explorer/DriftAnalysisProvider';
import { DriftPanelMount } from '@/explorer/details/drift-mount';
import { KubeSpotlight } from '@/frame/KubeSpotlight';
import { PromQLSpotlight } from '@/frame/PromQLSpotlight';
import { ProvisioningDrawer } from '@/frame/ProvisioningDrawer';
import { StatusBar } from '@/frame/StatusBar';
import { TitleBar } from '@/frame/TitleBar';
import { AuthProvider } from './auth/AuthProvider';
import { StackedNotices } from '@/shared/notices/StackedNotices';
import { Toaster } from '@/shared/notices/Toaster';
import { ReconModeProvider, useReconMode } from './recon/ReconModeProvider';
import { CustomThemeProvider } from './theme/CustomThemeProvider';
import { ThemeChooser } from './theme/ThemeChooser';
import { UsageEventProvider } from './usage/UsageEventProvider';
import { TerminalProvider } from '@/terminal/TerminalProvider';

// The parts of the frame that the first screen does not show (the terminal,
// the editor, the assistant) load after it, each as a chunk of its own; they
// are mounted from the start so that their shortcuts and requests work.
const TerminalPanel = lazy(async () => ({ default: (await import('@/terminal/TerminalPanel')).TerminalPanel }));
const FloatingEditor = lazy(async () => ({ default: (await import('@/frame/FloatingEditor')).FloatingEditor }));
const AssistantDrawer = lazy(async () => ({ default: (await import('@/assistant/AssistantDrawer')).AssistantDrawer }));
const InvestigationDialog = lazy(async () => ({
  default: (await import('@/assistant/investigations/InvestigationDialog')).InvestigationDialog,
}));

// Mounts its children once the page has drawn its first frame, so that their
// chunks do not compete with the first screen's.
function AfterFirstFrame({ children }: { children: ReactNode }) {
  const [ready, setReady] = useState(false);
  useEffect(() => {
    let timer: ReturnType<typeof setTimeout> | undefined;
    const frame = requestAnimationFrame(() => {
      timer = setTimeout(() => setReady(true), 0);
    });
    return () => {
      cancelAnimationFrame(frame);
      if (timer !== undefined) clearTimeout(timer);
    };
  }, []);
  return ready ? <Suspense fallback={null}>{children}</Suspense> : null;
}

// Outermost first:
//   CustomTheme, Auth, UsageEvent, Models, Workspace, Cluster, Scan,
//   ReconMode, DriftAnalysis, CodeBlock, Terminal, Drawer, Namespace.
export function AppProviders({ children }: { children: ReactNode }) {
  return (
    <CustomThemeProvider>
      <AuthProvider>
        <UsageEventProvider>
          <ModelsProvider>
            <WorkspaceProvider>
              <ClusterProvider>
                <ScanProvider>
                  <ReconModeProvider>
                    <DriftAnalysisProvider>
                      <CodeBlockProvider>
                        <TerminalProvider>
                          <DrawerProvider>
                            <NamespaceProvider>{children}</NamespaceProvider>
                          </DrawerProvider>
                        </TerminalProvider>
                      </CodeBlockProvider>
                    </DriftAnalysisProvider>
                  </ReconModeProvider>
                </ScanProvider>
              </ClusterProvider>
            </WorkspaceProvider>
          </ModelsProvider>
        </UsageEventProvider>
      </AuthProvider>
    </CustomThemeProvider>
  );
}

// Cmd+"/" or Alt+"/" switches read-only mode. The listener reads the mode
// from a ref that is brought up to date when a change is committed (the
// provider commits a written switch at once), so that a key pressed right
// after a switch sees the new mode.
function useReconShortcut(): void {
  const { isReconMode, setReconMode } = useReconMode();
  const latest = useRef({ isReconMode, setReconMode });
  useLayoutEffect(() => {
    latest.current = { isReconMode, setReconMode };
  }, [isReconMode, setReconMode]);
  useEffect(() => {
    const onKey = (event: KeyboardEvent) => {
      if (event.key !== '/' || !(event.metaKey || event.altKey)) return;
      event.preventDefault();
      const { isReconMode: on, setReconMode: set } = latest.current;
      set(!on).catch(() => {});
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, []);
}

function Frame() {
  useReconShortcut();
  return (
    <div className="flex h-screen flex-col overflow-hidden bg-background text-foreground">
      <TitleBar />
      <NamespacePicker />
      <PromQLSpotlight />
      <KubeSpotlight />
      <ProvisioningDrawer />
      {/* The floating editor's button sits in the screen's own area, so that it never covers
          the terminal panel or the status bar below it. */}
      <div className="relative flex min-h-0 flex-1 flex-col">
        <main className="flex min-h-0 flex-1 flex-col overflow-auto">
          <Outlet />
        </main>
        <AfterFirstFrame>
          <FloatingEditor />
        </AfterFirstFrame>
      </div>
      <Toaster />
      <StackedNotices />
      <AfterFirstFrame>
        <TerminalPanel />
      </AfterFirstFrame>
      <StatusBar />
      <DriftPanelMount />
      <AfterFirstFrame>
        <AssistantDrawer />
        <InvestigationDialog />
      </AfterFirstFrame>
      <ThemeChooser />
    </div>
  );
}

export function Shell() {
  return (
    <AppProviders>
      <Frame />
    </AppProviders>
  );
}
