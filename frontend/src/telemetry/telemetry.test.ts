import { afterEach, describe, expect, it, vi } from 'vitest';
import { findMatches, formatTime, logParams, markSegments, matchCounter, parseLine, parseLog, stepMatch } from './logs';
import { metricsFailure, podTotals, readCores, readMiB, showCores, showMiB } from './quantities';
import { DEFAULT_PROMETHEUS, instantPath, prometheusLocation, rangePath, stepFor } from './prometheus';
import { changePercent, recommend, recommendContainer, recommendationYaml, showBytes, showMillicores, type QueryValues } from './recommendation';
import { chartHandOver, figure, podSummary } from './panel-data';
import { nodeShellCommand, podShellCommand } from './shell';

const MIB = 1024 * 1024;
const values = (v: Partial<QueryValues>): QueryValues => ({
  cpuP99: null, cpuMax: null, cpuAvg: null, memoryMax: null, memoryAvg: null, dataPoints: 500, oom: null, ...v,
});

describe('the recommendation engine', () => {
  it('needs 100 data points before it recommends anything', () => {
    const r = recommend('app', {}, values({ dataPoints: 99, cpuP99: 50, memoryMax: 64 * MIB }));
    expect(r.recommended.cpu.request).toBeNull();
    expect(r.severity).toBe('OK');
    expect(r.info).toBe('Not enough data (99 points, need 100+)');
    expect(r.explanation.cpu).toBe('Insufficient data points for reliable recommendation');
  });

  it.each([
    ['cpuP99 4.2 is raised to the 10m floor', { cpuP99: 4.2, memoryMax: 50 * MIB }, '10m', '100Mi'],
    ['memory 200 MiB gets 15 % on top', { cpuP99: 120.2, memoryMax: 200 * MIB }, '121m', '230Mi'],
    ['an OOM kill uses its own buffer', { cpuP99: 1500, memoryMax: 1024 * MIB, oom: 512 * MIB }, '1.50', '1.15Gi'],
  ])('%s', (_name, v, cpu, memory) => {
    const r = recommend('app', {}, values(v));
    expect(showMillicores(r.recommended.cpu.request)).toBe(cpu);
    expect(showBytes(r.recommended.memory.request)).toBe(memory);
    expect(r.recommended.memory.limit).toBe(r.recommended.memory.request);
    expect(r.recommended.cpu.limit).toBeNull();
  });

  it.each([
    ['ratio 2.5 on CPU', { cpu: '250m', memory: '230Mi' }, 'WARNING'],
    ['ratio 0.4 on CPU', { cpu: '40m', memory: '230Mi' }, 'CRITICAL'],
    ['both near 1', { cpu: '95m', memory: '230Mi' }, 'GOOD'],
    ['0.8 is neither good nor bad', { cpu: '80m', memory: '230Mi' }, 'OK'],
    ['no current request', { cpu: '100m' }, 'WARNING'],
  ])('severity: %s', (_name, requests, severity) => {
    expect(recommend('app', { requests }, values({ cpuP99: 100, memoryMax: 200 * MIB })).severity).toBe(severity);
  });

  it('explains what it saw', () => {
    const below = recommend('app', { requests: { cpu: '50m', memory: '1Gi' } }, values({ cpuP99: 100, memoryMax: 200 * MIB }));
    expect(below.explanation.cpu).toBe('99% of the time, the CPU usage was below 100m. Current request (50m) is below this threshold.');
    expect(below.explanation.memory).toBe(
      "Memory max usage was 200Mi. To avoid OOM kills, it's recommended to set 230Mi. Setting memory limit == memory request allows for maximum utilization of resources.",
    );
    const oom = recommend('app', {}, values({ cpuP99: 100, memoryMax: 200 * MIB, oom: 256 * MIB }));
    expect(oom.oomDetected).toBe(true);
    expect(oom.info).toBe("Memory max usage was 256Mi. To avoid OOM kills, it's recommended to set 230Mi");
    expect(recommend('app', {}, values({})).explanation).toEqual({ cpu: 'No CPU metrics available', memory: 'No memory metrics available' });
  });

  it('ends a container with a failed query as an error, and asks the seven queries otherwise', async () => {
    const failed = await recommendContainer('shop', 'web-1', { name: 'app' }, async () => {
      throw new Error('proxy down');
    });
    expect(failed.info).toBe('Error: proxy down');
    expect(failed.explanation.cpu).toBe('Error fetching metrics');
    const asked: string[] = [];
    const ok = await recommendContainer('shop', 'web-1', { name: 'app' }, async (q) => {
      asked.push(q);
      return q.startsWith('count_over_time') ? 300 : q.startsWith('quantile_over_time') ? 42 : null;
    });
    expect(asked).toHaveLength(7);
    expect(asked[0]).toContain('{namespace="shop", pod=~"web-1", container="app", container!=""}[5m])) by (container, pod, job)[14d:30m]) * 1000');
    expect(ok.recommended.cpu.request).toBe(42);
    expect(ok.severity).toBe('OK');
  });

  it('writes the YAML block from the same recommendation', () => {
    const list = [
      recommend('app', {}, values({ cpuP99: 100, memoryMax: 200 * MIB })),
      recommend('side', {}, values({ dataPoints: 3 })),
    ];
    expect(recommendationYaml(list)).toBe(
      ['containers:', '- name: app', '  resources:', '    requests:', '      cpu: 100m', '      memory: 230Mi', '    limits:', '      memory: 230Mi', '# side: No recommendations available'].join('\n'),
    );
  });

  it.each([
    [100, 150, 50],
    [200, 100, -50],
    [0, 100, null],
    [null, 100, null],
  ])('change from %s to %s is %s %%', (current, recommended, change) => expect(changePercent(current, recommended)).toBe(change));
});

