// What the usage drawers show of the fetched pods.
import type { PodValue } from './queries';

export type DrawerSort = 'usage' | 'name' | 'namespace';

export function shownPods(pods: readonly PodValue[], selectedNamespaces: readonly string[], sort: DrawerSort, n: number): PodValue[] {
  const selected = new Set(selectedNamespaces);
  const kept = selected.size > 0 ? pods.filter((p) => selected.has(p.namespace)) : [...pods];
  const order: Record<DrawerSort, (a: PodValue, b: PodValue) => number> = {
    usage: (a, b) => b.value - a.value,
    name: (a, b) => a.pod.localeCompare(b.pod),
    namespace: (a, b) => a.namespace.localeCompare(b.namespace),
  };
  return kept.sort(order[sort]).slice(0, n);
}

export function usageSummary(shown: readonly PodValue[]): { highest: number; average: number; total: number } {
  const total = shown.reduce((sum, p) => sum + p.value, 0);
  return { highest: shown.reduce((max, p) => Math.max(max, p.value), 0), average: shown.length ? total / shown.length : 0, total };
}

// A tile's grey level (255 light to 55 dark) by its share of the largest value shown.
export function tileShade(value: number, largest: number): { grey: number; lightText: boolean } {
  const r = Math.max(0.1, largest > 0 ? value / largest : 0);
  return { grey: 255 - Math.round(r * 200), lightText: r > 0.7 };
}
