// The chat's rules that need no page: the records of a conversation, the
// request that a send makes, the display text of a failure, the check that
// a command may run, what goes to a terminal, the text of a tool's output,
// the token gauge and the ages of the history menu.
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
// "Run" and the assistant's tool calls whose approval the page gives. The line
// is split into words as a shell splits it, then read as kubectl and helm read
// their own arguments: flags before the verb, grouped short flags, values glued
// to a short flag or given after "=", "--" ending the flags, and flags after
// the positional arguments. A command only reads when its verb is on the
// reading list and every flag on it is known, for that verb, to leave the
// cluster and the machine as they are; anything else counts as changing.

export const ONLY_KUBECTL = 'Only kubectl commands can be executed';
export const RECON_REFUSED = 'Recon Mode';

type Tool = 'kubectl' | 'helm';

// The words of a command line as a POSIX shell splits them, and whether the shell would
// expand any of them further (globs, braces), which can turn a word into flags.
interface ShellWords {
  words: string[];
  expands: boolean;
}

// null for a line that is more than one plain program call: an operator, a redirection, an
// expansion, a comment, a control character or an open quote.
function shellWords(line: string): ShellWords | null {
  // eslint-disable-next-line no-control-regex
  if (/[\u0000-\u001f\u007f-\u009f]/.test(line)) return null;
  // A space other than " " (which another reader of the line may split on) or an invisible
  // format character (which may show the approval card words in another order).
  if (/(?! )[\p{Z}\p{Cf}]/u.test(line)) return null;
  const words: string[] = [];
  let expands = false;
  let word: string | null = null;
  // Per word: an unquoted "{" seen, so that a later unquoted "," or ".." makes a brace expansion.
  let brace = false;
  for (let i = 0; i < line.length; i++) {
    const c = line[i]!;
    if (c === ' ') {
      if (word !== null) words.push(word);
      word = null;
      brace = false;
      continue;
    }
    if (c === '$' || c === '`' || '|&;<>()'.includes(c)) return null;
    if (c === '#' && word === null) return null;
    if (c === "'") {
      const end = line.indexOf("'", i + 1);
      if (end < 0) return null;
      word = (word ?? '') + line.slice(i + 1, end);
      i = end;
      continue;
    }
    if (c === '"') {
      let text = '';
      let j = i + 1;
      for (; j < line.length && line[j] !== '"'; j++) {
        if (line[j] === '$' || line[j] === '`') return null;
        if (line[j] === '\\' && j + 1 < line.length && '"\\'.includes(line[j + 1]!)) j++;
        text += line[j];
      }
      if (j >= line.length) return null;
      word = (word ?? '') + text;
      i = j;
      continue;
    }
    if (c === '\\') {
      if (i + 1 >= line.length) return null;
      word = (word ?? '') + line[++i];
      continue;
    }
    if ('*?['.includes(c)) expands = true;
    if (c === '{') brace = true;
    if (brace && (c === ',' || (c === '.' && line[i + 1] === '.'))) expands = true;
    word = (word ?? '') + c;
  }
  if (word !== null) words.push(word);
  return { words, expands };
}

// ---- Flags, as the tools' flag parser reads them

// What a flag's value does: null when harmless, else why the command does more than read.
type Judge = (value: string) => string | null;

interface Flag {
  // Takes a value (the next word, or after "=" or glued to a short name); else a switch, whose
  // value is "true" unless given after "=".
  value: boolean;
  judge: Judge;
}

type Flags = ReadonlyMap<string, Flag>;

const BOOL_TRUE = new Set(['1', 't', 'T', 'TRUE', 'true', 'True']);
const BOOL_FALSE = new Set(['0', 'f', 'F', 'FALSE', 'false', 'False']);

const harmless: Judge = () => null;
const always = (why: string): Judge => () => why;
// A switch that changes something only when on.
const whenOn = (why: string): Judge => (v) => (BOOL_FALSE.has(v) ? null : why);

