// The one road for every changing action of the lists: it refuses in
// read-only mode and runs the rows one after the other, each on its own: a
// row that fails stops none of the others. When one failed, a notice says
// which rows were done and which failed, and why; the rows done are read
// again when the action asks for it.
import { useCallback } from 'react';
import { RECON_REFUSAL, useReconMode } from '@/app/recon/ReconModeProvider';
import { toast } from '@/shared/notices/use-toast';
import type { K8sObject } from './types';

export interface ActionOutcome {
  done: string[];
  failed: { name: string; reason: string }[];
}

const reasonOf = (error: unknown) => (error instanceof Error && error.message ? error.message : '');

// A row's name, with its namespace where the rows span several.
function namer(objects: readonly K8sObject[]): (object: K8sObject) => string {
  const spaces = new Set(objects.map((o) => o.metadata?.namespace ?? ''));
  return (object) => {
    const name = object.metadata?.name ?? '?';
    return spaces.size > 1 && object.metadata?.namespace ? `${object.metadata.namespace}/${name}` : name;
  };
}

// "Done: web, api. Failed: db (forbidden)". A single row's failure is its reason alone.
export function actionReport({ done, failed }: ActionOutcome): string {
  if (done.length === 0 && failed.length === 1) return failed[0]!.reason;
  const doneText = done.length ? `Done: ${done.join(', ')}. ` : '';
  return `${doneText}Failed: ${failed.map(({ name, reason }) => (reason ? `${name} (${reason})` : name)).join('; ')}`;
}

export function useActionRunner(reload: () => Promise<void>) {
  const { isReconMode } = useReconMode();

  const allowed = useCallback((): boolean => {
    if (!isReconMode) return true;
    toast(RECON_REFUSAL);
    return false;
  }, [isReconMode]);

  const run = useCallback(
    async (
      failure: string,
      objects: K8sObject[],
      act: (object: K8sObject) => Promise<void>,
      options: { reload?: boolean } = {},
    ): Promise<void> => {
      if (!allowed()) return;
      const nameOf = namer(objects);
      const outcome: ActionOutcome = { done: [], failed: [] };
      for (const object of objects) {
        try {
          await act(object);
          outcome.done.push(nameOf(object));
        } catch (error) {
          console.error(`${failure}:`, error);
          outcome.failed.push({ name: nameOf(object), reason: reasonOf(error) });
        }
      }
      if (outcome.failed.length > 0) {
        const description = actionReport(outcome);
        toast({ title: failure, ...(description ? { description } : {}), variant: 'destructive' });
      }
      if (options.reload && outcome.done.length > 0) await reload();
    },
    [allowed, reload],
  );

  return { allowed, run };
}