describe('quantities', () => {
  it.each([
    ['250m', 0.25], ['500000000n', 0.5], ['2', 2], [undefined, 0],
  ])('CPU %s is %s cores', (text, cores) => expect(readCores(text)).toBe(cores));
  it.each([
    ['64Mi', 64], ['512Ki', 0.5], ['2Gi', 2048], ['10', 10],
  ])('memory %s is %s MiB', (text, mib) => expect(readMiB(text)).toBe(mib));
  it.each([
    [0.005, '5m'], [0.25, '0.25'], [1.5, '1.50'],
  ])('%s cores show as %s', (cores, text) => expect(showCores(cores)).toBe(text));
  it.each([
    [0.5, '512Ki'], [64.4, '64Mi'], [2048, '2.00Gi'],
  ])('%s MiB show as %s', (mib, text) => expect(showMiB(mib)).toBe(text));

  it('sums containers and names the missing metrics server', () => {
    expect(podTotals({ containers: [{ name: 'a', usage: { cpu: '100m', memory: '10Mi' } }, { name: 'b', usage: { cpu: '200m', memory: '1024Ki' } }] })).toEqual({ cpu: 0.30000000000000004, memory: 11 });
    expect(metricsFailure(new Error('404 page not found'))).toBe('Metrics server not installed or pod metrics not available');
    expect(metricsFailure(new Error('boom'))).toBe('boom');
    expect(metricsFailure(undefined)).toBe('Failed to fetch pod metrics');
  });
});

describe('Prometheus access', () => {
  afterEach(() => localStorage.clear());

  it.each([
    [300, 15], [900, 15], [3600, 60], [86400, 1440],
  ])('a %s s range steps %s s', (seconds, step) => expect(stepFor(seconds)).toBe(step));

  it('reads the stored location, falling back on a missing, broken or unsafe one', () => {
    localStorage.setItem('prod.monitoringConfig', JSON.stringify({ externalConfig: { monitoring: { namespace: 'obs', service: 'prom:9090' } } }));
    localStorage.setItem('bad.monitoringConfig', '{');
    localStorage.setItem('evil.monitoringConfig', JSON.stringify({ externalConfig: { monitoring: { namespace: '../..', service: 'x/../../y' } } }));
    const error = vi.spyOn(console, 'error').mockImplementation(() => {});
    expect(prometheusLocation('prod')).toEqual({ namespace: 'obs', service: 'prom:9090' });
    expect(prometheusLocation('bad')).toEqual(DEFAULT_PROMETHEUS);
    expect(error).toHaveBeenCalledWith('Error loading monitoring config:', expect.anything());
    expect(prometheusLocation('evil')).toEqual(DEFAULT_PROMETHEUS);
    expect(prometheusLocation('none')).toEqual(DEFAULT_PROMETHEUS);
    expect(prometheusLocation(null)).toEqual(DEFAULT_PROMETHEUS);
    error.mockRestore();
  });

  it('builds instant and range paths under the service proxy', () => {
    const at = { namespace: 'obs', service: 'prom:9090' };
    expect(instantPath(at, 'up{a="b"}')).toBe('api/v1/namespaces/obs/services/prom%3A9090/proxy/api/v1/query?query=up%7Ba%3D%22b%22%7D');
    expect(rangePath(at, 'up', 300, 1_000_000_500)).toBe('api/v1/namespaces/obs/services/prom%3A9090/proxy/api/v1/query_range?query=up&start=999700&end=1000000&step=15');
  });
});