// Builds a table from entries "-n, --namespace" (both names) or "--raw".
function flags(entries: [names: string, value: boolean, judge?: Judge][]): Map<string, Flag> {
  const table = new Map<string, Flag>();
  for (const [names, value, judge = harmless] of entries) for (const name of names.split(', ')) table.set(name, { value, judge });
  return table;
}

function merged(...tables: Flags[]): Flags {
  return new Map(tables.flatMap((t) => [...t]));
}

// Output formats that only print; a "-file" format reads a template from a local file.
const printFormat =
  (formats: readonly string[]): Judge =>
  (v) => {
    const name = v.split('=')[0]!;
    return formats.includes(name) && (v.includes('=') ? /^(jsonpath|jsonpath-as-json|go-template|template|custom-columns)$/.test(name) : true)
      ? null
      : `-o ${v} is not an output format known only to print`;
  };

const KUBECTL_FORMATS = ['json', 'yaml', 'wide', 'name', 'jsonpath', 'jsonpath-as-json', 'go-template', 'template', 'custom-columns'];
const kubectlOutput = printFormat(KUBECTL_FORMATS);

const LOCAL_OBJECTS = 'reads objects from a local file or an address it names';

// kubectl's global flags, as `kubectl options` lists them. Harmless: entries of the user's own
// kubeconfig (-n, --context, --cluster, --user), impersonation the server decides on, a token or
// password sent to the configured server, the certificate's name (still checked against the
// cluster's authority), logging and time-outs.
const KUBECTL_GLOBAL = flags([
  ['-h, --help', false],
  ['--as', true],
  ['--as-group', true],
  ['--as-uid', true],
  ['--cache-dir', true, always('writes the discovery and HTTP caches into the folder it names')],
  ['--certificate-authority', true, always('trusts the authority of a local file it names')],
  ['--client-certificate', true, always('presents a certificate from a local file it names')],
  ['--client-key', true, always('uses a key from a local file it names')],
  ['--cluster', true],
  ['--context', true],
  ['--disable-compression', false],
  ['--insecure-skip-tls-verify', false, whenOn('sends the credentials without checking who receives them')],
  ['--kubeconfig', true, always('reads servers and credentials from a local file it names')],
  ['--log-flush-frequency', true],
  ['--match-server-version', false],
  ['-n, --namespace', true],
  ['--password', true],
  ['--profile', true, (v) => (v === 'none' ? null : 'writes a profile to a local file (--profile-output)')],
  ['--profile-output', true, always('names the local file a profile is written to')],
  ['--request-timeout', true],
  ['-s, --server', true, always("sends the context's credentials to the server it names")],
  ['--tls-server-name', true],
  ['--token', true],
  ['--user', true],
  ['--username', true],
  ['-v, --v', true],
  ['--vmodule', true],
  ['--warnings-as-errors', false],
]);

const TEMPLATE_FLAGS = flags([
  ['--allow-missing-template-keys', false],
  ['-o, --output', true, kubectlOutput],
  ['--show-managed-fields', false],
  // A template string; a template file is read only with a "-file" output format.
  ['--template', true],
]);

const FROM_FILES = flags([
  ['-f, --filename', true, always(LOCAL_OBJECTS)],
  ['-k, --kustomize', true, always('runs kustomize over a local folder it names')],
  ['-R, --recursive', false],
]);

