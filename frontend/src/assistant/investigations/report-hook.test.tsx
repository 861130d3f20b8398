import { act, renderHook, waitFor } from '@testing-library/react';
import { beforeEach, describe, expect, it, vi } from 'vitest';
import * as orchestrator from '@/orchestrator';
import * as notifications from '@/shared/notifications/notification-center';
import { forgetAnnouncements, useReport } from './useReport';

vi.mock('@/orchestrator', async (original) => ({
  ...(await original<typeof import('@/orchestrator')>()),
  getTask: vi.fn(),
  getInvestigation: vi.fn(),
  followInvestigation: vi.fn(),
  generateTitle: vi.fn(),
}));
vi.mock('@/shared/notifications/notification-center', async (original) => ({
  ...(await original<typeof import('@/shared/notifications/notification-center')>()),
  add: vi.fn(),
}));

const mocked = vi.mocked(orchestrator);
const LIVE = [
  { type: 'investigation_started', task_id: 't-1', title: 'why is web down' },
  { type: 'analysis_step', title: 'Reading pods', timestamp: 'a' },
  { type: 'investigation_summary', summary: 'Out of memory' },
  { type: 'investigation_complete' },
];

// A stream that plays its events and ends, or fails after them.
function playStream(events: Record<string, unknown>[], failure?: Error) {
  mocked.followInvestigation.mockImplementation((_id, h) => {
    const controller = new AbortController();
    setTimeout(() => {
      for (const e of events) h.onEvent?.(e);
      if (failure) h.onError?.(failure);
      else h.onDone?.();
    }, 0);
    return controller;
  });
}

beforeEach(() => {
  vi.clearAllMocks();
  forgetAnnouncements();
  mocked.getTask.mockResolvedValue({ task_id: 't-1', status: 'processed', title: 'why is web down' });
  mocked.getInvestigation.mockResolvedValue({ prompt: 'why is web down' });
  mocked.generateTitle.mockImplementation((_body, h) => {
    h.onToken?.('Web ');
    h.onComplete?.('Web runs out of memory');
    return new AbortController();
  });
  vi.stubGlobal('Audio', vi.fn(() => ({ volume: 1, play: () => Promise.resolve() })));
});

describe('the report hook', () => {
  it('announces a completion and asks for a title once per task, through revisits', async () => {
    playStream(LIVE);
    const first = renderHook(({ id }) => useReport(id), { initialProps: { id: 't-1' } });
    await waitFor(() => expect(first.result.current.state.title).toBe('Web runs out of memory'));
    expect(first.result.current.state.status).toBe('completed');
    first.rerender({ id: 't-1' });
    first.unmount();

    // The same task again, still running on the orchestrator's side: the stream replays.
    playStream(LIVE);
    const second = renderHook(() => useReport('t-1'));
    await waitFor(() => expect(second.result.current.state.status).toBe('completed'));
    expect(vi.mocked(notifications.add)).toHaveBeenCalledTimes(1);
    expect(vi.mocked(notifications.add)).toHaveBeenCalledWith('investigation', 'Investigation t-1', 'Investigation has completed', 't-1');
    expect(mocked.generateTitle).toHaveBeenCalledTimes(1);
  });

  it('keeps the steps of a stream that fails, and opens a finished task without a stream', async () => {
    playStream(LIVE.slice(0, 2), new Error('Failed to subscribe to events: 502 Bad Gateway'));
    const live = renderHook(() => useReport('t-1'));
    await waitFor(() => expect(live.result.current.state.status).toBe('error'));
    expect(live.result.current.state.error).toBe('Failed to subscribe to events: 502 Bad Gateway');
    expect(live.result.current.state.analysisSteps.map((s) => s.title)).toEqual(['Investigation Started', 'Reading pods']);
    live.unmount();

    mocked.getTask.mockResolvedValue({ task_id: 't-2', status: 'cancelled', title: 'Stopped one', events: [{ type: 'investigation_started' }] });
    mocked.followInvestigation.mockClear();
    const stored = renderHook(() => useReport('t-2'));
    await waitFor(() => expect(stored.result.current.state.status).toBe('error'));
    await act(async () => {});
    expect(mocked.followInvestigation).not.toHaveBeenCalled();
    expect(vi.mocked(notifications.add)).not.toHaveBeenCalled();
  });
});
