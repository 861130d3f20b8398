// The one road for every changing action of the lists: it refuses in
// read-only mode, runs the rows one after the other, and stops at the first
// failure, which the screen shows in its error view.
import { useCallback } from 'react';
import { RECON_REFUSAL, useReconMode } from '@/app/recon/ReconModeProvider';
import { toast } from '@/shared/notices/use-toast';
import type { K8sObject } from './types';

export function useActionRunner(setError: (text: string) => void, reload: () => Promise<void>) {
  const { isReconMode } = useReconMode();

  const allowed = useCallback((): boolean => {
    if (!isReconMode) return true;
    toast(RECON_REFUSAL);
    return false;
  }, [isReconMode]);

  const run = useCallback(
    async (failure: string, objects: K8sObject[], act: (object: K8sObject) => Promise<void>, options: { reload?: boolean } = {}) => {
      if (!allowed()) return;
      for (const object of objects) {
        try {
          await act(object);
        } catch (error) {
          console.error(`${failure}:`, error);
          setError(error instanceof Error && error.message ? error.message : failure);
          return;
        }
      }
      if (options.reload) await reload();
    },
    [allowed, setError, reload],
  );

  return { allowed, run };
}
