// The YAML editor widget: one text in the code editor (line numbers, tab
// size 2, highlighting by the stored theme), with the assistant hooks. A
// selection shows a small bar with "Chat" (⌘K) and "Edit" (⌘O); "Chat" hands
// the selection to the chat as a fenced "Code Selection", "Edit" opens an
// instruction box whose text goes to the chat as "Editor Query". A Secret's
// values in the selection go as "<redacted>", or the selection does not go and
// a notice says why. The editor's
// Cmd/Ctrl+K, +O and +B act only while it has focus and do not reach the
// page's global shortcuts.
import { lazy, Suspense, useCallback, useEffect, useMemo, useRef, useState } from 'react';
import { useDrawer } from '@/assistant/DrawerProvider';
import type { CodeEditor } from './MonacoParts';
import { redactSelection } from '@/explorer/resource-context';
import { toast } from '@/shared/notices/use-toast';
import { useEditorTheme } from './themes';

const Editor = lazy(async () => {
  const [{ setupMonaco }, parts] = await Promise.all([import('./monaco-setup'), import('./MonacoParts')]);
  await setupMonaco();
  return { default: parts.Editor };
});

export interface YamlEditorProps {
  value: string;
  // A new revision applies `value` even when it equals the last one given
  // (a reload of the same text after edits).
  revision?: number;
  onChange?(value: string): void;
  language?: string;
  height?: string | number;
  readOnly?: boolean;
  // Follows the stored theme when not given.
  theme?: string;
  // Off: no selection bar, no instruction box, no shortcuts (a preview).
  assistant?: boolean;
  // Called with the selection after "Chat" handed it over.
  onSelectionToChat?(selection: string): void;
  // Cmd/Ctrl+B inside the editor.
  onToggleAssist?(): void;
  ariaLabel?: string;
}

interface Spot {
  top: number;
  left: number;
}

export function YamlEditor(props: YamlEditorProps) {
  const [stored] = useEditorTheme();
  const theme = props.theme ?? stored;
  return (
    <div className="relative min-h-0" style={{ height: props.height ?? '81vh' }} data-editor-theme={theme}>
      <Suspense fallback={<div className="p-3 text-sm text-muted-foreground">Loading editor...</div>}>
        {props.assistant === false ? <Plain {...props} theme={theme} /> : <WithAssistant {...props} theme={theme} />}
      </Suspense>
    </div>
  );
}

const OPTIONS = {
  fontSize: 14,
  lineNumbers: 'on',
  tabSize: 2,
  minimap: { enabled: false },
  formatOnPaste: true,
  formatOnType: true,
  automaticLayout: true,
  scrollBeyondLastLine: false,
} as const;

// The editor keeps its own text while the user types; a value from the host
// that differs from what the editor last reported replaces the text (a new
// load, a template). Typing then costs no read of the whole text per key.
// The options keep their identity across renders: the editor takes in a new
// options object whole, which a render per key would do per key.
function Plain(props: YamlEditorProps & { theme: string; onEditor?(editor: CodeEditor): void }) {
  const latest = useRef(props);
  latest.current = props;
  const editorRef = useRef<CodeEditor | null>(null);
  const reported = useRef(props.value);
  const readOnly = props.readOnly ?? false;
  const ariaLabel = props.ariaLabel ?? 'YAML editor';
  const options = useMemo(() => ({ ...OPTIONS, readOnly, ariaLabel }), [readOnly, ariaLabel]);
  const onChange = useCallback((value: string) => {
    reported.current = value;
    latest.current.onChange?.(value);
  }, []);
  useEffect(() => {
    const editor = editorRef.current;
    if (!editor || props.value === reported.current) return;
    reported.current = props.value;
    editor.setValue(props.value);
  }, [props.value, props.revision]);
  return (
    <Editor
      height="100%"
      language={props.language ?? 'yaml'}
      theme={props.theme}
      defaultValue={props.value}
      onChange={onChange}
      onMount={(editor) => {
        editorRef.current = editor;
        if (editor.getValue() !== reported.current) editor.setValue(reported.current);
        latest.current.onEditor?.(editor);
      }}
      options={options}
    />
  );
}

