// The code editor's runtime, loaded on first use as its own chunks: the
// editor core from the bundled package (nothing is fetched from another
// host), its worker from the application's own assets, and the YAML grammar
// with the highlighting themes through the textmate highlighter (JavaScript
// regex engine: no wasm).
import * as monaco from 'monaco-editor/editor/editor.api.js';
// The core alone brings no icon font: without it the editor's icons (folds, the diff's gutter
// and its hidden-lines bar) draw as empty boxes.
import 'monaco-editor/features/codicon/register.js';
import EditorWorker from 'monaco-editor/editor/editor.worker.js?worker';
import { shikiToMonaco } from '@shikijs/monaco';
import { createHighlighterCore } from 'shiki/core';
import { createJavaScriptRegexEngine } from 'shiki/engine/javascript';
import { registerWithComparableStates } from './lineStates';
import { EDITOR_THEMES } from './themes';

declare global {
  interface Window {
    MonacoEnvironment?: { getWorker(workerId: string, label: string): Worker };
    // The browser-test build's count of live editors and text models.
    __zxMonaco?: { editors(): number; models(): number };
  }
}

let ready: Promise<typeof monaco> | null = null;

export function setupMonaco(): Promise<typeof monaco> {
  if (!ready) {
    ready = (async () => {
      window.MonacoEnvironment = { getWorker: () => new EditorWorker() };
      const highlighter = await createHighlighterCore({
        themes: [import('shiki/themes/github-dark.mjs'), import('shiki/themes/vitesse-dark.mjs')],
        langs: [import('shiki/langs/yaml.mjs')],
        engine: createJavaScriptRegexEngine(),
      });
      monaco.languages.register({ id: 'yaml', extensions: ['.yaml', '.yml'] });
      registerWithComparableStates(monaco.languages, () => shikiToMonaco(highlighter, monaco));
      monaco.editor.setTheme(EDITOR_THEMES[0]);
      if (import.meta.env.MODE === 'browser-test') {
        window.__zxMonaco = {
          editors: () => monaco.editor.getEditors().length + monaco.editor.getDiffEditors().length,
          models: () => monaco.editor.getModels().length,
        };
      }
      return monaco;
    })();
    ready.catch(() => (ready = null));
  }
  return ready;
}

// The widgets' own module reaches the editor core through this one, so that the core and its
// styles stay in this module's chunk.
export { monaco };