// The reading verbs of kubectl with the flags of each, as `kubectl <verb> --help` lists them.
const KUBECTL_VERBS: ReadonlyMap<string, Flags> = new Map<string, Flags>([
  [
    'get',
    merged(
      TEMPLATE_FLAGS,
      FROM_FILES,
      flags([
        ['-A, --all-namespaces', false],
        ['--chunk-size', true],
        ['--field-selector', true],
        ['--ignore-not-found', false],
        ['-L, --label-columns', true],
        ['--no-headers', false],
        ['--output-watch-events', false],
        // A path on the configured server: the request keeps the server's address whatever
        // address the path is written as. Through the API server's proxy a GET reaches a
        // workload or a node, which may act on it; an encoded or dotted path cannot be judged.
        ['--raw', true, (v) => (/proxy|%|\.\.|\\/i.test(v) ? 'reaches a workload or a node through the API server, or a path that cannot be judged' : null)],
        ['-l, --selector', true],
        ['--server-print', false],
        ['--show-kind', false],
        ['--show-labels', false],
        ['--sort-by', true],
        ['--subresource', true],
        ['-w, --watch', false],
        ['--watch-only', false],
      ]),
    ),
  ],
  [
    'describe',
    merged(
      FROM_FILES,
      flags([
        ['-A, --all-namespaces', false],
        ['--chunk-size', true],
        ['-l, --selector', true],
        ['--show-events', false],
      ]),
    ),
  ],
  [
    'logs',
    flags([
      ['--all-containers', false],
      ['--all-pods', false],
      ['-c, --container', true],
      ['-f, --follow', false],
      ['--ignore-errors', false],
      // The API server's own call to the kubelet.
      ['--insecure-skip-tls-verify-backend', false],
      ['--limit-bytes', true],
      ['--max-log-requests', true],
      ['--pod-running-timeout', true],
      ['--prefix', false],
      ['-p, --previous', false],
      ['-l, --selector', true],
      ['--since', true],
      ['--since-time', true],
      ['--tail', true],
      ['--timestamps', false],
    ]),
  ],
  ...['pod', 'pods', 'po'].map((sub): [string, Flags] => [
    `top ${sub}`,
    flags([
      ['-A, --all-namespaces', false],
      ['--containers', false],
      ['--field-selector', true],
      ['--no-headers', false],
      ['-l, --selector', true],
      ['--sort-by', true],
      ['--sum', false],
      ['--use-protocol-buffers', false],
    ]),
  ]),
  ...['node', 'nodes', 'no'].map((sub): [string, Flags] => [
    `top ${sub}`,
    flags([
      ['--no-headers', false],
      ['-l, --selector', true],
      ['--show-capacity', false],
      ['--sort-by', true],
      ['--use-protocol-buffers', false],
    ]),
  ]),
  [
    'explain',
    flags([
      ['--api-version', true],
      ['-o, --output', true, (v) => (['plaintext', 'plaintext-openapiv2'].includes(v) ? null : `-o ${v} is not an output format known only to print`)],
      ['--recursive', false],
    ]),
  ],
  [
    'api-resources',
    flags([
      ['--api-group', true],
      ['--cached', false],
      ['--categories', true],
      ['--namespaced', false],
      ['--no-headers', false],
      ['-o, --output', true, kubectlOutput],
      ['--sort-by', true],
      ['--verbs', true],
    ]),
  ],
  ['api-versions', flags([])],
  [
    'version',
    flags([
      ['--client', false],
      ['-o, --output', true, kubectlOutput],
    ]),
  ],
  ['cluster-info', flags([])],
  [
    'cluster-info dump',
    merged(
      TEMPLATE_FLAGS,
      flags([
        ['-A, --all-namespaces', false],
        ['--namespaces', true],
        ['--output-directory', true, always('writes files into the folder it names')],
        ['--pod-running-timeout', true],
      ]),
    ),
  ],
  [
    'events',
    merged(
      TEMPLATE_FLAGS,
      flags([
        ['-A, --all-namespaces', false],
        ['--chunk-size', true],
        ['--for', true],
        ['--no-headers', false],
        ['--types', true],
        ['-w, --watch', false],
      ]),
    ),
  ],
  [
    'auth can-i',
    flags([
      ['-A, --all-namespaces', false],
      ['--list', false],
      ['--no-headers', false],
      ['-q, --quiet', false],
      ['--subresource', true],
    ]),
  ],
  ['auth whoami', TEMPLATE_FLAGS],
  [
    'config view',
    merged(
      TEMPLATE_FLAGS,
      flags([
        ['--flatten', false, whenOn("prints the kubeconfig's credentials in clear")],
        ['--merge', false],
        ['--minify', false],
        ['--raw', false, whenOn("prints the kubeconfig's credentials in clear")],
      ]),
    ),
  ],
  [
    'config get-contexts',
    flags([
      ['--no-headers', false],
      ['-o, --output', true, (v) => (v === 'name' ? null : `-o ${v} is not an output format known only to print`)],
    ]),
  ],
  ['config current-context', flags([])],
]);

