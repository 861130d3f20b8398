// Whether the security operator runs in the current cluster, read again on every cluster change;
// a failed read counts as not installed.
import { useCallback, useEffect, useState } from 'react';
import { useCluster } from '@/clusters/ClusterProvider';
import { getTrivyStatus } from '@/service';

export function useTrivyStatus() {
  const { currentContext } = useCluster();
  const cluster = currentContext?.name ?? null;
  const [state, setState] = useState<{ cluster: string | null; installed: boolean; loading: boolean }>({ cluster, installed: false, loading: cluster !== null });

  useEffect(() => {
    if (!cluster) {
      setState({ cluster, installed: false, loading: false });
      return;
    }
    let live = true;
    setState({ cluster, installed: false, loading: true });
    getTrivyStatus(cluster)
      .catch(() => false)
      .then((installed) => {
        if (live) setState({ cluster, installed, loading: false });
      });
    return () => {
      live = false;
    };
  }, [cluster]);

  const markInstalled = useCallback(() => setState((s) => ({ ...s, installed: true })), []);
  return { cluster, installed: state.cluster === cluster && state.installed, loading: state.cluster !== cluster || state.loading, markInstalled };
}
