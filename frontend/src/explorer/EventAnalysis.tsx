// The event analysis button's panel: the event's facts, then the
// orchestrator's analysis streamed in. The involved object's YAML goes along,
// read through the kind resolver's plural and group.
import { useRef, useState } from 'react';
import { yamlText } from '@/shared/yaml-text';
import { analyzeEvents, getAgentModel } from '@/orchestrator';
import { getResource } from '@/service';
import { Button } from '@/ui/dialog';
import { Markdown } from '@/ui/Markdown';
import { involved } from './events';
import { resolveKind } from './kind-resolver';
import { shareable } from './resource-context';
import type { K8sObject } from './types';

async function involvedYaml(cluster: string, event: K8sObject): Promise<string | undefined> {
  const target = involved(event);
  try {
    const kind = await resolveKind(cluster, target.kind ?? '', target.apiVersion);
    const object = await getResource<K8sObject>(cluster, kind.plural, target.name ?? '', kind.namespaced ? (target.namespace ?? event.metadata?.namespace) : undefined, kind.group || undefined, kind.version);
    return yamlText(shareable(object, kind.kind));
  } catch (error) {
    console.error(`Failed to fetch YAML for ${target.kind}/${target.name}:`, error);
    return undefined;
  }
}

export function EventAnalysis({ event, cluster, onClose, onOpenObject }: { event: K8sObject; cluster: string; onClose(): void; onOpenObject(): void }) {
  const [text, setText] = useState('');
  const [state, setState] = useState<'ready' | 'running' | 'done' | 'failed'>('ready');
  const abort = useRef<AbortController | null>(null);
  const target = involved(event);

  const start = async () => {
    abort.current?.abort();
    const control = new AbortController();
    abort.current = control;
    setText('');
    setState('running');
    const [resourceYaml, model] = await Promise.all([involvedYaml(cluster, event), getAgentModel('eventAnalyzer')]);
    let failed = false;
    await analyzeEvents(
      { event, cluster_name: cluster, kubecontext: cluster, model, ...(resourceYaml !== undefined ? { resource_yaml: resourceYaml } : {}) },
      {
        onContent: (_i, piece) => setText((t) => t + piece),
        onError: (error) => {
          console.error(error);
          failed = true;
          setState('failed');
        },
      },
      control.signal,
    );
    if (!failed && !control.signal.aborted) setState('done');
  };

  const facts: [string, string][] = [
    ['Type', String(event.type ?? '')],
    ['Reason', String(event.reason ?? '')],
    ['Namespace', event.metadata?.namespace ?? ''],
    ['Source', String((event.source as { component?: string } | undefined)?.component ?? '')],
    ['Count', String(event.count ?? 1)],
    ['Cluster', cluster],
  ];
  return (
    <aside role="dialog" aria-label="Event Analysis" className="dialog-root fixed inset-y-0 right-0 z-40 flex w-[28rem] flex-col border-l border-border bg-background shadow-xl">
      <header className="flex items-center justify-between border-b border-border p-4">
        <h2 className="text-lg font-semibold">AI Analysis</h2>
        <Button small variant="ghost" aria-label="Close" onClick={onClose}>
          ×
        </Button>
      </header>
      <div className="flex-1 space-y-3 overflow-y-auto p-4 text-sm">
        <dl className="grid grid-cols-[7rem_1fr] gap-1">
          {facts.slice(0, 2).map(([k, v]) => (
            <div key={k} className="contents">
              <dt className="text-muted-foreground">{k}</dt>
              <dd>{v}</dd>
            </div>
          ))}
          <dt className="text-muted-foreground">Object</dt>
          <dd>
            <button type="button" className="text-primary hover:underline" onClick={onOpenObject}>{`${target.kind ?? ''}/${target.name ?? ''}`}</button>
          </dd>
          {facts.slice(2).map(([k, v]) => (
            <div key={k} className="contents">
              <dt className="text-muted-foreground">{k}</dt>
              <dd>{v}</dd>
            </div>
          ))}
          <dt className="text-muted-foreground">Message</dt>
          <dd className="break-words">{String(event.message || 'No message available')}</dd>
        </dl>
        {state === 'ready' && <p className="text-muted-foreground">Ready to analyze this event</p>}
        {state === 'running' && !text && <p className="text-muted-foreground">Analyzing event...</p>}
        {state === 'failed' && <p className="text-red-500">Failed to generate event analysis. Please try again.</p>}
        {text && (
          <div data-analysis className="rounded border border-border p-3">
            <Markdown source={text} />
          </div>
        )}
      </div>
      <footer className="flex justify-end gap-2 border-t border-border p-4">
        {text && (
          <Button small onClick={() => void navigator.clipboard?.writeText(text)}>
            Copy
          </Button>
        )}
        <Button variant="primary" onClick={() => void start()} disabled={state === 'running'}>
          {state === 'ready' ? 'Start Analysis' : 'Analyze again'}
        </Button>
      </footer>
    </aside>
  );
}
