// The metrics-server mark's state word, and the uninstall's polling.
import type { MetricsServerStatus, OperationRecord } from '@/service';

export type WidgetWord = 'Checking...' | 'Uninstalling...' | 'Error' | 'Ready' | 'Not Ready' | 'Not Installed';

export function widgetWord(state: { checking: boolean; uninstalling: boolean; error: string; status: MetricsServerStatus | null }): WidgetWord {
  if (state.checking) return 'Checking...';
  if (state.uninstalling) return 'Uninstalling...';
  if (state.error) return 'Error';
  if (state.status?.installed) return state.status.ready ? 'Ready' : 'Not Ready';
  return 'Not Installed';
}

export type PollOutcome = { kind: 'completed' } | { kind: 'failed'; error: string };

// Reads the operation at once and then every `intervalMs` until it completes or
// fails; a failed read ends the polling. It never gives up by time. The
// returned function stops it.
export function pollOperation(
  read: () => Promise<OperationRecord>,
  onEnd: (outcome: PollOutcome) => void,
  intervalMs = 2000,
  timers: { set: (fn: () => void, ms: number) => unknown; clear: (t: unknown) => void } = {
    set: (fn, ms) => setTimeout(fn, ms),
    clear: (t) => clearTimeout(t as ReturnType<typeof setTimeout>),
  },
): () => void {
  let stopped = false;
  let timer: unknown = null;
  const step = async () => {
    let record: OperationRecord;
    try {
      record = await read();
    } catch {
      if (!stopped) onEnd({ kind: 'failed', error: 'Failed to check uninstall status' });
      return;
    }
    if (stopped) return;
    if (record.status === 'completed') return onEnd({ kind: 'completed' });
    if (record.status === 'failed') return onEnd({ kind: 'failed', error: record.error || 'Uninstallation failed' });
    timer = timers.set(() => void step(), intervalMs);
  };
  void step();
  return () => {
    stopped = true;
    if (timer !== null) timers.clear(timer);
  };
}
