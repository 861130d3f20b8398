// The settings area: the collapsible sidebar beside the scrolling screen.
import { useState } from 'react';
import { Link, NavLink, Outlet, useLocation } from 'react-router-dom';

export const SETTINGS_ENTRIES: readonly { label: string; path: string; icon: string }[] = [
  { label: 'General', path: '/settings/general', icon: '⚙' },
  { label: 'Models', path: '/settings/models', icon: '◆' },
  { label: 'Account', path: '/settings/account', icon: '☺' },
  { label: 'Kubeconfig', path: '/settings/kubeconfig', icon: '⎈' },
  { label: 'Shortcuts', path: '/settings/shortcuts', icon: '⌨' },
  { label: 'Appearance', path: '/settings/appearance', icon: '◐' },
  { label: 'Indexing', path: '/settings/indexing', icon: '≣' },
  { label: 'MCP', path: '/settings/mcp', icon: '◇' },
  { label: 'Network', path: '/settings/networks', icon: '⇄' },
  { label: 'Help & Support', path: '/settings/support', icon: '?' },
  { label: 'Updates', path: '/settings/updates', icon: '↻' },
];

export function SettingsLayout() {
  const [collapsed, setCollapsed] = useState(false);
  // "/settings" itself shows the general screen.
  const atIndex = useLocation().pathname.replace(/\/$/, '') === '/settings';
  return (
    <div className="flex h-full min-h-0 w-full">
      <aside data-testid="settings-sidebar" className={`flex shrink-0 flex-col border-r border-border bg-muted/30 ${collapsed ? 'w-14' : 'w-56'} transition-[width]`}>
        <div className="flex items-center justify-between px-3 py-3">
          {!collapsed && <h2 className="text-base font-semibold">Settings</h2>}
          <button
            type="button"
            aria-label={collapsed ? 'Expand sidebar' : 'Collapse sidebar'}
            title={collapsed ? 'Expand sidebar' : 'Collapse sidebar'}
            className="rounded px-1.5 py-0.5 text-sm hover:bg-muted"
            onClick={() => setCollapsed((c) => !c)}
          >
            {collapsed ? '»' : '«'}
          </button>
        </div>
        <nav aria-label="Settings" className="flex flex-1 flex-col gap-0.5 px-2">
          {SETTINGS_ENTRIES.map((entry) => (
            <NavLink
              key={entry.path}
              to={entry.path}
              title={entry.label}
              className={({ isActive }) =>
                `flex items-center gap-2 rounded px-2 py-1.5 text-sm ${isActive || (atIndex && entry.label === 'General') ? 'bg-primary/15 font-medium text-foreground' : 'text-muted-foreground hover:bg-muted hover:text-foreground'}`
              }
            >
              <span aria-hidden className="w-4 text-center">
                {entry.icon}
              </span>
              {!collapsed && <span>{entry.label}</span>}
            </NavLink>
          ))}
        </nav>
        <Link to="/" className="m-2 rounded px-2 py-1.5 text-sm text-muted-foreground hover:bg-muted hover:text-foreground" title="Return to Home">
          {collapsed ? '⌂' : 'Return to Home'}
        </Link>
      </aside>
      <main className="min-w-0 flex-1 overflow-y-auto">
        <Outlet />
      </main>
    </div>
  );
}
