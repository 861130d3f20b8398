// The chat's input: a text box that grows to 200 px, and the mention lists
// that "@" opens (kinds, objects, terminals, code blocks, alerts). Choosing
// an entry inserts its mention and attaches what it names.
import { forwardRef, useEffect, useImperativeHandle, useMemo, useRef, useState } from 'react';
import { useCluster } from '@/clusters/ClusterProvider';
import { DEFAULT_ALERTMANAGER, listActiveAlerts, type Alert } from '@/service';
import { useTerminal } from '@/terminal/TerminalProvider';
import { alertContext, codeBlockContext, findObjects, readObjectContext, terminalContext, type ObjectChoice } from './attachments';
import { useCodeBlocks } from './CodeBlockProvider';
import type { ResourceContext } from './DrawerProvider';
import { mentionAt, replaceMention, typeChoices, type MentionQuery } from './mentions';

interface Entry {
  key: string;
  label: string;
  detail?: string;
  failing?: boolean;
  choose(): Promise<{ insert: string; attach?: ResourceContext }> | { insert: string; attach?: ResourceContext };
}

export interface MentionInputHandle {
  focus(): void;
  insertText(text: string): void;
}

export interface MentionInputProps {
  value: string;
  onChange(value: string): void;
  onSubmit(): void;
  onAttach(context: ResourceContext, mention: string): void;
  placeholder: string;
  disabled?: boolean;
  // A paste longer than LONG_PASTE_CHARS is handed here, to become an attachment, instead of
  // filling the input.
  onLongPaste?(text: string): void;
}

export const LONG_PASTE_CHARS = 5000;

function useDebounced<T>(value: T, ms: number): T {
  const [out, setOut] = useState(value);
  useEffect(() => {
    const t = setTimeout(() => setOut(value), ms);
    return () => clearTimeout(t);
  }, [value, ms]);
  return out;
}

