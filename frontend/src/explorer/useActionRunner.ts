// The one road for every changing action of the lists: it refuses in
// read-only mode, runs the rows one after the other, and stops at the first
// failure. A failure is a notice that says what failed and why; the list
// stays as it is.
import { useCallback } from 'react';
import { RECON_REFUSAL, useReconMode } from '@/app/recon/ReconModeProvider';
import { toast } from '@/shared/notices/use-toast';
import type { K8sObject } from './types';

export function useActionRunner(reload: () => Promise<void>) {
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
          const why = error instanceof Error && error.message ? error.message : '';
          toast({ title: failure, ...(why ? { description: why } : {}), variant: 'destructive' });
          return;
        }
      }
      if (options.reload) await reload();
    },
    [allowed, reload],
  );

  return { allowed, run };
}
