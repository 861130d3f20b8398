// The chat's rules that need no page: the records of a conversation, the
// request that a send makes, the display text of a failure, the check that
// a command may run, what goes to a terminal, the text of a tool's output,
// the token gauge and the ages of the history menu.
import { parse } from 'shell-quote';
import type { ResourceContext, StructuredContent } from './DrawerProvider';
import type { ContextRecord } from '@/service/contexts';

export type Role = 'user' | 'assistant';

export interface ChatEvent {
  type: string;
  timestamp: number;
  textPosition: number;
  data: Record<string, unknown>;
}

export interface ChatMessage {
  role: Role;
  content: string;
  events: ChatEvent[];
}

export interface Todo {
  id: string;
  content: string;
  status: string;
  priority?: string;
}

export type ReasoningEffort = 'low' | 'medium' | 'high';

export const DEFAULT_CHAT_MODEL = 'openai/gpt-4o-mini';

export function isRecord(value: unknown): value is Record<string, unknown> {
  return typeof value === 'object' && value !== null && !Array.isArray(value);
}

// ---- The chat request -----------------------------------------------------

export interface RequestInput {
  message: string;
  // The messages before this one.
  history: readonly ChatMessage[];
  model: string;
  context: ContextRecord | null;
  // The send path carries the kubeconfig; a resend leaves it out.
  withKubeconfig: boolean;
  resources: readonly ResourceContext[];
  structured: readonly StructuredContent[];
  autoApprove: boolean;
  effort: ReasoningEffort;
  sessionId: string | null;
}

export interface ChatFile {
  resource_name: string;
  resource_content: string;
}

export function requestFiles(resources: readonly ResourceContext[], structured: readonly StructuredContent[]): ChatFile[] {
  return [
    ...resources.map((r) => ({ resource_name: `${r.resourceType}/${r.resourceName}`, resource_content: r.resourceContent ?? '' })),
    ...structured.map((s, i) => ({ resource_name: `structured_content_${s.title || `item_${i + 1}`}`, resource_content: s.content })),
  ];
}

// The members in the order the orchestrator reads them.
export function buildChatRequest(input: RequestInput): Record<string, unknown> {
  const request: Record<string, unknown> = {
    message: input.message,
    chat_history: input.history.slice(-5).map(({ role, content }) => ({ role, content })),
    model: input.model,
  };
  if (input.context) {
    request.kubecontext = input.context.name;
    const kubeconfig = input.context.meta_data?.origin?.kubeconfig;
    if (input.withKubeconfig && kubeconfig !== undefined) request.kubeconfig = kubeconfig;
  }
  const files = requestFiles(input.resources, input.structured);
  if (files.length > 0) request.files = files;
  if (input.autoApprove) request.auto_approve = true;
  request.reasoning_effort = input.effort;
  if (input.sessionId) request.session_id = input.sessionId;
  return request;
}

// ---- Failure texts --------------------------------------------------------

