import { describe, expect, it } from 'vitest';
import type { ContextRecord } from '@/service/contexts';
import { normalizeAddress, recordVisit, SEARCH_ADDRESS, zoomIn, zoomLabel, zoomOut } from './browser-rules';
import { FILE_PATTERN, URL_PATTERN, afterClose, clusterSelection, findAll, orderProfiles, tabId, terminalContent, typeInto, type BufferLike, type PanelTab, type TerminalProfile } from './rules';

const context = (file?: string, originalName?: string, name = 'key'): ContextRecord => ({
  name,
  server: 'https://k',
  kubeContext: { cluster: 'c', user: 'u' },
  meta_data: { origin: file ? { kubeconfig: file } : {}, originalName },
});

describe('the cluster of a new terminal', () => {
  it.each([
    ['file and original name', context('/home/u/.kube/config', 'dev'), { kubeconfig: '/home/u/.kube/config', context: 'dev' }],
    ['names are passed as they are', context('/k/a"b', 'x$y`z`\\'), { kubeconfig: '/k/a"b', context: 'x$y`z`\\' }],
    ['the key when no original name', context('/k', undefined, 'fallback'), { kubeconfig: '/k', context: 'fallback' }],
    ['no file, none', context(undefined, 'dev'), null],
    ['no cluster, none', null, null],
  ])('%s', (_label, ctx, want) => {
    expect(clusterSelection(ctx)).toEqual(want);
  });
});

describe('tabs', () => {
  const t = (id: string): PanelTab => ({ type: 'terminal', data: { id, session_type: 'Local', name: id, created_at: 0 } });
  it.each([
    ['the active middle tab gives way to the last', ['a', 'b', 'c'], 'b', 'b', ['a', 'c'], 'c'],
    ['an inactive tab leaves the active one', ['a', 'b', 'c'], 'a', 'c', ['b', 'c'], 'c'],
    ['the last tab leaves none active', ['a'], 'a', 'a', [], null],
  ])('%s', (_label, ids, closed, active, rest, next) => {
    const r = afterClose(ids.map(t), closed, active);
    expect(r.tabs.map((x) => x.data.id)).toEqual(rest);
    expect(r.active).toBe(next);
  });

  it('makes ids of the kind, the time and nine base-36 characters', () => {
    expect(tabId('browser', 1700000000000)).toMatch(/^browser-1700000000000-[0-9a-z]{9}$/);
  });

  it('puts the default profile first', () => {
    const p = (id: string, is_default = false): TerminalProfile => ({ id, name: id, shell_path: `/bin/${id}`, icon: id, is_default });
    const list = [p('zsh'), p('bash', true), p('sh')];
    expect(orderProfiles(list, null).map((x) => x.id)).toEqual(['bash', 'zsh', 'sh']);
    expect(orderProfiles(list, 'sh').map((x) => x.id)).toEqual(['sh', 'zsh', 'bash']);
    expect(orderProfiles(list, 'gone').map((x) => x.id)).toEqual(['zsh', 'bash', 'sh']);
  });
});

describe('the last command', () => {
  const typeAll = (keys: string[]) => {
    let line = '';
    let entered: string | undefined;
    for (const k of keys) {
      const r = typeInto(line, k);
      line = r.line;
      if (r.entered) entered = r.entered;
    }
    return entered;
  };
  it.each([
    ['delete takes the last character', ['l', 's', '\x7f', '\r'], 'l'],
    ['a paste is sent but not kept', ['kubectl get pods', '\r'], undefined],
    ['a blank line is no command', [' ', ' ', '\n'], undefined],
    ['trimmed', [' ', 'l', 's', ' ', '\r'], 'ls'],
    ['escape sequences leave the line', ['l', '\x1b[A', 's', '\r'], 'ls'],
  ])('%s', (_label, keys, want) => {
    expect(typeAll(keys)).toBe(want);
  });
});

