import { describe, expect, it } from 'vitest';
import type { ModelRecord } from '@/orchestrator';
import {
  agentChoiceText,
  encodeKey,
  inputCost,
  marketplacePreview,
  mergeServer,
  mergeServers,
  offeredEntry,
  parseBasicAuth,
  parseServersText,
  shownModels,
  toolFields,
} from './settings-rules';

const model = (provider_id: string, id: string, extra: Partial<ModelRecord> = {}): ModelRecord => ({ id, name: id, provider_id, full_id: `${provider_id}/${id}`, ...extra });

describe('keys', () => {
  it.each([
    ['sk-test', 'c2stdGVzdA=='],
    ['clé-ü', 'Y2zDqS3DvA=='],
    ['🔑', '8J+UkQ=='],
  ])('%s is Base64 of its UTF-8 bytes', (key, encoded) => {
    expect(encodeKey(key)).toBe(encoded);
    expect(new TextDecoder().decode(Uint8Array.from(atob(encoded), (c) => c.charCodeAt(0)))).toBe(key);
  });
});

describe('models screen', () => {
  it.each([
    [{ input: 0 }, 'Free'],
    [undefined, 'Free'],
    [{ input: 0.15 }, '$0.150/M'],
    [{ input: 2.5 }, '$2.50/M'],
  ])('input cost %j', (cost, text) => {
    expect(inputCost(cost)).toBe(text);
  });

  it('lists an enabled model missing from the full list as "Custom"', () => {
    const all = [model('openai', 'gpt-4o', { enabled: true })];
    const shown = shownModels(all, [model('openai', 'gpt-4o'), model('ollama', 'mine')]);
    expect(shown.map((m) => [m.full_id, m.status ?? '', m.enabled])).toEqual([
      ['openai/gpt-4o', '', true],
      ['ollama/mine', 'Custom', true],
    ]);
  });

  it.each([
    [undefined, 'Default'],
    [{ provider: 'default', model: '' }, 'Default'],
    [{ provider: 'anthropic', model: '' }, 'anthropic (Default)'],
    [{ provider: 'openai', model: 'gpt-4o' }, 'openai/GPT-4o'],
    [{ provider: 'gone', model: 'old-id' }, 'old-id'],
  ])('agent choice %j', (choice, text) => {
    expect(agentChoiceText(choice, [model('openai', 'gpt-4o', { name: 'GPT-4o' })])).toBe(text);
  });
});

describe('MCP merges', () => {
  const seeded = { mcpServers: { kept: { command: 'run', args: ['a'], env: { K: 'v' }, transport: 'stdio', enabled: true, extra: 1 }, old: { url: 'http://o', transport: 'sse', enabled: true } } };

  it('adds a new server switched off and keeps the others whole', () => {
    const out = mergeServer(seeded, { name: 'fs', type: 'command', command: 'npx', args: ' -y  server ', env: { ROOT: '/' } });
    expect(out.mcpServers.kept).toEqual(seeded.mcpServers.kept);
    expect(out.mcpServers.fs).toEqual({ command: 'npx', args: ['-y', 'server'], env: { ROOT: '/' }, transport: 'stdio', enabled: false });
  });

  it('keeps an edited server flag and members, and drops a renamed one old name', () => {
    const out = mergeServer(seeded, { name: 'new', originalName: 'old', type: 'sse', url: 'http://n/sse' });
    expect(Object.keys(out.mcpServers).sort()).toEqual(['kept', 'new']);
    expect(out.mcpServers.new).toEqual({ url: 'http://n/sse', transport: 'sse', enabled: true });
    expect(mergeServer(seeded, { name: 'kept', type: 'command', command: 'run2', env: { K: 'v' } }).mcpServers.kept).toEqual({
      command: 'run2',
      args: [],
      env: { K: 'v' },
      transport: 'stdio',
      enabled: true,
      extra: 1,
    });
  });

  it('merges added servers over the configuration', () => {
    expect(Object.keys(mergeServers(seeded, { fs: {} }).mcpServers)).toEqual(['kept', 'old', 'fs']);
  });

  it.each([
    ['{"mcpServers": {"a": {}}}', true],
    ['{"servers": {}}', false],
    ['{"mcpServers": []}', false],
    ['not json', false],
  ])('manual text %s', (text, ok) => {
    expect('servers' in parseServersText(text)).toBe(ok);
  });
});

describe('marketplace entries', () => {
  it.each([
    [{ slug: 'fs', configuration: { command: 'npx', args: ['-y', 'x'] } }, true],
    [{ slug: 'web', configuration: { url: 'https://mcp.example/sse' } }, true],
    [{ slug: 'bare' }, true],
    [{ slug: 'Bad Slug', configuration: { command: 'npx' } }, false],
    [{ slug: '-lead', configuration: { command: 'npx' } }, false],
    [{ slug: 'num', configuration: { command: 'npx', args: [1] } }, false],
    [{ slug: 'file', configuration: { url: 'file:///etc/passwd' } }, false],
    [{ slug: 'js', configuration: { url: 'javascript:alert(1)' } }, false],
    [{ slug: 'none', configuration: {} }, false],
  ])('%j offered: %s', (entry, offered) => {
    expect(offeredEntry(entry)).toBe(offered);
  });

  it('previews the exact command, switched off', () => {
    expect(JSON.parse(marketplacePreview({ slug: 'git' }))).toEqual({
      mcpServers: { git: { command: 'npx', args: ['-y', '@modelcontextprotocol/server-git'], env: {}, enabled: false } },
    });
  });
});

describe('tool fields', () => {
  it.each([
    ['u:p', { username: 'u', password: 'p' }],
    ['u:p:q', { username: 'u', password: 'p:q' }],
    ['nocolon', ''],
    [':p', ''],
    ['u:', ''],
  ])('basic_auth %j', (text, stored) => {
    expect(parseBasicAuth(text)).toEqual(stored);
  });

  it('keeps untouched secrets and drops unknown keys', () => {
    const stored = { url: 'http://old', token: 'secret', basic_auth: { username: 'u', password: 'p' }, stray: 1 };
    expect(toolFields(['url', 'token', 'basic_auth', 'namespace'], stored, { url: 'http://new', token: undefined, basic_auth: undefined })).toEqual({
      url: 'http://new',
      token: 'secret',
      basic_auth: { username: 'u', password: 'p' },
    });
  });
});
