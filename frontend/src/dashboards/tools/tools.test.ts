import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

const orchestrator = vi.hoisted(() => ({ getClusterConfig: vi.fn(), putClusterConfig: vi.fn() }));
vi.mock('@/orchestrator', () => orchestrator);

import type { OperationRecord, ToolPort } from '@/service';
import { resolveTargetPort } from '@/portforwards/targets';
import { localForwardAddress } from '@/service';
import {
  configuredConnection,
  connectionFault,
  loadConnection,
  OPENCOST_CONNECTION,
  PROMETHEUS_CONNECTION,
  readStoredConnection,
  saveConnection,
  writeStoredConnection,
} from './connection';
import { isWebAddress } from './links';
import { pollOperation, widgetWord } from './metrics-widget-rules';
import { pickPort, serviceNameOf, toolDisplayName } from './tool-rules';

beforeEach(() => {
  window.localStorage.clear();
  orchestrator.getClusterConfig.mockReset();
  orchestrator.putClusterConfig.mockReset();
});

describe('connection checks', () => {
  it.each([
    [{ namespace: 'monitoring', service: 'kube-prometheus-stack-prometheus:9090' }, null],
    [{ namespace: 'opencost', service: 'opencost' }, null],
    [{ namespace: 'obs', service: 'prom:web' }, null],
    [{ namespace: '  ', service: 'prom:9090' }, 'Namespace cannot be empty'],
    [{ namespace: 'obs', service: ' ' }, 'Service cannot be empty'],
    [{ namespace: 'Monitoring', service: 'prom:9090' }, /Namespace must be a DNS label/],
    [{ namespace: 'a/b', service: 'prom:9090' }, /Namespace must be a DNS label/],
    [{ namespace: 'x'.repeat(64), service: 'prom:9090' }, /Namespace must be a DNS label/],
    [{ namespace: 'obs', service: 'prom/../x:9090' }, /Service must be/],
    [{ namespace: 'obs', service: 'prom:9090:1' }, /Service must be/],
    [{ namespace: 'obs', service: 'prom:0' }, /Service must be/],
    [{ namespace: 'obs', service: 'prom:70000' }, /Service must be/],
    [{ namespace: 'obs', service: 'prom:' }, /Service must be/],
    [{ namespace: 'obs', service: 'prom:a-very-long-port-name' }, /Service must be/],
    [{ namespace: 'obs', service: 'prom?x=1' }, /Service must be/],
  ])('%o → %s', (connection, expected) => {
    const fault = connectionFault(connection);
    if (expected === null) expect(fault).toBeNull();
    else if (typeof expected === 'string') expect(fault).toBe(expected);
    else expect(fault).toMatch(expected);
  });

  it('reads a stored connection, and falls back to the defaults for a missing, broken or bad one', () => {
    expect(readStoredConnection(PROMETHEUS_CONNECTION, 'c1')).toEqual(PROMETHEUS_CONNECTION.defaults);
    writeStoredConnection(PROMETHEUS_CONNECTION, 'c1', { namespace: 'obs', service: 'prom:9090' });
    expect(window.localStorage.getItem('c1.monitoringConfig')).toBe('{"externalConfig":{"monitoring":{"namespace":"obs","service":"prom:9090"}}}');
    expect(readStoredConnection(PROMETHEUS_CONNECTION, 'c1')).toEqual({ namespace: 'obs', service: 'prom:9090' });
    window.localStorage.setItem('c1.monitoringConfig', '{not json');
    expect(readStoredConnection(PROMETHEUS_CONNECTION, 'c1')).toEqual(PROMETHEUS_CONNECTION.defaults);
    window.localStorage.setItem('c1.openCostConfig', JSON.stringify({ externalConfig: { opencost: { namespace: '../x', service: 'opencost:9090' } } }));
    expect(readStoredConnection(OPENCOST_CONNECTION, 'c1')).toEqual(OPENCOST_CONNECTION.defaults);
  });

  it.each([
    ['only "service"', { prometheus: { service: 'prom:9090' } }, { namespace: 'monitoring', service: 'prom:9090' }],
    ['"service_address" wins', { prometheus: { namespace: 'obs', service_address: 'a:1', service: 'b:2' } }, { namespace: 'obs', service: 'a:1' }],
    ['bad values', { prometheus: { namespace: 'obs', service_address: 'a/b' } }, PROMETHEUS_CONNECTION.defaults],
    ['no member', { opencost: { namespace: 'x' } }, null],
  ])('the orchestrator member with %s', (_, config, expected) => {
    expect(configuredConnection(PROMETHEUS_CONNECTION, config)).toEqual(expected);
  });
});

