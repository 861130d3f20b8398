// The monitoring figures of one cluster and connection: every group of queries
// runs side by side, the queries of a group one after another; a figure keeps
// its last value when its query fails or returns nothing.
import { useCallback, useEffect, useRef, useState } from 'react';
import { prometheusQuery, prometheusRangeQuery as askRange, prometheusRequest as askEndpoint } from '@/service';
import type { ServiceConnection } from '../tools/connection';
import {
  cpuAverageQuery,
  cpuPeakQuery,
  instantValue,
  podValues,
  QUERIES,
  rangeText,
  rangeWindow,
  seriesPoints,
  type PodValue,
  type SeriesPoint,
  type TimeRange,
} from './queries';

export interface Figures {
  targets: number;
  metrics: number;
  availability: number;
  diskGb: number;
  cpuNow: number;
  cpuPeak: number;
  cpuAverage: number;
  cpuSeries: SeriesPoint[] | null;
  memoryPercent: number;
  memoryUsedGb: number;
  memoryTotalGb: number;
  topMemory: PodValue[];
  requestRate: number;
  p99Ms: number;
  errorRate: number;
  errorRateChange: number;
  runningPods: number;
  allPods: number;
  failedDeployments: number;
  apiSuccess: number;
  containerCpuPercent: number;
  coresUsed: number;
  topCpu: PodValue[];
}

export const ZERO_FIGURES: Figures = {
  targets: 0,
  metrics: 0,
  availability: 0,
  diskGb: 0,
  cpuNow: 0,
  cpuPeak: 0,
  cpuAverage: 0,
  cpuSeries: null,
  memoryPercent: 0,
  memoryUsedGb: 0,
  memoryTotalGb: 0,
  topMemory: [],
  requestRate: 0,
  p99Ms: 0,
  errorRate: 0,
  errorRateChange: 0,
  runningPods: 0,
  allPods: 0,
  failedDeployments: 0,
  apiSuccess: 0,
  containerCpuPercent: 0,
  coresUsed: 0,
  topCpu: [],
};

type Update = (patch: Partial<Figures>) => void;
type Ask = (query: string) => Promise<unknown>;

type NumberKey = { [K in keyof Figures]: Figures[K] extends number ? K : never }[keyof Figures];

// One instant query into one figure; a failure is logged and leaves the figure.
async function instant(ask: Ask, query: string, key: NumberKey, update: Update, scale = 1): Promise<void> {
  try {
    const value = instantValue(await ask(query));
    if (value !== undefined) update({ [key]: value / scale } as Partial<Figures>);
  } catch (error) {
    console.error(`Prometheus query failed: ${query}`, error);
  }
}

async function list(ask: Ask, query: string, key: 'topMemory' | 'topCpu', update: Update): Promise<void> {
  try {
    const values = podValues(await ask(query));
    if (values && values.length > 0) update({ [key]: values } as Partial<Figures>);
  } catch (error) {
    console.error(`Prometheus query failed: ${query}`, error);
  }
}

export type Group = 'metadata' | 'targets' | 'availability' | 'cpu' | 'memory' | 'requests' | 'pods' | 'apiserver' | 'container';

export const ALL_GROUPS: readonly Group[] = ['metadata', 'targets', 'availability', 'cpu', 'memory', 'requests', 'pods', 'apiserver', 'container'];

