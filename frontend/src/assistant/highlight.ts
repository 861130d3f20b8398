// Syntax colours for finished code blocks, from a highlighter loaded on
// first use. Tokens are rendered as text by the caller; no HTML is made here.
import type { HighlighterCore, ThemedToken } from 'shiki/core';

const LANGS: Record<string, () => Promise<unknown>> = {
  yaml: () => import('shiki/langs/yaml.mjs'),
  bash: () => import('shiki/langs/bash.mjs'),
  json: () => import('shiki/langs/json.mjs'),
  python: () => import('shiki/langs/python.mjs'),
  go: () => import('shiki/langs/go.mjs'),
  typescript: () => import('shiki/langs/typescript.mjs'),
  javascript: () => import('shiki/langs/javascript.mjs'),
  dockerfile: () => import('shiki/langs/dockerfile.mjs'),
};

const ALIASES: Record<string, string> = { yml: 'yaml', sh: 'bash', shell: 'bash', zsh: 'bash', console: 'bash', ts: 'typescript', js: 'javascript', py: 'python' };

let highlighter: Promise<HighlighterCore> | null = null;
const loaded = new Set<string>();

function core(): Promise<HighlighterCore> {
  highlighter ??= (async () => {
    const [{ createHighlighterCore }, { createJavaScriptRegexEngine }] = await Promise.all([import('shiki/core'), import('shiki/engine/javascript')]);
    return createHighlighterCore({ themes: [import('shiki/themes/github-dark.mjs')], langs: [], engine: createJavaScriptRegexEngine() });
  })();
  return highlighter;
}

export function languageOf(name: string): string | null {
  const lang = ALIASES[name] ?? name;
  return LANGS[lang] ? lang : null;
}

// The coloured lines of the code, or null for a language without colours.
export async function highlightTokens(code: string, language: string): Promise<ThemedToken[][] | null> {
  const lang = languageOf(language);
  if (!lang) return null;
  const h = await core();
  if (!loaded.has(lang)) {
    await h.loadLanguage((await LANGS[lang]!()) as never);
    loaded.add(lang);
  }
  return h.codeToTokensBase(code, { lang, theme: 'github-dark' });
}

// Runs `run` after the next paint, once the page is idle; returns its cancel.
export function whenIdle(run: () => void): () => void {
  let idle: number | null = null;
  let timer: ReturnType<typeof setTimeout> | null = null;
  const frame = requestAnimationFrame(() => {
    timer = setTimeout(() => {
      timer = null;
      if (typeof requestIdleCallback === 'function') idle = requestIdleCallback(run, { timeout: 1000 });
      else run();
    }, 0);
  });
  return () => {
    cancelAnimationFrame(frame);
    if (timer !== null) clearTimeout(timer);
    if (idle !== null) cancelIdleCallback(idle);
  };
}