describe('the log viewer', () => {
  it.each([
    ['10m with timestamps', { range: '10m', timestamps: true }, 'container=app&tailLines=100&sinceSeconds=600&timestamps=true'],
    ['7d', { range: '7d', timestamps: true }, 'container=app&tailLines=100&sinceSeconds=604800&timestamps=true'],
    ['All Logs without timestamps', { range: 'all', timestamps: false }, 'container=app&tailLines=100'],
    ['Terminated', { range: 'terminated', timestamps: true }, 'container=app&tailLines=100&previous=true&timestamps=true'],
  ])('asks for %s in order', (_name, q, expected) => {
    expect(new URLSearchParams(logParams({ container: 'app', tailLines: 100, ...q })).toString()).toBe(expected);
  });

  it.each([
    ['2026-12-19T10:11:12.345678Z hello', '2026-12-19T10:11:12.345Z', 'hello'],
    ['2026-12-19T10:11:12+02:00 x', '2026-12-19T08:11:12.000Z', 'x'],
    ['2026-12-19T10:11:12 local', 'local-time', 'local'],
    ['no time here', null, 'no time here'],
    ['2026-13-45T99:00:00Z bad', null, '2026-13-45T99:00:00Z bad'],
  ])('parses %j', (raw, iso, content) => {
    const line = parseLine(raw);
    if (iso === 'local-time') expect(line.timestamp).not.toBeNull();
    else expect(line.timestamp?.toISOString() ?? null).toBe(iso);
    expect(line.content).toBe(content);
    expect(line.raw).toBe(raw);
  });

  it('searches literally and case-insensitively, wrapping around', () => {
    const lines = parseLog('a.b one\n\naxb two\nA.B three\n  \nlast a.b');
    expect(lines).toHaveLength(4);
    const matches = findMatches(lines, 'a.b');
    expect(matches).toEqual([0, 2, 3]);
    expect(findMatches(lines, 'zzz')).toEqual([]);
    expect(findMatches(lines, '   ')).toEqual([]);
    let at = 0;
    for (let i = 0; i < 3; i++) at = stepMatch(at, 3, false);
    expect(at).toBe(0);
    expect(stepMatch(0, 3, true)).toBe(2);
    expect(matchCounter(0, 1)).toBe('1/1');
    expect(matchCounter(-1, 0)).toBe('No matches');
    expect(markSegments('x A.b y a.b', 'a.b')).toEqual([
      { text: 'x ', mark: false }, { text: 'A.b', mark: true }, { text: ' y ', mark: false }, { text: 'a.b', mark: true },
    ]);
  });

  it('shows times as 24-hour clock with hundredths', () => {
    expect(formatTime(new Date(2026, 0, 2, 15, 4, 5, 678))).toBe('15:04:05.67');
  });
});

describe('panel figures and hand-overs', () => {
  it.each([
    [null, 0], [Number.NaN, 0], [-3, 0], [42.5, 42.5], [180, 100],
  ])('figure %s is %s', (v, f) => expect(figure(v)).toBe(f));

  it('reads the summary labels', () => {
    expect(podSummary({ created_by_kind: 'ReplicaSet', created_by_name: 'web-5d', node: 'n1', pod_ip: '10.0.0.3' }, { container_id: 'cri-o://abc' })).toEqual({
      runtime: 'cri-o', controlledBy: 'ReplicaSet/web-5d', node: 'n1', podIP: '10.0.0.3',
    });
    expect(podSummary(null, null)).toEqual({ runtime: 'containerd', controlledBy: 'Unknown', node: 'Unknown', podIP: 'Unknown' });
  });

  it('hands a chart to the chat with its figures and query', () => {
    const { title, content } = chartHandOver({
      metric: 'CPU Usage', kind: 'Pod', pod: 'web-1', namespace: 'shop', range: '1h',
      points: [{ x: 1, y: 1 }, { x: 2, y: 3 }], format: (v) => `${v.toFixed(2)}m`, query: 'rate(x[5m]) * 1000',
    });
    expect(title).toBe('CPU Usage: web-1');
    expect(content.split('\n')).toEqual([
      '**CPU Usage Metrics for Pod/web-1**', '', '**Resource:** web-1', '**Namespace:** shop', '**Time Range:** 1h', '',
      '**Current Value:** 3.00m', '**Average Value:** 2.00m', '**Peak Value:** 3.00m', '',
      '**Data Points:** 2 measurements', '**Metric Type:** CPU', '', '**PromQL Query:**', '```promql', 'rate(x[5m]) * 1000', '```', '',
      'Please analyze these cpu usage metrics and provide insights or recommendations. You can use the PromQL query above to understand how these metrics are calculated.',
    ]);
  });

  it('builds shell commands, refusing node names that are not names', () => {
    // `command`: an alias or function named kubectl in the user's files does not change it.
    expect(podShellCommand('shop', 'web-1', 'app')).toBe('command kubectl exec -i -t -n shop web-1 -c app -- sh');
    expect(podShellCommand('shop', 'web-1', '')).toBe('command kubectl exec -i -t -n shop web-1 -- sh');
    expect(nodeShellCommand('node-1.local')).toBe('kubectl debug node/node-1.local -it --image=busybox');
    expect(nodeShellCommand('n1; rm -rf ~')).toBeNull();
    expect(nodeShellCommand('')).toBeNull();
  });
});
