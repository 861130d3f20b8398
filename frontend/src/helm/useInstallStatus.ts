// The install state of the install dialogs and of the add-on installers ("Check Status"),
// and the install they start.
import { useCallback, useState } from 'react';
import { RECON_REFUSAL, useReconMode } from '@/app/recon/ReconModeProvider';
import { addHelmRepository, getHelmActionStatus, installHelmRelease, type InstallRequest } from '@/service';
import { toast } from '@/shared/notices/use-toast';
import { messageOf } from './format';

export type InstallState = 'idle' | 'installing' | 'success' | 'error';

// The request with its chart named after the repository's name in use ("<used>/<chart>"), when
// the service added the repository under another name than asked.
function underName(request: InstallRequest, asked: string, used: string): InstallRequest {
  const prefix = `${asked}/`;
  if (used === asked || !request.chart.startsWith(prefix)) return request;
  return { ...request, chart: `${used}/${request.chart.slice(prefix.length)}` };
}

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
  const { isReconMode } = useReconMode();
  // Checks the fields, adds the chart's repository (an entry of that address already there is
  // reused), then asks for the install under the repository's name in use. A failed add stops
  // here with its reason: the asked name may be the user's own repository at another address,
  // which holds another chart. The request is built only once the fields are known to be there.
  const install = useCallback(
    async (cluster: string, release: string, namespace: string, repository: { name: string; url: string }, request: () => InstallRequest) => {
      if (isReconMode) {
        toast(RECON_REFUSAL);
        return;
      }
      if (!cluster || !release) {
        setState('error');
        setError('Please fill in all required fields');
        return;
      }
      if (!namespace) {
        setState('error');
        setError('Please specify a namespace');
        return;
      }
      setState('installing');
      setError('');
      let used: string;
      try {
        used = await addHelmRepository(cluster, repository.name, repository.url);
      } catch (e) {
        setState('error');
        setError(messageOf(e, 'Failed to add Helm repository'));
        return;
      }
      try {
        await installHelmRelease(cluster, underName(request(), repository.name, used));
      } catch (e) {
        setState('error');
        setError(messageOf(e, 'Installation failed'));
      }
    },
    [isReconMode],
  );
  return { state, setState, error, setError, reset, checkStatus, install };
}
