// What the Helm screens compute from hub packages and releases.
import type { HelmRelease } from '@/service';

// The age of a time stamp in seconds since the epoch.
export function hubAge(ts: number | undefined, now: number = Date.now()): string {
  if (!ts) return 'Unknown';
  const seconds = Math.floor(now / 1000 - ts);
  if (seconds < 60) return 'just now';
  if (seconds < 3600) return `${Math.floor(seconds / 60)}m ago`;
  if (seconds < 86400) return `${Math.floor(seconds / 3600)}h ago`;
  const days = Math.floor(seconds / 86400);
  if (days < 30) return `${days}d ago`;
  if (days < 365) return `${Math.floor(days / 30)}mo ago`;
  return `${Math.floor(days / 365)}y ago`;
}

// The age of a release's last deployment: whole days, else hours, else minutes.
export function releaseAge(iso: string | undefined, now: number = Date.now()): string {
  if (!iso) return 'N/A';
  const at = Date.parse(iso);
  if (Number.isNaN(at)) return 'N/A';
  const minutes = Math.floor((now - at) / 60000);
  if (minutes >= 1440) return `${Math.floor(minutes / 1440)}d`;
  if (minutes >= 60) return `${Math.floor(minutes / 60)}h`;
  return `${Math.max(0, minutes)}m`;
}

// Lower case, with every character other than a-z, 0-9 and "-" replaced by "-".
export function dnsName(text: string): string {
  return text.toLowerCase().replace(/[^a-z0-9-]/g, '-');
}

export function statusTone(status: string | undefined): 'green' | 'red' | 'blue' | 'orange' | 'grey' {
  const s = (status ?? '').toLowerCase();
  if (s === 'deployed') return 'green';
  if (s === 'failed') return 'red';
  if (s === 'pending' || s === 'pending-install' || s === 'pending-upgrade') return 'blue';
  if (s === 'uninstalling') return 'orange';
  return 'grey';
}

export const TONE_CLASSES: Record<ReturnType<typeof statusTone>, string> = {
  green: 'bg-green-600/20 text-green-500',
  red: 'bg-red-600/20 text-red-500',
  blue: 'bg-blue-600/20 text-blue-500',
  orange: 'bg-orange-600/20 text-orange-500',
  grey: 'bg-muted text-muted-foreground',
};

// A command line in which every argument is single-quoted, so that pasting it runs exactly it.
export function commandLine(args: readonly string[]): string {
  return args.map((a) => `'${a.replace(/'/g, `'\\''`)}'`).join(' ');
}

export function chartName(release: HelmRelease): string {
  if (typeof release.chart === 'string') return release.chart;
  return release.chart?.metadata?.name ?? 'Unknown';
}

export function chartVersion(release: HelmRelease): string {
  if (typeof release.chart === 'string') return release.chart;
  return release.chart?.metadata?.version ?? '';
}

export function appVersion(release: HelmRelease): string {
  if (typeof release.chart === 'string') return '';
  return release.chart?.metadata?.appVersion ?? '';
}

// The releases search: name, namespace, chart or app version, ignoring case.
export function matchesRelease(release: HelmRelease, text: string): boolean {
  const needle = text.trim().toLowerCase();
  if (!needle) return true;
  return [release.name, release.namespace, chartName(release), appVersion(release)].some((v) => v.toLowerCase().includes(needle));
}

export function messageOf(error: unknown, fallback: string): string {
  return error instanceof Error && error.message ? error.message : fallback;
}
