import { describe, expect, it } from 'vitest';
import type { ContextRecord } from '@/service';
import { arrangeCards, cardOf, clusterType, groupByFile, pushRecent, type RecentEntry } from './cards';
import { selectionText } from './NamespaceSelector';
import { applyNamespaceEvent, loadedState, moveHighlight, reloadedState, selectionState, sortedNames, type NamespaceState } from './namespace-state';
import { checkKubeconfigText, isCandidateFile, renameError, sourceNameOf } from './validation';
import { badgeColour, badgeLetter, workspaceSummary } from './workspace-badge';

const ctx = (name: string, user = 'admin', file = '/home/u/.kube/config', cluster = `${name}-cluster`): ContextRecord => ({
  name,
  server: `https://${name}:6443`,
  kubeContext: { cluster, user },
  meta_data: { origin: { kubeconfig: file }, source: 'kubeconfig' },
});
const ns = (name: string, extra: Record<string, unknown> = {}) => ({ metadata: { name, ...extra } });

describe('workspace badge', () => {
  it.each([
    ['qa', 'orange'], // (31*81 + 65) % 4 = 0
    ['dev', 'blue'], // (31*68 + 69) % 4 = 1
    ['prod', 'green'], // (31*80 + 82) % 4 = 2
    ['Prod', 'green'], // upper-cased first
    ['C', 'purple'], // one character: 67 % 4 = 3
    ['b', 'green'], // 66 % 4 = 2
  ])('%s is %s', (name, colour) => {
    expect(badgeColour(name)).toBe(colour);
  });

  it('shows the first letter in upper case and summarises the clusters', () => {
    expect(badgeLetter('staging')).toBe('S');
    expect(workspaceSummary([])).toBe('No clusters');
    expect(workspaceSummary([{ name: 'a' }])).toBe('1 cluster - a');
    expect(workspaceSummary([{ name: 'a' }, { name: 'b' }])).toBe('2 clusters - a, b');
  });
});

describe('cluster cards', () => {
  it.each([
    ['kind-kind', 'kind'],
    ['minikube', 'minikube'],
    ['gke_proj_zone_c', 'gcp'],
    ['clusterUser_rg_aks1', 'azure'],
    ['docker-desktop', 'docker'],
    ['arn:aws:eks:us-east-1:1:cluster/x', 'aws'],
    ['admin', 'local'],
    // the first match wins: "kind" before "aws"
    ['aws-kind', 'kind'],
  ])('user %s gives type %s', (user, type) => {
    expect(clusterType(user)).toBe(type);
    expect(cardOf(ctx('c', user)).type).toBe(type);
  });

  it('counts "eks" as aws only where asked', () => {
    expect(clusterType('prod-eks')).toBe('local');
    expect(clusterType('prod-eks', true)).toBe('aws');
  });

  const contexts = [ctx('a'), ctx('b'), ctx('c'), ctx('d'), ctx('e')];
  const recent: RecentEntry[] = [
    { kubeContext: ctx('d'), connectedAt: '2026-01-02T00:00:00Z' },
    { kubeContext: ctx('gone'), connectedAt: '2026-01-01T00:00:00Z' },
    { kubeContext: ctx('b'), connectedAt: '2026-01-01T00:00:00Z' },
  ];

  it('puts recent connections first, leaves pinned cards apart and unfiltered', () => {
    const { pinned, cards } = arrangeCards(contexts, [cardOf(ctx('c')), cardOf(ctx('vanished'))], recent, '');
    expect(cards.map((c) => c.id)).toEqual(['d', 'b', 'a', 'e']);
    expect(pinned.map((c) => c.id)).toEqual(['c']);
    const searched = arrangeCards(contexts, [cardOf(ctx('c'))], recent, 'E-CLU');
    expect(searched.cards.map((c) => c.id)).toEqual(['e']);
    expect(searched.pinned.map((c) => c.id)).toEqual(['c']);
  });

  it('keeps at most three recent connections, newest first, without duplicates', () => {
    let list: RecentEntry[] = [];
    const at = (n: number) => new Date(Date.UTC(2026, 0, n));
    for (const [i, name] of ['a', 'b', 'a', 'c', 'd'].entries()) list = pushRecent(list, ctx(name), at(i + 1));
    expect(list.map((r) => r.kubeContext.name)).toEqual(['d', 'c', 'a']);
    expect(list[0]!.connectedAt).toBe('2026-01-05T00:00:00.000Z');
  });

  it('groups the tree view by kubeconfig file', () => {
    const list = [ctx('a', 'u', '/x/config'), ctx('b', 'u', '/y/uploads/team.yaml'), ctx('c', 'u', '/x/config')];
    expect(groupByFile(list.map(cardOf), list).map((g) => [g.label, g.cards.map((c) => c.id)])).toEqual([
      ['config (2 contexts)', ['a', 'c']],
      ['team.yaml (1 context)', ['b']],
    ]);
  });
});

