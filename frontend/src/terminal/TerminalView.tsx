// One terminal tab: the terminal widget on a desktop pseudo-terminal
// session, polled for output every 10 ms, with every keystroke written to
// the session in the order typed.
import { FitAddon } from '@xterm/addon-fit';
import { Terminal, type ITheme } from '@xterm/xterm';
import '@xterm/xterm/css/xterm.css';
import { useEffect, useRef, useState } from 'react';
import { useDrawer } from '@/assistant/DrawerProvider';
import { invoke } from '@/desktop';
import { toast } from '@/shared/notices/use-toast';
import { useTerminal } from './TerminalProvider';
import { FILE_PATTERN, URL_PATTERN, fileName, findAll, linkTarget, pasteText, terminalContent, typeInto } from './rules';
import { redactFreeText } from '@/explorer/resource-context';

export const TERMINAL_THEME: ITheme = {
  background: '#1d1a2607',
  foreground: '#e4e4e4',
  cursor: '#ffffff',
  cursorAccent: '#000000',
  selectionBackground: '#3a3d4d',
  black: '#1d1f28',
  red: '#f7768e',
  green: '#9ece6a',
  yellow: '#e0af68',
  blue: '#7aa2f7',
  magenta: '#bb9af7',
  cyan: '#7dcfff',
  white: '#c0caf5',
  brightBlack: '#545c7e',
  brightRed: '#ff7a93',
  brightGreen: '#b9f27c',
  brightYellow: '#ff9e64',
  brightBlue: '#7da6ff',
  brightMagenta: '#c0a8e0',
  brightCyan: '#0db9d7',
  brightWhite: '#ffffff',
};

const POLL_MS = 10;

// The desktop's answer once the shell has exited and its last output is read:
// "PTY session closed", with how the shell ended after a colon where known.
const CLOSED = 'PTY session closed';

export function exitNotice(error: unknown): string | null {
  const text = error instanceof Error ? error.message : String(error);
  if (!text.startsWith(CLOSED)) return null;
  const how = text.slice(CLOSED.length).replace(/^:\s*/, '').trim();
  return how ? `The process ended: ${how}.` : 'The process ended.';
}

// Every paste into the widget, by the keys, the context menu or the middle button, handed to
// `paste` instead of the widget's own handling, so that one rule cleans each of them. Within
// three seconds of a middle button's press (a web view under load is slow to send it), the
// paste event of the web view's own middle-click paste carries the clipboard: it is dropped,
// and the text the web view then inserts into the widget's input field (the primary selection)
// is pasted. Gives the function that removes the listeners.
export function pasteRoads(root: HTMLElement, paste: (text: string) => void): () => void {
  let pressed = -Infinity;
  let before: { value: string; start: number; end: number } | null = null;
  const onDown = (event: MouseEvent) => {
    pressed = event.button === 1 ? performance.now() : -Infinity;
  };
  const onPaste = (event: ClipboardEvent) => {
    const field = event.target;
    if (!(field instanceof HTMLTextAreaElement)) return;
    event.stopPropagation();
    if (performance.now() - pressed <= 3000) {
      pressed = -Infinity;
      before = { value: field.value, start: field.selectionStart, end: field.selectionEnd };
      return;
    }
    event.preventDefault();
    const text = event.clipboardData?.getData('text/plain') ?? '';
    if (text) paste(text);
  };
  const onInput = (event: Event) => {
    const field = event.target;
    if (!before || !(field instanceof HTMLTextAreaElement)) return;
    event.stopPropagation();
    const { value, start, end } = before;
    before = null;
    const text = field.value.slice(start, field.value.length - (value.length - end));
    field.value = '';
    if (text) paste(text);
  };
  root.addEventListener('mousedown', onDown, true);
  root.addEventListener('paste', onPaste, true);
  root.addEventListener('input', onInput, true);
  return () => {
    root.removeEventListener('mousedown', onDown, true);
    root.removeEventListener('paste', onPaste, true);
    root.removeEventListener('input', onInput, true);
  };
}

// Ctrl+Shift+C, whatever the keyboard layout's case.
export function isCopyKey(event: KeyboardEvent): boolean {
  return event.ctrlKey && event.shiftKey && !event.altKey && !event.metaKey && (event.code === 'KeyC' || event.key === 'C' || event.key === 'c');
}

