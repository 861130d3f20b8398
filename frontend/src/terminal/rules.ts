// The terminal panel's rules that need no page: the cluster prefix per
// shell, tab ids and the close rule, the typed-line rule behind
// `last_command`, the content handed to the chat, and the link patterns.
import type { ContextRecord } from '@/service/contexts';

export interface TerminalProfile {
  id: string;
  name: string;
  shell_path: string;
  icon: string;
  is_default: boolean;
}

export interface TerminalSessionInfo {
  id: string;
  session_type: unknown;
  name: string;
  created_at: number;
  last_command?: string;
  // How the page started it; a new shell in the tab starts the same way.
  start?: TerminalStart;
}

// What a terminal was started with: its cluster (none for a plain shell),
// the command typed after the shell started, and the shell.
export interface TerminalStart {
  cluster: { kubeconfig: string; context: string } | null;
  command?: string;
  shellPath?: string;
}

// The arguments of `create_local_shell` for a start, empty values left out.
export function createShellArgs(start: TerminalStart, name?: string): Record<string, unknown> {
  const args: Record<string, unknown> = { cols: 80, rows: 24 };
  if (name) args.name = name;
  if (start.command) args.initialCommand = start.command;
  if (start.shellPath) args.shellPath = start.shellPath;
  if (start.cluster) Object.assign(args, start.cluster);
  return args;
}

export interface BrowserTabData {
  id: string;
  name: string;
  url: string;
  created_at: number;
}

export interface EditorTabData {
  id: string;
  name: string;
  filePath: string;
  content: string;
  created_at: number;
  hasUnsavedChanges: boolean;
}

export interface LoggingTabData {
  id: string;
  name: string;
  query: string;
  created_at: number;
}

export type PanelTab =
  | { type: 'terminal'; data: TerminalSessionInfo }
  | { type: 'browser'; data: BrowserTabData }
  | { type: 'editor'; data: EditorTabData }
  | { type: 'logging'; data: LoggingTabData };

export const DEFAULT_PROFILE_KEY = 'default_terminal_profile';

// The cluster of a new terminal: the kubeconfig file the context came from and
// its name there, or null when the record lacks either. The desktop gives the
// shell a private kubeconfig of that context alone, so that one terminal's
// cluster never changes another's or the user's file.
export function clusterSelection(context: ContextRecord | null | undefined): { kubeconfig: string; context: string } | null {
  const file = context?.meta_data?.origin?.kubeconfig;
  const name = context?.meta_data?.originalName || context?.name;
  if (!file || !name) return null;
  return { kubeconfig: file, context: name };
}

// The profiles with the default first: the stored id when a profile has
// it, else the desktop's default; the rest in the desktop's order.
export function orderProfiles(profiles: TerminalProfile[], storedId: string | null): TerminalProfile[] {
  const chosen = defaultProfile(profiles, storedId);
  if (!chosen) return profiles;
  return [chosen, ...profiles.filter((p) => p !== chosen)];
}

export function defaultProfile(profiles: TerminalProfile[], storedId: string | null): TerminalProfile | undefined {
  if (storedId) return profiles.find((p) => p.id === storedId);
  return profiles.find((p) => p.is_default);
}

// "browser-", the milliseconds since the epoch, "-" and 9 base-36 characters.
export function tabId(kind: 'browser' | 'editor' | 'logging', now = Date.now(), random = Math.random): string {
  let suffix = '';
  while (suffix.length < 9) suffix += Math.floor(random() * 36).toString(36);
  return `${kind}-${now}-${suffix}`;
}

export function tabKey(tab: PanelTab): string {
  return tab.data.id;
}

// Closing a tab: the last tab becomes active when the closed one was
// active; none when no tab is left.
export function afterClose(tabs: PanelTab[], closedId: string, activeId: string | null): { tabs: PanelTab[]; active: string | null } {
  const rest = tabs.filter((t) => tabKey(t) !== closedId);
  if (activeId !== closedId) return { tabs: rest, active: activeId };
  const last = rest[rest.length - 1];
  return { tabs: rest, active: last ? tabKey(last) : null };
}

