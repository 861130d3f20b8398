import { act, renderHook } from '@testing-library/react';
import { afterEach, describe, expect, it } from 'vitest';
import { resetToasts, useToast } from '@/shared/notices/use-toast';
import { KEPT_EDITS, keptEdits } from './identity';

const configMap = (name: string) => ({ apiVersion: 'v1', kind: 'ConfigMap', metadata: { namespace: 'shop', name } });

describe('kept edits', () => {
  afterEach(() => {
    keptEdits.clear();
    resetToasts();
  });

  it('says which edit it lets go once more objects are edited than it keeps', () => {
    const { result } = renderHook(() => useToast());
    act(() => {
      for (let i = 0; i < KEPT_EDITS; i++) keptEdits.set(`k${i}`, { text: `edit ${i}`, from: configMap(`cm-${i}`) });
    });
    expect(result.current.toasts).toEqual([]);
    act(() => keptEdits.set('one-more', { text: 'latest', from: configMap('latest') }));
    expect(keptEdits.get('k0')).toBeUndefined();
    expect(keptEdits.get('k1')?.text).toBe('edit 1');
    expect(keptEdits.get('one-more')?.text).toBe('latest');
    expect(result.current.toasts).toEqual([
      expect.objectContaining({ title: 'Unsaved edit let go', description: expect.stringContaining('ConfigMap "shop/cm-0"') }),
    ]);
  });
});