function copyText(text: string) {
  if (navigator.clipboard?.writeText) {
    navigator.clipboard.writeText(text).catch(() => document.execCommand('copy'));
    return;
  }
  document.execCommand('copy');
}

// A new shell that could not start, in words for the tab.
export function newShellFailure(error: unknown): string {
  const text = error instanceof Error ? error.message : String(error);
  return `Could not start a new shell: ${text || 'the terminal did not start'}`;
}

export function TerminalView({ sessionId, name, isActive, onNewShell }: { sessionId: string; name: string; isActive: boolean; onNewShell?: () => Promise<void> }) {
  const container = useRef<HTMLDivElement>(null);
  const term = useRef<Terminal | null>(null);
  const fit = useRef<FitAddon | null>(null);
  const activeRef = useRef(isActive);
  const [bar, setBar] = useState<{ x: number; y: number } | null>(null);
  const [ended, setEnded] = useState<string | null>(null);
  const { registerTerminalInstance, unregisterTerminalInstance, updateSessionLastCommand, openBrowserWithUrl, openEditorWithFile } = useTerminal();
  const { addResourceContext } = useDrawer();
  activeRef.current = isActive;

  const resize = (t: Terminal) => {
    invoke('resize_pty', { sessionId, cols: t.cols, rows: t.rows }).catch((e: unknown) => console.error('Error resizing terminal:', e));
  };
  const refit = () => {
    const t = term.current;
    const el = container.current;
    if (!t || !fit.current || !el || !el.offsetParent) return;
    try {
      fit.current.fit();
      resize(t);
    } catch (e) {
      console.error('Error fitting terminal:', e);
    }
  };

  useEffect(() => {
    const el = container.current;
    if (!el) return;
    const t = new Terminal({
      cursorBlink: true,
      cursorStyle: 'block',
      fontFamily: 'Menlo, Monaco, "Courier New", monospace',
      fontSize: 12,
      lineHeight: 1.2,
      scrollback: 5000,
      convertEol: true,
      allowTransparency: true,
      theme: TERMINAL_THEME,
    });
    const f = new FitAddon();
    t.loadAddon(f);
    t.open(el);
    term.current = t;
    fit.current = f;
    const fitTimer = setTimeout(refit, 100);

    // Output: every 10 ms one read, whose reply holds everything queued
    // since the last one; replies are written in the order of their reads.
    // A shell that has exited ends the polling: the tab says so once and
    // offers a new shell instead of reading the dead session for ever.
    let stopped = false;
    let exited = false;
    let inFlight = 0;
    let output: Promise<unknown> = Promise.resolve();
    const poll = () => {
      if (exited || inFlight >= 10) return;
      inFlight++;
      const read = invoke<string>('read_from_pty', { sessionId });
      output = output
        .then(() => read)
        .then(
          (out) => {
            if (!stopped && !exited && out) t.write(out);
          },
          (e: unknown) => {
            const notice = exitNotice(e);
            if (notice === null) {
              console.error('Error reading from PTY:', e);
              return;
            }
            if (exited) return;
            exited = true;
            clearInterval(timer);
            if (stopped) return;
            t.write(`\r\n\x1b[2m[${notice}]\x1b[0m\r\n`);
            setEnded(notice);
          },
        )
        .finally(() => inFlight--);
    };
    poll();
    const timer = setInterval(poll, POLL_MS);

    // Input, one write after the other.
    let line = '';
    let writes: Promise<unknown> = Promise.resolve();
    const onData = t.onData((data) => {
      writes = writes.then(() => invoke('write_to_pty', { sessionId, data }).catch((e: unknown) => console.error('Error writing to PTY:', e)));
      const next = typeInto(line, data);
      line = next.line;
      if (next.entered) updateSessionLastCommand(sessionId, next.entered);
    });
    const onResize = t.onResize(() => resize(t));

    // Ctrl+Shift+C copies the selection, as Linux terminals do; it never
    // reaches the shell (Ctrl+C without Shift still interrupts).
    t.attachCustomKeyEventHandler((event) => {
      if (!isCopyKey(event)) return true;
      event.preventDefault();
      if (event.type === 'keydown' && t.hasSelection()) copyText(t.getSelection());
      return false;
    });

    registerTerminalInstance(sessionId, () => terminalContent(t.buffer.active, t.rows));

    // Every paste reaches the shell cleaned; a middle click pastes the primary selection.
    const primary = pasteRoads(el, (text) => {
      const clean = pasteText(text);
      if (clean) t.paste(clean);
    });

    const links = t.registerLinkProvider({
      provideLinks(y, callback) {
        const text = t.buffer.active.getLine(y - 1)?.translateToString(true) ?? '';
        const found = [
          ...findAll(URL_PATTERN, text).map((m) => ({
            ...m,
            activate: () => {
              openBrowserWithUrl(linkTarget(m.text), m.text);
              toast({ title: `Opening ${m.text} in browser` });
            },
          })),
          ...findAll(FILE_PATTERN, text)
            .filter((m) => !URL_PATTERN.test(m.text))
            .map((m) => ({
              ...m,
              activate: () => {
                openEditorWithFile(m.text, fileName(m.text));
                toast({ title: `Opening ${fileName(m.text)}` });
              },
            })),
        ];
        callback(
          found.map((m) => ({
            range: { start: { x: m.index + 1, y }, end: { x: m.index + m.text.length, y } },
            text: m.text,
            activate: m.activate,
          })),
        );
      },
    });

    const observer = new ResizeObserver(() => {
      if (activeRef.current) refit();
    });
    observer.observe(el);
    const onWindowResize = () => activeRef.current && refit();
    window.addEventListener('resize', onWindowResize);

    return () => {
      stopped = true;
      clearInterval(timer);
      clearTimeout(fitTimer);
      observer.disconnect();
      window.removeEventListener('resize', onWindowResize);
      onData.dispose();
      onResize.dispose();
      links.dispose();
      primary();
      unregisterTerminalInstance(sessionId);
      t.dispose();
      term.current = null;
    };
    // The view lives as long as its tab; the session id never changes.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [sessionId]);

  useEffect(() => {
    // Only the shown terminal blinks: a hidden one would repaint for nothing.
    if (term.current) term.current.options.cursorBlink = isActive;
    if (!isActive) return;
    term.current?.focus();
    refit();
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [isActive]);

  // The selection bar: shown over a selection made with the mouse.
  useEffect(() => {
    const onUp = (event: MouseEvent) => {
      const el = container.current;
      const target = event.target as Node | null;
      if (!el) return;
      if (target && el.parentElement?.querySelector('[data-selection-bar]')?.contains(target)) return;
      if (!target || !el.contains(target)) {
        setBar(null);
        return;
      }
      const rect = el.getBoundingClientRect();
      const x = event.clientX - rect.left;
      const y = event.clientY - rect.top;
      setTimeout(() => {
        if (!term.current?.hasSelection()) {
          setBar(null);
          return;
        }
        setBar({ x: Math.min(Math.max(x, 50), rect.width - 100), y: Math.max(y - 45, 10) });
      }, 50);
    };
    window.addEventListener('mouseup', onUp);
    return () => window.removeEventListener('mouseup', onUp);
  }, []);

  const chatSelection = () => {
    const t = term.current;
    if (!t) return;
    addResourceContext({
      resourceType: 'terminal',
      resourceName: name,
      namespace: '',
      namespaced: false,
      group: 'terminal',
      version: 'v1',
      resourceContent: redactFreeText(t.getSelection()),
    });
    toast({ title: 'Added to Chat', description: 'Selected terminal content added to chat context' });
    t.clearSelection();
    setBar(null);
  };

  return (
    <div className="relative h-full w-full" data-terminal-view={sessionId}>
      <div ref={container} className="h-full w-full" data-terminal-widget />
      {ended && (
        <div role="status" data-terminal-ended className="absolute right-3 top-2 z-10 flex items-center gap-2 rounded-md border border-border bg-background px-3 py-1.5 text-xs text-foreground shadow">
          <span>{ended}</span>
          {onNewShell && (
            <button type="button" className="rounded bg-primary px-2 py-0.5 text-primary-foreground" onClick={() => onNewShell().catch((e: unknown) => setEnded(newShellFailure(e)))}>
              Start New Shell
            </button>
          )}
        </div>
      )}
      {bar && (
        <div data-selection-bar className="absolute z-10" style={{ left: bar.x, top: bar.y }}>
          <button type="button" className="rounded bg-primary px-2 py-0.5 text-xs text-primary-foreground shadow" onClick={chatSelection}>
            Chat
          </button>
        </div>
      )}
    </div>
  );
}
