import { describe, expect, it } from 'vitest';
import { afterClose, createTooltip, editorHeight, renamedTab } from './editor-frame';
import { pageTitle } from './page-title';
import { platformOf } from './platform';
import { queryFontSize, suggestionsFor } from './promql';
import { answerFor, thinkingSteps } from './provisioning';
import { exploreKind, featureItems, pushVisit } from './sidebar-items';
import { visit, type VisitHistory } from './visit-history';

describe('page title', () => {
  it.each<[string, string[]]>([
    ['/', []],
    ['/settings', ['Settings']],
    ['/settings/kubeconfig', ['Kubeconfig']],
    ['/settings/mcp', ['MCP Server']],
    ['/dashboard', ['Overview']],
    ['/dashboard/monitoring/drilldown', ['Monitoring', 'Drill Down']],
    ['/dashboard/llm-comparison/compare', ['LLM Comparison', 'Compare']],
    ['/dashboard/talk2cluster/s-1', ['Talk to Cluster', 'Session s-1']],
    ['/dashboard/security/audit-report', ['Audit Report']],
    ['/dashboard/explore/pods', ['Pods']],
    ['/dashboard/explore/pods/default/web-1', ['Pod', 'web-1']],
    ['/dashboard/explore/cronjobs/prod/nightly', ['CronJob', 'nightly']],
    ['/dashboard/explore/jobs', ['Jobs']],
    ['/dashboard/explore/nodes/node-a', ['Node', 'node-a']],
    ['/dashboard/explore/persistentvolumeclaims', ['Persistent Volume Claims']],
    ['/dashboard/explore/persistentvolumes/pv-1', ['PVs', 'pv-1']],
    ['/dashboard/explore/rolebindings/ns/rb', ['Role Binding', 'rb']],
    ['/dashboard/explore/customresources/view/ns/thing', ['CustomResource', 'thing']],
    ['/dashboard/explore/charts/bitnami/nginx', ['Helm Charts', 'nginx']],
    ['/dashboard/explore/releases', ['Helm Releases']],
    ['/dashboard/explore/portforwards', ['Port Forwards']],
    ['/dashboard/somewhere', ['Dashboard']],
    ['/elsewhere', ['Unknown']],
  ])('%s', (path, title) => {
    expect(pageTitle(path)).toEqual(title);
  });
});

describe('title bar history', () => {
  it('visiting A, B, A keeps the list and moves the index back to A', () => {
    let h: VisitHistory = { entries: [], index: -1 };
    for (const p of ['/a', '/b', '/a']) h = visit(h, p);
    expect(h).toEqual({ entries: ['/a', '/b'], index: 0 });
    // A new path drops the entries after the index.
    expect(visit(h, '/c')).toEqual({ entries: ['/a', '/c'], index: 1 });
  });

  it.each([
    ['macos', 'macos'],
    ['linux', 'linux'],
    ['openbsd', 'linux'],
    ['windows', 'windows'],
    ['ios', 'windows'],
    [undefined, 'windows'],
  ])('platform %s draws %s controls', (name, platform) => {
    expect(platformOf(name)).toBe(platform);
  });
});

describe('sidebar', () => {
  it('keeps the last three visits, newest first, one per id', () => {
    let visits = [] as ReturnType<typeof pushVisit>;
    for (const [i, id] of ['pods', 'nodes', 'pods', 'jobs', 'services'].entries()) visits = pushVisit(visits, { id, label: id, path: `/dashboard/explore/${id}`, timestamp: i });
    expect(visits.map((v) => v.id)).toEqual(['services', 'jobs', 'pods']);
  });

  it('offers "Integrations" only with the Argo API group, and reads the kind of the path', () => {
    expect(featureItems(false).map((i) => i.id)).not.toContain('integrations');
    expect(featureItems(true).at(-1)).toMatchObject({ id: 'integrations', children: [{ id: 'argo', path: '/dashboard/integrations/argo' }] });
    expect(exploreKind('/dashboard/explore/pods/default/x')).toBe('pods');
    expect(exploreKind('/dashboard/cost')).toBeNull();
  });
});


describe('floating editor frame', () => {
  it.each([
    [1000, 500, 404],
    [1000, 900, 200], // at least 200 pixels
    [1000, 0, 800], // at most 80 % of the window
  ])('window %i, pointer at %i: height %i', (win, y, height) => {
    expect(editorHeight(win, y)).toBe(height);
  });

  it('names "resource" tabs after the document and selects a neighbour on close', () => {
    const tab = { id: 1, name: 'resource1.yaml', content: '' };
    expect(renamedTab(tab, 'apiVersion: v1\nkind: Pod\nmetadata:\n  namespace: d\n  name: web\n').name).toBe('web.yaml');
    expect(renamedTab({ ...tab, name: 'deployment.yaml' }, 'metadata:\n  name: web\n').name).toBe('deployment.yaml');
    const tabs = [1, 2, 3].map((id) => ({ id, name: `t${id}`, content: '' }));
    expect(afterClose(tabs, 2, 2).current).toBe(3);
    expect(afterClose(tabs, 3, 3).current).toBe(2);
    expect(afterClose(tabs, 1, 3).current).toBe(3);
  });

  it.each([
    ['/dashboard/explore/pods', 'Create pod'],
    ['/dashboard/explore/ingresses/ns/x', 'Create ingress'],
    ['/dashboard/explore/storageclasses', 'Create storageclass'],
    ['/dashboard', 'Create Resource'],
  ])('%s offers %s', (path, text) => {
    expect(createTooltip(path)).toBe(text);
  });
});

describe('spotlight and provisioning rules', () => {
  it('sizes the query text and offers at most five suggestions', () => {
    expect(['x'.repeat(50), 'x'.repeat(51), 'x'.repeat(101), 'x'.repeat(201)].map(queryFontSize)).toEqual([16, 14, 12, 10]);
    const metrics = Array.from({ length: 20 }, (_, i) => `node_metric_${i}`);
    expect(suggestionsFor(metrics, 'NODE')).toHaveLength(5);
  });

  it('inserts the Kubernetes step third for EKS or Kubernetes requests, and picks the answer by eks, aks, gke', () => {
    expect(thinkingSteps('Create an EKS cluster').map((s) => s.title)).toEqual([
      'Analyzing Request', 'Selecting Best Practices', 'Kubernetes Setup', 'Configuring Parameters', 'Generating Template',
    ]);
    expect(thinkingSteps('a VM')).toHaveLength(4);
    expect(answerFor('AKS and EKS')).toContain('EKS');
    expect(answerFor('gke please')).toContain('GKE');
  });
});
