// The event list's rules: the event time, the filters and the export name.
import { timeOf } from './format';
import type { K8sObject } from './types';

export function eventTime(e: K8sObject): number {
  const t = timeOf((e.eventTime as string | undefined) ?? (e.lastTimestamp as string | undefined) ?? (e.firstTimestamp as string | undefined) ?? e.metadata?.creationTimestamp);
  return t;
}

export const TIME_RANGES: Record<string, number> = {
  '5m': 5 * 60_000,
  '15m': 15 * 60_000,
  '30m': 30 * 60_000,
  '1h': 3_600_000,
  '3h': 3 * 3_600_000,
  '6h': 6 * 3_600_000,
  '12h': 12 * 3_600_000,
  '24h': 24 * 3_600_000,
};

export interface EventFilters {
  types: string[];
  kinds: string[];
  range: string;
  showDuplicates: boolean;
}

export const NO_FILTERS: EventFilters = { types: [], kinds: [], range: 'All', showDuplicates: true };

type Involved = { kind?: string; name?: string; namespace?: string; apiVersion?: string };
export const involved = (e: K8sObject): Involved => (e.involvedObject as Involved | undefined) ?? {};
export const eventType = (e: K8sObject): string => String(e.type ?? 'Unknown');

export function filterEvents(events: readonly K8sObject[], f: EventFilters, now = Date.now()): K8sObject[] {
  let out = events.filter((e) => (f.types.length ? f.types.includes(eventType(e)) : true) && (f.kinds.length ? f.kinds.includes(involved(e).kind ?? '') : true));
  const range = TIME_RANGES[f.range];
  if (range) out = out.filter((e) => eventTime(e) >= now - range);
  if (!f.showDuplicates) {
    const newest = new Map<string, K8sObject>();
    for (const e of out) {
      const key = `${e.reason ?? ''}-${involved(e).kind ?? ''}-${involved(e).name ?? ''}-${e.message ?? ''}`;
      const seen = newest.get(key);
      if (!seen || eventTime(e) > eventTime(seen)) newest.set(key, e);
    }
    const keep = new Set(newest.values());
    out = out.filter((e) => keep.has(e));
  }
  return out;
}

export function exportName(now = new Date()): string {
  const pad = (n: number) => String(n).padStart(2, '0');
  return `kubernetes-events-${now.getFullYear()}-${pad(now.getMonth() + 1)}-${pad(now.getDate())}.json`;
}
