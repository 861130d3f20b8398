import { act, renderHook } from '@testing-library/react';
import { beforeEach, describe, expect, it, vi } from 'vitest';
import { resetToasts, useToast } from '@/shared/notices/use-toast';
import type { K8sObject } from './types';
import { useActionRunner } from './useActionRunner';

let recon = false;
vi.mock('@/app/recon/ReconModeProvider', async (original) => ({
  ...(await original<typeof import('@/app/recon/ReconModeProvider')>()),
  useReconMode: () => ({ isReconMode: recon, isLoading: false, setReconMode: async () => {} }),
}));

const rows: K8sObject[] = ['a', 'b', 'c'].map((name) => ({ metadata: { name } }));

function setup() {
  const reload = vi.fn(async () => {});
  const { result } = renderHook(() => ({ runner: useActionRunner(reload), toasts: useToast() }));
  return { result, reload };
}

beforeEach(() => {
  recon = false;
  resetToasts();
  vi.spyOn(console, 'error').mockImplementation(() => {});
});

describe('action runner', () => {
  it('runs the rows one after the other and reloads when asked', async () => {
    const { result, reload } = setup();
    const order: string[] = [];
    await act(() => result.current.runner.run('Failed', rows, async (o) => void order.push(o.metadata!.name!), { reload: true }));
    expect(order).toEqual(['a', 'b', 'c']);
    expect(reload).toHaveBeenCalledTimes(1);
  });

  it.each<[string, string[], (o: K8sObject) => Error | undefined, Record<string, string>, boolean]>([
    [
      'runs every row past a refusal and names the rows done and those that failed',
      ['a', 'b', 'c'],
      (o) => (o.metadata!.name === 'b' ? new Error('pods "b" is forbidden') : undefined),
      { title: 'Failed to restart pod(s)', description: 'Done: a, c. Failed: b (pods "b" is forbidden)' },
      true,
    ],
    [
      'names every row that failed, with its namespace where the rows span several',
      ['a', 'b', 'c'],
      (o) => (o.metadata!.name === 'a' ? undefined : new Error('forbidden')),
      { title: 'Failed to restart pod(s)', description: 'Done: team-a/a. Failed: team-b/b (forbidden); team-a/c (forbidden)' },
      true,
    ],
    ['says why a single row failed', ['b'], () => new Error('pods "b" is forbidden'), { title: 'Failed to restart pod(s)', description: 'pods "b" is forbidden' }, false],
    ["names the action's failure alone when a single row failed without a text", ['b'], () => new Error(''), { title: 'Failed to restart pod(s)' }, false],
  ])('%s', async (name, names, fail, shown, reloads) => {
    const { result, reload } = setup();
    const order: string[] = [];
    const spread = name.includes('namespace');
    const objects: K8sObject[] = names.map((n, i) => ({ metadata: { name: n, ...(spread ? { namespace: i === 1 ? 'team-b' : 'team-a' } : {}) } }));
    await act(() =>
      result.current.runner.run('Failed to restart pod(s)', objects, async (o) => {
        order.push(o.metadata!.name!);
        const failure = fail(o);
        if (failure) throw failure;
      }, { reload: true }),
    );
    expect(order).toEqual(names);
    expect(result.current.toasts.toasts).toEqual([expect.objectContaining({ ...shown, variant: 'destructive' })]);
    expect(result.current.toasts.toasts[0]).toEqual(shown.description ? expect.anything() : expect.not.objectContaining({ description: expect.anything() }));
    // The rows done show their new state.
    expect(reload).toHaveBeenCalledTimes(reloads ? 1 : 0);
  });

  it('refuses every write in read-only mode with the "Recon Mode" notice', async () => {
    recon = true;
    const { result } = setup();
    const act1 = vi.fn(async () => {});
    await act(() => result.current.runner.run('Failed', rows, act1));
    expect(act1).not.toHaveBeenCalled();
    expect(result.current.runner.allowed()).toBe(false);
    expect(result.current.toasts.toasts[0]).toMatchObject({ title: 'Recon Mode', variant: 'recon' });
  });
});
