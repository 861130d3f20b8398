// The status bar's provider button and its connection dialog: pick a model
// provider, type its key (or endpoint), and store it switched on.
import { useState, useSyncExternalStore } from 'react';
import { patchConfig } from '@/orchestrator';
import { toast } from '@/shared/notices/use-toast';
import { Button, Dialog, Input } from '@/ui/dialog';
import { ProviderLogo } from '../ModelSelector';
import { encodeKey } from './settings-rules';

interface Field {
  id: string;
  label: string;
  placeholder?: string;
  secret?: boolean;
}

interface ConnectProvider {
  id: string;
  storedAs: string;
  name: string;
  popular: boolean;
  badge?: string;
  description?: string;
  fields: Field[];
}

const key = (label?: string, placeholder?: string) => (name: string): Field => ({ id: 'apiKey', label: label ?? `${name} API key`, placeholder: placeholder ?? 'API key', secret: true });

function provider(id: string, name: string, popular: boolean, fields: Field[] | ((name: string) => Field), extra: Partial<ConnectProvider> = {}): ConnectProvider {
  return { id, storedAs: id, name, popular, fields: typeof fields === 'function' ? [fields(name)] : fields, ...extra };
}

export const CONNECT_PROVIDERS: ConnectProvider[] = [
  provider('openrouter', 'OpenRouter', true, key(undefined, 'sk-or-...')),
  provider('openai', 'OpenAI', true, key(undefined, 'sk-...')),
  provider('anthropic', 'Anthropic', true, key(undefined, 'sk-ant-...')),
  provider('github-copilot', 'GitHub Copilot', true, key('GitHub Token', 'ghp_...'), { storedAs: 'github' }),
  provider('google', 'Google', true, key('Google AI API key', 'AIza...')),
  provider('vercel', 'Vercel AI Gateway', true, key('Vercel API key')),
  provider('ollama', 'Ollama', true, [{ id: 'endpoint', label: 'Endpoint', placeholder: 'http://127.0.0.1:11434/v1' }], { badge: 'Local' }),
  provider('vllm', 'vLLM', true, [{ id: 'endpoint', label: 'Endpoint', placeholder: 'http://localhost:8000' }], { badge: 'Local' }),
  provider('mistral', 'Mistral', false, key()),
  provider('groq', 'Groq', false, key(undefined, 'gsk_...')),
  provider('cohere', 'Cohere', false, key()),
  provider('azure', 'Azure OpenAI', false, [
    { id: 'baseUrl', label: 'Base URL' },
    { id: 'deploymentName', label: 'Deployment Name' },
    { id: 'apiKey', label: 'API Key', secret: true },
  ]),
];

// The provider connected during this page's life.
let connected: string | null = null;
const listeners = new Set<() => void>();
function setConnected(name: string) {
  connected = name;
  for (const l of listeners) l();
}
const useConnected = () =>
  useSyncExternalStore(
    (l) => {
      listeners.add(l);
      return () => listeners.delete(l);
    },
    () => connected,
  );

export function ProviderConnectDialog({ open, onOpenChange }: { open: boolean; onOpenChange(open: boolean): void }) {
  const [search, setSearch] = useState('');
  const [chosen, setChosen] = useState<ConnectProvider | null>(null);
  const [values, setValues] = useState<Record<string, string>>({});
  const [busy, setBusy] = useState(false);

  const close = (next: boolean) => {
    if (!next) {
      setChosen(null);
      setValues({});
      setSearch('');
    }
    onOpenChange(next);
  };
  const needle = search.trim().toLowerCase();
  const matches = CONNECT_PROVIDERS.filter((p) => !needle || p.name.toLowerCase().includes(needle) || (p.description ?? '').toLowerCase().includes(needle));
  const ready = chosen !== null && chosen.fields.every((f) => (values[f.id] ?? '').trim() !== '');

  const connect = async () => {
    if (!chosen || !ready || busy) return;
    setBusy(true);
    const entry: Record<string, unknown> = { enabled: true };
    for (const f of chosen.fields) entry[f.id] = f.id === 'apiKey' ? encodeKey((values[f.id] ?? '').trim()) : (values[f.id] ?? '').trim();
    try {
      await patchConfig({ models: { providers: { [chosen.storedAs]: entry } } });
      toast({ title: 'Success', description: `${chosen.name} connected successfully` });
      setConnected(chosen.name);
      close(false);
    } catch {
      toast({ title: 'Error', description: `Failed to connect ${chosen.name}. Please try again.`, variant: 'destructive' });
    } finally {
      setBusy(false);
    }
  };

  const group = (title: string, list: ConnectProvider[]) =>
    list.length > 0 && (
      <div>
        <div className="mb-1 text-xs font-semibold uppercase text-muted-foreground">{title}</div>
        {list.map((p) => (
          <button key={p.id} type="button" className="flex w-full items-center gap-2 rounded px-2 py-1.5 text-left text-sm hover:bg-muted" onClick={() => setChosen(p)}>
            <ProviderLogo provider={p.storedAs} />
            {p.name}
            {p.badge && <span className="rounded bg-muted px-1.5 text-xs">{p.badge}</span>}
          </button>
        ))}
      </div>
    );

  return (
    <Dialog open={open} onOpenChange={close} title={chosen ? `Connect ${chosen.name}` : 'Connect provider'}>
      {chosen === null ? (
        <div className="space-y-3">
          <Input aria-label="Search providers" placeholder="Search providers" value={search} onChange={(e) => setSearch(e.target.value)} />
          {matches.length === 0 && <div className="text-sm text-muted-foreground">{`No providers found for “${search}”`}</div>}
          {group('Popular', matches.filter((p) => p.popular))}
          {group('Other', matches.filter((p) => !p.popular))}
        </div>
      ) : (
        <form
          className="space-y-3"
          onSubmit={(e) => {
            e.preventDefault();
            void connect();
          }}
        >
          {chosen.badge && <span className="rounded bg-muted px-1.5 text-xs">{chosen.badge}</span>}
          <p className="text-sm text-muted-foreground">{chosen.description ?? `Enter your ${chosen.name} API key to connect your account and use ${chosen.name} models in ZephraNox.`}</p>
          {chosen.fields.map((f) => (
            <div key={f.id} className="space-y-1">
              <label htmlFor={`connect-${f.id}`} className="text-sm font-medium">
                {f.label}
              </label>
              <Input
                id={`connect-${f.id}`}
                type={f.secret ? 'password' : 'text'}
                autoComplete="off"
                placeholder={f.placeholder ?? ''}
                value={values[f.id] ?? ''}
                onChange={(e) => setValues((v) => ({ ...v, [f.id]: e.target.value }))}
              />
            </div>
          ))}
          <div className="flex justify-between">
            <Button
              onClick={() => {
                setChosen(null);
                setValues({});
              }}
            >
              Back
            </Button>
            <Button type="submit" variant="primary" disabled={!ready || busy}>
              {busy ? 'Connecting…' : 'Connect'}
            </Button>
          </div>
        </form>
      )}
    </Dialog>
  );
}

export function ProviderButton({ className }: { className: string }) {
  const name = useConnected();
  const [open, setOpen] = useState(false);
  return (
    <>
      <button type="button" className={className} title={name ? `Provider: ${name}` : 'Connect an AI provider'} onClick={() => setOpen(true)}>
        {name ?? 'Connect provider'}
      </button>
      <ProviderConnectDialog open={open} onOpenChange={setOpen} />
    </>
  );
}