describe('connection loading and saving', () => {
  it('takes the orchestrator member and keeps it in local storage; a failed read uses local storage', async () => {
    orchestrator.getClusterConfig.mockResolvedValueOnce({ config: { prometheus: { namespace: 'obs', service_address: 'prom:9090' } } });
    expect(await loadConnection(PROMETHEUS_CONNECTION, 'c1')).toEqual({ connection: { namespace: 'obs', service: 'prom:9090' }, source: 'orchestrator' });
    expect(readStoredConnection(PROMETHEUS_CONNECTION, 'c1')).toEqual({ namespace: 'obs', service: 'prom:9090' });
    orchestrator.getClusterConfig.mockRejectedValueOnce(new Error('down'));
    expect(await loadConnection(PROMETHEUS_CONNECTION, 'c1')).toEqual({ connection: { namespace: 'obs', service: 'prom:9090' }, source: 'storage' });
    // The cost page keeps the defaults when the orchestrator answers without its member.
    writeStoredConnection(OPENCOST_CONNECTION, 'c1', { namespace: 'cost', service: 'oc:9003' });
    orchestrator.getClusterConfig.mockResolvedValueOnce({ config: {} });
    expect((await loadConnection(OPENCOST_CONNECTION, 'c1', true)).connection).toEqual(OPENCOST_CONNECTION.defaults);
  });

  it('changes only its two members and puts the whole record back', async () => {
    orchestrator.getClusterConfig.mockResolvedValueOnce({
      config: { opencost: { namespace: 'oc', service_address: 'opencost:9090', extra: 1 }, prometheus: { namespace: 'm', service_address: 'p:1', scrape: '30s' }, rules: ['x'] },
    });
    await saveConnection(PROMETHEUS_CONNECTION, 'c1', { namespace: 'obs', service: 'prom:9090' });
    expect(orchestrator.putClusterConfig).toHaveBeenCalledWith('c1', {
      opencost: { namespace: 'oc', service_address: 'opencost:9090', extra: 1 },
      prometheus: { namespace: 'obs', service_address: 'prom:9090', scrape: '30s' },
      rules: ['x'],
    });
  });

  it('starts from an empty record for a cluster the orchestrator does not know, and puts nothing after another failure or a bad value', async () => {
    orchestrator.getClusterConfig.mockRejectedValueOnce(new Error("Cluster 'c1' configuration not found"));
    await saveConnection(OPENCOST_CONNECTION, 'c1', { namespace: 'oc', service: 'opencost:9003' });
    expect(orchestrator.putClusterConfig).toHaveBeenLastCalledWith('c1', { opencost: { namespace: 'oc', service_address: 'opencost:9003' } });
    orchestrator.putClusterConfig.mockClear();
    orchestrator.getClusterConfig.mockRejectedValueOnce(new Error('Failed to fetch cluster config: 500 Internal Server Error'));
    await expect(saveConnection(OPENCOST_CONNECTION, 'c1', { namespace: 'oc', service: 'opencost:9003' })).rejects.toThrow('500');
    await expect(saveConnection(OPENCOST_CONNECTION, 'c1', { namespace: 'oc', service: 'a/b' })).rejects.toThrow(/Service must be/);
    expect(orchestrator.putClusterConfig).not.toHaveBeenCalled();
  });
});

