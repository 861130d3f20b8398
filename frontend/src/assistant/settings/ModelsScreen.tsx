// "/settings/models": every model by provider with its switch, the agent
// model mapping and the providers' keys. Stored keys are never read back
// into the page: a field only says that one is saved.
import * as Switch from '@radix-ui/react-switch';
import { useEffect, useMemo, useState } from 'react';
import { getConfig, patchConfig, type ModelRecord } from '@/orchestrator';
import { openExternalUrl } from '@/service';
import { PROVIDER_KEY_PAGES } from '@/shared/addresses';
import { toast } from '@/shared/notices/use-toast';
import { Button, Input } from '@/ui/dialog';
import { ProviderLogo, providerName } from '../ModelSelector';
import { useModels } from '../ModelsProvider';
import { agentChoiceText, encodeKey, filterModels, inputCost, shownModels, type AgentChoice } from './settings-rules';

type Obj = Record<string, unknown>;
const isObj = (v: unknown): v is Obj => typeof v === 'object' && v !== null && !Array.isArray(v);

function Section({ title, children }: { title: string; children: React.ReactNode }) {
  const [open, setOpen] = useState(false);
  return (
    <section className="rounded-lg border border-border">
      <button type="button" aria-expanded={open} className="flex w-full items-center justify-between p-4 text-left font-semibold" onClick={() => setOpen((o) => !o)}>
        {title}
        <span aria-hidden>{open ? '▾' : '▸'}</span>
      </button>
      {open && <div className="border-t border-border p-4">{children}</div>}
    </section>
  );
}

export function ModelsScreen() {
  const { allModels, enabledModels, loadAllModels, refreshModels, enableModel, disableModel } = useModels();
  const [search, setSearch] = useState('');
  const [openGroups, setOpenGroups] = useState<Set<string>>(new Set());
  useEffect(() => {
    void loadAllModels();
    void refreshModels();
  }, [loadAllModels, refreshModels]);

  const shown = useMemo(() => filterModels(shownModels(allModels, enabledModels), search), [allModels, enabledModels, search]);
  const groups = useMemo(() => {
    const by = new Map<string, ModelRecord[]>();
    for (const m of shown) by.set(m.provider_id, [...(by.get(m.provider_id) ?? []), m]);
    return [...by.entries()]
      .sort(([a], [b]) => a.localeCompare(b))
      .map(([provider, models]) => ({ provider, models: models.sort((x, y) => String(x.name ?? x.id).localeCompare(String(y.name ?? y.id))) }));
  }, [shown]);

  const flip = async (m: ModelRecord) => {
    try {
      if (m.enabled) await disableModel(m.provider_id, m.id);
      else await enableModel(m.provider_id, m.id);
    } catch {
      // The provider shows the failure.
    }
    await loadAllModels();
  };

  return (
    <div className="space-y-4 p-6">
      <div>
        <h1 className="text-2xl font-semibold">Models</h1>
        <p className="text-sm text-muted-foreground">Choose the models the assistant may use, which model each agent uses, and your providers' keys.</p>
      </div>
      <Input aria-label="Search models" placeholder="Search models by name or provider..." value={search} onChange={(e) => setSearch(e.target.value)} />
      {groups.length === 0 && search.trim() ? (
        <div className="py-6 text-center text-sm text-muted-foreground">
          {`No models found matching "${search}"`}
          <div>Try adjusting your search term</div>
        </div>
      ) : (
        <div className="divide-y divide-border rounded-lg border border-border" aria-label="Models by provider">
          {groups.map((g) => {
            const open = openGroups.has(g.provider) || search.trim() !== '';
            const enabled = g.models.filter((m) => m.enabled).length;
            return (
              <div key={g.provider} data-testid="provider-group">
                <button
                  type="button"
                  aria-expanded={open}
                  className="flex w-full items-center gap-2 p-3 text-left"
                  onClick={() => setOpenGroups((s) => new Set(s.has(g.provider) ? [...s].filter((x) => x !== g.provider) : [...s, g.provider]))}
                >
                  <ProviderLogo provider={g.provider} />
                  <span className="font-medium">{providerName(g.provider)}</span>
                  <span className="ml-auto text-xs text-muted-foreground" aria-label={`${providerName(g.provider)} enabled`}>{`${enabled}/${g.models.length}`}</span>
                </button>
                {open &&
                  g.models.map((m) => (
                    <button
                      key={m.full_id}
                      type="button"
                      data-testid="model-row"
                      aria-pressed={m.enabled === true}
                      className="flex w-full items-center gap-3 px-8 py-2 text-left text-sm hover:bg-muted/50"
                      onClick={() => void flip(m)}
                    >
                      <span className="w-4" aria-hidden>
                        {m.enabled ? '✓' : ''}
                      </span>
                      <span className="flex-1">{String(m.name ?? m.id)}</span>
                      {typeof m.status === 'string' && m.status && <span className="rounded bg-muted px-1.5 text-xs">{m.status}</span>}
                      <span className="text-xs text-muted-foreground">{inputCost(m.cost)}</span>
                    </button>
                  ))}
              </div>
            );
          })}
        </div>
      )}
      <Section title="Agent Model Configuration">
        <AgentModels models={enabledModels} />
      </Section>
      <Section title="API Keys">
        <ApiKeys />
      </Section>
    </div>
  );
}

