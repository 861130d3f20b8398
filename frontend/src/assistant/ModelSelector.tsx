// The model selector of the chat's input bar and the investigation dialog:
// the enabled models by provider, a search, a card of details on hover.
import * as HoverCard from '@radix-ui/react-hover-card';
import * as Popover from '@radix-ui/react-popover';
import { useMemo, useRef, useState } from 'react';
import { useNavigate } from 'react-router-dom';
import type { ModelRecord } from '@/orchestrator';
import { PROVIDER_LOGO_BASE_URL } from '@/shared/addresses';
import { useModels } from './ModelsProvider';

const PROVIDER_NAMES: Record<string, string> = {
  openai: 'OpenAI', anthropic: 'Anthropic', google: 'Google', openrouter: 'OpenRouter', deepseek: 'DeepSeek', xai: 'xAI', mistral: 'Mistral',
  groq: 'Groq', cohere: 'Cohere', meta: 'Meta', ollama: 'Ollama', vllm: 'vLLM', azure: 'Azure', perplexity: 'Perplexity', together: 'Together',
  local: 'Local',
};

export function providerName(id: string): string {
  return PROVIDER_NAMES[id] ?? (id ? id[0]!.toUpperCase() + id.slice(1) : id);
}

export function ProviderLogo({ provider }: { provider: string }) {
  const [failed, setFailed] = useState(false);
  if (failed || !provider) {
    return (
      <span aria-hidden="true" className="inline-flex h-4 w-4 items-center justify-center rounded bg-muted text-[10px] font-bold">
        {(provider[0] ?? '?').toUpperCase()}
      </span>
    );
  }
  return <img alt="" className="h-4 w-4" src={`${PROVIDER_LOGO_BASE_URL}/${encodeURIComponent(provider)}.svg`} onError={() => setFailed(true)} />;
}

// The enabled models matching the text, grouped by provider display name;
// groups and names sorted.
export function groupModels(models: readonly ModelRecord[], query: string): { provider: string; models: ModelRecord[] }[] {
  const q = query.trim().toLowerCase();
  const groups = new Map<string, ModelRecord[]>();
  for (const m of models) {
    const provider = providerName(m.provider_id);
    const name = m.name ?? m.id;
    if (q && !name.toLowerCase().includes(q) && !provider.toLowerCase().includes(q) && !m.provider_id.toLowerCase().includes(q)) continue;
    groups.set(provider, [...(groups.get(provider) ?? []), m]);
  }
  return [...groups.entries()]
    .sort(([a], [b]) => a.localeCompare(b))
    .map(([provider, list]) => ({ provider, models: list.sort((a, b) => (a.name ?? a.id).localeCompare(b.name ?? b.id)) }));
}

function ModelCard({ model }: { model: ModelRecord }) {
  const cost = model.cost as { input?: number; output?: number } | undefined;
  const limit = model.limit as { context?: number; output?: number } | undefined;
  return (
    <div className="space-y-1 text-xs">
      <div className="font-semibold">{model.name ?? model.id}</div>
      <div className="text-muted-foreground">{model.full_id}</div>
      {cost && <div>{`Cost: $${cost.input ?? 0} / $${cost.output ?? 0} per million tokens`}</div>}
      {limit?.context !== undefined && <div>{`Context: ${limit.context} tokens`}</div>}
      <div>
        {[model.reasoning && 'Reasoning', model.tool_call && 'Tools', model.attachment && 'Attachments'].filter(Boolean).join(' · ')}
      </div>
      {typeof model.knowledge === 'string' && <div>{`Knowledge: ${model.knowledge}`}</div>}
    </div>
  );
}

