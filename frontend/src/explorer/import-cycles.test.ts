// The explorer's modules import one another one way only: a circle among them
// leaves one module half-initialised when another first reads it.
import { describe, expect, it } from 'vitest';

const sources = import.meta.glob<string>(['./**/*.ts', './**/*.tsx', '!./**/*.test.ts', '!./**/*.test.tsx'], { query: '?raw', import: 'default', eager: true });

// "./kinds/NodeView.tsx" importing "../format" → "./format.ts"; "@/explorer/x" counts too.
function resolve(from: string, spec: string): string | undefined {
  let base: string;
  if (spec.startsWith('@/explorer/')) base = `./${spec.slice('@/explorer/'.length)}`;
  else if (spec.startsWith('.')) {
    const parts = from.split('/').slice(0, -1);
    for (const part of spec.split('/')) {
      if (part === '..') parts.pop();
      else if (part !== '.') parts.push(part);
    }
    base = parts.join('/');
  } else return undefined;
  return [base, `${base}.ts`, `${base}.tsx`, `${base}/index.ts`, `${base}/index.tsx`].find((c) => c in sources);
}

function importsOf(file: string): string[] {
  const found = [...(sources[file] ?? '').matchAll(/(?:import|export)\s[^'"]*?from\s*['"]([^'"]+)['"]/g)];
  return found.map((m) => resolve(file, m[1] ?? '')).filter((f): f is string => f !== undefined);
}

// Every circle as the path that closes it, found by a depth-first walk.
function circles(): string[] {
  const found: string[] = [];
  const state = new Map<string, 'open' | 'done'>();
  const walk = (file: string, path: string[]) => {
    state.set(file, 'open');
    for (const next of importsOf(file)) {
      const chain = [...path, file];
      if (state.get(next) === 'open') found.push([...chain.slice(chain.indexOf(next)), next].join(' → '));
      else if (!state.has(next)) walk(next, chain);
    }
    state.set(file, 'done');
  };
  for (const file of Object.keys(sources)) if (!state.has(file)) walk(file, []);
  return found;
}

describe('explorer imports', () => {
  it('reads the modules it walks', () => {
    expect(importsOf('./kinds/NodeView.tsx')).toContain('./format.ts');
  });

  it('form no circle', () => {
    expect(circles()).toEqual([]);
  });
});
