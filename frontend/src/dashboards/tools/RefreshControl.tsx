// A refresh button with its automatic-refresh menu, shared by the monitoring and cost pages.
import * as Menu from '@radix-ui/react-dropdown-menu';
import { useEffect, useRef, useState } from 'react';
import { Button } from '@/ui/dialog';

export const REFRESH_CHOICES: readonly { label: string; seconds: number }[] = [
  { label: 'Off', seconds: 0 },
  { label: 'Auto', seconds: 0 },
  { label: '5s', seconds: 5 },
  { label: '10s', seconds: 10 },
  { label: '30s', seconds: 30 },
  { label: '1m', seconds: 60 },
  { label: '5m', seconds: 300 },
  { label: '15m', seconds: 900 },
  { label: '30m', seconds: 1800 },
  { label: '1h', seconds: 3600 },
  { label: '2h', seconds: 7200 },
  { label: '1d', seconds: 86400 },
];

// "Off" and "Auto" set no timer; another choice replaces the previous timer, which ends with the page.
export function RefreshControl({ onRefresh, spinning }: { onRefresh(): void; spinning: boolean }) {
  const [label, setLabel] = useState('Off');
  const latest = useRef(onRefresh);
  latest.current = onRefresh;
  useEffect(() => {
    const seconds = REFRESH_CHOICES.find((c) => c.label === label)?.seconds ?? 0;
    if (!seconds) return;
    const timer = setInterval(() => latest.current(), seconds * 1000);
    return () => clearInterval(timer);
  }, [label]);
  return (
    <div className="inline-flex">
      <Button aria-label="Refresh" className="rounded-r-none" onClick={onRefresh}>
        <span aria-hidden="true" className={spinning ? 'inline-block animate-spin' : 'inline-block'}>
          ⟳
        </span>
        <span className="text-xs">{label}</span>
      </Button>
      <Menu.Root>
        <Menu.Trigger aria-label="Automatic refresh" className="rounded-r-md border border-l-0 border-border px-2 text-sm hover:bg-muted">
          ▾
        </Menu.Trigger>
        <Menu.Portal>
          <Menu.Content align="end" sideOffset={4} className="z-50 min-w-[6rem] rounded-md border border-border bg-background p-1 text-sm text-foreground shadow-lg">
            {REFRESH_CHOICES.map((c) => (
              <Menu.Item key={c.label} onSelect={() => setLabel(c.label)} className="rounded px-2 py-1 outline-none data-[highlighted]:bg-muted">
                {c.label}
              </Menu.Item>
            ))}
          </Menu.Content>
        </Menu.Portal>
      </Menu.Root>
    </div>
  );
}