function WithAssistant(props: YamlEditorProps & { theme: string }) {
  const { addStructuredContent, setIsOpen } = useDrawer();
  const editorRef = useRef<CodeEditor | null>(null);
  const boxRef = useRef<HTMLDivElement | null>(null);
  const [bar, setBar] = useState<Spot | null>(null);
  const [box, setBox] = useState<Spot | null>(null);
  const [query, setQuery] = useState('');
  const latest = useRef(props);
  latest.current = props;

  const selection = useCallback((): string => {
    const editor = editorRef.current;
    const range = editor?.getSelection();
    if (!editor || !range || range.isEmpty()) return '';
    return editor.getModel()?.getValueInRange(range) ?? '';
  }, []);

  const chat = useCallback(() => {
    const text = selection();
    const editor = editorRef.current;
    const model = editor?.getModel();
    const range = editor?.getSelection();
    if (!text || !model || !range) return;
    // A Secret's values leave the page only as "<redacted>".
    const shared = redactSelection(model.getValue(), model.getOffsetAt(range.getStartPosition()), model.getOffsetAt(range.getEndPosition()));
    if (!shared.ok) {
      toast({ title: 'Selection not sent', description: shared.reason, variant: 'destructive' });
      setBar(null);
      return;
    }
    addStructuredContent(`\`\`\`yaml\n${shared.text}\n\`\`\``, 'Code Selection');
    setIsOpen(true);
    setBar(null);
    latest.current.onSelectionToChat?.(text);
  }, [addStructuredContent, setIsOpen, selection]);

  const edit = useCallback(() => {
    const editor = editorRef.current;
    const position = editor?.getPosition();
    if (!editor || !position) return;
    const spot = editor.getScrolledVisiblePosition(position);
    setBox({ top: Math.max(0, (spot?.top ?? 0) - 8), left: Math.max(0, spot?.left ?? 0) });
    setBar(null);
  }, []);

  const onEditor = useCallback(
    (editor: CodeEditor) => {
      editorRef.current = editor;
      editor.onDidChangeCursorSelection(() => {
        const range = editor.getSelection();
        if (!range || range.isEmpty()) return setBar(null);
        const spot = editor.getScrolledVisiblePosition(range.getStartPosition());
        setBar({ top: Math.max(0, (spot?.top ?? 0) - 34), left: spot?.left ?? 0 });
      });
      editor.onKeyDown((event: { browserEvent: KeyboardEvent; preventDefault(): void; stopPropagation(): void }) => {
        const e = event.browserEvent;
        if (!(e.metaKey || e.ctrlKey)) return;
        const key = e.key.toLowerCase();
        if (key !== 'k' && key !== 'o' && key !== 'b') return;
        event.preventDefault();
        event.stopPropagation();
        if (key === 'k') chat();
        else if (key === 'o') edit();
        else latest.current.onToggleAssist?.();
      });
    },
    [chat, edit],
  );

  // A click outside the editor, the bar and the box hides them.
  useEffect(() => {
    if (!bar && !box) return;
    const away = (event: MouseEvent) => {
      const target = event.target as Node;
      const node = editorRef.current?.getContainerDomNode();
      if (node?.contains(target) || boxRef.current?.contains(target)) return;
      setBar(null);
      setBox(null);
    };
    document.addEventListener('mousedown', away);
    return () => document.removeEventListener('mousedown', away);
  }, [bar, box]);

  return (
    <div className="relative h-full">
      <Plain {...props} onEditor={onEditor} />
      {bar && !box && (
        <div
          ref={boxRef}
          role="toolbar"
          aria-label="Selection actions"
          style={{ top: bar.top, left: bar.left }}
          className="absolute z-20 flex gap-1 rounded border border-border bg-background px-1 py-0.5 text-xs shadow"
        >
          <button type="button" className="rounded px-2 py-0.5 hover:bg-muted" onMouseDown={(e) => e.preventDefault()} onClick={chat}>
            Chat <span className="text-muted-foreground">⌘K</span>
          </button>
          <button type="button" className="rounded px-2 py-0.5 hover:bg-muted" onMouseDown={(e) => e.preventDefault()} onClick={edit}>
            Edit <span className="text-muted-foreground">⌘O</span>
          </button>
        </div>
      )}
      {box && (
        <div ref={boxRef} style={{ top: box.top, left: box.left, width: 600 }} className="absolute z-20 -translate-y-full rounded border border-border bg-background p-2 text-xs shadow-lg">
          <p className="mb-1 text-muted-foreground">Editing instructions... (↑↓ for history, @ for code / documentation)</p>
          <input
            autoFocus
            aria-label="Ask a question about the code..."
            placeholder="Ask a question about the code..."
            value={query}
            onChange={(e) => setQuery(e.target.value)}
            onKeyDown={(e) => {
              if (e.key === 'Escape') {
                setBox(null);
                editorRef.current?.focus();
              } else if (e.key === 'Enter' && query.trim()) {
                addStructuredContent(query.trim(), 'Editor Query');
                setIsOpen(true);
                setQuery('');
                setBox(null);
              }
            }}
            className="w-full rounded border border-border bg-background px-2 py-1 outline-none"
          />
          <p className="mt-1 text-right text-muted-foreground">Esc to close</p>
        </div>
      )}
    </div>
  );
}
