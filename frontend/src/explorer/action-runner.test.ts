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

  it.each<[string, Error, Record<string, string>]>([
    ['says why when the failure has a text', new Error('pods "b" is forbidden'), { title: 'Failed to restart pod(s)', description: 'pods "b" is forbidden' }],
    ["names the action's failure alone without one", new Error(''), { title: 'Failed to restart pod(s)' }],
  ])('stops at the first failure with a notice that %s', async (_name, failure, shown) => {
    const { result, reload } = setup();
    const order: string[] = [];
    await act(() =>
      result.current.runner.run('Failed to restart pod(s)', rows, async (o) => {
        order.push(o.metadata!.name!);
        if (o.metadata!.name === 'b') throw failure;
      }, { reload: true }),
    );
    expect(order).toEqual(['a', 'b']);
    expect(result.current.toasts.toasts).toEqual([expect.objectContaining({ ...shown, variant: 'destructive' })]);
    expect(result.current.toasts.toasts[0]).toEqual(shown.description ? expect.anything() : expect.not.objectContaining({ description: expect.anything() }));
    expect(reload).not.toHaveBeenCalled();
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
