// The editor widgets proper, in the code editor's lazy chunk: the code editor
// and the read-only diff, each created once in a box of its own and disposed
// with it. Both are mounted only after `setupMonaco` has registered the YAML
// grammar and the themes.
import { useEffect, useRef } from 'react';
import type { editor } from 'monaco-editor/editor/editor.api.js';
import { monaco } from './monaco-setup';

export type CodeEditor = editor.IStandaloneCodeEditor;
type DiffEditorInstance = editor.IStandaloneDiffEditor;
type DiffModels = { original: editor.ITextModel; modified: editor.ITextModel };

// A new options object is pushed into the widget whole; the theme is the
// editor's own global setting.
function useOptionsAndTheme<O>(widget: { current: { updateOptions(options: O): void } | null }, options: O | undefined, theme: string) {
  useEffect(() => {
    if (widget.current && options) widget.current.updateOptions(options);
  }, [widget, options]);
  useEffect(() => monaco.editor.setTheme(theme), [theme]);
}

export interface EditorProps {
  height: string | number;
  language: string;
  theme: string;
  // The text the editor starts with; later texts go in through the editor itself.
  defaultValue: string;
  // Called for every change of the text, the editor's own `setValue` included.
  onChange?(value: string): void;
  onMount?(editor: CodeEditor): void;
  // Pushed into the editor whenever a new object is given.
  options?: editor.IEditorOptions;
}

// The handlers are read through a ref: a new handler per render costs no
// subscription, and only the text, language, theme and options given at any
// time reach the editor.
export function Editor(props: EditorProps) {
  const box = useRef<HTMLDivElement | null>(null);
  const widget = useRef<CodeEditor | null>(null);
  const latest = useRef(props);
  latest.current = props;

  useEffect(() => {
    const first = latest.current;
    const model = monaco.editor.createModel(first.defaultValue, first.language);
    const editor = monaco.editor.create(box.current!, { ...first.options, model, theme: first.theme });
    widget.current = editor;
    const changes = editor.onDidChangeModelContent(() => latest.current.onChange?.(editor.getValue()));
    first.onMount?.(editor);
    return () => {
      widget.current = null;
      changes.dispose();
      editor.dispose();
      model.dispose();
    };
  }, []);

  useOptionsAndTheme(widget, props.options, props.theme);
  useEffect(() => {
    const model = widget.current?.getModel();
    if (model && model.getLanguageId() !== props.language) monaco.editor.setModelLanguage(model, props.language);
  }, [props.language]);

  return <div ref={box} style={{ width: '100%', height: props.height }} />;
}

// Disposes a pair the widget no longer shows. The widget keeps the view of a
// pair it let go of (and the diff being worked out for it) until a timer it
// starts in setModel; a timer started after that one runs after it, so the
// pair's models outlive that view. A diff that found its models disposed
// before its view was dropped would throw ("no diff result available").
function release(models: DiffModels): void {
  setTimeout(() => {
    models.original.dispose();
    models.modified.dispose();
  }, 0);
}

function pairOf(original: string, modified: string, language: string): DiffModels {
  return { original: monaco.editor.createModel(original, language), modified: monaco.editor.createModel(modified, language) };
}

export interface DiffEditorProps {
  height: string | number;
  language: string;
  theme: string;
  original: string;
  modified: string;
  options?: editor.IDiffEditorOptions;
}

// The widget never edits the models it shows: new texts get a new pair of
// models, swapped in whole. The widget works a diff out in its worker and then
// writes it onto the models as they are by then, with no mapping through edits
// made meanwhile, so texts set on the shown models while a diff is on its way
// get the old texts' line ranges ("startLineNumber ... cannot be after
// endLineNumberExclusive ..."). A new pair gets a fresh diff of its own, and a
// diff still on its way for the old pair is dropped once the widget lets go of
// that pair.
export function DiffEditor(props: DiffEditorProps) {
  const box = useRef<HTMLDivElement | null>(null);
  const widget = useRef<DiffEditorInstance | null>(null);
  const shown = useRef<{ original: string; modified: string; models: DiffModels } | null>(null);
  const latest = useRef(props);
  latest.current = props;

  useEffect(() => {
    const first = latest.current;
    const editor = monaco.editor.createDiffEditor(box.current!, { ...first.options, theme: first.theme });
    const models = pairOf(first.original, first.modified, first.language);
    editor.setModel(models);
    widget.current = editor;
    shown.current = { original: first.original, modified: first.modified, models };
    return () => {
      widget.current = null;
      // A model disposed while the widget still shows it throws ("TextModel
      // got disposed before DiffEditorWidget model got reset"): the widget
      // lets go of the pair first.
      editor.setModel(null);
      editor.dispose();
      if (shown.current) release(shown.current.models);
      shown.current = null;
    };
  }, []);

  useEffect(() => {
    const editor = widget.current;
    const current = shown.current;
    if (!editor || !current || (props.original === current.original && props.modified === current.modified)) return;
    const models = pairOf(props.original, props.modified, props.language);
    editor.setModel(models);
    shown.current = { original: props.original, modified: props.modified, models };
    release(current.models);
  }, [props.original, props.modified, props.language]);

  useOptionsAndTheme(widget, props.options, props.theme);

  return <div ref={box} style={{ width: '100%', height: props.height }} />;
}