// `answered` is called on every reply that Prometheus gave: a run without one
// means that no Prometheus is there to ask.
export function runGroup(group: Group, cluster: string, connection: ServiceConnection, range: TimeRange, update: Update, answered: () => void = () => {}): Promise<void> {
  const heard = <T>(reply: Promise<T>): Promise<T> =>
    reply.then((value) => {
      answered();
      return value;
    });
  const prometheusRequest = (c: string, where: ServiceConnection, endpoint: 'metadata' | 'targets') => heard(askEndpoint(c, where, endpoint));
  const prometheusRangeQuery = (c: string, where: ServiceConnection, query: string, start: number, end: number, step: number) => heard(askRange(c, where, query, start, end, step));
  const ask: Ask = (query) => heard(prometheusQuery(cluster, connection, query));
  switch (group) {
    case 'metadata':
      return (async () => {
        try {
          const reply = (await prometheusRequest(cluster, connection, 'metadata')) as { status?: string; data?: unknown };
          if (reply?.status === 'success' && typeof reply.data === 'object' && reply.data !== null) update({ metrics: Object.keys(reply.data).length });
        } catch (error) {
          console.error('Prometheus metadata failed', error);
        }
      })();
    case 'targets':
      return (async () => {
        try {
          const reply = (await prometheusRequest(cluster, connection, 'targets')) as { status?: string; data?: { activeTargets?: unknown[] } };
          if (reply?.status === 'success' && Array.isArray(reply.data?.activeTargets)) update({ targets: reply.data.activeTargets.length });
        } catch (error) {
          console.error('Prometheus targets failed', error);
        }
      })();
    case 'availability':
      return (async () => {
        await instant(ask, QUERIES.A1, 'availability', update);
        await instant(ask, QUERIES.A2, 'diskGb', update, 1024 * 1024 * 1024);
      })();
    case 'cpu':
      return (async () => {
        await instant(ask, QUERIES.C1, 'cpuNow', update);
        await instant(ask, cpuPeakQuery(rangeText(range)), 'cpuPeak', update);
        await instant(ask, cpuAverageQuery(rangeText(range)), 'cpuAverage', update);
        const { start, end, step } = rangeWindow(range);
        try {
          const points = seriesPoints(await prometheusRangeQuery(cluster, connection, QUERIES.C1, start, end, step), range);
          if (points) update({ cpuSeries: points });
        } catch (error) {
          console.error('Prometheus range query failed', error);
        }
      })();
    case 'memory':
      return (async () => {
        await instant(ask, QUERIES.M1, 'memoryPercent', update);
        await instant(ask, QUERIES.M2, 'memoryUsedGb', update);
        await instant(ask, QUERIES.M3, 'memoryTotalGb', update);
        await list(ask, QUERIES.M4, 'topMemory', update);
      })();
    case 'requests':
      return (async () => {
        await instant(ask, QUERIES.R1, 'requestRate', update);
        await instant(ask, QUERIES.R2, 'p99Ms', update);
        await instant(ask, QUERIES.R3, 'errorRate', update);
        await instant(ask, QUERIES.R4, 'errorRateChange', update);
      })();
    case 'pods':
      return (async () => {
        await instant(ask, QUERIES.P1, 'runningPods', update);
        await instant(ask, QUERIES.P2, 'allPods', update);
        await instant(ask, QUERIES.P3, 'failedDeployments', update);
      })();
    case 'apiserver':
      return instant(ask, QUERIES.S1, 'apiSuccess', update);
    case 'container':
      return (async () => {
        await instant(ask, QUERIES.K1, 'containerCpuPercent', update);
        await instant(ask, QUERIES.K2, 'coresUsed', update);
        await list(ask, QUERIES.K3, 'topCpu', update);
      })();
  }
}

export function useMonitoringFigures(cluster: string, connection: ServiceConnection | null, range: TimeRange, groups: readonly Group[]) {
  const [figures, setFigures] = useState<Figures>(ZERO_FIGURES);
  const [running, setRunning] = useState(false);
  // Whether the last full run heard from Prometheus at all; null before one ended.
  const [reachable, setReachable] = useState<boolean | null>(null);
  // Whether anything has been heard since the cluster or connection changed
  // (an answer, or the end of a full run that heard none).
  const [answered, setAnswered] = useState(false);
  // Replies of an older cluster or connection are dropped.
  const generation = useRef(0);
  const rangeRef = useRef(range);
  rangeRef.current = range;
  const key = connection ? `${cluster}\n${connection.namespace}\n${connection.service}` : '';

  const run = useCallback(
    (which: readonly Group[]) => {
      if (!cluster || !connection || !connection.namespace || !connection.service) return Promise.resolve();
      const mine = generation.current;
      const update: Update = (patch) => {
        if (mine === generation.current) setFigures((f) => ({ ...f, ...patch }));
      };
      let heard = false;
      const hear = () => {
        heard = true;
        if (mine === generation.current) setAnswered(true);
      };
      return Promise.all(which.map((g) => runGroup(g, cluster, connection, rangeRef.current, update, hear))).then(() => {
        if (mine === generation.current && which.length > 1) {
          setReachable(heard);
          setAnswered(true);
        }
      });
    },
    // eslint-disable-next-line react-hooks/exhaustive-deps
    [key],
  );

  useEffect(() => {
    generation.current++;
    setFigures(ZERO_FIGURES);
    setReachable(null);
    setAnswered(false);
    void run(groups);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [run]);

  // A new range runs the CPU group again; a new cluster or connection has run every group already.
  const shownRange = useRef(range);
  useEffect(() => {
    if (shownRange.current === range) return;
    shownRange.current = range;
    void run(['cpu']);
  }, [range, run]);

  const refresh = useCallback(async () => {
    setRunning(true);
    try {
      await run(groups);
    } finally {
      setRunning(false);
    }
  }, [run, groups]);

  return { figures, refresh, running, reachable, answered };
}
