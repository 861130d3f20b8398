// Shared cell texts of the lists.
import type { K8sObject } from './types';

export const nameOf = (o: K8sObject): string => o.metadata?.name ?? '';
export const namespaceOf = (o: K8sObject): string => o.metadata?.namespace ?? '';

export function rowKey(o: K8sObject, namespaced: boolean): string {
  return namespaced ? `${namespaceOf(o)}/${nameOf(o)}` : nameOf(o);
}

export function timeOf(text: string | undefined | null): number {
  if (!text) return 0;
  const t = Date.parse(text);
  return Number.isNaN(t) ? 0 : t;
}

// "N/A" without a timestamp, else whole days, hours or minutes.
export function ageText(timestamp: string | undefined | null, now = Date.now()): string {
  if (!timestamp) return 'N/A';
  const ms = now - timeOf(timestamp);
  const days = Math.floor(ms / 86_400_000);
  if (days >= 1) return `${days}d`;
  const hours = Math.floor(ms / 3_600_000);
  if (hours >= 1) return `${hours}h`;
  return `${Math.max(0, Math.floor(ms / 60_000))}m`;
}

// "<s>s ago", "<m>m ago", "<h>h <m>m ago", "<d>d ago".
export function agoText(timestamp: string | undefined | null, now = Date.now()): string {
  const seconds = Math.max(0, Math.floor((now - timeOf(timestamp)) / 1000));
  if (seconds < 60) return `${seconds}s ago`;
  if (seconds < 3600) return `${Math.floor(seconds / 60)}m ago`;
  if (seconds < 86_400) return `${Math.floor(seconds / 3600)}h ${Math.floor((seconds % 3600) / 60)}m ago`;
  return `${Math.floor(seconds / 86_400)}d ago`;
}

export function labelTexts(o: K8sObject): string[] {
  return Object.entries(o.metadata?.labels ?? {}).flatMap(([k, v]) => [k, v]);
}

export function annotationTexts(o: K8sObject): string[] {
  return Object.entries(o.metadata?.annotations ?? {}).flatMap(([k, v]) => [k, v]);
}

// "a, b, c" and "+<n> more <what>".
export function firstOf(items: string[], n: number, more: string): string {
  if (items.length <= n) return items.join(', ');
  return `${items.slice(0, n).join(', ')} +${items.length - n} more ${more}`;
}

export function bytesText(bytes: number): string {
  if (bytes < 1024) return `${bytes} B`;
  if (bytes < 1024 * 1024) return `${(bytes / 1024).toFixed(2)} KiB`;
  return `${(bytes / 1024 / 1024).toFixed(2)} MiB`;
}

// Ki → "<x.xx> MiB" or "<x.xx> GiB": memory and disk sizes of nodes.
export function kiText(ki: number): string {
  const mi = ki / 1024;
  return mi >= 1024 ? `${(mi / 1024).toFixed(2)} GiB` : `${mi.toFixed(2)} MiB`;
}

// "(<n>)" appended to an entry that acts on several rows.
export function counted(label: string, n: number): string {
  return n > 1 ? `${label} (${n})` : label;
}
