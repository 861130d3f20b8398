import { describe, expect, it } from 'vitest';
import { shownPods, tileShade, usageSummary } from './drawer-rules';
import {
  apiServerHealthy,
  cpuAverageQuery,
  cpuPeakQuery,
  cpuText,
  errorRateChange,
  instantValue,
  memoryText,
  podValues,
  QUERIES,
  rangeText,
  rangeWindow,
  requestRate,
  seriesPoints,
  topCpuQuery,
  topMemoryQuery,
} from './queries';

describe('PromQL texts', () => {
  // Kept byte for byte: Prometheus, dashboards and the stand-in's answer table all key on them.
  it.each([
    [QUERIES.A1, 'count(up == 1) / count(up) * 100'],
    [QUERIES.C1, '100 - (avg by (cluster) (rate(node_cpu_seconds_total{mode="idle"}[5m])) * 100)'],
    [cpuPeakQuery(rangeText('24H')), 'max_over_time(( 100 - avg by (cluster) ( rate(node_cpu_seconds_total{mode="idle"}[5m]) ) * 100 )[24h:])'],
    [cpuAverageQuery(rangeText('7D')), 'avg_over_time(( 100 - avg by (cluster) ( rate(node_cpu_seconds_total{mode="idle"}[5m]) ) * 100 )[7d:])'],
    [QUERIES.M4, 'topk(5, sum by (namespace, pod) (container_memory_usage_bytes{container!=""}) / 1024 / 1024 / 1024)'],
    [
      QUERIES.R4,
      '((sum(rate(http_requests_total{code=~"5.."}[5m])) / sum(rate(http_requests_total[5m]))) - (sum(rate(http_requests_total{code=~"5.."}[5m] offset 5m)) / sum(rate(http_requests_total[5m] offset 5m)))) * 100',
    ],
    [QUERIES.P3, 'sum(increase(kube_deployment_status_condition{condition="Progressing", status="false"}[24h]))'],
    [QUERIES.K1, '100 * sum(rate(container_cpu_usage_seconds_total{image!=""}[5m])) / sum(kube_pod_container_resource_limits{resource="cpu"})'],
    [topMemoryQuery(20), 'topk(20, sum by (namespace, pod) (container_memory_usage_bytes{container!=""}) / 1024 / 1024 / 1024)'],
    [topCpuQuery(100), 'topk(100, sum by (namespace, pod) (rate(container_cpu_usage_seconds_total{container!="", image!=""}[5m])))'],
  ])('%s', (actual, expected) => {
    expect(actual).toBe(expected);
  });

  it.each([
    ['1H', 3600, 72],
    ['6H', 6 * 3600, 432],
    ['24H', 86400, 1728],
    ['7D', 7 * 86400, 12096],
  ] as const)('the %s range query spans %i s in steps of %i s, ending now in whole seconds', (range, span, step) => {
    const now = 1_700_000_000_750;
    expect(rangeWindow(range, now)).toEqual({ end: 1_700_000_000, start: 1_700_000_000 - span, step });
  });
});

describe('reply mapping', () => {
  const vector = (result: unknown[]) => ({ status: 'success', data: { resultType: 'vector', result } });
  it.each([
    ['a success', vector([{ metric: {}, value: [1, '42.5'] }, { metric: {}, value: [1, '7'] }]), 42.5],
    ['an empty result', vector([]), undefined],
    ['an error status', { status: 'error', error: 'bad_data', data: { result: [{ value: [1, '3'] }] } }, undefined],
    ['a text reply', 'upstream connect error', undefined],
    ['"NaN" (a division by zero)', vector([{ value: [1, 'NaN'] }]), undefined],
    ['"+Inf"', vector([{ value: [1, '+Inf'] }]), undefined],
  ])('an instant query with %s', (_, reply, expected) => {
    expect(instantValue(reply)).toBe(expected);
  });

  it('maps list entries to pod, namespace and value, and only on success', () => {
    expect(podValues(vector([{ metric: { pod: 'api-1', namespace: 'shop' }, value: [1, '1.25'] }, { metric: {}, value: [1, '0.5'] }]))).toEqual([
      { pod: 'api-1', namespace: 'shop', value: 1.25 },
      { pod: '', namespace: '', value: 0.5 },
    ]);
    expect(podValues(vector([]))).toEqual([]);
    expect(podValues({ status: 'error' })).toBeUndefined();
  });

  it('labels the series with the time, and the day for 7D', () => {
    const reply = { status: 'success', data: { resultType: 'matrix', result: [{ metric: {}, values: [[Date.UTC(2026, 0, 5, 14, 30) / 1000, '12.5']] }] } };
    const [hour] = seriesPoints(reply, '1H') ?? [];
    const [day] = seriesPoints(reply, '7D') ?? [];
    expect(hour?.value).toBe(12.5);
    expect(hour?.time).toMatch(/^\d\d:\d\d( [AP]M)?$/);
    expect(day?.time).toMatch(/^Jan \d+, \d\d:\d\d/);
    expect(seriesPoints({ status: 'success', data: { result: [] } }, '1H')).toBeUndefined();
  });
});

describe('formats', () => {
  it.each([
    [95, true],
    [94.996, true],
    [94.994, false],
    [100, true],
    [0, false],
  ])('an API server success rate of %f is healthy: %s', (rate, healthy) => {
    expect(apiServerHealthy(rate)).toBe(healthy);
  });

  it.each([
    [requestRate(999.4), '999'],
    [requestRate(1000), '1.0K'],
    [requestRate(15240), '15.2K'],
    [errorRateChange(0), '(↑ 0.00%)'],
    [errorRateChange(-0.123), '(↓ 0.12%)'],
    [memoryText(1), '1.00GB'],
    [memoryText(0.5), '512MB'],
    [cpuText(2.345), '2.35 cores'],
    [cpuText(0.25), '250m'],
  ])('%s is %s', (actual, expected) => {
    expect(actual).toBe(expected);
  });
});

describe('usage drawers', () => {
  const pods = [
    { pod: 'b', namespace: 'shop', value: 2 },
    { pod: 'a', namespace: 'ops', value: 5 },
    { pod: 'c', namespace: 'shop', value: 1 },
  ];
  it.each([
    ['usage, all namespaces', [], 'usage', 10, ['a', 'b', 'c']],
    ['name', [], 'name', 10, ['a', 'b', 'c']],
    ['namespace', [], 'namespace', 10, ['a', 'b', 'c']],
    ['usage, shop only', ['shop'], 'usage', 10, ['b', 'c']],
    ['usage, at most 2', [], 'usage', 2, ['a', 'b']],
  ] as const)('sorted by %s', (_, selected, sort, n, names) => {
    expect(shownPods(pods, selected, sort, n).map((p) => p.pod)).toEqual(names);
  });

  it('takes the highest usage as the largest value whatever the order', () => {
    const byName = shownPods(pods, [], 'name', 10);
    expect(usageSummary(byName)).toEqual({ highest: 5, average: 8 / 3, total: 8 });
    expect(usageSummary([])).toEqual({ highest: 0, average: 0, total: 0 });
  });

  it.each([
    [5, 5, 55, true],
    [1, 10, 235, false],
    [0, 10, 235, false],
    [3.6, 5, 111, true],
  ])('a tile of %f against %f is grey %i', (value, largest, grey, light) => {
    expect(tileShade(value, largest)).toEqual({ grey, lightText: light });
  });
});
