import { describe, expect, it } from 'vitest';
import { colourLine, describeCommand, filterOutput, hintOf, matchShortcuts, modeFor, parseQuery, resultAddress, shellQuote } from './spotlight';
import type { SearchResult } from '@/service/search';

describe('spotlight', () => {
  it.each([
    ['web @kube-system', 'web', 'kube-system'],
    ['@team_a nginx @other', 'nginx', 'team_a'],
    ['plain text', 'plain text', null],
    ['@', '@', null],
  ])('parses %j', (query, text, namespace) => {
    expect(parseQuery(query)).toEqual({ text, namespace });
  });

  it.each([
    ['', 'Context', 'Context'],
    ['po', 'Pods', 'Pods'],
    ['c', 'Context', 'Context'],
    ['m', 'MCP', 'MCP'],
    ['cm', 'ConfigMaps', 'ConfigMaps'],
    ['deploy', 'Deployments', 'Deployments'],
  ])('hint and mode of %j', (settled, hint, mode) => {
    const m = matchShortcuts(settled);
    expect(hintOf(m)?.title).toBe(hint);
    expect(modeFor(m)?.title).toBe(mode);
  });

  it('quotes every describe argument and names the kubeconfig context', () => {
    const r: SearchResult = { namespace: "it's", group: '', version: 'v1', resourceType: 'pods', resourceName: 'web; rm -rf /', namespaced: true };
    expect(describeCommand(r, 'prod ctx')).toBe("kubectl describe 'pods' 'web; rm -rf /' -n 'it'\\''s' --context 'prod ctx'");
    expect(describeCommand({ ...r, namespaced: false, resourceType: 'nodes' }, 'c')).toBe("kubectl describe 'nodes' 'web; rm -rf /' --context 'c'");
    expect(shellQuote('')).toBe("''");
  });

  it('filters output lines literally and keeps the header', () => {
    const out = 'NAME   READY\nweb-1   1/1\ndb-1   1/1\nweb.*   0/1';
    expect(filterOutput(out, 'web')).toBe('NAME   READY\nweb-1   1/1\nweb.*   0/1');
    expect(filterOutput(out, '.*')).toBe('NAME   READY\nweb.*   0/1');
    expect(filterOutput(out, '')).toBe(out);
  });

  it('colours output as text segments', () => {
    expect(colourLine('NAMESPACE   NAME', 0)).toEqual([{ text: 'NAMESPACE   NAME', tone: 'header' }]);
    const segs = colourLine('<b>x</b>   y', 1);
    expect(segs.map((s) => s.text).join('')).toBe('<b>x</b>   y');
    expect(segs[0]).toEqual({ text: '<b>x</b>', tone: 'col0' });
  });

  it.each([
    [{ resourceType: 'pods', namespace: 'default', resourceName: 'web', group: '', version: 'v1', namespaced: true }, '/dashboard/explore/pods/default/web'],
    [{ resourceType: 'nodes', namespace: '', resourceName: 'n1', group: '', version: 'v1', namespaced: false }, '/dashboard/explore/nodes/n1'],
    [
      { resourceType: 'widgets', namespace: 'a', resourceName: 'w', group: 'ex.io', version: 'v1', namespaced: true },
      '/dashboard/explore/customresources/view/a/w?apiGroup=ex.io&apiVersion=v1&plural=widgets',
    ],
    [{ resourceType: 'events', namespace: 'a', resourceName: 'e', group: '', version: 'v1', namespaced: true }, '/dashboard/explore/resources//v1/events/e/namespace/a'],
  ])('addresses %j', (r, address) => {
    expect(resultAddress(r as SearchResult)).toBe(address);
  });
});