describe('tool dashboard rules', () => {
  const port = (p: number, name?: string, targetPort?: number | string): ToolPort => ({ port: p, ...(name ? { name } : {}), ...(targetPort !== undefined ? { targetPort } : {}) });
  it.each([
    ['the only port', [port(8443)], false, 8443],
    ['443 named "https" before 9090', [port(443, 'https'), port(9090)], false, 443],
    ['unnamed 443 and 8443: none', [port(443), port(8443)], false, undefined],
    ['unnamed 443 and 8443, falling back to the first', [port(443), port(8443)], true, 443],
    ['a "web" name', [port(1), port(2, 'web-ui')], false, 2],
    ['3000 among others', [port(9093, 'grpc'), port(3000)], false, 3000],
  ])('%s', (_, ports, fallBack, expected) => {
    expect(pickPort(ports, fallBack)?.port).toBe(expected);
  });

  it('names tools and services, and forms the local address', () => {
    expect(toolDisplayName('newrelic')).toBe('New Relic');
    expect(toolDisplayName('custom-apm')).toBe('custom-apm');
    expect(serviceNameOf('grafana.monitoring.svc.cluster.local')).toBe('grafana');
    expect(localForwardAddress(443)).toBe('https://localhost:443');
    expect(localForwardAddress('3000')).toBe('http://localhost:3000');
  });

  it.each([
    ['a number', 3000, undefined, 3000],
    ['a digit text', '3000', undefined, 3000],
    ['a name found in the chosen pod', 'http-web', { spec: { containers: [{ ports: [{ name: 'metrics', containerPort: 9100 }] }, { ports: [{ name: 'http-web', containerPort: 3000 }] }] } }, 3000],
    ['a name the pod lacks: the service port', 'http-web', { spec: { containers: [{ ports: [{ name: 'other', containerPort: 1 }] }] } }, 80],
    ['no target port: the service port', undefined, undefined, 80],
  ])('targetPort as %s', (_, targetPort, pod, expected) => {
    expect(resolveTargetPort({ port: 80, targetPort }, pod)).toBe(expected);
  });

  it.each([
    ['https://www.example.org/docs', true],
    ['http://localhost:3000', true],
    ['javascript:alert(1)', false],
    ['file:///etc/passwd', false],
    ['ftp://example.org', false],
  ])('opens %s: %s', (address, expected) => {
    expect(isWebAddress(address)).toBe(expected);
  });
});

describe('metrics-server mark', () => {
  it.each([
    [{ checking: true, uninstalling: true, error: 'x', status: null }, 'Checking...'],
    [{ checking: false, uninstalling: true, error: '', status: { installed: true, ready: true } }, 'Uninstalling...'],
    [{ checking: false, uninstalling: false, error: 'boom', status: { installed: true, ready: true } }, 'Error'],
    [{ checking: false, uninstalling: false, error: '', status: { installed: true, ready: true } }, 'Ready'],
    [{ checking: false, uninstalling: false, error: '', status: { installed: true, ready: false } }, 'Not Ready'],
    [{ checking: false, uninstalling: false, error: '', status: { installed: false, ready: false } }, 'Not Installed'],
  ])('%o → %s', (state, word) => {
    expect(widgetWord(state)).toBe(word);
  });

  describe('uninstall polling', () => {
    beforeEach(() => vi.useFakeTimers());
    afterEach(() => vi.useRealTimers());
    const record = (status: string, error?: string): OperationRecord => ({ id: 'op', type: 'metrics-uninstall', status, target: 'c', startTime: '', progress: 0, message: '', ...(error ? { error } : {}) });

    it.each([
      ['completes', ['running', 'running', 'completed'], { kind: 'completed' }, 3],
      ['fails with its error', ['pending', 'failed:boom'], { kind: 'failed', error: 'boom' }, 2],
      ['fails without one', ['failed'], { kind: 'failed', error: 'Uninstallation failed' }, 1],
      ['ends on a failed read', ['running', 'throw'], { kind: 'failed', error: 'Failed to check uninstall status' }, 2],
    ])('%s', async (_, steps, outcome, reads) => {
      const read = vi.fn(async () => {
        const next = steps[Math.min(read.mock.calls.length - 1, steps.length - 1)] ?? 'running';
        if (next === 'throw') throw new Error('down');
        const [status, error] = next.split(':');
        return record(status ?? 'running', error);
      });
      const onEnd = vi.fn();
      pollOperation(read, onEnd);
      for (let i = 0; i < 10; i++) await vi.advanceTimersByTimeAsync(2000);
      expect(onEnd).toHaveBeenCalledOnce();
      expect(onEnd).toHaveBeenCalledWith(outcome);
      expect(read).toHaveBeenCalledTimes(reads);
    });

    it('never gives up by time while the operation runs, reading every 2 s', async () => {
      const read = vi.fn(async () => record('running'));
      const onEnd = vi.fn();
      const stop = pollOperation(read, onEnd);
      await vi.advanceTimersByTimeAsync(10 * 60 * 1000);
      expect(onEnd).not.toHaveBeenCalled();
      expect(read).toHaveBeenCalledTimes(301);
      stop();
    });
  });
});