export function ModelSelector({ value, onChange }: { value?: string; onChange?(fullId: string): void }) {
  const { enabledModels, selectedModel, setSelectedModel, refreshModels, error } = useModels();
  const navigate = useNavigate();
  const [open, setOpen] = useState(false);
  const [query, setQuery] = useState('');
  const [active, setActive] = useState(0);
  const search = useRef<HTMLInputElement>(null);
  const current = value ?? selectedModel;
  const chosen = enabledModels.find((m) => m.full_id === current);
  const groups = useMemo(() => groupModels(enabledModels, query), [enabledModels, query]);
  const flat = groups.flatMap((g) => g.models);

  const choose = (m: ModelRecord) => {
    if (onChange) onChange(m.full_id);
    else setSelectedModel(m.full_id);
    setOpen(false);
  };

  return (
    <Popover.Root
      open={open}
      onOpenChange={(next) => {
        setOpen(next);
        if (next) {
          setQuery('');
          setActive(0);
          void refreshModels();
        }
      }}
    >
      <Popover.Trigger asChild>
        <button type="button" aria-label="Select model" className="inline-flex max-w-[12rem] items-center gap-1 rounded px-1.5 py-1 text-xs hover:bg-muted">
          {chosen && <ProviderLogo provider={chosen.provider_id} />}
          <span className="truncate">{chosen ? (chosen.name ?? chosen.id) : current || 'Select model'}</span>
        </button>
      </Popover.Trigger>
      <Popover.Portal>
        <Popover.Content
          side="top"
          align="start"
          sideOffset={6}
          onOpenAutoFocus={(e) => {
            e.preventDefault();
            search.current?.focus();
          }}
          className="z-[80] w-72 rounded-md border border-border bg-background p-1 text-foreground shadow-xl"
        >
          <input
            ref={search}
            placeholder="Search..."
            aria-label="Search models"
            value={query}
            onChange={(e) => {
              setQuery(e.target.value);
              setActive(0);
            }}
            onKeyDown={(e) => {
              if (e.key === 'ArrowDown') {
                e.preventDefault();
                setActive((a) => Math.min(a + 1, flat.length - 1));
              } else if (e.key === 'ArrowUp') {
                e.preventDefault();
                setActive((a) => Math.max(a - 1, 0));
              } else if (e.key === 'Enter' && flat[active]) {
                e.preventDefault();
                choose(flat[active]!);
              }
            }}
            className="mb-1 w-full rounded border border-border bg-transparent px-2 py-1 text-xs outline-none"
          />
          {error && <div className="px-2 py-1 text-xs text-red-500">{error}</div>}
          <div role="listbox" aria-label="Models" className="max-h-72 overflow-y-auto">
            {flat.length === 0 && !error && <div className="px-2 py-2 text-xs text-muted-foreground">No models found</div>}
            {groups.map((g) => (
              <div key={g.provider} role="group" aria-label={g.provider}>
                <div className="px-2 pt-1 text-[10px] font-semibold uppercase text-muted-foreground">{g.provider}</div>
                {g.models.map((m) => {
                  const index = flat.indexOf(m);
                  return (
                    <HoverCard.Root key={m.full_id} openDelay={400}>
                      <HoverCard.Trigger asChild>
                        <div
                          role="option"
                          aria-selected={m.full_id === current}
                          onMouseEnter={() => setActive(index)}
                          onClick={() => choose(m)}
                          className={`flex cursor-pointer items-center gap-2 rounded px-2 py-1 text-xs ${index === active ? 'bg-muted' : ''}`}
                        >
                          <ProviderLogo provider={m.provider_id} />
                          <span className="flex-1 truncate">{m.name ?? m.id}</span>
                          {m.status === 'beta' && <span className="rounded bg-sky-500/20 px-1 text-[10px]">Beta</span>}
                          {m.status === 'deprecated' && <span className="rounded bg-amber-500/20 px-1 text-[10px]">Deprecated</span>}
                          {m.full_id === current && <span aria-label="Selected">✓</span>}
                        </div>
                      </HoverCard.Trigger>
                      <HoverCard.Portal>
                        <HoverCard.Content side="right" sideOffset={8} className="z-[90] w-60 rounded-md border border-border bg-background p-2 text-foreground shadow-lg">
                          <ModelCard model={m} />
                        </HoverCard.Content>
                      </HoverCard.Portal>
                    </HoverCard.Root>
                  );
                })}
              </div>
            ))}
          </div>
          <button
            type="button"
            className="mt-1 w-full rounded px-2 py-1 text-left text-xs hover:bg-muted"
            onClick={() => {
              setOpen(false);
              navigate('/settings/models');
            }}
          >
            Manage models
          </button>
        </Popover.Content>
      </Popover.Portal>
    </Popover.Root>
  );
}