// A Python-style dictionary as JSON text.
function pythonToJson(text: string): string {
  return text.replace(/'/g, '"').replace(/\bNone\b/g, 'null').replace(/\bTrue\b/g, 'true').replace(/\bFalse\b/g, 'false');
}

// Parses the first "{...}" of a text, read as a Python-style dictionary.
export function parseEmbeddedObject(text: string): Record<string, unknown> | null {
  const start = text.indexOf('{');
  const end = text.lastIndexOf('}');
  if (start < 0 || end <= start) return null;
  try {
    const value: unknown = JSON.parse(pythonToJson(text.slice(start, end + 1)));
    return isRecord(value) ? value : null;
  } catch {
    return null;
  }
}

export function errorDisplayText(message: string): string {
  const embedded = parseEmbeddedObject(message);
  if (embedded) {
    const error = embedded.error;
    if (isRecord(error) && typeof error.message === 'string') return error.message;
    if (typeof embedded.message === 'string') return embedded.message;
  }
  const coded = /Error[\s\S]*?:[\s\S]*?Error code:\s*\d+\s*-\s*([\s\S]*)$/.exec(message) ?? /Error code:\s*\d+\s*-\s*([\s\S]*)$/.exec(message);
  if (coded?.[1] !== undefined && coded[1].trim() !== '') return coded[1].trim();
  return message;
}

// ---- Commands ---------------------------------------------------------------
//
// The one rule for every road that runs a command: typed text, a code block's
// "Run" and the assistant's tool calls whose approval the page gives. A
// command is read after its tool's global flags; read-only mode lets through
// only a known list of reading commands, and anything else (an unknown verb,
// an unknown flag before the verb) counts as changing.

export const ONLY_KUBECTL = 'Only kubectl commands can be executed';
export const RECON_REFUSED = 'Recon Mode';

type Tool = 'kubectl' | 'helm';

interface ToolRules {
  // Global flags that take their value as the next word (or after "=").
  value: ReadonlySet<string>;
  // Global flags that take none (or an explicit "=true" / "=false").
  plain: ReadonlySet<string>;
  // Reading commands: a verb alone, or "verb sub" for the verbs whose subcommand decides.
  reading: ReadonlySet<string>;
  withSub: ReadonlySet<string>;
}

// kubectl's global flags, as `kubectl options` lists them.
const KUBECTL: ToolRules = {
  value: new Set([
    '--as', '--as-group', '--as-uid', '--cache-dir', '--certificate-authority', '--client-certificate', '--client-key', '--cluster',
    '--context', '--kubeconfig', '--log-flush-frequency', '-n', '--namespace', '--password', '--profile', '--profile-output',
    '--request-timeout', '-s', '--server', '--tls-server-name', '--token', '--user', '--username', '-v', '--v', '--vmodule',
  ]),
  plain: new Set(['--disable-compression', '--insecure-skip-tls-verify', '--match-server-version', '--warnings-as-errors']),
  reading: new Set([
    'get', 'describe', 'logs', 'top', 'explain', 'api-resources', 'api-versions', 'version', 'cluster-info', 'events',
    'auth can-i', 'auth whoami', 'config view', 'config get-contexts', 'config current-context',
  ]),
  withSub: new Set(['auth', 'config']),
};

// helm's global flags, as `helm --help` lists them; "ls" and "hist" are helm's own names for
// list and history.
const HELM: ToolRules = {
  value: new Set([
    '--burst-limit', '--color', '--colour', '--content-cache', '--kube-apiserver', '--kube-as-group', '--kube-as-user', '--kube-ca-file',
    '--kube-context', '--kube-tls-server-name', '--kube-token', '--kubeconfig', '-n', '--namespace', '--qps', '--registry-config',
    '--repository-cache', '--repository-config',
  ]),
  plain: new Set(['--debug', '--kube-insecure-skip-tls-verify']),
  reading: new Set(['list', 'ls', 'status', 'get', 'history', 'hist', 'show', 'search', 'repo list', 'version']),
  withSub: new Set(['repo']),
};

const TOOLS: Record<Tool, ToolRules> = { kubectl: KUBECTL, helm: HELM };

// Flags that make a command more than a read of the cluster, wherever they stand on the line:
// they write local files, read local files into the request, or send the user's credentials
// somewhere other than the cluster as configured. Each entry says why; `value` says whether the
// flag takes a value, `when` narrows it to some values or verbs. A command with one of them is
// changing: it is confirmed first, and refused in read-only mode.
interface Effect {
  why: string;
  value: boolean;
  when?: (value: string | undefined, verb: string) => boolean;
}

const fileTemplate = (value: string | undefined) => value !== undefined && /(^|-)file($|=)|^templatefile/.test(value);

// kubectl: every global flag of `kubectl options` is judged here, and the options of the reading
// verbs. Not listed, and so reading: -n, --context, --cluster, --user (entries of the user's own
// kubeconfig), --as, --as-group, --as-uid (impersonation the server decides on), --token,
// --username, --password (sent to the configured server only), --tls-server-name (the
// certificate is still checked against the cluster's authority), -v, --vmodule,
// --log-flush-frequency, --request-timeout, --disable-compression, --match-server-version,
// --warnings-as-errors; of the verbs, output formats, selectors, --watch, logs' --follow and
// --insecure-skip-tls-verify-backend (the API server's own call to the kubelet).
const KUBECTL_EFFECTS: Record<string, Effect> = {
  '--profile': { why: 'writes a profile to a local file (--profile-output)', value: true, when: (v) => v !== 'none' },
  '--profile-output': { why: 'names the local file a profile is written to', value: true },
  '--cache-dir': { why: 'writes the discovery and HTTP caches into the folder it names', value: true },
  '--kubeconfig': { why: 'reads servers and credentials from a local file it names', value: true },
  '--kuberc': { why: 'reads aliases and default flags from a local file it names', value: true },
  '--certificate-authority': { why: 'trusts the authority of a local file it names', value: true },
  '--client-certificate': { why: 'presents a certificate from a local file it names', value: true },
  '--client-key': { why: 'uses a key from a local file it names', value: true },
  '-s': { why: "sends the context's credentials to the server it names", value: true },
  '--server': { why: "sends the context's credentials to the server it names", value: true },
  '--insecure-skip-tls-verify': { why: 'sends the credentials without checking who receives them', value: false, when: (v) => v !== 'false' },
  '-f': { why: 'reads objects from a local file or an address it names', value: true, when: (_, verb) => verb !== 'logs' },
  '--filename': { why: 'reads objects from a local file or an address it names', value: true },
  '-k': { why: 'runs kustomize over a local folder it names', value: true },
  '--kustomize': { why: 'runs kustomize over a local folder it names', value: true },
  '-o': { why: 'reads a template from a local file it names', value: true, when: fileTemplate },
  '--output': { why: 'reads a template from a local file it names', value: true, when: fileTemplate },
  '--output-directory': { why: 'writes files into the folder it names', value: true },
  // Older kubectl took the logging library's flags; the ones that write files.
  '--log-file': { why: 'writes its log to the local file it names', value: true },
  '--log-dir': { why: 'writes its logs into the folder it names', value: true },
  // get's --raw is a path on the configured server, whatever address it is written as.
  '--raw': { why: "prints the kubeconfig's credentials in clear", value: false, when: (v, verb) => verb === 'config view' && v !== 'false' },
  '--flatten': { why: "prints the kubeconfig's credentials in clear", value: false, when: (v, verb) => verb === 'config view' && v !== 'false' },
};

// helm: the flags of its reading commands that name local files, other servers or credentials.
const HELM_EFFECTS: Record<string, Effect> = {
  '--kubeconfig': { why: 'reads servers and credentials from a local file it names', value: true },
  '--kube-apiserver': { why: "sends the context's credentials to the server it names", value: true },
  '--kube-ca-file': { why: 'trusts the authority of a local file it names', value: true },
  '--kube-insecure-skip-tls-verify': { why: 'sends the credentials without checking who receives them', value: false, when: (v) => v !== 'false' },
  '--repository-config': { why: 'reads repositories and their credentials from a local file it names', value: true },
  '--repository-cache': { why: 'writes downloaded indexes into the folder it names', value: true },
  '--registry-config': { why: 'reads registry credentials from a local file it names', value: true },
  '--content-cache': { why: 'writes downloaded charts into the folder it names', value: true },
  '--cert-file': { why: 'presents a certificate from a local file it names', value: true },
  '--key-file': { why: 'uses a key from a local file it names', value: true },
  '--ca-file': { why: 'trusts the authority of a local file it names', value: true },
  '--username': { why: 'sends credentials to the repository it names', value: true },
  '--password': { why: 'sends credentials to the repository it names', value: true },
  '--pass-credentials': { why: 'sends the repository credentials to every host', value: false, when: (v) => v !== 'false' },
  '--insecure-skip-tls-verify': { why: 'downloads without checking who answers', value: false, when: (v) => v !== 'false' },
};

const EFFECTS: Record<Tool, Record<string, Effect>> = { kubectl: KUBECTL_EFFECTS, helm: HELM_EFFECTS };

// Why a command line does more than read, or null: the first flag of the effects table found
// anywhere on it, in any spelling ("--flag value", "--flag=value", "-fvalue").
function localEffect(tool: Tool, words: readonly string[], verb: string): string | null {
  const table = EFFECTS[tool];
  for (let i = 1; i < words.length; i++) {
    const word = words[i]!;
    if (!word.startsWith('-') || word === '-' || word === '--') continue;
    const eq = word.indexOf('=');
    let name = eq > 0 ? word.slice(0, eq) : word;
    let value = eq > 0 ? word.slice(eq + 1) : undefined;
    if (!word.startsWith('--') && name.length > 2) {
      // A short flag with its value joined: "-sserver", "-s=server", "-ojsonpath-file=x".
      value = word.slice(word[2] === '=' ? 3 : 2);
      name = word.slice(0, 2);
    }
    const effect = table[name];
    if (!effect) continue;
    if (effect.value && value === undefined && i + 1 < words.length) value = words[i + 1];
    if (!effect.when || effect.when(value, verb)) return `${name} ${effect.why}`;
  }
  return null;
}

export interface CommandReading {
  tool: Tool;
  // The verb, with its subcommand where that decides ("auth can-i"); empty when none was found.
  verb: string;
  // True only for a command of the reading list with every flag before its verb known and no
  // flag of the effects table anywhere.
  reading: boolean;
  // Why a command of the reading list still counts as changing.
  effect?: string;
  // The words after the verb that are not flags: the type and the names the tool is given.
  args: string[];
}

// The index of a global flag's last word, or -1 for a flag the tool does not know.
function flagEnd(words: readonly string[], at: number, rules: ToolRules): number {
  const word = words[at]!;
  const eq = word.indexOf('=');
  const name = eq > 0 ? word.slice(0, eq) : word;
  if (rules.plain.has(name)) return eq < 0 || ['true', 'false'].includes(word.slice(eq + 1)) ? at : -1;
  if (rules.value.has(name)) return eq > 0 ? at : at + 1 < words.length ? at + 1 : -1;
  // A short flag with its value joined: "-v0", "-nprod".
  if (/^-[a-z]./.test(word) && rules.value.has(word.slice(0, 2))) return at;
  return -1;
}

// The next word from `at` that is not a global flag: -1 after an unknown flag.
function nextWord(words: readonly string[], at: number, rules: ToolRules): number {
  for (let i = at; i < words.length; i++) {
    if (!words[i]!.startsWith('-')) return i;
    const end = flagEnd(words, i, rules);
    if (end < 0) return -1;
    i = end;
  }
  return words.length;
}

// How a kubectl or helm command line reads; null for another program.
export function readCommand(words: readonly string[]): CommandReading | null {
  const tool = words[0];
  if (tool !== 'kubectl' && tool !== 'helm') return null;
  const rules = TOOLS[tool];
  const refused = (verb = ''): CommandReading => ({ tool, verb, reading: false, args: [] });
  const at = nextWord(words, 1, rules);
  if (at < 0 || at >= words.length) return refused();
  let verb = words[at]!;
  let rest = at + 1;
  if (rules.withSub.has(verb)) {
    const sub = nextWord(words, rest, rules);
    if (sub < 0 || sub >= words.length) return refused(verb);
    verb = `${verb} ${words[sub]}`;
    rest = sub + 1;
  }
  const args = words.slice(rest).filter((w) => !w.startsWith('-'));
  const effect = localEffect(tool, words, verb);
  if (effect) return { tool, verb, reading: false, args, effect };
  return { tool, verb, reading: rules.reading.has(verb), args };
}

// The words of a command line that is one plain program call (no operator, no expansion, no
// redirection, no control character); null for anything else.
export function commandWords(code: string): string[] | null {
  const command = code.trim();
  // eslint-disable-next-line no-control-regex
  if (command === '' || /[$`\u0000-\u001f\u007f-\u009f]/.test(command)) return null;
  let entries: ReturnType<typeof parse>;
  try {
    entries = parse(command);
  } catch {
    return null;
  }
  if (entries.length === 0 || entries.some((e) => typeof e !== 'string')) return null;
  return entries as string[];
}

// Whether a command only reads: true for a reading kubectl or helm command, false for any other
// text (a changing command, another program, a chain of commands).
export function isReadingCommand(code: string): boolean {
  const words = commandWords(code);
  return words !== null && readCommand(words)?.reading === true;
}

export type CommandVerdict =
  | { ok: true; command: string; words: string[]; reading: boolean; args: string[]; effect?: string }
  | { ok: false; reason: typeof ONLY_KUBECTL | typeof RECON_REFUSED };

// Whether the page may run a command: one plain kubectl invocation, in read-only mode only a
// reading one. `reading` says whether it may run without being confirmed.
export function checkCommand(code: string, readOnly: boolean): CommandVerdict {
  const words = commandWords(code);
  if (!words || words[0] !== 'kubectl') return { ok: false, reason: ONLY_KUBECTL };
  const read = readCommand(words)!;
  if (readOnly && !read.reading) return { ok: false, reason: RECON_REFUSED };
  return { ok: true, command: code.trim(), words, reading: read.reading, args: read.args, ...(read.effect ? { effect: read.effect } : {}) };
}

// The assistant's tools whose whole action is to run the command they are given.
export const COMMAND_TOOLS: ReadonlySet<string> = new Set(['shell', 'kubectl', 'helm']);

// Whether a tool call that asks for approval only reads: a tool of COMMAND_TOOLS that runs one
// reading kubectl or helm command. Any other tool may act whatever its arguments say, and a call
// without a command cannot be judged: both count as changing.
export function toolCallReads(tool: string, args: unknown): boolean {
  const command = isRecord(args) ? args.command : undefined;
  return COMMAND_TOOLS.has(tool) && typeof command === 'string' && isReadingCommand(command);
}

// The words that kubectl takes as the names of the objects a command acts on: those after the
// type word, or every word when the first is "type/name".
export function commandNames(args: readonly string[]): string[] {
  if (args.length === 0) return [];
  return args[0]!.includes('/') ? [...args] : args.slice(1);
}

// What "Send to Terminal" types: control characters dropped (tab and new
// line kept), and several lines wrapped as one bracketed paste so that no
// line runs before the user presses Enter.
export function terminalPaste(code: string): string {
  // eslint-disable-next-line no-control-regex
  const text = code.replace(/[\u0000-\u0008\u000b-\u001f\u007f-\u009f]/g, '').replace(/\n+$/, '');
  return text.includes('\n') ? `\u001b[200~${text}\u001b[201~` : text;
}

// ---- Tool output ------------------------------------------------------------

function objectText(value: Record<string, unknown>): string {
  if (typeof value.output === 'string') return value.output;
  if (typeof value.stdout === 'string') return `${value.stdout}\n${typeof value.stderr === 'string' ? value.stderr : ''}`;
  if (value.error !== undefined && value.error !== null && value.error !== '') return `Error: ${String(value.error)}`;
  if (value.output !== undefined) return typeof value.output === 'object' ? JSON.stringify(value.output, null, 2) : String(value.output);
  return JSON.stringify(value, null, 2);
}

export function toolOutputText(result: unknown): string {
  let value: unknown = result;
  if (typeof result === 'string') {
    value = result;
    try {
      value = JSON.parse(result);
    } catch {
      const single = /'output'\s*:\s*'((?:[^'\\]|\\.)*)'/.exec(result);
      if (single) value = single[1];
      else if (result.trim().startsWith('{') && result.trim().endsWith('}')) value = parseEmbeddedObject(result) ?? result;
    }
  }
  let text: string;
  if (isRecord(value)) text = objectText(value);
  else if (typeof value === 'string') text = value;
  else if (value === undefined || value === null) text = '';
  else text = JSON.stringify(value, null, 2);
  return text.replace(/\\n/g, '\n').replace(/\\t/g, '\t');
}

export const OUTPUT_LIMIT = 2000;

// The shown part of a long output: its first 50 lines.
export function truncatedOutput(text: string): { text: string; lines: number; truncated: boolean } {
  const lines = text.split('\n');
  if (text.length <= OUTPUT_LIMIT) return { text, lines: lines.length, truncated: false };
  return { text: `${lines.slice(0, 50).join('\n')}\n... (truncated)`, lines: lines.length, truncated: true };
}

export function shellCommandLabel(args: unknown): string | null {
  const command = isRecord(args) ? args.command : undefined;
  if (typeof command !== 'string') return null;
  return command.length > 60 ? `${command.slice(0, 60)}...` : command;
}

// ---- Token gauge ------------------------------------------------------------

export const CONTEXT_LIMIT = 128_000;

export function formatTokens(count: number): string {
  if (count >= 1_000_000) return `${(count / 1_000_000).toFixed(1)}M`;
  if (count >= 1_000) return `${(count / 1_000).toFixed(1)}K`;
  return String(count);
}

export function gaugePercent(tokens: { input: number; output: number }): number {
  return Math.round(((tokens.input + tokens.output) / CONTEXT_LIMIT) * 100);
}

export function gaugeLevel(percent: number): 'normal' | 'warning' | 'danger' {
  if (percent >= 80) return 'danger';
  if (percent >= 60) return 'warning';
  return 'normal';
}

// ---- History ------------------------------------------------------------------

export type HistoryGroup = 'Today' | 'Yesterday' | 'Past week' | 'Past month' | 'Older';

const DAY = 24 * 60 * 60 * 1000;

// The group of a session updated at `updatedMs`, against local midnight.
export function historyGroup(updatedMs: number, now: Date): HistoryGroup {
  const midnight = new Date(now.getFullYear(), now.getMonth(), now.getDate()).getTime();
  if (updatedMs >= midnight) return 'Today';
  if (updatedMs >= midnight - DAY) return 'Yesterday';
  if (updatedMs >= midnight - 7 * DAY) return 'Past week';
  if (updatedMs >= midnight - 30 * DAY) return 'Past month';
  return 'Older';
}

const MONTHS = ['Jan', 'Feb', 'Mar', 'Apr', 'May', 'Jun', 'Jul', 'Aug', 'Sep', 'Oct', 'Nov', 'Dec'];

export function historyAge(updatedMs: number, now: Date): string {
  const elapsed = now.getTime() - updatedMs;
  if (elapsed < 60_000) return 'Just now';
  if (elapsed < 60 * 60_000) return `${Math.floor(elapsed / 60_000)}m ago`;
  if (elapsed < DAY) return `${Math.floor(elapsed / (60 * 60_000))}h ago`;
  if (elapsed < 7 * DAY) return `${Math.floor(elapsed / DAY)}d ago`;
  const date = new Date(updatedMs);
  return `${MONTHS[date.getMonth()]} ${date.getDate()}`;
}

export function historyTitle(title: string): string {
  return title.length > 30 ? `${title.slice(0, 30)}...` : title;
}

export interface SessionSummary {
  id: string;
  title: string;
  status?: string;
  time?: { updated?: number };
}

export const HISTORY_ORDER: HistoryGroup[] = ['Today', 'Yesterday', 'Past week', 'Past month', 'Older'];

export function groupSessions(sessions: readonly SessionSummary[], now: Date): { group: HistoryGroup; sessions: SessionSummary[] }[] {
  const groups = new Map<HistoryGroup, SessionSummary[]>();
  for (const s of sessions) {
    const group = historyGroup((s.time?.updated ?? 0) * 1000, now);
    groups.set(group, [...(groups.get(group) ?? []), s]);
  }
  return HISTORY_ORDER.filter((g) => groups.has(g)).map((group) => ({ group, sessions: groups.get(group)! }));
}

// ---- Attachments ----------------------------------------------------------------

export function sameResource(a: ResourceContext, b: ResourceContext): boolean {
  return a.resourceType === b.resourceType && a.resourceName === b.resourceName && a.namespace === b.namespace;
}

// At most one entry per (type, name, namespace); an equal one replaces it.
export function withResource(list: readonly ResourceContext[], item: ResourceContext): ResourceContext[] {
  const at = list.findIndex((r) => sameResource(r, item));
  if (at < 0) return [...list, item];
  return list.map((r, i) => (i === at ? item : r));
}

export function withStructured(list: readonly StructuredContent[], item: StructuredContent): StructuredContent[] {
  return [...list, { content: item.content, title: item.title || `Paste${list.length + 1}` }];
}
