import { renderHook } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { AUTO_REFRESH_MS, useAutoRefresh } from './EventsScreen';

afterEach(() => vi.useRealTimers());

describe('automatic refresh of events', () => {
  it('never starts a read while the last is running, however slow it is, and stops when turned off', async () => {
    vi.useFakeTimers();
    let running = 0;
    let most = 0;
    const reload = vi.fn(async () => {
      running += 1;
      most = Math.max(most, running);
      await new Promise((r) => setTimeout(r, 2.5 * AUTO_REFRESH_MS));
      running -= 1;
    });
    const { rerender } = renderHook(({ on }) => useAutoRefresh(on, reload), { initialProps: { on: true } });
    await vi.advanceTimersByTimeAsync(6 * AUTO_REFRESH_MS);
    // Reads at 10 s (ends at 35 s) and 45 s.
    expect(reload).toHaveBeenCalledTimes(2);
    expect(most).toBe(1);
    rerender({ on: false });
    await vi.advanceTimersByTimeAsync(10 * AUTO_REFRESH_MS);
    expect(reload).toHaveBeenCalledTimes(2);
  });
});
