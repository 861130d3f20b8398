import { afterEach, describe, expect, it } from 'vitest';
import { installFakeDesktop, jsonResponse, type FakeDesktop } from '@/desktop/testing';
import { getClusterReport, getConfigAuditReport, getTrivyStatus, getTrivyVulnerabilityReports, listConfigAuditReports, readLintReport } from './security';

let desktop: FakeDesktop | undefined;
afterEach(() => desktop?.uninstall());
const sent = () => desktop!.requests.map((r) => [r.road, r.request.method, r.request.url]);

describe('the operator and lint report calls', () => {
  it('go to their routes on their roads, every value encoded', async () => {
    desktop = installFakeDesktop((request) => {
      const url = new URL(request.url);
      if (url.pathname.endsWith('/trivy/status')) return jsonResponse(200, { installed: true, cluster: 'a/b' });
      if (url.pathname.endsWith('/trivy/vulnerabilities')) return jsonResponse(200, { reports: [{ name: 'r' }] });
      if (url.pathname.endsWith('/configauditreports')) return jsonResponse(200, { items: [{ metadata: { name: 'x' } }] });
      if (url.pathname.includes('/configauditreports/')) return jsonResponse(200, { metadata: { name: 'y' } });
      return jsonResponse(200, { popeye: { score: 80, grade: 'B', sections: [] } });
    });
    expect(await getTrivyStatus('a/b')).toBe(true);
    expect(await getTrivyVulnerabilityReports('a/b')).toEqual([{ name: 'r' }]);
    expect(await listConfigAuditReports('a/b')).toEqual([{ metadata: { name: 'x' } }]);
    await getConfigAuditReport('a/b', 'team 1', 'rep/1');
    expect((await getClusterReport('a/b'))?.popeye.grade).toBe('B');
    expect(sent()).toEqual([
      ['bridge', 'GET', 'http://127.0.0.1:4688/api/v1/cluster/a%2Fb/trivy/status'],
      ['bridge', 'GET', 'http://127.0.0.1:4688/api/v1/cluster/a%2Fb/trivy/vulnerabilities'],
      ['plugin', 'GET', 'http://127.0.0.1:4688/api/v1/clusters/a%2Fb/apis/aquasecurity.github.io/v1alpha1/configauditreports'],
      ['plugin', 'GET', 'http://127.0.0.1:4688/api/v1/clusters/a%2Fb/apis/aquasecurity.github.io/v1alpha1/namespaces/team%201/configauditreports/rep%2F1'],
      ['plugin', 'GET', 'http://127.0.0.1:4688/api/v1/cluster/a%2Fb/report'],
    ]);
    expect(desktop.requests.at(-1)!.request.headers.get('content-type')).toBe('application/json');
  });

  it.each<[string, () => Promise<unknown>, Response, string]>([
    ['the status, whatever the body says', () => getTrivyStatus('c'), new Response('{"error":"Context not found"}', { status: 404, statusText: 'Not Found' }), 'Failed to fetch Trivy status: Not Found'],
    ['the reports, whatever the body says', () => getTrivyVulnerabilityReports('c'), new Response('{"error":"boom"}', { status: 500, statusText: 'Internal Server Error' }), 'Failed to fetch vulnerability reports: Internal Server Error'],
    ['an audit list that is not a list', () => listConfigAuditReports('c'), jsonResponse(200, { kind: 'Status' }), 'Invalid data format received from API'],
    ['the lint report, with the reply text', () => getClusterReport('c'), new Response('{"error":"Failed to generate cluster report: context \'c\' not found"}', { status: 500 }), 'Failed to get cluster report: {"error":"Failed to generate cluster report: context \'c\' not found"}'],
  ])('fail on %s', async (_name, call, response, text) => {
    desktop = installFakeDesktop(() => response);
    await expect(call()).rejects.toThrow(text);
  });

  it('read a reply without a report list as none, and an installed flag that is not true as false', async () => {
    desktop = installFakeDesktop((request) => (request.url.endsWith('/status') ? jsonResponse(200, { installed: 'yes' }) : jsonResponse(200, { reports: null })));
    expect(await getTrivyStatus('c')).toBe(false);
    expect(await getTrivyVulnerabilityReports('c')).toEqual([]);
  });
});

describe('a lint report read from the reply', () => {
  it('turns missing and mistyped members into empty values and zeros', () => {
    const report = readLintReport({
      popeye: {
        score: '90',
        grade: 7,
        sections: [
          { linter: 'Pods', tally: { ok: 2, error: 'x' }, issues: { 'a/b': [{ level: 2, message: 'm' }, 'junk'], c: 'nope' } },
          'junk',
          { gvr: 'v1/nodes', issues: null },
        ],
        unread: ['secrets', 3],
        errors: [],
      },
    });
    expect(report).toEqual({
      popeye: {
        report_time: '',
        score: 0,
        grade: '',
        errors: {},
        unread: ['secrets'],
        sections: [
          { linter: 'Pods', gvr: '', tally: { ok: 2, info: 0, warning: 0, error: 0, score: 0 }, issues: { 'a/b': [{ group: '', gvr: '', level: 2, message: 'm' }] } },
          { linter: '', gvr: 'v1/nodes', tally: { ok: 0, info: 0, warning: 0, error: 0, score: 0 }, issues: {} },
        ],
      },
      ClusterName: '',
      ContextName: '',
    });
    expect(readLintReport({ ClusterName: 'x' })).toBeNull();
    expect(readLintReport(undefined)).toBeNull();
  });
});
