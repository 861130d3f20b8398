// The title bar: home, the workspace switcher, the page title, the offline
// mark, the read-only switch, back and forward, the theme and settings
// buttons, window controls.
import * as Switch from '@radix-ui/react-switch';
import * as Tooltip from '@radix-ui/react-tooltip';
import { useEffect, useState, type ReactNode } from 'react';
import { useLocation, useNavigate } from 'react-router-dom';
import { useReconMode } from '@/app/recon/ReconModeProvider';
import { useDrawer } from '@/assistant/DrawerProvider';
import { SparkIcon } from '@/assistant/icons';
import { useCustomTheme } from '@/app/theme/CustomThemeProvider';
import { WorkspaceSwitcher } from '@/clusters/WorkspaceSwitcher';
import { MoonIcon, SunIcon, WifiOffIcon } from '@/ui/icons';
import { useCompanionNotices } from './companion-notices';
import { useOnline } from './network-status';
import { pageTitle } from './page-title';
import { pageDrawsWindowControls, readPlatform, readSystemDecorated, windowCall, type Platform } from './platform';
import { visit, type VisitHistory } from './visit-history';

function Tip({ text, children }: { text: ReactNode; children: ReactNode }) {
  return (
    <Tooltip.Root>
      <Tooltip.Trigger asChild>{children}</Tooltip.Trigger>
      <Tooltip.Portal>
        <Tooltip.Content sideOffset={6} className="z-[60] max-w-xs rounded-md border border-border bg-background px-2 py-1 text-xs text-foreground shadow-lg">
          {text}
        </Tooltip.Content>
      </Tooltip.Portal>
    </Tooltip.Root>
  );
}

const ICON_BUTTON = 'inline-flex h-7 min-w-7 items-center justify-center rounded px-1.5 text-sm hover:bg-muted disabled:opacity-40 disabled:hover:bg-transparent';

export function ReconSwitch() {
  const { isReconMode, readError, setReconMode } = useReconMode();
  const [busy, setBusy] = useState(false);
  const change = (on: boolean) => {
    setBusy(true);
    setReconMode(on)
      .catch(() => {})
      .finally(() => setBusy(false));
  };
  return (
    <Tip
      text={
        <span className="block space-y-1">
          <span className="block font-semibold">RECON Mode</span>
          <span className="block">
            Provides secure, read-only access to your Kubernetes cluster. All modifying actions - including create, update, delete, exec, port forwarding, and node operations are disabled.
          </span>
          {readError && <span className="block text-amber-500">{readError}</span>}
        </span>
      }
    >
      <label className="flex items-center gap-1.5 text-[11px] font-semibold" data-no-drag data-recon-unread={readError ? '' : undefined}>
        <Switch.Root
          aria-label="Read-only mode"
          checked={isReconMode}
          disabled={busy}
          onCheckedChange={change}
          className="relative h-4 w-7 rounded-full bg-muted data-[state=checked]:bg-amber-500 disabled:opacity-60"
        >
          <Switch.Thumb className="block h-3 w-3 translate-x-0.5 rounded-full bg-white transition-transform data-[state=checked]:translate-x-[14px]" />
        </Switch.Root>
        <span className={isReconMode ? 'text-amber-500' : 'text-muted-foreground'}>{isReconMode ? 'RECON' : 'AGENT'}</span>
      </label>
    </Tip>
  );
}

function OfflineMark({ online }: { online: boolean }) {
  if (online) return null;
  return (
    <span role="status" aria-label="Offline" title="Offline" className="inline-flex h-7 items-center px-1 text-red-500">
      <WifiOffIcon />
    </span>
  );
}

function WindowControls({ platform }: { platform: Platform }) {
  const [maximized, setMaximized] = useState(false);
  useEffect(() => {
    const read = () => void windowCall<boolean>('is_maximized').then((m) => setMaximized(m === true));
    read();
    window.addEventListener('resize', read);
    return () => window.removeEventListener('resize', read);
  }, []);
  const wide = platform === 'windows';
  const cls = wide ? 'h-8 w-11 hover:bg-muted' : 'h-6 w-6 rounded hover:bg-muted';
  return (
    <div className="flex items-center gap-0.5" data-no-drag>
      <button type="button" aria-label="Minimize" className={cls} onClick={() => void windowCall('minimize')}>
        –
      </button>
      <button type="button" aria-label={maximized ? 'Restore' : 'Maximize'} className={cls} onClick={() => void windowCall('toggle_maximize')}>
        {maximized ? '❐' : '□'}
      </button>
      <button type="button" aria-label="Close" className={`${cls} hover:bg-red-600 hover:text-white`} onClick={() => void windowCall('close')}>
        ×
      </button>
    </div>
  );
}

