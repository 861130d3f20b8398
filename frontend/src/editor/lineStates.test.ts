import { describe, expect, it } from 'vitest';
import type { languages } from 'monaco-editor/editor/editor.api.js';
import { shikiToMonaco } from '@shikijs/monaco';
import { createHighlighterCore } from 'shiki/core';
import { createJavaScriptRegexEngine } from 'shiki/engine/javascript';
import { registerWithComparableStates } from './lineStates';

// The YAML provider as the editor gets it, through a stand-in for the
// editor's API that keeps what is registered.
async function yamlProvider(wrapped: boolean): Promise<languages.TokensProvider> {
  const highlighter = await createHighlighterCore({
    themes: [import('shiki/themes/github-dark.mjs')],
    langs: [import('shiki/langs/yaml.mjs')],
    engine: createJavaScriptRegexEngine(),
  });
  const providers = new Map<string, languages.TokensProvider>();
  const api = {
    editor: { defineTheme() {}, setTheme() {}, create() {} },
    languages: {
      getLanguages: () => [{ id: 'yaml' }],
      setTokensProvider: ((id: string, provider: languages.TokensProvider) => void providers.set(id, provider)) as unknown as typeof languages.setTokensProvider,
    },
  };
  const register = () => shikiToMonaco(highlighter, api as never);
  if (wrapped) registerWithComparableStates(api.languages, register);
  else register();
  return providers.get('yaml')!;
}

// The editor's rule after an edit: highlight on from the edited line until a
// line ends in the state it ended in before. Returns how many lines that took.
function rehighlight(provider: languages.TokensProvider, before: string[], after: string[], edited: number): number {
  const ends: languages.IState[] = [];
  let state = provider.getInitialState();
  for (const line of before) ends.push((state = provider.tokenize(line, state).endState));
  state = edited === 0 ? provider.getInitialState() : ends[edited - 1]!;
  let lines = 0;
  for (let i = edited; i < after.length; i++) {
    lines += 1;
    const end = provider.tokenize(after[i]!, state).endState;
    if (ends[i]!.equals(end)) break;
    state = end;
  }
  return lines;
}

const text = ['apiVersion: v1', 'kind: ConfigMap', 'data:', ...Array.from({ length: 1000 }, (_, i) => `  key-${i}: "value ${i}"`)];

describe('line states of the YAML highlighter', () => {
  it('stops after the edited line once the text ends as before', async () => {
    const edit = text.map((line, i) => (i === 1 ? 'kind: ConfigMapx' : line));
    expect(rehighlight(await yamlProvider(true), text, edit, 1)).toBe(1);
    // The highlighter's own states would carry on to the end of the text.
    expect(rehighlight(await yamlProvider(false), text, edit, 1)).toBe(text.length - 1);
  });

  it('carries on while an edit changes how the next lines read', async () => {
    // An unclosed quote turns the following lines into the rest of a string.
    const open = text.map((line, i) => (i === 3 ? '  key-0: "value 0' : line));
    const provider = await yamlProvider(true);
    expect(rehighlight(provider, text, open, 3)).toBeGreaterThan(1);
    // A block scalar opened on a line ends where the indentation falls back.
    const block = ['a: |', '  one', '  two', 'b: 1', 'c: 2'];
    const plain = ['a: 1', '  one', '  two', 'b: 1', 'c: 2'];
    expect(rehighlight(provider, plain, block, 0)).toBe(4);
  });

  it('keeps the tokens the highlighter gives', async () => {
    const [raw, ours] = await Promise.all([yamlProvider(false), yamlProvider(true)]);
    let a = raw.getInitialState();
    let b = ours.getInitialState();
    for (const line of ['a: 1', 'b: |', '  text', 'c: "x"']) {
      const x = raw.tokenize(line, a);
      const y = ours.tokenize(line, b);
      expect(y.tokens).toEqual(x.tokens);
      a = x.endState;
      b = y.endState;
    }
  });
});
