// The Metrics tab's quantities: metrics API texts read as cores and MiB, and
// their display forms.

export function readCores(text: string | undefined): number {
  if (!text) return 0;
  if (text.endsWith('m')) return Number(text.slice(0, -1)) / 1000;
  if (text.endsWith('n')) return Number(text.slice(0, -1)) / 1e9;
  return Number(text) || 0;
}

export function readMiB(text: string | undefined): number {
  if (!text) return 0;
  if (text.endsWith('Mi')) return Number(text.slice(0, -2));
  if (text.endsWith('Ki')) return Number(text.slice(0, -2)) / 1024;
  if (text.endsWith('Gi')) return Number(text.slice(0, -2)) * 1024;
  return Number(text) || 0;
}

export function showCores(cores: number): string {
  if (cores < 0.01) return `${Math.round(cores * 1000)}m`;
  return cores.toFixed(2);
}

export function showMiB(mib: number): string {
  if (mib < 1) return `${Math.round(mib * 1024)}Ki`;
  if (mib > 1024) return `${(mib / 1024).toFixed(2)}Gi`;
  return `${Math.round(mib)}Mi`;
}

export const cpuBar = (cores: number) => Math.min(cores * 20, 100);
export const memoryBar = (mib: number) => Math.min(mib / 10, 100);

export interface PodMetrics {
  containers?: { name: string; usage?: { cpu?: string; memory?: string } }[];
}

export function podTotals(m: PodMetrics): { cpu: number; memory: number } {
  let cpu = 0;
  let memory = 0;
  for (const c of m.containers ?? []) {
    cpu += readCores(c.usage?.cpu);
    memory += readMiB(c.usage?.memory);
  }
  return { cpu, memory };
}

// The tab's failure text.
export function metricsFailure(error: unknown): string {
  const message = error instanceof Error && error.message ? error.message : 'Failed to fetch pod metrics';
  return /404|page not found/.test(message) ? 'Metrics server not installed or pod metrics not available' : message;
}