const HELM_FORMAT: Judge = (v) => (['table', 'json', 'yaml'].includes(v) ? null : `-o ${v} is not an output format known only to print`);

// helm's global flags, as `helm --help` lists them.
const HELM_GLOBAL = flags([
  ['--burst-limit', true],
  ['--color', true],
  ['--colour', true],
  ['--content-cache', true, always('writes downloaded charts into the folder it names')],
  ['--debug', false],
  ['-h, --help', false],
  ['--kube-apiserver', true, always("sends the context's credentials to the server it names")],
  ['--kube-as-group', true],
  ['--kube-as-user', true],
  ['--kube-ca-file', true, always('trusts the authority of a local file it names')],
  ['--kube-context', true],
  ['--kube-insecure-skip-tls-verify', false, whenOn('sends the credentials without checking who receives them')],
  ['--kube-tls-server-name', true],
  ['--kube-token', true],
  ['--kubeconfig', true, always('reads servers and credentials from a local file it names')],
  ['-n, --namespace', true],
  ['--qps', true],
  ['--registry-config', true, always('reads registry credentials from a local file it names')],
  ['--repository-cache', true, always('writes downloaded indexes into the folder it names')],
  ['--repository-config', true, always('reads repositories and their credentials from a local file it names')],
]);

const REVISION = flags([['--revision', true]]);

// The flags of helm's show commands, which may download the chart they are given.
const HELM_SHOW = flags([
  ['--ca-file', true, always('trusts the authority of a local file it names')],
  ['--cert-file', true, always('presents a certificate from a local file it names')],
  ['--devel', false],
  ['--insecure-skip-tls-verify', false, whenOn('downloads without checking who answers')],
  ['--key-file', true, always('uses a key from a local file it names')],
  ['--keyring', true, always('reads keys from a local file it names')],
  ['--pass-credentials', false, whenOn('sends the repository credentials to every host')],
  ['--password', true, always('sends credentials to the repository it names')],
  ['--plain-http', false, whenOn('downloads over plain HTTP')],
  ['--repo', true, always('downloads from the repository it names')],
  ['--username', true, always('sends credentials to the repository it names')],
  ['--verify', false, whenOn('reads keys from a local keyring')],
  ['--version', true],
]);

const HELM_LIST = flags([
  ['-A, --all-namespaces', false],
  ['-d, --date', false],
  ['--deployed', false],
  ['--failed', false],
  ['-f, --filter', true],
  ['-m, --max', true],
  ['--no-headers', false],
  ['--offset', true],
  ['-o, --output', true, HELM_FORMAT],
  ['--pending', false],
  ['-r, --reverse', false],
  ['-l, --selector', true],
  ['-q, --short', false],
  ['--superseded', false],
  ['--time-format', true],
  ['--uninstalled', false],
  ['--uninstalling', false],
]);

const HELM_HISTORY = flags([
  ['--max', true],
  ['-o, --output', true, HELM_FORMAT],
]);

const HELM_REPO_LIST = flags([
  ['--no-headers', false],
  ['-o, --output', true, HELM_FORMAT],
]);

// The reading verbs of helm with their flags, as `helm <verb> --help` lists them; helm's own
// aliases (ls, hist, inspect) are listed as verbs of their own.
const HELM_VERBS: ReadonlyMap<string, Flags> = new Map<string, Flags>([
  ['list', HELM_LIST],
  ['ls', HELM_LIST],
  ['status', merged(REVISION, flags([['-o, --output', true, HELM_FORMAT]]))],
  ['get all', merged(REVISION, flags([['--template', true]]))],
  ['get hooks', REVISION],
  ['get manifest', REVISION],
  ['get metadata', merged(REVISION, flags([['-o, --output', true, HELM_FORMAT]]))],
  ['get notes', REVISION],
  ['get values', merged(REVISION, flags([['-a, --all', false], ['-o, --output', true, HELM_FORMAT]]))],
  ['history', HELM_HISTORY],
  ['hist', HELM_HISTORY],
  ...['show', 'inspect'].flatMap((show) =>
    ['all', 'chart', 'crds', 'readme', 'values'].map((sub): [string, Flags] => [
      `${show} ${sub}`,
      sub === 'values' ? merged(HELM_SHOW, flags([['--jsonpath', true]])) : HELM_SHOW,
    ]),
  ),
  [
    'search repo',
    flags([
      ['--devel', false],
      ['--fail-on-no-result', false],
      ['--max-col-width', true],
      ['-o, --output', true, HELM_FORMAT],
      ['-r, --regexp', false],
      ['--version', true],
      ['-l, --versions', false],
    ]),
  ],
  ['repo list', HELM_REPO_LIST],
  ['repo ls', HELM_REPO_LIST],
  [
    'version',
    flags([
      ['--short', false],
      ['--template', true],
    ]),
  ],
]);

