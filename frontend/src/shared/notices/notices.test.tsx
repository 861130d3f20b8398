import { act, renderHook } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { resetToasts, toast, TOAST_REMOVE_DELAY, useToast } from './use-toast';

beforeEach(() => {
  vi.useFakeTimers();
  resetToasts();
});
afterEach(() => vi.useRealTimers());

describe('toast', () => {
  it('keeps only the newest notice, with counter ids', () => {
    const { result } = renderHook(() => useToast());
    act(() => {
      toast({ title: 'First' });
      toast({ title: 'Second', variant: 'destructive' });
    });
    expect(result.current.toasts).toEqual([{ id: '2', title: 'Second', variant: 'destructive', open: true }]);
  });

  it('closes on dismiss and removes the notice 1,000,000 ms later', () => {
    const { result } = renderHook(() => useToast());
    let handle: ReturnType<typeof toast> | undefined;
    act(() => {
      handle = toast({ title: 'Saved' });
    });
    act(() => handle!.dismiss());
    expect(result.current.toasts[0]?.open).toBe(false);
    act(() => vi.advanceTimersByTime(TOAST_REMOVE_DELAY - 1));
    expect(result.current.toasts).toHaveLength(1);
    act(() => vi.advanceTimersByTime(1));
    expect(result.current.toasts).toEqual([]);
  });

  it('updates a notice in place and dismisses all without an id', () => {
    const { result } = renderHook(() => useToast());
    act(() => {
      toast({ title: 'Working' }).update({ description: 'half way' });
    });
    expect(result.current.toasts[0]).toMatchObject({ title: 'Working', description: 'half way' });
    act(() => result.current.dismiss());
    expect(result.current.toasts.every((t) => !t.open)).toBe(true);
  });
});

describe('stacked notices', () => {
  it('shows up to 7 at once', async () => {
    vi.useRealTimers();
    const { render, screen, act: actAsync } = await import('@testing-library/react');
    const { CustomThemeProvider } = await import('@/app/theme/CustomThemeProvider');
    const { StackedNotices, notify } = await import('./StackedNotices');
    render(
      <CustomThemeProvider>
        <StackedNotices />
      </CustomThemeProvider>,
    );
    await actAsync(async () => {
      for (let i = 1; i <= 9; i++) notify.success(`Saved ${i}`);
      await new Promise((r) => setTimeout(r, 50));
    });
    const shown = screen.getAllByText(/^Saved \d$/).filter((el) => el.closest('[data-visible="true"]'));
    expect(shown).toHaveLength(7);
  });
});