const AGENTS: [string, string, string][] = [
  ['logAnalyzer', 'Log Analyzer', 'Analyzes pod logs'],
  ['eventAnalyzer', 'Event Analyzer', 'Analyzes Kubernetes events'],
  ['securityRemediator', 'Security Remediator', 'Security issue remediation'],
  ['investigationTask', 'Investigation Task', 'Deep cluster investigation'],
  ['chat', 'Chat', 'Interactive chat interface'],
];

function AgentModels({ models }: { models: ModelRecord[] }) {
  const [mapping, setMapping] = useState<Record<string, AgentChoice>>({});
  const [updated, setUpdated] = useState('');
  const [menu, setMenu] = useState('');
  const [search, setSearch] = useState('');
  useEffect(() => {
    getConfig()
      .then((doc) => setMapping(isObj(doc.agentModelMapping) ? (doc.agentModelMapping as Record<string, AgentChoice>) : {}))
      .catch(() => {});
  }, []);

  const choose = async (agent: string, choice: AgentChoice) => {
    setMenu('');
    const current = mapping[agent] ?? { provider: 'default', model: '' };
    if (current.provider === choice.provider && current.model === choice.model) return;
    try {
      await patchConfig({ agentModelMapping: { [agent]: choice } });
      setMapping((m) => ({ ...m, [agent]: choice }));
      setUpdated(agent);
      setTimeout(() => setUpdated((a) => (a === agent ? '' : a)), 2000);
    } catch {
      toast({ title: 'Error', description: 'Failed to update agent model', variant: 'destructive' });
    }
  };
  const needle = search.trim().toLowerCase();
  const matches = models.filter((m) => !needle || [String(m.name ?? m.id), m.provider_id, `${m.provider_id}/${String(m.name ?? m.id)}`].some((t) => t.toLowerCase().includes(needle)));
  return (
    <div className="space-y-3">
      {AGENTS.map(([id, name, description]) => (
        <div key={id} className="flex items-center gap-3" data-testid="agent-row">
          <div className="flex-1">
            <div className="font-medium">{name}</div>
            <div className="text-xs text-muted-foreground">{description}</div>
          </div>
          {updated === id && <span className="text-xs text-green-600">Updated</span>}
          <div className="relative">
            <Button aria-label={`Model for ${name}`} onClick={() => setMenu((m) => (m === id ? '' : id))}>
              {agentChoiceText(mapping[id], models)}
            </Button>
            {menu === id && (
              <div role="listbox" className="absolute right-0 z-20 mt-1 w-72 rounded-md border border-border bg-background p-1 shadow-lg">
                <input autoFocus aria-label="Search models" placeholder="Search models..." className="mb-1 w-full rounded border border-border bg-background px-2 py-1 text-sm" value={search} onChange={(e) => setSearch(e.target.value)} />
                <button type="button" role="option" aria-selected={false} className="block w-full rounded px-2 py-1 text-left text-sm hover:bg-muted" onClick={() => void choose(id, { provider: 'default', model: '' })}>
                  Default
                </button>
                {matches.length === 0 && <div className="px-2 py-1 text-sm text-muted-foreground">No models found</div>}
                {matches.map((m) => (
                  <button
                    key={m.full_id}
                    type="button"
                    role="option"
                    aria-selected={false}
                    className="block w-full rounded px-2 py-1 text-left text-sm hover:bg-muted"
                    onClick={() => void choose(id, { provider: m.provider_id, model: m.id })}
                  >
                    {`${m.provider_id}/${String(m.name ?? m.id)}`}
                  </button>
                ))}
              </div>
            )}
          </div>
        </div>
      ))}
      <p className="text-xs text-muted-foreground">Configure which model each agent should use. Set to "Default" to use openai/gpt-4o-mini.</p>
    </div>
  );
}

