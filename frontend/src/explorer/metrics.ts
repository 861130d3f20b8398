// The pod list's metric cells: usage from the resource-metrics API, set
// against the pods' requests and limits. Polled every 10 s, and only while
// the service reports the metrics server installed (its status route
// answering 404 reads as not installed, so nothing is sent then).
import { useEffect, useState } from 'react';
import { listResources } from '@/service';
import { cpuText, MI, memoryText, quantityOr0 } from './quantity';
import type { K8sObject, MetricValue, PodMetrics } from './types';

interface ContainerUsage {
  usage?: { cpu?: string; memory?: string };
}

type Resources = { requests?: Record<string, string>; limits?: Record<string, string> };

function sum(containers: { resources?: Resources }[], part: 'requests' | 'limits', name: string): number {
  return containers.reduce((n, c) => n + quantityOr0(c.resources?.[part]?.[name]), 0);
}

function metric(value: number, requested: number, limits: number, text: (n: number) => string): MetricValue {
  return {
    value,
    text: text(value),
    ...(requested > 0 ? { percentage: (value / requested) * 100, requested: text(requested) } : {}),
    ...(limits > 0 ? { limits: text(limits) } : {}),
  };
}

export function podMetrics(pod: K8sObject, item: { containers?: ContainerUsage[] }): PodMetrics {
  const usage = item.containers ?? [];
  const cpu = usage.reduce((n, c) => n + quantityOr0(c.usage?.cpu), 0);
  const memory = usage.reduce((n, c) => n + quantityOr0(c.usage?.memory), 0) / MI;
  const containers = (pod.spec?.containers ?? []) as { resources?: Resources }[];
  return {
    cpu: metric(cpu, sum(containers, 'requests', 'cpu'), sum(containers, 'limits', 'cpu'), cpuText),
    memory: metric(memory, sum(containers, 'requests', 'memory') / MI, sum(containers, 'limits', 'memory') / MI, memoryText),
  };
}

export const METRICS_INTERVAL_MS = 10_000;

export function usePodMetrics(cluster: string | null, rows: K8sObject[], enabled: boolean): Map<string, PodMetrics> | undefined {
  const [metrics, setMetrics] = useState<Map<string, PodMetrics>>();
  const active = enabled && cluster !== null && rows.length > 0;
  const count = rows.length;
  useEffect(() => {
    if (!active || !cluster) return;
    let live = true;
    const byKey = new Map(rows.map((r) => [`${r.metadata?.namespace ?? ''}/${r.metadata?.name ?? ''}`, r]));
    const read = async () => {
      try {
        const items = await listResources<K8sObject & { containers?: ContainerUsage[] }>(cluster, 'pods', { apiGroup: 'metrics.k8s.io', apiVersion: 'v1beta1' });
        if (!live) return;
        const next = new Map<string, PodMetrics>();
        for (const item of items) {
          const key = `${item.metadata?.namespace ?? ''}/${item.metadata?.name ?? ''}`;
          const pod = byKey.get(key);
          if (pod) next.set(key, podMetrics(pod, item));
        }
        setMetrics(next);
      } catch (error) {
        console.error(`Failed to fetch metrics: ${error instanceof Error ? error.message : String(error)}`);
      }
    };
    void read();
    const timer = setInterval(() => void read(), METRICS_INTERVAL_MS);
    return () => {
      live = false;
      clearInterval(timer);
    };
    // Rows are read again when their number changes, not on every event.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [active, cluster, count]);
  return active ? metrics : undefined;
}

// A node's usage from the resource-metrics API: cores and Ki, as read.
export interface NodeUsage {
  cpu: number;
  memoryKi: number;
}

export function nodeUsage(item: { usage?: { cpu?: string; memory?: string } }): NodeUsage {
  return { cpu: quantityOr0(item.usage?.cpu), memoryKi: quantityOr0(item.usage?.memory) / 1024 };
}

// The node list's usage by node name, read after each change of the rows and
// every 10 s while the metrics server is installed.
export function useNodeMetrics(cluster: string | null, rows: K8sObject[], enabled: boolean): Map<string, NodeUsage> | undefined {
  const [usage, setUsage] = useState<Map<string, NodeUsage>>();
  const active = enabled && cluster !== null && rows.length > 0;
  useEffect(() => {
    if (!active || !cluster) return;
    let live = true;
    const read = async () => {
      try {
        const items = await listResources<K8sObject & { usage?: { cpu?: string; memory?: string } }>(cluster, 'nodes', { apiGroup: 'metrics.k8s.io', apiVersion: 'v1beta1' });
        if (live) setUsage(new Map(items.map((item) => [item.metadata?.name ?? '', nodeUsage(item)])));
      } catch (error) {
        console.error(`Failed to fetch metrics: ${error instanceof Error ? error.message : String(error)}`);
      }
    };
    void read();
    const timer = setInterval(() => void read(), METRICS_INTERVAL_MS);
    return () => {
      live = false;
      clearInterval(timer);
    };
  }, [active, cluster, rows]);
  return active ? usage : undefined;
}
