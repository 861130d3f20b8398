// "Provisioner" (Cmd/Ctrl+G): a chat-like panel that answers locally.
import { useEffect, useRef, useState } from 'react';
import { readJson, writeJson } from '@/clusters/storage';
import { DEFAULT_MODEL } from '@/orchestrator';
import { Button } from '@/ui/dialog';
import { answerFor, DEFAULT_PARAMETERS, IAC_TOOLS, STEP_MS, SUGGESTIONS, thinkingSteps, type ThinkingStep } from './provisioning';

interface Message {
  role: 'user' | 'assistant';
  text: string;
  parameters?: typeof DEFAULT_PARAMETERS;
}

export function ProvisioningDrawer() {
  const [open, setOpen] = useState(false);
  const [messages, setMessages] = useState<Message[]>([]);
  const [input, setInput] = useState('');
  const [steps, setSteps] = useState<ThinkingStep[]>([]);
  const [step, setStep] = useState(-1);
  const [suggestion, setSuggestion] = useState(0);
  const [tool, setTool] = useState<string>(() => {
    const stored = readJson<unknown>('selectedIaCTool', null);
    return typeof stored === 'object' && stored !== null && typeof (stored as { name?: unknown }).name === 'string' ? (stored as { name: string }).name : IAC_TOOLS[0].name;
  });
  const timers = useRef<ReturnType<typeof setTimeout>[]>([]);

  useEffect(() => {
    const onKey = (event: KeyboardEvent) => {
      if ((event.metaKey || event.ctrlKey) && event.key.toLowerCase() === 'g') {
        event.preventDefault();
        setOpen((o) => !o);
      } else if (event.key === 'Escape') {
        setOpen(false);
      }
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, []);

  useEffect(() => {
    if (!open || messages.length) return;
    const timer = setInterval(() => setSuggestion((i) => (i + 1) % SUGGESTIONS.length), 3000);
    return () => clearInterval(timer);
  }, [open, messages.length]);

  useEffect(() => () => timers.current.forEach(clearTimeout), []);

  const later = (ms: number, run: () => void) => timers.current.push(setTimeout(run, ms));

  const send = () => {
    const request = input.trim();
    if (!request || step >= 0) return;
    setInput('');
    setMessages((m) => [...m, { role: 'user', text: request }]);
    const plan = thinkingSteps(request);
    setSteps(plan);
    setStep(0);
    plan.forEach((_, i) => later(STEP_MS * (i + 1), () => setStep(i + 1 < plan.length ? i + 1 : -1)));
    const words = answerFor(request).split(' ');
    let at = STEP_MS * plan.length;
    later(at, () => setMessages((m) => [...m, { role: 'assistant', text: '', parameters: DEFAULT_PARAMETERS }]));
    words.forEach((_, i) => {
      at += 50 + Math.random() * 100;
      later(at, () =>
        setMessages((m) => {
          const copy = m.slice();
          const lastMessage = copy[copy.length - 1];
          if (lastMessage?.role === 'assistant') copy[copy.length - 1] = { ...lastMessage, text: words.slice(0, i + 1).join(' ') };
          return copy;
        }),
      );
    });
  };

  if (!open) return null;
  return (
    <div className="fixed inset-0 z-50 flex justify-end bg-black/40" onMouseDown={(e) => e.target === e.currentTarget && setOpen(false)}>
      <aside role="dialog" aria-label="Provisioner" className="flex h-full w-[min(520px,100vw)] flex-col border-l border-border bg-background text-foreground shadow-2xl">
        <header className="flex items-center justify-between border-b border-border p-3">
          <h2 className="font-semibold">Provisioner</h2>
          <div className="flex gap-1">
            <Button small onClick={() => setMessages([])}>
              Clear messages
            </Button>
            <button type="button" aria-label="Close" className="rounded px-2 hover:bg-muted" onClick={() => setOpen(false)}>
              ×
            </button>
          </div>
        </header>
        <div className="flex-1 space-y-3 overflow-y-auto p-3 text-sm">
          {messages.length === 0 && (
            <div className="space-y-2 text-muted-foreground">
              <p>
                Tell me what infrastructure you'd like to provision. For example: 'Create an EKS cluster for production workloads' or 'Set up an AKS cluster with monitoring enabled'.
              </p>
              <button type="button" className="rounded border border-border px-2 py-1 text-xs hover:bg-muted" onClick={() => setInput(SUGGESTIONS[suggestion]!)}>
                {SUGGESTIONS[suggestion]}
              </button>
            </div>
          )}
          {messages.map((m, i) => (
            <div key={i} className={m.role === 'user' ? 'ml-auto w-fit max-w-[85%] rounded-lg bg-primary px-3 py-2 text-primary-foreground' : 'max-w-[95%] rounded-lg bg-muted px-3 py-2'}>
              <p>{m.text}</p>
              {m.parameters && m.text && (
                <dl className="mt-2 grid grid-cols-2 gap-x-3 gap-y-1 text-xs">
                  <dt>Cluster name</dt>
                  <dd>{m.parameters.clusterName}</dd>
                  <dt>Nodes</dt>
                  <dd>{m.parameters.nodeCount}</dd>
                  <dt>Instance type</dt>
                  <dd>{m.parameters.instanceType}</dd>
                  <dt>Region</dt>
                  <dd>{m.parameters.region}</dd>
                  <dt>Version</dt>
                  <dd>{m.parameters.version}</dd>
                  <dt>VPC CIDR</dt>
                  <dd>{m.parameters.networking.vpcCidr}</dd>
                </dl>
              )}
            </div>
          ))}
          {step >= 0 && steps[step] && (
            <div role="status" className="rounded-md border border-border p-2 text-xs">
              <p className="font-semibold">{steps[step]!.title}</p>
              <p className="text-muted-foreground">{steps[step]!.text}</p>
            </div>
          )}
        </div>
        <footer className="space-y-2 border-t border-border p-3">
          <div className="flex gap-2 text-xs">
            <span className="rounded border border-border px-2 py-1">{DEFAULT_MODEL}</span>
            <select
              aria-label="Tool"
              value={tool}
              onChange={(e) => {
                setTool(e.target.value);
                writeJson('selectedIaCTool', { name: e.target.value });
              }}
              className="rounded border border-border bg-background px-2 py-1"
            >
              {IAC_TOOLS.map((t) => (
                <option key={t.name} value={t.name} title={t.description}>
                  {t.name}
                </option>
              ))}
            </select>
          </div>
          <form
            className="flex gap-2"
            onSubmit={(e) => {
              e.preventDefault();
              send();
            }}
          >
            <input
              aria-label="Request"
              placeholder="Describe your infrastructure needs..."
              value={input}
              onChange={(e) => setInput(e.target.value)}
              className="min-w-0 flex-1 rounded-md border border-border bg-background px-3 py-1.5 text-sm outline-none"
            />
            <Button type="submit" variant="primary" disabled={!input.trim() || step >= 0}>
              Send
            </Button>
          </form>
        </footer>
      </aside>
    </div>
  );
}