interface KeyProvider {
  id: string;
  name: string;
  heading: string;
  kind: 'key' | 'azure' | 'local';
  keyPlaceholder?: string;
  emptyKey?: string;
  savedText: string;
  failedText: string;
  defaultEndpoint?: string;
  endpointMissing?: string;
  endpointRequired?: string;
}

const KEY_PROVIDERS: KeyProvider[] = [
  { id: 'openai', name: 'OpenAI', heading: 'OpenAI API Key', kind: 'key', keyPlaceholder: 'sk-...', emptyKey: 'Please enter an OpenAI API key', savedText: 'OpenAI API key saved successfully', failedText: 'Failed to save OpenAI API key' },
  { id: 'anthropic', name: 'Anthropic', heading: 'Anthropic API Key', kind: 'key', keyPlaceholder: 'sk-ant-...', emptyKey: 'Please enter an Anthropic API key', savedText: 'Anthropic API key saved successfully', failedText: 'Failed to save Anthropic API key' },
  { id: 'google', name: 'Google', heading: 'Google API Key', kind: 'key', keyPlaceholder: 'Enter your Google AI Studio API Key', emptyKey: 'Please enter a Google API key', savedText: 'Google API key saved successfully', failedText: 'Failed to save Google API key' },
  { id: 'azure', name: 'Azure', heading: 'Azure API Key', kind: 'azure', savedText: 'Azure configuration saved successfully', failedText: 'Failed to save Azure configuration' },
  { id: 'ollama', name: 'Ollama', heading: 'Ollama', kind: 'local', defaultEndpoint: 'http://127.0.0.1:11434/v1', endpointMissing: 'Please enter an Ollama endpoint', endpointRequired: 'Please enter an Ollama endpoint to use this provider', savedText: 'Ollama configuration saved successfully', failedText: 'Failed to save Ollama configuration' },
  { id: 'vllm', name: 'vLLM', heading: 'vLLM', kind: 'local', defaultEndpoint: 'http://localhost:8000', endpointMissing: 'Please enter a vLLM endpoint', endpointRequired: 'Please enter a vLLM endpoint to use this provider', savedText: 'vLLM configuration saved successfully', failedText: 'Failed to save vLLM configuration' },
];

const patchProvider = (id: string, value: Obj) => patchConfig({ models: { providers: { [id]: value } } });

function ApiKeys() {
  const [stored, setStored] = useState<Record<string, Obj> | null>(null);
  useEffect(() => {
    getConfig()
      .then((doc) => {
        const models = isObj(doc.models) ? doc.models : {};
        setStored(isObj(models.providers) ? (models.providers as Record<string, Obj>) : {});
      })
      .catch(() => {
        setStored({});
        toast({ title: 'Error', description: 'Failed to load model configuration', variant: 'destructive' });
      });
  }, []);
  if (!stored) return <div className="text-sm text-muted-foreground">Loading...</div>;
  return (
    <div className="space-y-4">
      {KEY_PROVIDERS.map((p) => (
        <ProviderKeys key={p.id} provider={p} stored={stored[p.id] ?? {}} onStored={(value) => setStored((s) => ({ ...(s ?? {}), [p.id]: { ...(s?.[p.id] ?? {}), ...value } }))} />
      ))}
    </div>
  );
}