export const MentionInput = forwardRef<MentionInputHandle, MentionInputProps>(function MentionInput(
  { value, onChange, onSubmit, onAttach, placeholder, disabled, onLongPaste },
  ref,
) {
  const box = useRef<HTMLTextAreaElement>(null);
  const [cursor, setCursor] = useState(0);
  const [closed, setClosed] = useState(false);
  const [active, setActive] = useState(0);
  const [remote, setRemote] = useState<{ query: string; entries: Entry[]; error?: string } | null>(null);
  const { currentContext } = useCluster();
  const { sessions, getTerminalContent } = useTerminal();
  const { codeBlocks } = useCodeBlocks();

  const query: MentionQuery | null = closed ? null : mentionAt(value, cursor);
  const remoteKey = query && (query.list === 'objects' || query.list === 'alerts') ? `${query.list}:${query.list === 'objects' ? query.type : ''}:${query.query}` : '';
  const debouncedKey = useDebounced(remoteKey, 300);

  useImperativeHandle(ref, () => ({
    focus: () => box.current?.focus(),
    insertText: (text: string) => {
      const at = box.current?.selectionStart ?? value.length;
      const next = value.slice(0, at) + text + value.slice(at);
      onChange(next);
      requestAnimationFrame(() => {
        box.current?.focus();
        box.current?.setSelectionRange(at + text.length, at + text.length);
        setCursor(at + text.length);
      });
    },
  }));

  // The box grows with its text up to 200 px, then scrolls.
  useEffect(() => {
    const el = box.current;
    if (!el) return;
    el.style.height = 'auto';
    el.style.height = `${Math.min(el.scrollHeight, 200)}px`;
  }, [value]);

  // Objects and alerts, 300 ms after typing stops.
  useEffect(() => {
    if (!debouncedKey || !query || debouncedKey !== remoteKey) return;
    const cluster = currentContext?.name;
    let live = true;
    const q = query;
    const load = async (): Promise<Entry[]> => {
      if (!cluster) throw new Error('Connect to cluster to search resources');
      if (q.list === 'alerts') {
        const alerts = await listActiveAlerts(cluster, DEFAULT_ALERTMANAGER.namespace, DEFAULT_ALERTMANAGER.service);
        return alerts
          .filter((a: Alert) => (a.labels?.alertname ?? '').toLowerCase().includes(q.query.toLowerCase()))
          .map((a, i) => ({
            key: `alert-${i}`,
            label: a.labels?.alertname ?? 'unknown',
            detail: a.labels?.severity,
            choose: () => ({ insert: `@alert:${a.labels?.alertname ?? 'unknown'} `, attach: alertContext(a, 'monitoring', 'unknown') }),
          }));
      }
      if (q.list !== 'objects') return [];
      const found = await findObjects(cluster, q.type, q.query, 30);
      return found.map((c: ObjectChoice) => ({
        key: `${c.namespace}/${c.name}`,
        label: c.name,
        detail: c.namespace,
        failing: c.failing,
        choose: async () => ({ insert: `@${c.type}/${c.name} `, attach: await readObjectContext(cluster, c) }),
      }));
    };
    load().then(
      (entries) => live && setRemote({ query: debouncedKey, entries }),
      (e: unknown) => live && setRemote({ query: debouncedKey, entries: [], error: e instanceof Error ? e.message : String(e) }),
    );
    return () => {
      live = false;
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [debouncedKey, remoteKey, currentContext?.name]);

  const entries: Entry[] = useMemo(() => {
    if (!query) return [];
    const q = query.query.toLowerCase();
    switch (query.list) {
      case 'types':
        return typeChoices(query.query).map((c) => ({ key: c.id, label: c.insert, detail: c.label, choose: () => ({ insert: c.insert }) }));
      case 'terminal':
        return sessions
          .flatMap((t) => (t.type === 'terminal' ? [t.data] : []))
          .filter((s) => s.name.toLowerCase().includes(q) || (s.last_command ?? '').toLowerCase().includes(q))
          .map((s) => ({
            key: s.id,
            label: s.name,
            detail: s.last_command,
            choose: () => {
              const name = `${s.name}-${s.id.slice(0, 6)}`;
              return { insert: `@terminal:${name} `, attach: terminalContext(s.name, getTerminalContent(s.id)) };
            },
          }));
      case 'codeblock':
        return [...codeBlocks.entries()]
          .filter(([id, code]) => id.includes(q) || code.toLowerCase().includes(q))
          .map(([id, code]) => ({ key: id, label: `@:${id}`, detail: code.split('\n')[0], choose: () => ({ insert: `@:${id} `, attach: codeBlockContext(id, code) }) }));
      default:
        return remote && remote.query === remoteKey ? remote.entries : [];
    }
  }, [query, sessions, codeBlocks, getTerminalContent, remote, remoteKey]);

  useEffect(() => setActive(0), [remoteKey, query?.list, query?.query]);

  const choose = async (entry: Entry) => {
    if (!query) return;
    const start = query.start;
    const at = cursor;
    const typed = value.slice(start, at);
    try {
      const { insert, attach } = await entry.choose();
      // An object's attachment takes a round trip: the mention goes into the
      // text as it is now, keeping whatever was typed meanwhile.
      const now = box.current?.value ?? value;
      if (now.slice(start, at) !== typed) return;
      const next = replaceMention(now, start, at, insert);
      const caretNow = box.current?.selectionStart ?? at;
      const caret = caretNow > at ? caretNow + next.text.length - now.length : next.cursor;
      onChange(next.text);
      if (attach) onAttach(attach, insert.trim());
      setCursor(caret);
      requestAnimationFrame(() => {
        box.current?.focus();
        box.current?.setSelectionRange(caret, caret);
      });
    } catch (e) {
      console.error('Failed to attach the mention:', e);
    }
  };

  const open = query !== null;
  const loading = open && (query.list === 'objects' || query.list === 'alerts') && (!remote || remote.query !== remoteKey);
  const error = open && remote && remote.query === remoteKey ? remote.error : undefined;

  return (
    <div className="relative">
      {open && (
        <div role="listbox" aria-label="Mentions" className="absolute bottom-full left-0 z-50 mb-1 max-h-64 w-80 overflow-y-auto rounded-md border border-border bg-background p-1 text-xs shadow-xl">
          {loading && <div className="px-2 py-1 text-muted-foreground">Loading...</div>}
          {error && <div className="px-2 py-1 text-red-500">{error}</div>}
          {!loading && !error && entries.length === 0 && <div className="px-2 py-1 text-muted-foreground">No matches</div>}
          {entries.map((e, i) => (
            <div
              key={e.key}
              role="option"
              aria-selected={i === active}
              onMouseDown={(ev) => ev.preventDefault()}
              onClick={() => void choose(e)}
              className={`flex cursor-pointer items-center gap-2 rounded px-2 py-1 ${i === active ? 'bg-muted' : ''}`}
            >
              <span className="truncate font-medium">{e.label}</span>
              {e.failing && <span className="rounded bg-red-500/20 px-1 text-[10px] text-red-400">Failing</span>}
              {e.detail && <span className="ml-auto truncate text-muted-foreground">{e.detail}</span>}
            </div>
          ))}
        </div>
      )}
      <textarea
        ref={box}
        aria-label="Message"
        rows={1}
        value={value}
        placeholder={placeholder}
        disabled={disabled}
        onChange={(e) => {
          onChange(e.target.value);
          setCursor(e.target.selectionStart);
          setClosed(false);
        }}
        onPaste={(e) => {
          const text = e.clipboardData.getData('text/plain');
          if (!onLongPaste || text.length <= LONG_PASTE_CHARS) return;
          e.preventDefault();
          onLongPaste(text);
        }}
        onSelect={(e) => setCursor(e.currentTarget.selectionStart)}
        onBlur={() => setTimeout(() => setClosed(true), 150)}
        onFocus={() => setClosed(false)}
        onKeyDown={(e) => {
          if (open && entries.length > 0) {
            if (e.key === 'ArrowDown') {
              e.preventDefault();
              return setActive((a) => (a + 1) % entries.length);
            }
            if (e.key === 'ArrowUp') {
              e.preventDefault();
              return setActive((a) => (a - 1 + entries.length) % entries.length);
            }
            if (e.key === 'Enter' || e.key === 'Tab') {
              e.preventDefault();
              void choose(entries[active] ?? entries[0]!);
              return;
            }
          }
          if (open && e.key === 'Escape') {
            e.preventDefault();
            e.stopPropagation();
            return setClosed(true);
          }
          if (open && e.key === 'Backspace' && query.list === 'objects' && query.query === '') {
            // Back from a kind's list to the kinds.
            e.preventDefault();
            const next = replaceMention(value, query.start, cursor, '@');
            onChange(next.text);
            setCursor(next.cursor);
            return;
          }
          if (e.key === 'Enter' && !e.shiftKey) {
            e.preventDefault();
            onSubmit();
          }
        }}
        className="block max-h-[200px] w-full resize-none overflow-y-auto bg-transparent px-3 py-2 text-sm outline-none placeholder:text-muted-foreground"
      />
    </div>
  );
});
