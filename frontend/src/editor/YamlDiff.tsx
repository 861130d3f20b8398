// The read-only diff of two YAML texts: both re-dumped when they parse, the
// changed-line counts, side-by-side or inline, and an expand toggle.
import { lazy, Suspense, useCallback, useEffect, useMemo, useRef, useState } from 'react';
import type { DiffEditorInstance } from './MonacoParts';
import { Button } from '@/ui/dialog';
import { diffCounts, normalisedForDiff } from '@/explorer/details/rules';
import { useEditorTheme } from './themes';

const DiffEditor = lazy(async () => {
  const [{ setupMonaco }, parts] = await Promise.all([import('./monaco-setup'), import('./MonacoParts')]);
  await setupMonaco();
  return { default: parts.DiffEditor };
});

type DiffModels = NonNullable<ReturnType<DiffEditorInstance['getModel']>>;
type TextModel = DiffModels['original'];

// Disposes a pair the widget no longer shows. The widget keeps the view of a
// pair it let go of (and the diff being worked out for it) until a timer it
// starts in setModel; a timer started after that one runs after it, so the
// pair's models outlive that view. A diff that found its models disposed
// before its view was dropped would throw ("no diff result available").
function release(models: DiffModels | null): void {
  if (!models) return;
  setTimeout(() => {
    models.original.dispose();
    models.modified.dispose();
  }, 0);
}

// Re-dumps are kept per text, so that reopening the diff does not parse again.
const dumped = new Map<string, string>();
function normalised(text: string): string {
  let out = dumped.get(text);
  if (out === undefined) {
    out = normalisedForDiff(text);
    if (dumped.size > 8) dumped.clear();
    dumped.set(text, out);
  }
  return out;
}

// `originalDumped`: the original is this page's own dump already (the YAML
// tab's base text), which a re-dump would leave as it is.
export function YamlDiff({ original, modified, originalDumped = false }: { original: string; modified: string; originalDumped?: boolean }) {
  const [theme] = useEditorTheme();
  const [inline, setInline] = useState(false);
  const [expanded, setExpanded] = useState(false);
  const [before, after] = useMemo(() => [originalDumped ? original : normalised(original), normalised(modified)], [original, modified, originalDumped]);
  const counts = useMemo(() => diffCounts(before, after), [before, after]);
  // The widget is given its first texts only and never edits the models it
  // shows: new texts get a new pair of models, swapped in whole. The widget
  // works a diff out in its worker and then writes it onto the models as they
  // are by then, with no mapping through edits made meanwhile, so texts set
  // on the shown models while a diff is on its way get the old texts' line
  // ranges ("startLineNumber ... cannot be after endLineNumberExclusive ...").
  // A new pair gets a fresh diff of its own, and a diff still on its way for
  // the old pair is dropped once the widget lets go of that pair.
  const widget = useRef<DiffEditorInstance | null>(null);
  const createModel = useRef<((text: string) => TextModel) | null>(null);
  const [first] = useState(() => ({ before, after }));
  const shown = useRef(first);
  const latest = useRef({ before, after });
  latest.current = { before, after };
  const sync = useCallback(() => {
    const editor = widget.current;
    const create = createModel.current;
    const next = latest.current;
    if (!editor || !create || (next.before === shown.current.before && next.after === shown.current.after)) return;
    const old = editor.getModel();
    editor.setModel({ original: create(next.before), modified: create(next.after) });
    shown.current = next;
    release(old);
  }, []);
  useEffect(sync, [before, after, sync]);
  // The models are ours to dispose, and only once the widget lets go of them:
  // a model disposed while the widget still shows it throws ("TextModel got
  // disposed before DiffEditorWidget model got reset").
  useEffect(
    () => () => {
      const editor = widget.current;
      widget.current = null;
      if (!editor) return;
      let models: DiffModels | null = null;
      try {
        models = editor.getModel();
        editor.setModel(null);
      } catch {
        // Already disposed with its widget.
      }
      release(models);
    },
    [],
  );
  return (
    <div className="flex flex-col gap-2" data-diff="yaml">
      <div className="flex flex-wrap items-center gap-3 text-xs">
        <span className="text-green-600">{counts.additions} addition(s)</span>
        <span className="text-red-600">{counts.deletions} deletion(s)</span>
        <span className="text-muted-foreground">{counts.unchanged} unchanged</span>
        <span className="flex-1" />
        <Button small onClick={() => setInline((v) => !v)}>
          {inline ? 'Side-by-Side' : 'Inline View'}
        </Button>
        <Button small onClick={() => setExpanded((v) => !v)}>
          {expanded ? 'Collapse' : 'Expand'}
        </Button>
      </div>
      <div style={{ height: expanded ? '70vh' : 300 }} className="rounded border border-border">
        <Suspense fallback={<div className="p-3 text-sm text-muted-foreground">Loading diff...</div>}>
          <DiffEditor
            height="100%"
            language="yaml"
            theme={theme}
            original={first.before}
            modified={first.after}
            keepCurrentOriginalModel
            keepCurrentModifiedModel
            onMount={(editor, monaco) => {
              widget.current = editor;
              createModel.current = (text) => monaco.editor.createModel(text, 'yaml');
              sync();
            }}
            options={{ readOnly: true, renderSideBySide: !inline, hideUnchangedRegions: { enabled: true }, minimap: { enabled: false }, automaticLayout: true, fontSize: 13, scrollBeyondLastLine: false }}
          />
        </Suspense>
      </div>
    </div>
  );
}
