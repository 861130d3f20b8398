// The editor widgets proper, in the code editor's lazy chunk.
import Editor, { DiffEditor, type OnMount } from '@monaco-editor/react';
import type { editor } from 'monaco-editor/editor/editor.api.js';

export type CodeEditor = editor.IStandaloneCodeEditor;
export type DiffEditorInstance = editor.IStandaloneDiffEditor;
export { Editor, DiffEditor, type OnMount };