describe('the content for the chat', () => {
  const buffer = (lines: { text: string; wrapped?: boolean }[], viewportY: number): BufferLike => ({
    length: lines.length,
    viewportY,
    getLine: (y) => {
      const l = lines[y];
      return l && { isWrapped: !!l.wrapped, translateToString: () => l.text };
    },
  });

  it('keeps the last 2000 lines up to the bottom of the viewport', () => {
    const lines = Array.from({ length: 2600 }, (_, i) => ({ text: `line ${i}   ` }));
    const out = terminalContent(buffer(lines, 2500, ), 24).split('\n');
    expect(out).toHaveLength(2000);
    expect(out[0]).toBe('line 524');
    expect(out[1999]).toBe('line 2523');
  });

  it('joins wrapped lines to the line before them', () => {
    const out = terminalContent(buffer([{ text: 'abc' }, { text: 'def', wrapped: true }, { text: 'g  ' }], 0), 24);
    expect(out).toBe('abcdef\ng');
  });
});

describe('links', () => {
  it.each([
    ['see https://example.com/a?b=1 now', ['https://example.com/a?b=1']],
    ['www.example.com and http://x.io', ['www.example.com', 'http://x.io']],
    ['nothing here', []],
  ])('urls in %j', (line, want) => {
    expect(findAll(URL_PATTERN, line).map((m) => m.text)).toEqual(want);
  });

  it.each([
    ['edit src/app/main.ts', ['src/app/main.ts']],
    ['./run.sh ../x/y ~/notes', ['./run.sh', '../x/y', '~/notes']],
    ['open package.json "quoted"', ['package.json']],
    ['values.yaml and README.md', ['values.yaml', 'README.md']],
    ['a.b not-a-file.txt', []],
  ])('files in %j', (line, want) => {
    expect(findAll(FILE_PATTERN, line).map((m) => m.text)).toEqual(want);
  });
});

describe('the browser pane', () => {
  it.each([
    ['https://example.com', 'https://example.com'],
    ['  example.com/docs ', 'https://example.com/docs'],
    ['localhost:3000', 'http://localhost:3000'],
    ['127.0.0.1:8080/x', 'http://127.0.0.1:8080/x'],
    ['[::1]:9000', 'http://[::1]:9000'],
    ['localhost', 'http://localhost'],
    ['localhostess.com', 'https://localhostess.com'],
    ['two words', `${SEARCH_ADDRESS}two%20words`],
    ['kubernetes', `${SEARCH_ADDRESS}kubernetes`],
    ['   ', null],
  ])('%j opens %j', (text, want) => {
    expect(normalizeAddress(text)).toBe(want);
  });

  it('keeps history through steps and cuts it on a new visit', () => {
    let h = { entries: ['a'], index: 0 };
    h = recordVisit(h, 'a', false);
    expect(h).toEqual({ entries: ['a'], index: 0 });
    h = recordVisit(h, 'b', false);
    h = recordVisit(h, 'c', false);
    expect(h).toEqual({ entries: ['a', 'b', 'c'], index: 2 });
    h = { ...h, index: 1 }; // a back step
    expect(recordVisit(h, 'b', true)).toBe(h);
    expect(recordVisit(h, 'd', false)).toEqual({ entries: ['a', 'b', 'd'], index: 2 });
    expect(recordVisit({ entries: [], index: -1 }, 'x', false)).toEqual({ entries: ['x'], index: 0 });
  });

  it('stops zooming at 25% and 300%', () => {
    let z = 1;
    for (let i = 0; i < 40; i++) z = zoomIn(z);
    expect(z).toBe(3);
    expect(zoomLabel(z)).toBe('300%');
    for (let i = 0; i < 40; i++) z = zoomOut(z);
    expect(z).toBe(0.25);
    expect(zoomLabel(z)).toBe('25%');
    expect(zoomLabel(zoomIn(1))).toBe('110%');
  });
});