export function TitleBar() {
  const location = useLocation();
  const navigate = useNavigate();
  const { themeMode, setThemeMode } = useCustomTheme();
  const { setIsOpen: openAssistant } = useDrawer();
  const [frame, setFrame] = useState<{ platform: Platform; controls: boolean } | null>(null);
  const [history, setHistory] = useState<VisitHistory>({ entries: [], index: -1 });
  // Read from the start, while the platform is still unknown.
  const online = useOnline();
  useCompanionNotices();

  useEffect(() => {
    void Promise.all([readPlatform(), readSystemDecorated()]).then(([platform, decorated]) =>
      setFrame({ platform, controls: pageDrawsWindowControls(platform, decorated) }),
    );
  }, []);
  useEffect(() => setHistory((h) => visit(h, location.pathname)), [location.pathname]);

  const onMouseDown = (event: React.MouseEvent) => {
    if (event.button !== 0 || event.detail > 1) return;
    if ((event.target as HTMLElement).closest('button, a, input, label, [role="menu"], [data-no-drag]')) return;
    void windowCall('start_dragging');
  };

  if (frame === null) return <div data-zx-drag-region className="h-10 shrink-0" />;
  const { platform } = frame;
  const title = pageTitle(location.pathname);

  return (
    <Tooltip.Provider delayDuration={300}>
      <header
        data-zx-drag-region
        onMouseDown={onMouseDown}
        className={`relative flex h-10 shrink-0 select-none items-center gap-2 border-b border-border bg-background/95 pr-2 text-foreground ${platform === 'macos' ? 'pl-[3.5rem]' : 'pl-2'}`}
      >
        <Tip text="Home (⌘+D)">
          <button type="button" aria-label="Home" className={ICON_BUTTON} onClick={() => navigate('/')}>
            ⌂
          </button>
        </Tip>
        <span aria-hidden="true" className="h-5 w-px bg-border" />
        <WorkspaceSwitcher />
        <div className="pointer-events-none absolute left-1/2 -translate-x-1/2 truncate text-sm font-medium" aria-live="polite">
          {title[0] !== undefined && <span>{title[0]}</span>}
          {title[1] !== undefined && <span className="text-muted-foreground">{` - ${title[1]}`}</span>}
        </div>
        <div className="ml-auto flex items-center gap-1">
          <OfflineMark online={online} />
          <ReconSwitch />
          <button type="button" aria-label="Back" className={ICON_BUTTON} disabled={history.index <= 0} onClick={() => navigate(-1)}>
            ←
          </button>
          <button
            type="button"
            aria-label="Forward"
            className={ICON_BUTTON}
            disabled={history.index >= history.entries.length - 1}
            onClick={() => navigate(1)}
          >
            →
          </button>
          <Tip text="Talk to Cluster (⌘+L)">
            <button type="button" aria-label="Open Assistant" className={ICON_BUTTON} onClick={() => openAssistant(true)}>
              <SparkIcon />
            </button>
          </Tip>
          <button
            type="button"
            title={themeMode === 'dark' ? 'Switch to Light Mode' : 'Switch to Dark Mode'}
            aria-label={themeMode === 'dark' ? 'Switch to Light Mode' : 'Switch to Dark Mode'}
            className={ICON_BUTTON}
            onClick={() => setThemeMode(themeMode === 'dark' ? 'light' : 'dark')}
          >
            {themeMode === 'dark' ? <SunIcon /> : <MoonIcon />}
          </button>
          <Tip text="Settings">
            <button type="button" aria-label="Settings" className={ICON_BUTTON} onClick={() => navigate('/settings')}>
              ⚙
            </button>
          </Tip>
          {frame.controls && <WindowControls platform={platform} />}
        </div>
      </header>
    </Tooltip.Provider>
  );
}