describe('rename rule', () => {
  it.each([
    ['   ', 'Context name cannot be empty'],
    [' dev ', 'New name must be different from the current name'],
    ['my dev', 'Context name can only contain letters, numbers, dots, hyphens, and underscores'],
    ['a/b', 'Context name can only contain letters, numbers, dots, hyphens, and underscores'],
    ['dev-2.prod_x', null],
  ])('%j gives %j', (name, error) => {
    expect(renameError('dev', name)).toBe(error);
  });
});

describe('kubeconfig check of the import dialog', () => {
  const yaml = 'apiVersion: v1\nclusters:\n- name: c1\n  cluster: {}\ncontexts:\n- name: ctx-a\n- name: ctx-b\nusers:\n- name: u1\n- name: u2\n- name: u3\n';
  it('reads the first five entry names of a YAML text, clusters and users included', () => {
    expect(checkKubeconfigText(yaml, [])).toEqual({ valid: true, message: 'Valid kubeconfig', contexts: ['c1', 'ctx-a', 'ctx-b', 'u1', 'u2'] });
  });
  it.each([
    ['plain', 'apiVersion: v1\nclusters:\n- name: team-a\n  cluster: {server: "https://a:6443"}\ncontexts:\n- name: dev\n'],
    ['double-quoted', 'apiVersion: "v1"\nclusters:\n- name: "team-a"\ncontexts:\n- name: "dev"\n'],
    ['single-quoted', "apiVersion: v1\nclusters:\n- name: 'team-a'\ncontexts:\n- name: 'dev' # the local one\n"],
    ['flow style', 'apiVersion: v1\nclusters: [{name: "team-a", cluster: {server: x}}]\ncontexts: [{name: dev, context: {cluster: team-a}}]\n'],
    ['nested-indent', 'apiVersion: v1\nclusters:\n  - cluster:\n      server: x\n    name: "team-a"\ncontexts:\n  - context: {}\n    name: dev\n'],
  ])('reads the names of a %s kubeconfig without their quotes', (_, text) => {
    const result = checkKubeconfigText(text, ['dev']);
    expect(result).toMatchObject({ valid: true, contexts: ['team-a', 'dev'] });
    expect(result.message).toBe('Warning: Context(s) already exist: dev. The upload adds its own under distinct names.');
  });
  it.each([
    ['kind: Config\ncontexts: []', 'Missing apiVersion field'],
    ['apiVersion: v1\nusers: []', 'No contexts or clusters found'],
    ['{"kind": "Config"}', 'Missing apiVersion field'],
    ['just some text', 'Missing apiVersion field'],
    ['apiVersion: v1\nclusters:\n- name: a\n  cluster: {server: [unclosed\n', 'Invalid YAML: Flow sequence in block collection must be sufficiently indented and end with a ] at line 5, column 1'],
    ['apiVersion: v1\napiVersion: v2\nclusters: []\n', 'Invalid YAML: Map keys must be unique at line 2, column 1'],
  ])('refuses %j', (text, message) => {
    expect(checkKubeconfigText(text, [])).toMatchObject({ valid: false, message });
  });
  it('names JSON contexts first, and warns of existing ones', () => {
    const json = JSON.stringify({ apiVersion: 'v1', contexts: [{ name: 'A' }, { name: 'B' }], clusters: [{ name: 'k' }] });
    const result = checkKubeconfigText(json, ['B', 'k']);
    expect(result.contexts).toEqual(['A', 'B', 'k']);
    expect(result.message).toBe('Warning: Context(s) already exist: B, k. The upload adds its own under distinct names.');
  });
  it.each([
    ['team.json', 'team'],
    ['team.YML', 'team'],
    ['config', 'config'],
    ['arn:aws:eks:eu-west-1:123456789012:cluster/prod.yaml', 'arn:aws:eks:eu-west-1:123456789012:cluster/prod'],
  ])('names the source of %j by the file', (file, source) => {
    expect(sourceNameOf(file)).toBe(source);
  });
  it.each([
    ['config', '', true],
    ['my.kubeconfig.txt', '', true],
    ['cluster.yml', '', true],
    ['noextension', '', true],
    ['notes.txt', 'text/yaml', true],
    ['notes.txt', 'text/plain', false],
  ])('file %s (%s) is looked at: %s', (name, type, expected) => {
    expect(isCandidateFile(name, type)).toBe(expected);
  });
});

