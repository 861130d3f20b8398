// The status bar along the bottom of the window.
import * as Menu from '@radix-ui/react-dropdown-menu';
import { useEffect, useRef, useState } from 'react';
import { useLocation } from 'react-router-dom';
import { clearAll, displayType, formatAge, markAllRead, markRead, remove, unreadCount } from '@/shared/notifications/notification-center';
import { useNotifications } from '@/shared/notifications/useNotifications';
import { openThemeChooser } from '@/app/theme/ThemeChooser';
import { invoke } from '@/desktop';
import { openExternalUrl } from '@/service';
import { MetricsServerStatusWidget } from '@/dashboards/tools/MetricsServerStatusWidget';
import { openInvestigationDialog } from '@/assistant/investigations/dialog-store';
import { ProviderButton } from '@/assistant/settings/ProviderConnect';
import { ImageScanStatusWidget } from '@/security/ImageScanStatusWidget';
import { useTerminal } from '@/terminal/TerminalProvider';
import { takeDialogTurn, type DialogTurn } from '@/ui/dialog-turns';
import { BellIcon, BulbIcon } from '@/ui/icons';
import { TipsDialog } from './TipsDialog';
import { UpdateArea } from './UpdateArea';

export { CHANGELOG_URL } from '../shared/addresses';
import { CHANGELOG_URL } from '../shared/addresses';

const TYPE_ICONS: Record<string, string> = { investigation: '◎', update: '↑', warning: '⚠', success: '✓', error: '✕', info: 'ℹ' };
const BUTTON = 'inline-flex items-center gap-1 rounded px-1.5 py-0.5 hover:bg-muted';

function NotificationBell() {
  const records = useNotifications();
  const unread = unreadCount(records);
  return (
    <Menu.Root>
      <Menu.Trigger aria-label="Notifications" className={`${BUTTON} relative`}>
        <BellIcon />
        {unread > 0 && <span data-testid="unread-mark" className="absolute right-0.5 top-0.5 h-1.5 w-1.5 rounded-full bg-red-500" />}
      </Menu.Trigger>
      <Menu.Portal>
        <Menu.Content side="top" align="end" sideOffset={6} className="z-50 w-80 rounded-md border border-border bg-background p-1 text-sm text-foreground shadow-lg">
          <div className="flex items-center justify-between px-2 py-1">
            <Menu.Label className="font-semibold">Notifications</Menu.Label>
            <div className="flex gap-1 text-xs">
              <button type="button" className="rounded px-1 hover:bg-muted" onClick={markAllRead}>
                Mark all read
              </button>
              <button type="button" className="rounded px-1 hover:bg-muted" onClick={clearAll}>
                Clear all notifications
              </button>
            </div>
          </div>
          {records.length === 0 && <p className="px-2 py-3 text-center text-muted-foreground">No notifications</p>}
          {records.map((r) => (
            <Menu.Item key={r.id} onSelect={(e) => (e.preventDefault(), markRead(r.id))} className="flex gap-2 rounded px-2 py-1.5 outline-none data-[highlighted]:bg-muted">
              <span aria-hidden="true">{TYPE_ICONS[displayType(r.type)]}</span>
              <span className="min-w-0 flex-1">
                <span className={`block truncate ${r.read ? '' : 'font-semibold'}`}>{r.title}</span>
                <span className="block truncate text-xs text-muted-foreground">{r.message}</span>
                <span className="block text-[10px] text-muted-foreground">{formatAge(r.timestamp)}</span>
              </span>
              <button
                type="button"
                aria-label="Remove notification"
                className="self-start rounded px-1 hover:bg-background"
                onClick={(e) => {
                  e.stopPropagation();
                  remove(r.id);
                }}
              >
                ×
              </button>
            </Menu.Item>
          ))}
        </Menu.Content>
      </Menu.Portal>
    </Menu.Root>
  );
}

// The open drawer's dot pulses once a second by a timer: a CSS animation would repaint the
// window at the display's frame rate for as long as the drawer is open.
function PulsingDot() {
  const [bright, setBright] = useState(true);
  useEffect(() => {
    const timer = setInterval(() => setBright((b) => !b), 1000);
    return () => clearInterval(timer);
  }, []);
  return <span data-testid="terminal-open-mark" className={`h-1.5 w-1.5 rounded-full bg-green-500 ${bright ? 'opacity-100' : 'opacity-40'}`} />;
}

function TerminalToggle() {
  const { isTerminalOpen, toggleTerminal } = useTerminal();
  return (
    <button type="button" className={`${BUTTON} ${isTerminalOpen ? 'text-foreground' : ''}`} title="Toggle Terminal (⌃`)" aria-pressed={isTerminalOpen} onClick={toggleTerminal}>
      {isTerminalOpen && <PulsingDot />}
      Terminal
    </button>
  );
}

export function StatusBar() {
  const { pathname } = useLocation();
  const [version, setVersion] = useState<string | null>(null);
  const [tipsOpen, setTipsOpen] = useState(false);
  const tipsTurn = useRef<DialogTurn | null>(null);
  const clusterPage = pathname !== '/' && !pathname.startsWith('/settings');

  useEffect(() => {
    invoke<string>('plugin:app|version').then(setVersion, (e: unknown) => console.error('Failed to read the application version:', e));
  }, []);

  const releaseTips = () => {
    tipsTurn.current?.release();
    tipsTurn.current = null;
  };

  // The tips open by themselves 3 s after start, once per application
  // version, after any other dialog that opened by itself has closed.
  useEffect(() => {
    if (!version) return;
    const key = `${version}.featured_update_shown`;
    const timer = setTimeout(() => {
      if (window.localStorage.getItem(key) === 'true') return;
      tipsTurn.current = takeDialogTurn(() => {
        window.localStorage.setItem(key, 'true');
        setTipsOpen(true);
      });
    }, 3000);
    return () => {
      clearTimeout(timer);
      releaseTips();
    };
  }, [version]);

  const onTipsOpenChange = (open: boolean) => {
    setTipsOpen(open);
    if (!open) releaseTips();
  };

  return (
    <footer className="flex h-7 shrink-0 items-center gap-2 border-t border-border bg-background px-2 text-xs text-muted-foreground" data-cluster-page={clusterPage || undefined}>
      {clusterPage && <MetricsServerStatusWidget />}
      {clusterPage && <ImageScanStatusWidget />}
      <TerminalToggle />
      <ProviderButton className={BUTTON} />
      {clusterPage && (
        <button type="button" className={BUTTON} onClick={() => openInvestigationDialog()}>
          Investigation Task
        </button>
      )}
      <div className="ml-auto flex items-center gap-1">
        {version && <span>{`v${version}`}</span>}
        <button type="button" className={BUTTON} onClick={() => openExternalUrl(CHANGELOG_URL).catch((e: unknown) => console.error(e))}>
          changelog
        </button>
        <button type="button" aria-label="Tips & Features" className={BUTTON} onClick={() => setTipsOpen(true)}>
          <BulbIcon />
        </button>
        <button type="button" className={BUTTON} onClick={openThemeChooser}>
          Change Theme
        </button>
        <UpdateArea />
        <NotificationBell />
      </div>
      <TipsDialog open={tipsOpen} onOpenChange={onTipsOpenChange} />
    </footer>
  );
}
