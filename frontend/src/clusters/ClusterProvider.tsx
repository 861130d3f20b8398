// The contexts, those of the selected workspace, and the current cluster.
import { createContext, useCallback, useContext, useEffect, useMemo, useRef, useState, type ReactNode } from 'react';
import { toast } from '@/shared/notices/use-toast';
import * as service from '@/service';
import type { ContextRecord } from '@/service';
import { CURRENT_CONTEXT_KEY, DEFAULT_REFRESH_INTERVAL, FULL_WIDTH_KEY, HOME_WORKSPACE, readJson, REFRESH_INTERVAL_KEY, writeJson } from './storage';
import { useWorkspace } from './WorkspaceProvider';

export interface ClusterValue {
  contexts: ContextRecord[];
  allContexts: ContextRecord[];
  currentContext: ContextRecord | null;
  loading: boolean;
  error: string | null;
  fullWidth: boolean;
  refreshInterval: number;
  isMetricsServerInstalled: boolean;
  // Why the metrics API is there but not ready (registered, not Available); null otherwise.
  metricsServerNotReady: string | null;
  isCheckingMetricsServer: boolean;
  fetchContexts(): Promise<void>;
  refreshContexts(): Promise<void>;
  setCurrentContext(context: ContextRecord): void;
  setFullWidth(on: boolean): void;
  setRefreshInterval(ms: number): void;
  checkMetricsServerStatus(): Promise<void>;
}

const ClusterContext = createContext<ClusterValue | null>(null);

// Which context is current after a listing: the stored name when it is still
// listed, else the first context (stored), else none (the key removed).
export function chooseCurrent(contexts: readonly ContextRecord[], storedName: string | null): ContextRecord | null {
  const found = storedName !== null ? contexts.find((c) => c.name === storedName) : undefined;
  const chosen = found ?? contexts[0] ?? null;
  if (chosen) window.localStorage.setItem(CURRENT_CONTEXT_KEY, chosen.name);
  else window.localStorage.removeItem(CURRENT_CONTEXT_KEY);
  return chosen;
}

export function ClusterProvider({ children }: { children: ReactNode }) {
  const { selectedWorkspace, workspaces } = useWorkspace();
  const [allContexts, setAllContexts] = useState<ContextRecord[]>([]);
  const [currentContext, setCurrent] = useState<ContextRecord | null>(null);
  const [loading, setLoading] = useState(true);
  const [error, setError] = useState<string | null>(null);
  const [fullWidth, setFullWidthState] = useState(() => readJson<unknown>(FULL_WIDTH_KEY, false) === true);
  const [refreshInterval, setRefreshIntervalState] = useState(() => {
    const stored = readJson<unknown>(REFRESH_INTERVAL_KEY, DEFAULT_REFRESH_INTERVAL);
    return typeof stored === 'number' && stored >= 1000 ? stored : DEFAULT_REFRESH_INTERVAL;
  });
  const [isMetricsServerInstalled, setMetricsInstalled] = useState(false);
  const [metricsServerNotReady, setMetricsNotReady] = useState<string | null>(null);
  const [isCheckingMetricsServer, setCheckingMetrics] = useState(false);
  // Refreshes may overlap: the last answer to arrive wins, which is simply
  // the order in which they are applied.
  const live = useRef(true);

  const fetchContexts = useCallback(async () => {
    setLoading(true);
    setError(null);
    try {
      const list = await service.listContexts();
      if (!live.current) return;
      setAllContexts(list);
      setCurrent(chooseCurrent(list, window.localStorage.getItem(CURRENT_CONTEXT_KEY)));
    } catch (e) {
      console.error('Failed to fetch Kubernetes contexts:', e);
      if (!live.current) return;
      const message = e instanceof Error && e.message ? e.message : 'Failed to fetch Kubernetes contexts';
      setError(message);
      toast({ title: 'Error', description: message, variant: 'destructive' });
    } finally {
      if (live.current) setLoading(false);
    }
  }, []);

  useEffect(() => {
    live.current = true;
    void fetchContexts();
    return () => {
      live.current = false;
    };
  }, [fetchContexts]);

  const setCurrentContext = useCallback((context: ContextRecord) => {
    setCurrent(context);
    window.localStorage.setItem(CURRENT_CONTEXT_KEY, context.name);
    toast({ title: 'Context Changed', description: `Switched to: ${context.name}` });
  }, []);

  const currentName = currentContext?.name ?? null;
  const metricsRun = useRef(0);
  const checkMetricsServerStatus = useCallback(async () => {
    const run = ++metricsRun.current;
    if (!currentName) {
      setMetricsInstalled(false);
      return;
    }
    setCheckingMetrics(true);
    try {
      const status = await service.getMetricsServerStatus(currentName);
      if (run === metricsRun.current) {
        setMetricsInstalled(status.installed && status.ready);
        setMetricsNotReady(status.installed && !status.ready ? status.reason || 'not ready' : null);
      }
    } catch (e) {
      console.error('Failed to get metrics server status:', e);
      if (run === metricsRun.current) {
        setMetricsInstalled(false);
        setMetricsNotReady(null);
      }
    } finally {
      if (run === metricsRun.current) setCheckingMetrics(false);
    }
  }, [currentName]);

  useEffect(() => {
    void checkMetricsServerStatus();
  }, [checkMetricsServerStatus]);

  const setFullWidth = useCallback((on: boolean) => {
    writeJson(FULL_WIDTH_KEY, on);
    setFullWidthState(on);
  }, []);
  const setRefreshInterval = useCallback((ms: number) => {
    if (!Number.isFinite(ms) || ms < 1000) return;
    writeJson(REFRESH_INTERVAL_KEY, ms);
    setRefreshIntervalState(ms);
  }, []);

  const contexts = useMemo(() => {
    if (selectedWorkspace === HOME_WORKSPACE) return allContexts;
    const workspace = workspaces.find((w) => w.name === selectedWorkspace);
    if (!workspace) return allContexts;
    const names = new Set(workspace.clusters.map((c) => c.context));
    return allContexts.filter((c) => names.has(c.name));
  }, [allContexts, selectedWorkspace, workspaces]);

  const value = useMemo<ClusterValue>(
    () => ({
      contexts,
      allContexts,
      currentContext,
      loading,
      error,
      fullWidth,
      refreshInterval,
      isMetricsServerInstalled,
      metricsServerNotReady,
      isCheckingMetricsServer,
      fetchContexts,
      refreshContexts: fetchContexts,
      setCurrentContext,
      setFullWidth,
      setRefreshInterval,
      checkMetricsServerStatus,
    }),
    [contexts, allContexts, currentContext, loading, error, fullWidth, refreshInterval, isMetricsServerInstalled, metricsServerNotReady, isCheckingMetricsServer, fetchContexts, setCurrentContext, setFullWidth, setRefreshInterval, checkMetricsServerStatus],
  );
  return <ClusterContext.Provider value={value}>{children}</ClusterContext.Provider>;
}

export function useCluster(): ClusterValue {
  const value = useContext(ClusterContext);
  if (!value) throw new Error('useCluster must be used within a ClusterProvider');
  return value;
}

// The cluster state, or null outside a ClusterProvider (status-bar entries drawn on their own).
export function useOptionalCluster(): ClusterValue | null {
  return useContext(ClusterContext);
}
