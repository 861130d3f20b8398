// The investigation dialog: a prompt with mentions, attached resources and
// logs, a model, and the start of a background investigation. Cmd/Ctrl+E
// toggles it anywhere.
import * as Popover from '@radix-ui/react-popover';
import { useEffect, useRef, useState } from 'react';
import { useNavigate } from 'react-router-dom';
import { useCluster } from '@/clusters/ClusterProvider';
import { DEFAULT_MODEL, submitInvestigation } from '@/orchestrator';
import { listResources, readPodLog } from '@/service';
import { toast, dismiss } from '@/shared/notices/use-toast';
import { Button, Dialog } from '@/ui/dialog';
import type { ResourceContext } from '../DrawerProvider';
import { MentionInput } from '../MentionInput';
import { ModelSelector } from '../ModelSelector';
import { AddContextPicker, AttachmentChips } from '../Pickers';
import { closeInvestigationDialog, toggleInvestigationDialog, useInvestigationDialog } from './dialog-store';
import { attachLog, investigationRequest, type LogAttachment } from './request';

const HINTS = ['What would you like to investigate?', 'Check pod health and recent issues', 'Run Stress testing on my deployment in kube-system namespace'];
export const DIALOG_NOTE = " Describe what you'd like to investigate about this resource. The analysis will run in the background.";

