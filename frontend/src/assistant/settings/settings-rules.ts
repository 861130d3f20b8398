// Rules of the assistant's settings: model lists, key encoding, MCP
// configuration merges, marketplace entries and tool fields.
import type { ModelRecord } from '@/orchestrator';

type Obj = Record<string, unknown>;
const isObj = (v: unknown): v is Obj => typeof v === 'object' && v !== null && !Array.isArray(v);

// Keys are stored in standard Base64 of their UTF-8 bytes.
export function encodeKey(text: string): string {
  let binary = '';
  for (const byte of new TextEncoder().encode(text)) binary += String.fromCharCode(byte);
  return btoa(binary);
}

// The models screen's input cost, dollars per million tokens.
export function inputCost(cost: unknown): string {
  const n = isObj(cost) ? Number(cost.input ?? 0) : 0;
  if (!n) return 'Free';
  return `$${n < 1 ? n.toFixed(3) : n.toFixed(2)}/M`;
}

// Every model of the full list, plus each enabled one missing there, marked "Custom".
export function shownModels(all: readonly ModelRecord[], enabled: readonly ModelRecord[]): ModelRecord[] {
  const known = new Set(all.map((m) => m.full_id));
  return [...all, ...enabled.filter((m) => !known.has(m.full_id)).map((m) => ({ ...m, enabled: true, status: 'Custom' }))];
}

export function filterModels(models: readonly ModelRecord[], search: string): ModelRecord[] {
  const needle = search.trim().toLowerCase();
  if (!needle) return models.slice();
  return models.filter((m) => [m.name ?? m.id, m.provider_id, m.full_id].some((t) => String(t).toLowerCase().includes(needle)));
}

export interface AgentChoice {
  provider: string;
  model: string;
}

// How an agent's mapping reads in its row.
export function agentChoiceText(choice: AgentChoice | undefined, models: readonly ModelRecord[]): string {
  if (!choice || (choice.provider === 'default' && !choice.model)) return 'Default';
  if (!choice.model) return `${choice.provider} (Default)`;
  const model = models.find((m) => m.provider_id === choice.provider && m.id === choice.model);
  return model ? `${model.provider_id}/${model.name ?? model.id}` : choice.model;
}

// ---- MCP ----------------------------------------------------------------

export interface EditedServer {
  name: string;
  originalName?: string;
  type: 'sse' | 'command';
  url?: string;
  command?: string;
  args?: string;
  env?: Record<string, string>;
}

export const splitArgs = (text: string) => text.split(/\s+/).filter((p) => p !== '');

// Saving one server keeps the others as they are: a new server starts
// disabled, an edited one keeps its flag and its other members, a renamed
// one leaves its old name.
export function mergeServer(config: { mcpServers?: Obj } | undefined, edited: EditedServer): { mcpServers: Obj } {
  const servers: Obj = { ...(isObj(config?.mcpServers) ? config.mcpServers : {}) };
  const previousName = edited.originalName ?? edited.name;
  const previous = isObj(servers[previousName]) ? (servers[previousName] as Obj) : undefined;
  if (edited.originalName && edited.originalName !== edited.name) delete servers[edited.originalName];
  const enabled = previous ? previous.enabled === true : false;
  const base = { ...(previous ?? {}) };
  delete base.url;
  delete base.command;
  delete base.args;
  delete base.env;
  servers[edited.name] =
    edited.type === 'sse'
      ? { ...base, url: edited.url ?? '', transport: 'sse', enabled }
      : { ...base, command: edited.command ?? '', args: splitArgs(edited.args ?? ''), env: edited.env ?? {}, transport: 'stdio', enabled };
  return { mcpServers: servers };
}

// An env map whose masked (untouched) values keep what is stored.
export function keepEnv(stored: Obj | undefined, typed: Record<string, string | undefined>): Record<string, string> {
  const out: Record<string, string> = {};
  for (const [name, value] of Object.entries(typed)) {
    if (value !== undefined) out[name] = value;
    else if (stored && typeof stored[name] === 'string') out[name] = stored[name] as string;
  }
  return out;
}

export interface MarketplaceServer {
  slug: string;
  name?: string;
  description?: string;
  category?: string;
  tags?: string[];
  creator?: string;
  repository?: string;
  configuration?: Obj;
}

const SLUG = /^[a-z0-9][a-z0-9-]*$/;

// Only entries with a plain slug and a command with string arguments, or an
// http(s) address, are offered.
export function offeredEntry(entry: unknown): entry is MarketplaceServer {
  if (!isObj(entry) || typeof entry.slug !== 'string' || !SLUG.test(entry.slug)) return false;
  const c = entry.configuration;
  if (c === undefined) return true;
  if (!isObj(c)) return false;
  if (c.command !== undefined) {
    if (typeof c.command !== 'string' || c.command.trim() === '') return false;
    if (c.args !== undefined && !(Array.isArray(c.args) && c.args.every((a) => typeof a === 'string'))) return false;
    if (c.env !== undefined && !(isObj(c.env) && Object.values(c.env).every((v) => typeof v === 'string'))) return false;
    return true;
  }
  if (typeof c.url !== 'string') return false;
  try {
    const u = new URL(c.url);
    return u.protocol === 'http:' || u.protocol === 'https:';
  } catch {
    return false;
  }
}

export const isLocalEntry = (entry: MarketplaceServer) => isObj(entry.configuration) && entry.configuration.command !== undefined;

// The preview's text; the server starts switched off.
export function marketplacePreview(entry: MarketplaceServer): string {
  const configuration = entry.configuration ?? { command: 'npx', args: ['-y', `@modelcontextprotocol/server-${entry.slug}`], env: {} };
  return JSON.stringify({ mcpServers: { [entry.slug]: { ...configuration, enabled: false } } }, null, 2);
}

// "Add Manually" and the marketplace: the text must parse as JSON with an
// "mcpServers" object.
export function parseServersText(text: string): { servers: Obj } | { error: string } {
  let parsed: unknown;
  try {
    parsed = JSON.parse(text);
  } catch (e) {
    return { error: `Invalid JSON: ${e instanceof Error ? e.message : String(e)}` };
  }
  if (!isObj(parsed) || !isObj(parsed.mcpServers)) return { error: 'The configuration needs an "mcpServers" object.' };
  return { servers: parsed.mcpServers };
}

export function mergeServers(config: { mcpServers?: Obj } | undefined, added: Obj): { mcpServers: Obj } {
  return { mcpServers: { ...(isObj(config?.mcpServers) ? config.mcpServers : {}), ...added } };
}

// ---- Tool fields ----------------------------------------------------------

// "username:password" is stored as an object when both parts are given.
export function parseBasicAuth(text: string): { username: string; password: string } | '' {
  const colon = text.indexOf(':');
  if (colon < 0) return '';
  const username = text.slice(0, colon);
  const password = text.slice(colon + 1);
  return username && password ? { username, password } : '';
}

export const SECRET_FIELDS = new Set(['token', 'api_token', 'key']);

// A tool's fields to write: typed ones replace, untouched secrets (undefined)
// keep what is stored, fields outside the tool's list are dropped.
export function toolFields(fields: readonly string[], stored: Obj, typed: Record<string, string | undefined>): Obj {
  const out: Obj = {};
  for (const field of fields) {
    const value = typed[field];
    if (value === undefined) {
      if (stored[field] !== undefined) out[field] = stored[field];
    } else if (field === 'basic_auth') {
      out[field] = parseBasicAuth(value);
    } else {
      out[field] = value;
    }
  }
  return out;
}
