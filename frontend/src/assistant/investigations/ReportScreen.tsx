// "/dashboard/tasks/report/:taskId": one task's report, live while it runs.
import { useEffect, useState } from 'react';
import { useNavigate, useParams } from 'react-router-dom';
import { cancelInvestigation, deleteInvestigation, getInvestigation, updateTask } from '@/orchestrator';
import { toast } from '@/shared/notices/use-toast';
import { Button, Dialog } from '@/ui/dialog';
import { Markdown } from '@/ui/Markdown';
import { useDrawer } from '../DrawerProvider';
import { openSafeLink } from './links';
import { handOver, type AnalysisStep, type ReportState, type SubTask } from './report-rules';
import { relativeAge, reportDuration } from './task-rules';
import { useReport } from './useReport';

const STATUS_TEXT: Record<ReportState['status'], string> = {
  idle: 'Ready',
  loading: 'Loading...',
  connecting: 'Connecting...',
  streaming: 'Progressing',
  completed: 'Completed',
  error: 'Error',
};


// An evidence output that is JSON, or a dictionary-style text, with a
// command and an output shows only the output.
export function evidenceOutput(output: unknown): string {
  if (typeof output !== 'string') return output === undefined ? '' : JSON.stringify(output, null, 2);
  try {
    const parsed: unknown = JSON.parse(output);
    if (parsed && typeof parsed === 'object' && 'output' in parsed) return String((parsed as { output: unknown }).output);
  } catch {
    const match = /['"]command['"]\s*:.*['"]output['"]\s*:\s*['"]([\s\S]*)['"]\s*}\s*$/.exec(output);
    if (match) return match[1] ?? '';
  }
  return output;
}