describe('namespace selection', () => {
  const list = [ns('default'), ns('kube-system'), ns('apps')];

  it('selects every name, or only the listed name of the address', () => {
    expect(loadedState(list, null)).toMatchObject({ selected: ['default', 'kube-system', 'apps'], allSelected: true });
    expect(loadedState(list, 'kube-system')).toMatchObject({ selected: ['kube-system'], allSelected: false });
    expect(loadedState(list, 'unknown')).toMatchObject({ allSelected: true });
    expect(sortedNames(list)).toEqual(['apps', 'default', 'kube-system']);
  });

  it('lets a new namespace join the selection only while all are selected', () => {
    const all = loadedState(list, null);
    expect(applyNamespaceEvent(all, { type: 'ADDED', object: ns('new') }).selected).toContain('new');
    const partial = selectionState(all, ['apps']);
    expect(partial.allSelected).toBe(false);
    const after = applyNamespaceEvent(partial, { type: 'ADDED', object: ns('new') });
    expect([after.namespaces.length, after.selected]).toEqual([4, ['apps']]);
  });

  it('replaces on MODIFIED, removes from list and selection on DELETED, ignores ERROR and objects without metadata', () => {
    let state: NamespaceState = loadedState(list, null);
    state = applyNamespaceEvent(state, { type: 'MODIFIED', object: ns('apps', { labels: { a: 'b' } }) });
    expect(state.namespaces[2]).toEqual(ns('apps', { labels: { a: 'b' } }));
    state = applyNamespaceEvent(state, { type: 'DELETED', object: ns('default') });
    expect([state.namespaces.map((n) => n.metadata?.name), state.selected]).toEqual([
      ['kube-system', 'apps'],
      ['kube-system', 'apps'],
    ]);
    expect(applyNamespaceEvent(state, { type: 'ERROR', object: { message: 'gone' } })).toBe(state);
    expect(applyNamespaceEvent(state, { type: 'ADDED', object: {} })).toBe(state);
  });

  it('sets the "all selected" mark only for a full, non-empty selection', () => {
    const state = loadedState(list, 'apps');
    expect(selectionState(state, ['apps', 'default', 'kube-system']).allSelected).toBe(true);
    expect(selectionState(state, []).allSelected).toBe(false);
    expect(selectionState(loadedState([], null), []).allSelected).toBe(false);
  });

  it('keeps the surviving names of a partial selection when the list is read again', () => {
    const partial = selectionState(loadedState(list, null), ['apps', 'default']);
    expect(reloadedState(partial, [ns('apps'), ns('x')]).selected).toEqual(['apps']);
    expect(reloadedState(loadedState(list, null), [ns('apps'), ns('x')]).selected).toEqual(['apps', 'x']);
  });

  it.each([
    [-1, 'ArrowDown', 7, 0],
    [0, 'ArrowRight', 7, 1],
    [1, 'ArrowDown', 7, 4],
    [4, 'ArrowDown', 7, 4], // 7 is past the end
    [4, 'ArrowUp', 7, 1],
    [0, 'ArrowLeft', 7, 0],
    [3, 'ArrowLeft', 7, 2],
  ])('highlight %i + %s over %i names gives %i', (from, key, count, to) => {
    expect(moveHighlight(from, key, count)).toBe(to);
  });
});


describe('namespace selector text', () => {
  it.each<[string[], string]>([
    [[], 'No namespaces selected'],
    [['a', 'b', 'c'], 'All namespaces'],
    [['b'], 'b'],
    [['a', 'c'], '2 namespaces selected'],
  ])('%j', (selected, text) => {
    expect(selectionText(selected, ['a', 'b', 'c'])).toBe(text);
  });

  it('never calls typed namespaces all of them', () => {
    expect(selectionText(['a', 'b', 'c'], ['a', 'b', 'c'], true)).toBe('3 namespaces selected');
    expect(selectionText(['default'], ['default'], true)).toBe('default');
  });
});