// One provider's switch and fields. Typed keys live only here until sent.
function ProviderKeys({ provider: p, stored, onStored }: { provider: KeyProvider; stored: Obj; onStored(value: Obj): void }) {
  const [enabled, setEnabled] = useState(stored.enabled === true);
  const [key, setKey] = useState('');
  const [show, setShow] = useState(false);
  const [baseUrl, setBaseUrl] = useState(typeof stored.baseUrl === 'string' ? stored.baseUrl : '');
  const [deployment, setDeployment] = useState(typeof stored.deploymentName === 'string' ? stored.deploymentName : '');
  const [endpoint, setEndpoint] = useState(typeof stored.endpoint === 'string' ? stored.endpoint : (p.defaultEndpoint ?? ''));
  const [saved, setSaved] = useState(false);
  const keySaved = typeof stored.apiKey === 'string' && stored.apiKey !== '';

  const fail = (description: string) => toast({ title: 'Error', description, variant: 'destructive' });
  // Why a change was not saved, where the request could say: the backend not running, for one.
  const failWith = (title: string, error: unknown) =>
    error instanceof Error && error.message ? toast({ title, description: error.message, variant: 'destructive' }) : fail(title);

  const flip = async (on: boolean) => {
    let value: Obj;
    if (p.kind === 'local') {
      if (on && !endpoint.trim()) {
        toast({ title: 'Endpoint Required', description: p.endpointRequired, variant: 'destructive' });
        return;
      }
      value = { enabled: on, endpoint: endpoint.trim() };
    } else if (p.kind === 'azure') {
      const complete = baseUrl.trim() && deployment.trim() && (key || keySaved);
      if (on && !complete) {
        setEnabled(true);
        return;
      }
      value = { enabled: on, ...(baseUrl ? { baseUrl } : {}), ...(deployment ? { deploymentName: deployment } : {}), ...(keySaved ? { apiKey: stored.apiKey } : {}) };
    } else {
      if (!keySaved) {
        setEnabled(on);
        return;
      }
      // The stored key goes back as it is: it is never decoded here.
      value = { enabled: on, apiKey: stored.apiKey, ...(baseUrl ? { baseUrl } : {}) };
    }
    setEnabled(on);
    try {
      await patchProvider(p.id, value);
      onStored(value);
      toast({ title: 'Success', description: `${p.name} provider ${on ? 'enabled' : 'disabled'}` });
    } catch (error) {
      setEnabled(!on);
      failWith(`Failed to update ${p.name} enabled state`, error);
    }
  };

  const save = async () => {
    let value: Obj;
    if (p.kind === 'key') {
      if (!key.trim()) return fail(p.emptyKey ?? '');
      value = { apiKey: encodeKey(key.trim()), enabled: true, ...(p.id === 'openai' && baseUrl.trim() ? { baseUrl: baseUrl.trim() } : {}) };
    } else if (p.kind === 'azure') {
      if (!baseUrl.trim() || !deployment.trim() || !(key.trim() || keySaved)) return fail('Please fill in all Azure configuration fields');
      value = { baseUrl: baseUrl.trim(), deploymentName: deployment.trim(), apiKey: key.trim() ? encodeKey(key.trim()) : stored.apiKey, enabled: true };
    } else {
      if (!endpoint.trim()) return fail(p.endpointMissing ?? '');
      value = { endpoint: endpoint.trim(), enabled: true };
    }
    try {
      await patchProvider(p.id, value);
      onStored(value);
      setKey('');
      setShow(false);
      setSaved(true);
      setTimeout(() => setSaved(false), 2000);
      toast({ title: 'Success', description: p.savedText });
    } catch (error) {
      failWith(p.failedText, error);
    }
  };

  const keyField = (label: string, id: string) => (
    <div className="space-y-1">
      <label htmlFor={id} className="text-sm font-medium">
        {label}
      </label>
      <div className="flex gap-2">
        <Input
          id={id}
          type={show ? 'text' : 'password'}
          autoComplete="off"
          placeholder={keySaved ? 'A key is saved; type a new one to replace it' : (p.keyPlaceholder ?? 'API key')}
          value={key}
          onChange={(e) => setKey(e.target.value)}
        />
        <Button small onClick={() => setShow((s) => !s)} aria-label={show ? 'Hide key' : 'Show key'}>
          {show ? 'Hide' : 'Show'}
        </Button>
      </div>
      {keySaved && <div className="text-xs text-muted-foreground">Key saved</div>}
    </div>
  );

  return (
    <div className="rounded-md border border-border p-3" data-testid={`provider-${p.id}`}>
      <div className="flex items-center gap-2">
        <ProviderLogo provider={p.id} />
        <span className="font-medium">{p.heading}</span>
        {p.kind === 'local' && <span className="text-xs text-muted-foreground">No API key required.</span>}
        <button type="button" className="text-xs text-primary" onClick={() => void openExternalUrl(PROVIDER_KEY_PAGES[p.id] ?? '')}>
          {p.kind === 'key' ? 'Get a key' : 'Website'}
        </button>
        <Switch.Root
          aria-label={`${p.name} enabled`}
          checked={enabled}
          onCheckedChange={(on) => void flip(on)}
          className="relative ml-auto h-5 w-9 rounded-full bg-muted data-[state=checked]:bg-primary"
        >
          <Switch.Thumb className="block h-4 w-4 translate-x-0.5 rounded-full bg-background transition-transform data-[state=checked]:translate-x-4" />
        </Switch.Root>
      </div>
      {enabled && (
        <div className="mt-3 space-y-2">
          {p.kind === 'key' && (
            <>
              {keyField(p.heading, `${p.id}-key`)}
              {p.id === 'openai' && (
                <div className="space-y-1">
                  <label htmlFor="openai-base" className="text-sm font-medium">
                    Override OpenAI Base URL (when using key)
                  </label>
                  <Input id="openai-base" placeholder="https://api.openai.com/v1" value={baseUrl} onChange={(e) => setBaseUrl(e.target.value)} />
                </div>
              )}
              <Button variant="primary" onClick={() => void save()}>
                Verify
              </Button>
            </>
          )}
          {p.kind === 'azure' && (
            <>
              <label className="block text-sm font-medium" htmlFor="azure-base">
                Base URL
              </label>
              <Input id="azure-base" value={baseUrl} onChange={(e) => setBaseUrl(e.target.value)} />
              <label className="block text-sm font-medium" htmlFor="azure-deployment">
                Deployment Name
              </label>
              <Input id="azure-deployment" value={deployment} onChange={(e) => setDeployment(e.target.value)} />
              {keyField('API Key', 'azure-key')}
              <Button variant="primary" onClick={() => void save()}>
                {saved ? 'Saved' : 'Save'}
              </Button>
            </>
          )}
          {p.kind === 'local' && (
            <>
              <label className="block text-sm font-medium" htmlFor={`${p.id}-endpoint`}>
                Endpoint
              </label>
              <Input id={`${p.id}-endpoint`} value={endpoint} onChange={(e) => setEndpoint(e.target.value)} />
              <Button variant="primary" onClick={() => void save()}>
                Save
              </Button>
            </>
          )}
        </div>
      )}
      {!enabled && p.kind === 'local' && (
        <div className="mt-2 space-y-1">
          <label className="block text-sm font-medium" htmlFor={`${p.id}-endpoint`}>
            Endpoint
          </label>
          <Input id={`${p.id}-endpoint`} value={endpoint} onChange={(e) => setEndpoint(e.target.value)} />
        </div>
      )}
    </div>
  );
}