// Markdown marks left out, for the one-line excerpt under the title.
const plainText = (md: string) => md.replace(/[*_`#>]+/g, '').replace(/\s+/g, ' ').trim();

function Figure({ label, value }: { label: string; value: string }) {
  return (
    <div className="rounded-lg border border-border p-3">
      <div className="text-xs text-muted-foreground">{label}</div>
      <div className="text-lg font-semibold" aria-label={label}>
        {value}
      </div>
    </div>
  );
}

function Steps({ steps, streaming }: { steps: AnalysisStep[]; streaming: boolean }) {
  const [all, setAll] = useState(false);
  if (steps.length === 0) return <div className="text-sm text-muted-foreground">{streaming ? 'Waiting for events...' : 'No analysis steps yet'}</div>;
  const hidden = Math.max(0, steps.length - 6);
  const shown = all ? steps : steps.slice(hidden);
  return (
    <div>
      {hidden > 0 && (
        <button type="button" className="mb-2 text-xs text-primary" onClick={() => setAll((a) => !a)}>
          {all ? 'Collapse' : `${hidden} previous tasks`}
        </button>
      )}
      <ol className="space-y-2" aria-label="Analysis steps">
        {shown.map((s, i) => (
          <li key={`${s.title}-${i}`} data-testid="analysis-step" className="flex gap-2 text-sm">
            <span aria-hidden className={s.status === 'error' ? 'text-destructive' : s.status === 'in_progress' ? 'text-yellow-500' : 'text-green-600'}>
              {s.status === 'error' ? '✕' : s.status === 'in_progress' ? '◌' : '✓'}
            </span>
            <span>
              <span className="font-medium">{s.title}</span>
              {s.detail && <span className="block text-xs text-muted-foreground">{s.detail}</span>}
            </span>
          </li>
        ))}
      </ol>
    </div>
  );
}

function CheckDialog({ check, onClose }: { check: SubTask | null; onClose(): void }) {
  const plan = Array.isArray(check?.plan) ? (check.plan as Record<string, unknown>[]) : [];
  return (
    <Dialog open={check !== null} onOpenChange={(o) => !o && onClose()} title={String(check?.subject ?? 'Check')} wide>
      {check && (
        <div className="space-y-3 text-sm">
          <p>{String(check.reason ?? '')}</p>
          <div>
            <div className="font-medium">Goal</div>
            <p>{String(check.goal ?? '')}</p>
          </div>
          <div>
            <div className="font-medium">Status</div>
            <p>{check.status ? `ISSUES FOUND (${check.status} issues found)` : 'ALL GOOD'}</p>
          </div>
          <div>
            <div className="font-medium">Evidence</div>
            {plan.map((item, i) => (
              <div key={i} className="mt-1 rounded border border-border p-2">
                <div className="font-mono text-xs">{String(item.tool_name ?? '')}</div>
                <pre className="whitespace-pre-wrap text-xs text-muted-foreground">{JSON.stringify(item.arguments ?? {})}</pre>
                <pre className="whitespace-pre-wrap text-xs">{evidenceOutput(item.output)}</pre>
              </div>
            ))}
          </div>
          <div>
            <div className="font-medium">Discovery</div>
            <p>{String(check.discovery ?? '')}</p>
          </div>
        </div>
      )}
    </Dialog>
  );
}

function PromptDialog({ open, onClose, taskId }: { open: boolean; onClose(): void; taskId: string }) {
  const [details, setDetails] = useState<Record<string, unknown> | null | undefined>(undefined);
  const [editing, setEditing] = useState<string | null>(null);
  useEffect(() => {
    if (!open || details !== undefined) return;
    getInvestigation(taskId)
      .then(setDetails)
      .catch(() => setDetails(null));
  }, [open, details, taskId]);
  const context = (details?.context ?? {}) as Record<string, unknown>;
  const resources = Array.isArray(details?.resource_context) ? (details.resource_context as Record<string, unknown>[]) : [];
  const logs = Array.isArray(details?.log_context) ? (details.log_context as Record<string, unknown>[]) : [];
  const created = details?.created_at ? new Date(String(details.created_at)) : null;
  return (
    <Dialog open={open} onOpenChange={(o) => !o && onClose()} title="Investigation Prompt" wide>
      {details === undefined ? (
        <div className="text-sm text-muted-foreground">Loading prompt details...</div>
      ) : details === null ? (
        <div className="text-sm text-muted-foreground">No prompt details available</div>
      ) : (
        <div className="space-y-3 text-sm">
          <div>
            <div className="font-medium">Task ID</div>
            <div className="font-mono">{String(details.task_id ?? taskId)}</div>
          </div>
          <div>
            <div className="font-medium">Model</div>
            <div>{String(details.model ?? '')}</div>
          </div>
          <div>
            <div className="flex items-center gap-2 font-medium">
              Original Prompt
              <Button small variant="ghost" onClick={() => void navigator.clipboard?.writeText(String(details.prompt ?? ''))}>
                Copy
              </Button>
              {editing === null && (
                <Button small variant="ghost" onClick={() => setEditing(String(details.prompt ?? ''))}>
                  Edit
                </Button>
              )}
            </div>
            {editing === null ? (
              <p className="whitespace-pre-wrap">{String(details.prompt ?? '')}</p>
            ) : (
              <div className="space-y-1">
                <textarea aria-label="Prompt" className="w-full rounded border border-border bg-background p-2" value={editing} onChange={(e) => setEditing(e.target.value)} />
                <div className="flex gap-2">
                  <Button
                    small
                    variant="primary"
                    onClick={() => {
                      setDetails({ ...details, prompt: editing });
                      setEditing(null);
                    }}
                  >
                    Save
                  </Button>
                  <Button small onClick={() => setEditing(null)}>
                    Cancel
                  </Button>
                </div>
              </div>
            )}
          </div>
          <div>
            <div className="font-medium">Context</div>
            <div>{`Cluster: ${String(context.kubecontext ?? '')}`}</div>
            <div>{`Namespace: ${String(context.namespace ?? '')}`}</div>
          </div>
          <div>
            <div className="font-medium">Resource Context</div>
            {resources.map((r, i) => (
              <details key={i} className="rounded border border-border p-1">
                <summary>{String(r.resource_name ?? '')}</summary>
                <pre className="whitespace-pre-wrap text-xs">{resourceText(r.resource_content)}</pre>
              </details>
            ))}
          </div>
          <div>
            <div className="font-medium">Log Context</div>
            {logs.length === 0 ? (
              <p className="text-muted-foreground">
                No log context provided
                <span className="block text-xs">Log context will appear here if provided in the investigation request</span>
              </p>
            ) : (
              logs.map((l, i) => (
                <details key={i} className="rounded border border-border p-1">
                  <summary>{String(l.log_name ?? '')}</summary>
                  <pre className="whitespace-pre-wrap text-xs">{String(l.log_content ?? '')}</pre>
                </details>
              ))
            )}
          </div>
          <div>
            <div className="font-medium">Created</div>
            <div>{created && !Number.isNaN(created.getTime()) ? created.toLocaleString('en-US', { month: 'short', day: 'numeric', year: 'numeric', hour: 'numeric', minute: '2-digit', hour12: true }) : ''}</div>
          </div>
        </div>
      )}
    </Dialog>
  );
}

function resourceText(content: unknown): string {
  if (typeof content !== 'string') return '';
  try {
    const parsed = JSON.parse(content) as { resourceContent?: unknown };
    if (parsed && typeof parsed.resourceContent === 'string') return parsed.resourceContent;
  } catch {
    // Plain text.
  }
  return content;
}

export function ReportScreen() {
  const { taskId = '' } = useParams();
  const navigate = useNavigate();
  const { addStructuredContent, setIsOpen } = useDrawer();
  const { state, setState, stopFollowing } = useReport(taskId);
  const [check, setCheck] = useState<SubTask | null>(null);
  const [prompt, setPrompt] = useState(false);
  const [confirmDelete, setConfirmDelete] = useState(false);
  const [now, setNow] = useState(() => Date.now());
  useEffect(() => {
    const t = setInterval(() => setNow(Date.now()), 30_000);
    return () => clearInterval(t);
  }, []);

  const streaming = state.status === 'streaming' || state.status === 'connecting';
  const impacted = state.impact.impacted_since === undefined || state.impact.impacted_since === '' ? 'N/A' : relativeAge(state.impact.impacted_since, now);

  const toChat = () => {
    const { title, text } = handOver(state, reportDuration(state.duration), impacted === 'N/A' ? 'Unknown' : impacted);
    addStructuredContent(text, title);
    setIsOpen(true);
    toast({ title: 'Added to Chat', description: 'Task details added to chat' });
  };
  const stop = async () => {
    try {
      await cancelInvestigation(taskId);
      stopFollowing();
      toast({ title: 'Investigation Stopped', description: 'The investigation has been stopped successfully.' });
    } catch {
      toast({ title: 'Error', description: 'Failed to stop investigation. Please try again.', variant: 'destructive' });
    }
  };
  const remove = async () => {
    setConfirmDelete(false);
    try {
      await deleteInvestigation(taskId);
      toast({ title: 'Investigation Deleted', description: 'The investigation has been deleted successfully.' });
      navigate('/dashboard/investigations');
    } catch {
      toast({ title: 'Error', description: 'Failed to delete investigation. Please try again.', variant: 'destructive' });
    }
  };
  const toggleResolved = async () => {
    const next = state.resolved === 'yes' ? 'no' : 'yes';
    try {
      await updateTask(taskId, next);
      setState((s) => ({ ...s, resolved: next }));
      toast(
        next === 'yes'
          ? { title: 'Marked as Resolved', description: 'This investigation has been marked as resolved.' }
          : { title: 'Marked as Unresolved', description: 'This investigation has been marked as unresolved.' },
      );
    } catch {
      toast({ title: 'Error', description: 'Failed to update task status. Please try again.', variant: 'destructive' });
    }
  };

  if (state.status === 'loading' || state.status === 'idle') return <div className="p-6 text-muted-foreground">Loading investigation...</div>;
  if (state.status === 'connecting' && !state.title && state.events.length === 0) return <div className="p-6 text-muted-foreground">Connecting to live stream...</div>;
  if (state.status === 'error' && state.events.length === 0 && !state.summary && !state.title)
    return (
      <div className="p-6">
        <div className="font-semibold">Error loading investigation</div>
        <div className="text-sm text-destructive">{state.error}</div>
      </div>
    );

  const title = state.isTitleStreaming ? state.streamingTitle : state.title || (state.isComplete ? 'New Investigation' : 'Investigation in Progress...');
  const plansDone = Math.min(state.planSteps.length, state.todos.filter((t) => t.status === 'completed').length);
  const figure = (text: string) => (state.status === 'streaming' ? '...' : text);
  return (
    <div className="space-y-5 p-6">
      <div className="flex flex-wrap items-center justify-between gap-2">
        <div>
          <div className="text-sm text-muted-foreground">Task Report</div>
          <div className="font-mono text-xs">{state.taskId}</div>
          <div className="text-xs" data-testid="report-status">
            {STATUS_TEXT[state.status]}
          </div>
        </div>
        <div className="flex flex-wrap gap-2">
          {(state.summary || state.remediation) && <Button onClick={toChat}>Open Chat</Button>}
          <Button onClick={() => setPrompt(true)}>View Prompt</Button>
          {state.status === 'streaming' && (
            <Button variant="destructive" onClick={() => void stop()}>
              Stop Investigation
            </Button>
          )}
          <Button onClick={() => setConfirmDelete(true)}>Delete Investigation</Button>
          <Button onClick={() => void toggleResolved()}>{state.resolved === 'yes' ? 'Mark as Unresolved' : 'Mark as Resolved'}</Button>
        </div>
      </div>
      <div>
        <h1 className="text-2xl font-semibold" data-testid="report-title">
          {title}
          {state.isTitleStreaming && <span className="animate-pulse">▍</span>}
        </h1>
        <p className="mt-1 text-sm text-muted-foreground">{state.summary ? plainText(state.summary).slice(0, 200) : streaming ? 'Analyzing...' : 'Waiting for results...'}</p>
        <div className="mt-2 flex gap-2 text-xs">
          <span className="rounded bg-muted px-2 py-0.5">{STATUS_TEXT[state.status]}</span>
          {state.matchedPattern && <span className="rounded bg-muted px-2 py-0.5">{state.matchedPattern}</span>}
        </div>
      </div>
      <div className="grid grid-cols-4 gap-3">
        <Figure label="Impacted Since" value={figure(impacted)} />
        <Figure label="Task Duration" value={figure(reportDuration(state.duration))} />
        <Figure label="Services Affected" value={figure(String(state.impact.services_affected ?? 0))} />
        <Figure label="Pattern Confidence" value={figure(`${state.patternConfidence ?? 0}%`)} />
      </div>
      <div className="grid gap-5 lg:grid-cols-2">
        <section>
          <h2 className="mb-2 font-semibold">Tasks</h2>
          <Steps steps={state.analysisSteps} streaming={streaming} />
        </section>
        <section>
          <h2 className="mb-2 font-semibold">
            Investigation Plan <span className="text-xs text-muted-foreground">{`${plansDone}/${state.planSteps.length}`}</span>
          </h2>
          {state.planSteps.length === 0 ? (
            <div className="text-sm text-muted-foreground">{streaming ? 'Generating investigation plan...' : ''}</div>
          ) : (
            <ol className="list-decimal space-y-1 pl-5 text-sm" aria-label="Investigation plan">
              {state.planSteps.map((p, i) => (
                <li key={i}>{p}</li>
              ))}
            </ol>
          )}
        </section>
      </div>
      <section>
        <h2 className="mb-2 font-semibold">What We've Checked</h2>
        {state.subTasks.length === 0 ? (
          <div className="text-sm text-muted-foreground">{streaming ? 'Checks will appear as agents complete...' : 'No system checks available'}</div>
        ) : (
          <div className="grid gap-2 md:grid-cols-2">
            {state.subTasks.map((t, i) => (
              <button key={i} type="button" data-testid="check" className="rounded-lg border border-border p-3 text-left text-sm hover:bg-muted/50" onClick={() => setCheck(t)}>
                <div className="font-medium">{String(t.subject ?? '')}</div>
                <div className={t.status ? 'text-destructive' : 'text-green-600'}>{t.status ? 'ISSUES FOUND' : 'ALL GOOD'}</div>
              </button>
            ))}
          </div>
        )}
      </section>
      {state.summary && (
        <section>
          <h2 className="mb-2 font-semibold">Root Cause Details</h2>
          <Markdown source={state.summary} onOpenLink={openSafeLink} />
        </section>
      )}
      {state.remediation && (
        <section>
          <div className="mb-2 flex items-center justify-between">
            <h2 className="font-semibold">Suggested Remediation</h2>
            <Button small title="Ask Zephranox to Resolve" onClick={toChat}>
              Resolve
            </Button>
          </div>
          <Markdown source={state.remediation} onOpenLink={openSafeLink} />
        </section>
      )}
      <CheckDialog check={check} onClose={() => setCheck(null)} />
      <PromptDialog open={prompt} onClose={() => setPrompt(false)} taskId={taskId} />
      <Dialog open={confirmDelete} onOpenChange={setConfirmDelete} title="Delete Investigation" description="Are you sure you want to delete this investigation?">
        <p className="text-sm text-muted-foreground">This action cannot be undone and will remove the task and all its associated data.</p>
        <div className="mt-4 flex justify-end gap-2">
          <Button onClick={() => setConfirmDelete(false)}>Cancel</Button>
          <Button variant="destructive" onClick={() => void remove()}>
            Delete
          </Button>
        </div>
      </Dialog>
    </div>
  );
}
