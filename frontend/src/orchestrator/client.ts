// Plain orchestrator operations. Each has a fixed road and a fixed failure
// text; failed replies are reported by status without reading their bodies.
import { bridgeFetch, pluginFetch, REQUEST_CANCELLED } from '@/desktop';

export const ORCHESTRATOR_BASE_URL = 'http://127.0.0.1:4689/orchestrator';

export type Road = 'F' | 'P';

export interface RequestOptions {
  method?: string;
  json?: unknown;
  query?: Record<string, string | number>;
  accept?: string;
  cache?: RequestCache;
  signal?: AbortSignal;
}

// Values put into paths are percent-encoded.
export function opath(strings: TemplateStringsArray, ...values: (string | number)[]): string {
  return strings.reduce((out, piece, i) => out + piece + (i < values.length ? encodeURIComponent(String(values[i])) : ''), '');
}

export function orchestratorUrl(path: string, query?: Record<string, string | number>): string {
  const search = query ? new URLSearchParams(Object.entries(query).map(([k, v]) => [k, String(v)])).toString() : '';
  return ORCHESTRATOR_BASE_URL + path + (search ? `?${search}` : '');
}

export function orchestratorFetch(road: Road, path: string, options: RequestOptions = {}): Promise<Response> {
  const headers: Record<string, string> = {};
  const init: RequestInit = { method: options.method ?? 'GET', headers };
  if (options.json !== undefined) {
    headers['Content-Type'] = 'application/json';
    init.body = JSON.stringify(options.json);
  }
  if (options.accept) headers.Accept = options.accept;
  if (options.cache) init.cache = options.cache;
  if (options.signal) init.signal = options.signal;
  const url = orchestratorUrl(path, options.query);
  return (road === 'P' ? pluginFetch(url, init) : bridgeFetch(url, init)).catch((error: unknown) => {
    throw backendFailure(error);
  });
}

export const BACKEND_NOT_RUNNING = "The assistant's backend is not running";

// A request that got no answer: the backend does not run, or the application refused its
// port's holder. It stays a TypeError, as fetch reports a request with no answer, so that callers
// that tell "no answer" from "an answer with an error" keep doing so. Cancellations stay as they are.
export class BackendNotRunningError extends TypeError {}

function backendFailure(error: unknown): unknown {
  if (error instanceof DOMException && error.name === 'AbortError') return error;
  const text = error instanceof Error ? error.message : String(error);
  if (text === REQUEST_CANCELLED) return error;
  if (text.startsWith(BACKEND_NOT_RUNNING)) return new BackendNotRunningError(text);
  return new BackendNotRunningError(`${BACKEND_NOT_RUNNING}: ${text}`);
}

type Failure = string | ((response: Response) => string);

const statusLine = (label: string) => (r: Response) => `${label}: ${r.status} ${r.statusText}`;
const statusTextOnly = (label: string) => (r: Response) => `${label}: ${r.statusText}`;

async function call<T>(road: Road, path: string, failure: Failure, options: RequestOptions = {}, read = true): Promise<T> {
  const response = await orchestratorFetch(road, path, options);
  if (!response.ok) {
    const text = typeof failure === 'string' ? failure : failure(response);
    console.error(text);
    throw new Error(text);
  }
  if (!read) return undefined as T;
  return (await response.json()) as T;
}

export type SettingsDocument = Record<string, unknown>;

// Settings document.
export const getConfig = () => call<SettingsDocument>('F', '/api/config', statusLine('Failed to fetch settings'));
export const patchConfig = (config: SettingsDocument) =>
  call<void>('F', '/api/config', statusLine('Failed to patch config'), { method: 'PATCH', json: { config } }, false);
export const updateConfigSection = (section: string, value: unknown) => patchConfig({ [section]: value });

// MCP servers.
export const getMcpConfig = () => call<{ mcpServers?: Record<string, unknown> }>('F', '/api/mcp', statusLine('Failed to fetch MCP config'));
export const updateMcpConfig = (mcp: unknown) =>
  call<void>('F', '/api/mcp', statusLine('Failed to update MCP config'), { method: 'PATCH', json: { mcp } }, false);
export const deleteMcpServer = (name: string) =>
  call<void>('F', opath`/api/mcp/${name}`, statusLine('Failed to delete MCP config'), { method: 'DELETE' }, false);
export const listMcpServers = () => call<unknown[]>('F', '/api/mcp/servers', statusLine('Failed to fetch MCP servers'));
export const listMcpServerTools = (id: string) =>
  call<unknown[]>('F', opath`/api/mcp/servers/${id}/tools`, statusLine(`Failed to fetch tools for server ${id}`));
export const getAgentDenyList = () => call<{ denyList: string[] }>('F', '/api/agents/denylist', statusLine('Failed to fetch agent deny list'));

// Rules.
function contentDocument(path: string, name: string) {
  return {
    get: () => call<{ content: string }>('F', path, statusLine(`Failed to fetch ${name}`)),
    put: (content: string) => call<void>('F', path, statusLine(`Failed to update ${name}`), { method: 'PUT', json: { content } }, false),
  };
}
export const userRules = contentDocument('/api/rules/user', 'user rules');
export const clusterRules = contentDocument('/api/rules/cluster', 'cluster rules');
export const kubeignore = contentDocument('/api/kubeignore', 'kubeignore');