interface ToolRules {
  global: Flags;
  verbs: ReadonlyMap<string, Flags>;
  // The verbs whose subcommand decides what they do.
  withSub: ReadonlySet<string>;
  // Why a positional word does more than read, or null.
  positional(verb: string, word: string): string | null;
  // Why a verb of the reading list does more than read whatever its flags, or null.
  verbEffect(verb: string): string | null;
}

const TOOLS: Record<Tool, ToolRules> = {
  kubectl: {
    global: KUBECTL_GLOBAL,
    verbs: KUBECTL_VERBS,
    withSub: new Set(['auth', 'config', 'top', 'cluster-info']),
    positional: () => null,
    // Without --raw kubectl hides tokens, passwords and key data, but not an auth provider's
    // client secret and tokens, an exec plugin's environment or a proxy address's password.
    verbEffect: (verb) => (verb === 'config view' ? "prints credentials of the kubeconfig that kubectl shows in clear" : null),
  },
  helm: {
    global: HELM_GLOBAL,
    verbs: HELM_VERBS,
    withSub: new Set(['get', 'show', 'inspect', 'search', 'repo']),
    // A chart given by address is downloaded from there.
    positional: (verb, word) => (/^(show|inspect) /.test(verb) && word.includes('://') ? `${word} is a chart downloaded from the address it names` : null),
    verbEffect: () => null,
  },
};

// One flag read from `words[at]` as the tools' parser reads it: its names and values (a group
// of short switches gives several), and the index of its last word; null for a flag the table
// does not know, a missing value or a bad spelling.
function readFlag(words: readonly string[], at: number, table: Flags): { found: [string, Flag, string][]; end: number } | null {
  const word = words[at]!;
  if (word.startsWith('--')) {
    const eq = word.indexOf('=');
    const name = eq < 0 ? word : word.slice(0, eq);
    const flag = table.get(name);
    if (!flag || name.length < 3 || name[2] === '-') return null;
    if (eq >= 0) return { found: [[name, flag, word.slice(eq + 1)]], end: at };
    if (!flag.value) return { found: [[name, flag, 'true']], end: at };
    return at + 1 < words.length ? { found: [[name, flag, words[at + 1]!]], end: at + 1 } : null;
  }
  // Short names, grouped: "-Aw", "-Afx", "-nprod", "-n=prod", "-A=false".
  const found: [string, Flag, string][] = [];
  for (let i = 1; i < word.length; i++) {
    const name = `-${word[i]}`;
    const flag = table.get(name);
    if (!flag) return null;
    const rest = word.slice(i + 1);
    if (rest.startsWith('=')) {
      found.push([name, flag, rest.slice(1)]);
      return { found, end: at };
    }
    if (!flag.value) {
      found.push([name, flag, 'true']);
      continue;
    }
    if (rest !== '') {
      found.push([name, flag, rest]);
      return { found, end: at };
    }
    if (at + 1 >= words.length) return null;
    found.push([name, flag, words[at + 1]!]);
    return { found, end: at + 1 };
  }
  return { found, end: at };
}

