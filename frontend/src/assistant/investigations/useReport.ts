// One report page's state: a finished task read once, a running one
// followed live. Live events are batched per frame, so a fast stream costs
// one render per frame.
import { useCallback, useEffect, useRef, useState } from 'react';
import { followInvestigation, generateTitle, getInvestigation, getTask } from '@/orchestrator';
import { add as addNotification } from '@/shared/notifications/notification-center';
import { initialReport, needsTitle, reduceLive, reportFromTask, type ReportState } from './report-rules';

export const NOTIFICATION_SOUND = '/assets/notification-053a2fe6.mp3';

type Obj = Record<string, unknown>;

// Tasks whose completion was announced or whose title was asked for, for the
// page's whole life: a revisit or a re-render announces nothing twice.
const announced = new Set<string>();
const titled = new Set<string>();

export function forgetAnnouncements(): void {
  announced.clear();
  titled.clear();
}

function announce(taskId: string): void {
  if (announced.has(taskId)) return;
  announced.add(taskId);
  try {
    const audio = new Audio(NOTIFICATION_SOUND);
    audio.volume = 0.5;
    void audio.play()?.catch(() => {});
  } catch {
    // No sound where audio is unavailable.
  }
  addNotification('investigation', `Investigation ${taskId}`, 'Investigation has completed', taskId);
}

const schedule = (run: () => void) => (typeof requestAnimationFrame === 'function' ? requestAnimationFrame(run) : setTimeout(run, 16));

export function useReport(taskId: string) {
  const [state, setState] = useState<ReportState>(() => initialReport(taskId));
  const stream = useRef<AbortController | null>(null);
  const queue = useRef<Obj[]>([]);
  const ended = useRef(false);
  const pending = useRef(false);
  const generation = useRef(0);
  // Whether this task's stream went live here: its start arrived. A fast
  // stream can start and finish within one batch, so the status alone
  // may never be seen as "streaming".
  const wentLive = useRef(false);

  const flush = useCallback((gen: number) => {
    pending.current = false;
    if (gen !== generation.current) return;
    const events = queue.current;
    queue.current = [];
    if (events.some((e) => e.type === 'investigation_started')) wentLive.current = true;
    const end = ended.current;
    ended.current = false;
    setState((s) => {
      let next = reduceLive(s, events);
      if (end) next = { ...next, isComplete: true, status: next.status === 'error' ? 'error' : 'completed' };
      return next;
    });
  }, []);

  const later = useCallback(
    (gen: number) => {
      if (pending.current) return;
      pending.current = true;
      schedule(() => flush(gen));
    },
    [flush],
  );

  const stopFollowing = useCallback(() => {
    stream.current?.abort();
    stream.current = null;
  }, []);

  useEffect(() => {
    const gen = ++generation.current;
    stopFollowing();
    queue.current = [];
    ended.current = false;
    wentLive.current = false;
    setState({ ...initialReport(taskId), status: 'loading' });
    void (async () => {
      let task: Obj;
      try {
        task = await getTask(taskId);
      } catch (e) {
        if (gen === generation.current) setState((s) => ({ ...s, status: 'error', error: (e instanceof Error && e.message) || 'Failed to load task' }));
        return;
      }
      if (gen !== generation.current) return;
      const status = String(task.status ?? '');
      if (status === 'completed' || status === 'cancelled') {
        setState(reportFromTask(task));
        return;
      }
      setState((s) => ({ ...s, status: 'connecting', title: String(task.title ?? ''), severity: String(task.severity ?? ''), resolved: String(task.resolved ?? 'no') }));
      getInvestigation(taskId)
        .then((details) => gen === generation.current && setState((s) => ({ ...s, userPrompt: String(details.prompt ?? '') })))
        .catch(() => {});
      stream.current = followInvestigation(taskId, {
        onEvent: (e) => {
          queue.current.push(e);
          later(gen);
        },
        onError: (error) => {
          if (!(error instanceof Error)) return;
          const text = error.message;
          if (/cancelled|aborted/i.test(text) || gen !== generation.current) return;
          // Steps already shown stay; the status says what went wrong.
          flush(gen);
          setState((s) => ({ ...s, status: 'error', error: text }));
        },
        onDone: (event) => {
          if (event !== undefined) return;
          ended.current = true;
          later(gen);
        },
      });
    })();
    return () => {
      // The counter is read as the effect ends, on purpose: moving it on is what stops a stale run.
      // eslint-disable-next-line react-hooks/exhaustive-deps
      generation.current++;
      stopFollowing();
    };
  }, [taskId, stopFollowing, later, flush]);

  // Completion: once per task, when a followed stream finishes.
  useEffect(() => {
    if (state.status === 'completed' && wentLive.current && state.taskId) announce(state.taskId);
  }, [state.status, state.taskId]);

  // The title, once per task, when the finished report lacks a good one.
  useEffect(() => {
    if (!state.taskId || titled.has(state.taskId) || !needsTitle(state)) return;
    titled.add(state.taskId);
    const gen = generation.current;
    let tokens = '';
    const controller = generateTitle(
      { task_id: state.taskId, user_prompt: state.userPrompt || 'Kubernetes investigation', root_cause: state.summary },
      {
        onToken: (token) => {
          tokens += token;
          const text = tokens;
          if (gen === generation.current) setState((s) => ({ ...s, streamingTitle: text, isTitleStreaming: true }));
        },
        onComplete: (title) => {
          if (gen === generation.current) setState((s) => ({ ...s, title: String(title || tokens || s.title), streamingTitle: '', isTitleStreaming: false }));
        },
        onError: () => {
          if (gen === generation.current) setState((s) => ({ ...s, title: s.title || 'Investigation Report', streamingTitle: '', isTitleStreaming: false }));
        },
      },
    );
    return () => {
      // The generation as the effect ends tells whether a newer run took over.
      // eslint-disable-next-line react-hooks/exhaustive-deps
      if (gen !== generation.current) controller.abort();
    };
  }, [state]);

  return { state, setState, stopFollowing };
}
