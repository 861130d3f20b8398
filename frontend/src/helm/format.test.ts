import { describe, expect, it } from 'vitest';
import { commandLine, dnsName, hubAge, matchesRelease, releaseAge, statusTone } from './format';

const NOW = Date.parse('2026-06-01T12:00:00Z');

describe('the Helm screens’ texts', () => {
  it.each([
    [NOW / 1000 - 30, 'just now'],
    [NOW / 1000 - 59 * 60, '59m ago'],
    [NOW / 1000 - 5 * 3600, '5h ago'],
    [NOW / 1000 - 3 * 86400, '3d ago'],
    [NOW / 1000 - 65 * 86400, '2mo ago'],
    [NOW / 1000 - 800 * 86400, '2y ago'],
    [undefined, 'Unknown'],
  ])('hub age of %s is %s', (ts, want) => expect(hubAge(ts, NOW)).toBe(want));

  it.each([
    [new Date(NOW - 25 * 3600 * 1000).toISOString(), '1d'],
    [new Date(NOW - 59 * 60 * 1000).toISOString(), '59m'],
    [new Date(NOW - 3 * 3600 * 1000).toISOString(), '3h'],
    [undefined, 'N/A'],
  ])('release age of %s is %s', (iso, want) => expect(releaseAge(iso, NOW)).toBe(want));

  it('names a release after its chart', () => {
    expect(dnsName('My_Chart')).toBe('my-chart');
    expect(dnsName('a.b c')).toBe('a-b-c');
  });

  it('single-quotes every argument of a copied command line', () => {
    expect(commandLine(['helm', 'repo', 'add', "it's", 'https://x/$(id)'])).toBe(`'helm' 'repo' 'add' 'it'\\''s' 'https://x/$(id)'`);
  });

  it('colours statuses and matches the chart in searches', () => {
    expect(['deployed', 'FAILED', 'pending-upgrade', 'uninstalling', 'superseded'].map(statusTone)).toEqual(['green', 'red', 'blue', 'orange', 'grey']);
    const release = { name: 'web', namespace: 'team', version: 1, chart: { metadata: { name: 'nginx', appVersion: '1.25' } } };
    expect(matchesRelease(release, 'NGIN')).toBe(true);
    expect(matchesRelease(release, '1.25')).toBe(true);
    expect(matchesRelease(release, 'db')).toBe(false);
  });
});