// Why a flag's value does more than read, or null; a switch given a value the tool does not take
// as one counts as changing too.
function flagEffect(name: string, flag: Flag, value: string): string | null {
  if (!flag.value && !BOOL_TRUE.has(value) && !BOOL_FALSE.has(value)) return `${name}=${value} is not a value ${name} takes`;
  const why = flag.judge(value);
  return why === null ? null : `${name} ${why}`;
}

export interface CommandReading {
  tool: Tool;
  // The verb, with its subcommand where that decides ("auth can-i"); empty when none was found.
  verb: string;
  // True only for a verb of the reading list with every word on the line known to leave the
  // cluster and the machine as they are.
  reading: boolean;
  // Why a command of a reading verb still counts as changing.
  effect?: string;
  // The words after the verb that are not flags: the type and the names the tool is given.
  args: string[];
}

// How a kubectl or helm command line reads; null for another program.
export function readCommand(words: readonly string[]): CommandReading | null {
  const tool = words[0];
  if (tool !== 'kubectl' && tool !== 'helm') return null;
  const rules = TOOLS[tool];
  const path: string[] = [];
  const args: string[] = [];
  let effect: string | null = null;
  let unknown = false;
  let flagsEnded = false;
  for (let i = 1; i < words.length; i++) {
    const word = words[i]!;
    if (flagsEnded || word === '-' || !word.startsWith('-')) {
      // The verb, and its subcommand where that decides; then the positional words.
      const verbDone = path.length > 0 && !(path.length === 1 && rules.withSub.has(path[0]!));
      if (!verbDone && !flagsEnded) path.push(word);
      else {
        args.push(word);
        effect ??= rules.positional(path.join(' '), word);
      }
      continue;
    }
    if (word === '--') {
      // Before the verb, "--" leaves the tool with no command it knows of.
      if (path.length === 0 || !rules.verbs.has(path.join(' '))) unknown = true;
      flagsEnded = true;
      continue;
    }
    const verbFlags = rules.verbs.get(path.join(' '));
    const table = verbFlags ? merged(rules.global, verbFlags) : rules.global;
    const flag = readFlag(words, i, table);
    if (!flag) {
      unknown = true;
      effect ??= `${word} is not a flag known to leave the cluster and the machine as they are`;
      break;
    }
    for (const [name, f, value] of flag.found) effect ??= flagEffect(name, f, value);
    i = flag.end;
  }
  const verb = path.join(' ');
  const known = rules.verbs.has(verb);
  if (known) effect ??= rules.verbEffect(verb);
  const reading = known && !unknown && effect === null;
  return { tool, verb, reading, args, ...(known && effect !== null ? { effect } : {}) };
}

// The words of a command line that is one plain program call (no operator, no expansion, no
// redirection, no control character); null for anything else.
export function commandWords(code: string): string[] | null {
  const words = shellWords(code.trim());
  return words && words.words.length > 0 ? words.words : null;
}

// How a command line reads: null for one that is not a plain kubectl or helm call. A line whose
// words the shell would expand further never reads: it may become other flags.
function readLine(code: string): { words: string[]; read: CommandReading } | null {
  const split = shellWords(code.trim());
  if (!split || split.words.length === 0) return null;
  const read = readCommand(split.words);
  if (!read) return null;
  if (split.expands && read.reading) return { words: split.words, read: { ...read, reading: false, effect: 'the shell would expand a word of it into others' } };
  return { words: split.words, read };
}

// Whether a command only reads: true for a reading kubectl or helm command, false for any other
// text (a changing command, another program, a chain of commands).
export function isReadingCommand(code: string): boolean {
  return readLine(code)?.read.reading === true;
}

export type CommandVerdict =
  | { ok: true; command: string; words: string[]; reading: boolean; args: string[]; effect?: string }
  | { ok: false; reason: typeof ONLY_KUBECTL | typeof RECON_REFUSED };

// Whether the page may run a command: one plain kubectl invocation, in read-only mode only a
// reading one. `reading` says whether it may run without being confirmed.
export function checkCommand(code: string, readOnly: boolean): CommandVerdict {
  const line = readLine(code);
  if (!line || line.read.tool !== 'kubectl') return { ok: false, reason: ONLY_KUBECTL };
  const { words, read } = line;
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
