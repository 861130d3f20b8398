// The install state of the install dialogs and of the add-on installers ("Check Status").
import { useCallback, useState } from 'react';
import { getHelmActionStatus } from '@/service';

export type InstallState = 'idle' | 'installing' | 'success' | 'error';

export function useInstallStatus() {
  const [state, setState] = useState<InstallState>('idle');
  const [error, setError] = useState('');
  const reset = useCallback(() => {
    setState('idle');
    setError('');
  }, []);
  const checkStatus = useCallback(async (cluster: string, release: string, namespace: string) => {
    try {
      const status = await getHelmActionStatus(cluster, release, 'install', namespace);
      if (status.status === 'success') {
        setState('success');
        setError('');
      } else if (status.status === 'failed') {
        setState('error');
        setError(status.message || 'Installation failed');
      }
    } catch (e) {
      setError(`Failed to check status: ${e instanceof Error && e.message ? e.message : 'Unknown error'}`);
    }
  }, []);
  return { state, setState, error, setError, reset, checkStatus };
}
