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
  const setError = vi.fn();
  const reload = vi.fn(async () => {});
  const { result } = renderHook(() => ({ runner: useActionRunner(setError, reload), toasts: useToast() }));
  return { result, setError, reload };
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

  it.each<[string, Error, string]>([
    ['names the failure when it has a text', new Error('pods "b" is forbidden'), 'pods "b" is forbidden'],
    ["falls back to the action's text", new Error(''), 'Failed to restart pod(s)'],
  ])('stops at the first failure and %s', async (_name, failure, shown) => {
    const { result, setError, reload } = setup();
    const order: string[] = [];
    await act(() =>
      result.current.runner.run('Failed to restart pod(s)', rows, async (o) => {
        order.push(o.metadata!.name!);
        if (o.metadata!.name === 'b') throw failure;
      }, { reload: true }),
    );
    expect(order).toEqual(['a', 'b']);
    expect(setError).toHaveBeenCalledWith(shown);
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
