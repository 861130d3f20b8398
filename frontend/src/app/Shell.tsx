// What exists once for the whole page: the providers in their order, the
// routed screen, the notices and the page-wide listeners.
import { useEffect, type ReactNode } from 'react';
import { Outlet } from 'react-router-dom';
import { AuthProvider } from './auth/AuthProvider';
import { StackedNotices } from './notices/StackedNotices';
import { Toaster } from './notices/Toaster';
import { ReconModeProvider, useReconMode } from './recon/ReconModeProvider';
import { CustomThemeProvider } from './theme/CustomThemeProvider';
import { ThemeChooser } from './theme/ThemeChooser';
import { UsageEventProvider } from './usage/UsageEventProvider';

// Outermost first. The providers of the cluster, workspace, model, scan,
// drift, code block, terminal, drawer and namespace state take their places
// here as their features are built:
//   CustomTheme, Auth, UsageEvent, [Models, Workspace, Cluster, Scan],
//   ReconMode, [DriftAnalysis, CodeBlock, Terminal, Drawer, Namespace].
export function AppProviders({ children }: { children: ReactNode }) {
  return (
    <CustomThemeProvider>
      <AuthProvider>
        <UsageEventProvider>
          <ReconModeProvider>{children}</ReconModeProvider>
        </UsageEventProvider>
      </AuthProvider>
    </CustomThemeProvider>
  );
}

// Cmd+"/" or Alt+"/" switches read-only mode.
function useReconShortcut(): void {
  const { isReconMode, setReconMode } = useReconMode();
  useEffect(() => {
    const onKey = (event: KeyboardEvent) => {
      if (event.key !== '/' || !(event.metaKey || event.altKey)) return;
      event.preventDefault();
      setReconMode(!isReconMode).catch(() => {});
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, [isReconMode, setReconMode]);
}

function Frame() {
  useReconShortcut();
  return (
    <>
      <main className="min-h-screen">
        <Outlet />
      </main>
      <Toaster />
      <StackedNotices />
      <ThemeChooser />
    </>
  );
}

export function Shell() {
  return (
    <AppProviders>
      <Frame />
    </AppProviders>
  );
}
