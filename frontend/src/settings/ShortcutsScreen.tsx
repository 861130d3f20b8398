// "Keyboard Shortcuts": the bindings of the platform the application runs on.
import { useEffect, useState } from 'react';
import { invoke } from '@/desktop';
import { openExternalUrl } from '@/service';
import { FEEDBACK_URL } from '@/shared/addresses';
import { Button } from '@/ui/dialog';
import { Card, ScreenHeading } from './controls';

type Os = 'macOS' | 'Windows' | 'Linux';
const LINUX_LIKE = new Set(['linux', 'freebsd', 'dragonfly', 'netbsd', 'openbsd', 'solaris']);

export function osName(name: string): Os {
  if (name === 'macos') return 'macOS';
  if (name === 'windows') return 'Windows';
  if (LINUX_LIKE.has(name)) return 'Linux';
  console.warn(`Unsupported OS type: ${name}, falling back to Windows`);
  return 'Windows';
}

const SHORTCUTS: [group: string, mac: string, other: string, description: string][] = [
  ['General', '⌘ D', 'Ctrl+D', 'Navigate to Home'],
  ['General', '⌘ K', 'Ctrl+K', 'Kube spotlight'],
  ['General', '⌘ L', 'Ctrl+L', 'Talk to cluster Panel'],
  ['General', '⌘ ←', 'Alt+←', 'Navigate Back'],
  ['General', '⌘ →', 'Alt+→', 'Navigate Forward'],
  ['General', '⌘ S', 'Ctrl+S', 'Collapse Sidebar'],
  ['Zoom', '⌘ 0', 'Ctrl+0', 'Reset Zoom'],
  ['Zoom', '⌘ -', 'Ctrl+-', 'Zoom Out'],
  ['Zoom', '⌘ +', 'Ctrl++', 'Zoom In'],
  ['Resources', '⌘ N', 'Ctrl+N', 'Namespace Selector'],
  ['Resources', '⌘ F', 'Ctrl+F', 'Focus on Filter'],
  ['Resources', '⌘ P', 'Ctrl+P', 'PromQL spotlight'],
];

export function ShortcutsScreen() {
  const [os, setOs] = useState<Os | null>(null);
  useEffect(() => {
    let live = true;
    invoke<string>('plugin:os|platform')
      .then((name) => live && setOs(osName(String(name))))
      .catch(() => live && setOs('Windows'));
    return () => {
      live = false;
    };
  }, []);
  if (!os) return <p className="p-6 text-sm text-muted-foreground">Loading shortcuts...</p>;
  const groups = [...new Set(SHORTCUTS.map((s) => s[0]))];
  return (
    <div className="mx-auto max-w-3xl space-y-4 p-6">
      <ScreenHeading title="Keyboard Shortcuts" description={`Showing shortcuts for ${os}`} />
      {groups.map((g) => (
        <Card key={g} title={g}>
          <ul className="divide-y divide-border">
            {SHORTCUTS.filter((s) => s[0] === g).map(([, mac, other, description]) => (
              <li key={description} className="flex items-center justify-between py-1.5 text-sm">
                <span>{description}</span>
                <kbd className="rounded border border-border bg-muted px-1.5 py-0.5 font-mono text-xs">{os === 'macOS' ? mac : other}</kbd>
              </li>
            ))}
          </ul>
        </Card>
      ))}
      <div className="flex items-center justify-between rounded border border-border p-3 text-sm">
        <span>Let us know what shortcuts you'd like see being added.</span>
        <Button onClick={() => void openExternalUrl(FEEDBACK_URL).catch((e: unknown) => console.error('Failed to open the feedback form:', e))}>Request Shortcut</Button>
      </div>
    </div>
  );
}