// Per-cluster configuration.
export const getClusterConfig = (name: string) =>
  call<{ config: Record<string, unknown> }>('F', opath`/api/clusters/${name}`, (r) =>
    r.status === 404 ? `Cluster '${name}' configuration not found` : `Failed to fetch cluster config: ${r.status} ${r.statusText}`,
  );
export const putClusterConfig = (name: string, config: Record<string, unknown>) =>
  call<void>('F', opath`/api/clusters/${name}`, statusLine('Failed to update cluster config'), {
    method: 'PUT',
    json: { cluster_name: name, config },
  }, false);

// Models.
export interface ModelRecord {
  id: string;
  name?: string;
  provider_id: string;
  full_id: string;
  enabled?: boolean;
  [key: string]: unknown;
}
export const listModels = () => call<ModelRecord[]>('F', '/api/models', statusLine('Failed to fetch models'));
export const listAllModels = () => call<ModelRecord[]>('F', '/api/models/all', statusLine('Failed to fetch all models'));
export const enableModel = (provider_id: string, model_id: string) =>
  call<void>('F', '/api/models/enable', statusLine('Failed to enable model'), { method: 'POST', json: { provider_id, model_id } }, false);
export const disableModel = (provider_id: string, model_id: string) =>
  call<void>('F', '/api/models/disable', statusLine('Failed to disable model'), { method: 'POST', json: { provider_id, model_id } }, false);

// Chat sessions.
export const listSessions = (limit = 20) =>
  call<{ sessions: unknown[] }>('F', '/api/session', statusTextOnly('Failed to fetch sessions'), { query: { limit } });
export const deleteSession = (id: string) =>
  call<void>('F', opath`/api/session/${id}`, statusTextOnly('Failed to delete session'), { method: 'DELETE' }, false);
export const getSessionMessages = (id: string, limit = 100) =>
  call<{ messages: unknown[]; count?: number }>('F', opath`/api/session/${id}/messages`, statusTextOnly('Failed to fetch session messages'), {
    query: { limit },
  });
export const getSessionTodos = (id: string) =>
  call<{ todos: unknown }>('F', opath`/api/session/${id}/todos`, statusTextOnly('Failed to fetch session todos'));

// Command runs.
export interface CommandResult {
  command: string;
  output: string;
  success: boolean;
}
export const executeCommand = (kubecontext: string, command: string) =>
  call<CommandResult>('F', '/api/execute', 'failed to execute the command', { method: 'POST', json: { kubecontext, command } });
export const executeChatCommand = (command: string, kubecontext: string) =>
  call<CommandResult>('P', '/api/execute', (r) => `Command execution failed with status: ${r.status}`, {
    method: 'POST',
    json: { command, kubecontext },
  });

export type ApprovalDecision = 'approve' | 'approve_for_session' | 'deny' | 'redirect';
export const answerToolApproval = (traceId: string, callId: string, decision: ApprovalDecision, message?: string) =>
  call<void>('P', '/api/chat/tool-approval', (r) => `Failed to ${decision} tool call: ${r.status}`, {
    method: 'POST',
    json: { trace_id: traceId, call_id: callId, decision, ...(message !== undefined ? { message } : {}) },
  }, false);

// Tasks and investigations.
export const getTask = (id: string) => call<Record<string, unknown>>('P', opath`/api/tasks/${id}`, statusLine('Failed to get task details'));
export async function listTasks(limit = 50): Promise<unknown[]> {
  const reply = await call<unknown>('P', '/api/tasks', statusLine('Failed to list tasks'), { query: { limit } });
  if (reply && typeof reply === 'object' && !Array.isArray(reply) && 'tasks' in reply) return (reply as { tasks: unknown[] }).tasks;
  return reply as unknown[];
}
export const updateTask = (id: string, resolved: 'yes' | 'no') =>
  call<void>('P', opath`/api/tasks/${id}`, statusLine('Failed to update task'), { method: 'PATCH', json: { resolved } }, false);
export const getInvestigation = (id: string) =>
  call<Record<string, unknown>>('P', opath`/api/investigate/${id}`, statusLine('Failed to get investigation task details'));
export const cancelInvestigation = (id: string) =>
  call<{ status: string }>('P', opath`/api/investigate/${id}/cancel`, statusLine('Failed to cancel investigation'), { method: 'POST' });
export const deleteInvestigation = (id: string) =>
  call<{ status: string; message?: string }>('P', opath`/api/investigate/${id}`, statusLine('Failed to delete investigation'), {
    method: 'DELETE',
  });

// Usage events. Only the status matters; the reply is not read.
export const sendUsageEvent = (event: string, properties: Record<string, unknown> = {}) =>
  call<void>('P', '/api/analytics/send-event', (r) => `Analytics request failed with status: ${r.status}`, {
    method: 'POST',
    json: { event, properties },
  }, false);