// Cmd+E or Ctrl+E opens and closes the dialog.
export function useInvestigationShortcut(): void {
  useEffect(() => {
    const onKey = (event: KeyboardEvent) => {
      if ((event.key === 'e' || event.key === 'E') && (event.metaKey || event.ctrlKey) && !event.altKey) {
        event.preventDefault();
        toggleInvestigationDialog();
      }
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, []);
}

interface PodChoice {
  name: string;
  namespace: string;
  containers: string[];
}

function LogsPicker({ onAttach }: { onAttach(log: LogAttachment): void }) {
  const { currentContext } = useCluster();
  const [open, setOpen] = useState(false);
  const [pods, setPods] = useState<PodChoice[]>([]);
  const [error, setError] = useState('');
  const [search, setSearch] = useState('');
  const [reading, setReading] = useState('');

  useEffect(() => {
    if (!open) return;
    const cluster = currentContext?.name;
    if (!cluster) {
      setError('Connect to cluster to search pods');
      return;
    }
    let live = true;
    listResources<{ metadata: { name: string; namespace: string }; spec?: { containers?: { name: string }[] } }>(cluster, 'pods')
      .then((items) => {
        if (!live) return;
        setError('');
        setPods(items.map((p) => ({ name: p.metadata.name, namespace: p.metadata.namespace, containers: (p.spec?.containers ?? []).map((c) => c.name) })));
      })
      .catch(() => live && setError('Connect to cluster to search pods'));
    return () => {
      live = false;
    };
  }, [open, currentContext?.name]);

  const choose = async (pod: PodChoice, container: string) => {
    const cluster = currentContext?.name;
    if (!cluster) return;
    setReading(`${pod.namespace}/${pod.name}/${container}`);
    try {
      const logs = await readPodLog(cluster, pod.namespace, pod.name, [
        ['container', container],
        ['tailLines', '100'],
        ['timestamps', 'true'],
      ]);
      onAttach({ podName: pod.name, namespace: pod.namespace, containerName: container, logs });
      setOpen(false);
    } catch (e) {
      toast({ title: `Failed to fetch logs for ${container}`, description: e instanceof Error ? e.message : String(e), variant: 'destructive' });
    } finally {
      setReading('');
    }
  };

  const needle = search.trim().toLowerCase();
  const shown = pods.filter((p) => !needle || p.name.toLowerCase().includes(needle) || p.namespace.toLowerCase().includes(needle));
  return (
    <Popover.Root open={open} onOpenChange={setOpen}>
      <Popover.Trigger asChild>
        <Button small>Add Logs</Button>
      </Popover.Trigger>
      <Popover.Portal>
        <Popover.Content align="start" sideOffset={4} className="z-[80] w-80 rounded-md border border-border bg-background p-2 text-sm shadow-lg">
          <input
            autoFocus
            aria-label="Search pods"
            placeholder="Search pods by name or namespace"
            className="mb-2 w-full rounded border border-border bg-background px-2 py-1 text-sm"
            value={search}
            onChange={(e) => setSearch(e.target.value)}
          />
          {error ? (
            <div className="px-1 py-2 text-muted-foreground">{error}</div>
          ) : (
            <div className="max-h-64 overflow-y-auto" role="list" aria-label="Pods">
              {shown.map((pod) => (
                <div key={`${pod.namespace}/${pod.name}`} role="listitem" className="border-b border-border/50 py-1 last:border-0">
                  <div className="truncate font-medium">{pod.name}</div>
                  <div className="text-xs text-muted-foreground">{pod.namespace}</div>
                  <div className="mt-1 flex flex-wrap gap-1">
                    {pod.containers.map((c) => (
                      <Button key={c} small variant="ghost" disabled={reading !== ''} onClick={() => void choose(pod, c)} aria-label={`Attach logs of ${pod.name}/${c}`}>
                        {reading === `${pod.namespace}/${pod.name}/${c}` ? 'Reading…' : c}
                      </Button>
                    ))}
                  </div>
                </div>
              ))}
            </div>
          )}
        </Popover.Content>
      </Popover.Portal>
    </Popover.Root>
  );
}

export function InvestigationDialog() {
  useInvestigationShortcut();
  const { open, resource } = useInvestigationDialog();
  const { currentContext } = useCluster();
  const navigate = useNavigate();
  const [prompt, setPrompt] = useState('');
  const [resources, setResources] = useState<ResourceContext[]>([]);
  const [logs, setLogs] = useState<LogAttachment[]>([]);
  const [model, setModel] = useState(DEFAULT_MODEL);
  const [sending, setSending] = useState(false);
  const [hint, setHint] = useState(0);
  const latest = useRef({ prompt, resources, logs, model });
  latest.current = { prompt, resources, logs, model };

  useEffect(() => {
    if (!open) return;
    const t = setInterval(() => setHint((h) => (h + 1) % HINTS.length), 3000);
    return () => clearInterval(t);
  }, [open]);

  const attachResource = (context: ResourceContext) =>
    setResources((list) => [...list.filter((r) => !(r.resourceType === context.resourceType && r.resourceName === context.resourceName && r.namespace === context.namespace)), context]);

  const submit = async () => {
    const { prompt: text, resources: attached, logs: attachedLogs, model: chosen } = latest.current;
    if (!text.trim() || sending) return;
    setSending(true);
    try {
      const answer = await submitInvestigation(
        investigationRequest({ prompt: text, model: chosen, resource, cluster: currentContext, resources: attached, logs: attachedLogs }),
      );
      const notice = toast({
        title: 'Investigation Started',
        description: `Task ID: ${answer.task_id}`,
        action: (
          <span className="flex gap-2">
            <Button
              small
              onClick={() => {
                notice.dismiss();
                navigate(`/dashboard/tasks/report/${answer.task_id}`);
              }}
            >
              View Task
            </Button>
            <Button small variant="ghost" onClick={() => notice.dismiss()}>
              Dismiss
            </Button>
          </span>
        ),
      });
      setPrompt('');
      setResources([]);
      setLogs([]);
      closeInvestigationDialog();
    } catch (e) {
      // The dialog closes so the notice can be reached; what was typed stays
      // for "Retry" and for the next opening.
      closeInvestigationDialog();
      const notice = toast({
        title: 'Investigation Failed',
        description: e instanceof Error && e.message ? e.message : 'Unknown error occurred',
        variant: 'destructive',
        action: (
          <Button
            small
            onClick={() => {
              dismiss(notice.id);
              void submit();
            }}
          >
            Retry
          </Button>
        ),
      });
    } finally {
      setSending(false);
    }
  };

  return (
    <Dialog open={open} onOpenChange={(next) => !next && closeInvestigationDialog()} title="Investigation Task" wide>
      <div className="space-y-3">
        {resource && <div className="font-mono text-sm text-muted-foreground">{`${resource.type}/${resource.name}`}</div>}
        <div className="rounded-md border border-border">
          <AttachmentChips resources={resources} structured={[]} onRemoveResource={(r) => setResources((list) => list.filter((x) => x !== r))} onRemoveStructured={() => {}} />
          {logs.length > 0 && (
            <div className="flex flex-wrap gap-1 px-2 pt-2" aria-label="Attached logs">
              {logs.map((l) => (
                <span key={`${l.namespace}/${l.podName}/${l.containerName}`} data-testid="log-chip" className="inline-flex items-center gap-1 rounded-full border border-border bg-muted px-2 py-0.5 text-xs">
                  {`${l.podName}/${l.containerName}`}
                  <button type="button" aria-label={`Remove ${l.podName}/${l.containerName}`} onClick={() => setLogs((list) => list.filter((x) => x !== l))}>
                    ×
                  </button>
                </span>
              ))}
            </div>
          )}
          <MentionInput value={prompt} onChange={setPrompt} onSubmit={() => void submit()} onAttach={(c) => attachResource(c)} placeholder={HINTS[hint] ?? HINTS[0]!} />
        </div>
        <div className="flex flex-wrap items-center gap-2">
          <AddContextPicker onAttach={attachResource} />
          <LogsPicker onAttach={(log) => setLogs((list) => attachLog(list, log))} />
          <span className="ml-auto">
            <ModelSelector value={model} onChange={setModel} />
          </span>
        </div>
        <p className="text-xs text-muted-foreground">{DIALOG_NOTE}</p>
        <div className="flex justify-end">
          <Button variant="primary" disabled={sending || !prompt.trim()} onClick={() => void submit()}>
            {sending ? 'Starting…' : 'Start Investigation'}
          </Button>
        </div>
      </div>
    </Dialog>
  );
}