// A terminal tab's label: "Terminal" with its name less a leading "Terminal ".
export function tabLabel(tab: PanelTab): string {
  if (tab.type !== 'terminal') return tab.data.name;
  return tab.data.name.replace(/^Terminal /, '');
}

// The line being typed, for `last_command`: Enter ends it, DEL takes its
// last character, a single printable character is added; anything else
// (pastes, escape sequences) leaves it as it is.
export function typeInto(line: string, data: string): { line: string; entered?: string } {
  if (data === '\r' || data === '\n') {
    const entered = line.trim();
    return entered ? { line: '', entered } : { line: '' };
  }
  if (data === '\x7f') return { line: line.slice(0, -1) };
  if (data.length === 1 && data.charCodeAt(0) >= 32) return { line: line + data };
  return { line };
}

// What the chat gets of a terminal: the last `limit` lines up to the
// bottom of the viewport, trailing blanks removed, wrapped lines joined.
export interface BufferLike {
  length: number;
  viewportY: number;
  getLine(y: number): { isWrapped: boolean; translateToString(trimRight?: boolean): string } | undefined;
}

export function terminalContent(buffer: BufferLike, rows: number, limit = 2000): string {
  const end = Math.min(buffer.length, buffer.viewportY + rows);
  const lines: string[] = [];
  for (let y = 0; y < end; y++) {
    const line = buffer.getLine(y);
    if (!line) continue;
    const text = line.translateToString(true).replace(/\s+$/, '');
    if (line.isWrapped && lines.length) lines[lines.length - 1] += text;
    else lines.push(text);
  }
  return lines.slice(-limit).join('\n');
}

export const URL_PATTERN = /(https?:\/\/[^\s]+|www\.[^\s]+)/;

// A file path or a known file name, after the line's start or a blank and
// before the end, a blank or a quote.
export const FILE_PATTERN =
  /(?:^|\s)((?:(?:\.\/|\.\.\/|\/|~\/)|[\w.-]+\/)[\w.\-/]+|[\w.-]+\.(?:tsx?|jsx?|json|md|py|go|rs|ya?ml|html|s?css))(?=$|\s|["'`])/;

export function linkTarget(text: string): string {
  return text.startsWith('http') ? text : `https://${text}`;
}

export function fileName(path: string): string {
  return path.split('/').filter(Boolean).pop() ?? path;
}

// Every match of the pattern in a line, with its start column.
export function findAll(pattern: RegExp, line: string): { text: string; index: number }[] {
  const global = new RegExp(pattern.source, 'g');
  const out: { text: string; index: number }[] = [];
  for (let m = global.exec(line); m; m = global.exec(line)) {
    const text = m[1] ?? m[0];
    out.push({ text, index: m.index + m[0].indexOf(text) });
    if (m[0].length === 0) global.lastIndex++;
  }
  return out;
}

// Pasted text as it may reach the shell: escape sequences and control characters removed, as
// terminal emulators do, so that a paste can neither end the shell's bracketed paste early (an
// end marker inside the text would let what follows run as typed) nor act as keys. Tab, new
// line and carriage return stay; the terminal widget turns new lines into what the shell reads.
export function pasteText(text: string): string {
  return (
    text
      // CSI (ESC "[" or the one-byte C1 form), OSC, DCS, SOS, PM and APC strings, then any other escape.
      // eslint-disable-next-line no-control-regex
      .replace(/(?:\u001b\[|\u009b)[0-?]*[ -/]*[@-~]/g, '')
      // eslint-disable-next-line no-control-regex
      .replace(/(?:\u001b[\]PX^_]|[\u009d\u0090\u0098\u009e\u009f])[^\u0007\u001b\u009c]*(?:\u0007|\u001b\\|\u009c)?/g, '')
      // eslint-disable-next-line no-control-regex
      .replace(/\u001b[ -/]*[0-~]?/g, '')
      // Whatever is left of a sequence: no escape character ever passes.
      // eslint-disable-next-line no-control-regex
      .replace(/[\u0000-\u0008\u000b\u000c\u000e-\u001f\u007f-\u009f]/g, '')
  );
}
