import { render, screen, waitFor } from '@testing-library/react';
import { MemoryRouter } from 'react-router-dom';
import { afterEach, describe, expect, it } from 'vitest';
import { installFakeDesktop, jsonResponse, type FakeDesktop } from '@/desktop/testing';
import type { CanvasNode, ImageVulnerability } from '@/service';
import { analysisFor, imageWithTag, matchesFinding, percentText, reportMatches, sortFindings, type AuditReport } from './analysis';
import { DetailsPanel } from './DetailsPanel';
import { badgeText, cardName, clearOfPanel, drawable, edgeAnimated, placeNodes, wheelZoomFactor, WHEEL_STEP } from './layout';
import { drawerTarget, imageCounts } from './ResourceGraphView';

let desktop: FakeDesktop | undefined;
afterEach(() => desktop?.uninstall());

const res = (resourceType: string, name: string, extra: Record<string, unknown> = {}): CanvasNode => ({
  id: `node-${resourceType.slice(0, -1)}-${name}`,
  type: 'resource',
  data: { resourceType, resourceName: name, namespace: 'shop', ...extra },
});
const at = (nodes: CanvasNode[]) => Object.fromEntries(placeNodes(nodes).map((p) => [p.node.data.resourceName ?? p.node.id, [p.x, p.y]]));

describe('layout', () => {
  it('cuts a long card name in the middle, so that the pods of one workload stay apart', () => {
    const pods = ['frontend-nwqnwq7px-2w6xj', 'frontend-nwqnwq7px-k8zt4', 'frontend-nwqnwq7px-qq9rb'].map(cardName);
    expect(new Set(pods).size).toBe(3);
    expect(pods[0]).toBe('fronten…nwq7px-2w6xj');
    expect(pods.every((p) => p.length === 20)).toBe(true);
    expect(cardName('web-6d5f8c7b9-abcde')).toBe('web-6d5f8c7b9-abcde');
  });

  it.each<[string, number, number, number]>([
    ['a mouse notch up in pixels (WebKitGTK)', -53, 0, WHEEL_STEP],
    ['a mouse notch down in pixels (Chromium)', 100, 0, 1 / WHEEL_STEP],
    ['a notch in lines', -3, 1, WHEEL_STEP],
    ['a notch in pages', 1, 2, 1 / WHEEL_STEP],
    ['a small touchpad step', -4, 0, WHEEL_STEP ** 0.1],
    ['no movement', 0, 0, 1],
  ])('zooms by one step per wheel notch: %s', (_, deltaY, deltaMode, factor) => {
    expect(wheelZoomFactor(deltaY, deltaMode)).toBeCloseTo(factor, 6);
  });

  it('puts config maps, secrets and services of column 1 on their rows, with no card over another', () => {
    // Two config maps and a secret would share y = -200; the secret moves down, below the second.
    const placed = at([res('configmaps', 'cm-a'), res('configmaps', 'cm-b'), res('secrets', 'sec'), res('services', 'svc')]);
    expect(placed).toEqual({ 'cm-a': [450, -300], 'cm-b': [450, -200], sec: [450, -104], svc: [450, 520] });
  });

  it('groups kinds in order of first appearance, sends unknown kinds to column 2 and nodes to column -1', () => {
    const placed = at([
      res('deployments', 'web'),
      res('widgets', 'w1'),
      res('deployments', 'api'),
      res('nodes', 'n1'),
      res('nodes', 'n2'),
      res('pods', 'p1'),
      { id: 'container-p1-main-0', type: 'container', data: { name: 'main' } },
    ]);
    expect(placed).toEqual({
      web: [900, 0],
      api: [900, 140],
      w1: [900, 330],
      n1: [-450, 600],
      n2: [-450, 750],
      p1: [1800, 0],
      'container-p1-main-0': [2250, 0],
    });
  });

  it('pushes a run of crowded cards down in their order, leaving other columns alone', () => {
    // Roles start at -500 and role bindings (column 2) at -400; three service accounts in
    // column 0 at -100, 0, 100 collide with nothing; a custom kind in column 0 at offset 350.
    const placed = at([res('serviceaccounts', 'a'), res('serviceaccounts', 'b'), res('ingresses', 'i1'), res('ingresses', 'i2'), res('networkpolicies', 'np')]);
    // Ingresses run from offset 330 (after two accounts): 330, 470; the policy at 300 would cover the
    // ingress at 330, so after sorting by row it stays first and the ingresses move below it.
    expect(placed).toEqual({ a: [0, -100], b: [0, 0], np: [0, 300], i1: [0, 396], i2: [0, 492] });
  });

  it('wraps a column of many pods into sub-columns inside its band, and moves the later bands over', () => {
    const pods = Array.from({ length: 300 }, (_, i) => res('pods', `p${i}`));
    const placed = placeNodes([res('deployments', 'web'), ...pods, { id: 'container-p0-main-0', type: 'container', data: { name: 'main' } }]);
    const pod = placed.filter((p) => p.kind === 'pods');
    const xs = [...new Set(pod.map((p) => p.x))];
    const ys = [...new Set(pod.map((p) => p.y))];
    // A block about as wide as it is tall, not one column 300 cards high.
    expect(xs.length).toBeGreaterThan(5);
    expect(Math.abs((xs.length * 360) / (ys.length * 96) - 1)).toBeLessThan(0.5);
    // The pods keep their band: right of the deployments, left of the containers.
    const deployment = placed.find((p) => p.kind === 'deployments')!;
    const container = placed.find((p) => p.kind === 'container')!;
    expect(Math.min(...xs)).toBe(4 * 450);
    expect(Math.min(...xs)).toBeGreaterThan(deployment.x);
    expect(container.x).toBeGreaterThan(Math.max(...xs) + 320);
    // In order, top to bottom then left to right, no two cards on one spot.
    expect(pod[1]!.y - pod[0]!.y).toBe(96);
    expect(new Set(pod.map((p) => `${p.x},${p.y}`)).size).toBe(300);
    // A column that fits stays one column.
    expect(new Set(placeNodes(pods.slice(0, 20)).map((p) => p.x)).size).toBe(1);
  });

  // A 1000 × 600 view; cards 100 × 30 on it; the panel at the right (x 660–980) or the left (20–340).
  it.each<[string, { x: number; y: number }, { left: number; right: number } | null, { dx: number; dy: number }]>([
    ['a card under a right panel moves left of it', { x: 700, y: 300 }, { left: 660, right: 980 }, { dx: -106, dy: 0 }],
    ['a card under a left panel moves right of it', { x: 300, y: 300 }, { left: 20, right: 340 }, { dx: 106, dy: 0 }],
    ['a card clear of the panel stays', { x: 400, y: 300 }, { left: 660, right: 980 }, { dx: 0, dy: 0 }],
    ['a card off the bottom comes up', { x: 400, y: 620 }, { left: 660, right: 980 }, { dx: 0, dy: -51 }],
    ['without a panel, a card off the left comes in', { x: -40, y: 300 }, null, { dx: 106, dy: 0 }],
  ])('%s', (_what, at, panel, shift) => {
    expect(clearOfPanel({ ...at, w: 100, h: 30 }, { w: 1000, h: 600 }, panel)).toEqual(shift);
  });

  it('draws each id once and leaves out edges whose ends are not drawn', () => {
    const a = res('pods', 'a');
    const { nodes, edges } = drawable(
      [a, { ...a, data: { resourceType: 'pods', resourceName: 'copy' } }, res('pods', 'b')],
      [
        { id: 'edge-1', source: a.id, target: 'node-pod-b' },
        { id: 'edge-2', source: a.id, target: 'node-pod-gone' },
        { id: 'edge-1', source: 'node-pod-b', target: a.id },
        { id: '', source: 'node-pod-b', target: a.id },
      ],
    );
    expect(nodes.map((n) => n.data.resourceName)).toEqual(['a', 'b']);
    expect(edges.map((e) => [e.id, e.source, e.target])).toEqual([
      ['edge-1', a.id, 'node-pod-b'],
      ['edge-at-2', 'node-pod-b', a.id],
      ['edge-at-3', 'node-pod-b', a.id],
    ]);
  });

  it('moves the dashes up to 1,000 edges, never on "all-nodes" edges', () => {
    const edge = (label: string) => ({ id: 'e', source: 'a', target: 'b', label });
    expect([edgeAnimated(edge('owns'), 1000), edgeAnimated(edge('owns'), 1001), edgeAnimated(edge('all-nodes'), 3)]).toEqual([true, false, false]);
  });

  it.each([
    [0, ''],
    [1, '1'],
    [99, '99'],
    [100, '99+'],
    [Number.NaN, ''],
  ])('shows a count of %s as the badge %j', (count, text) => {
    expect(badgeText(count)).toBe(text);
  });
});

describe('image counts', () => {
  it('asks once per distinct image, at most six at a time, and counts a failure as 0', async () => {
    let inFlight = 0;
    let most = 0;
    const asked: string[] = [];
    desktop = installFakeDesktop(async (request) => {
      const image = new URL(request.url).searchParams.get('image') ?? '';
      asked.push(image);
      inFlight++;
      most = Math.max(most, inFlight);
      await new Promise((r) => setTimeout(r, 5));
      inFlight--;
      if (image === 'bad:1') return jsonResponse(500, { error: 'scanner down' });
      return jsonResponse(200, { image, summary: { total: Number(image.split(':')[1]) } });
    });
    const images = ['bad:1', ...Array.from({ length: 10 }, (_, i) => `app:${i + 2}`)];
    const nodes: CanvasNode[] = [...images, 'app:2'].map((image, i) => ({ id: `image-${i}`, type: 'image', data: { image } }));
    const counts = await imageCounts(nodes);
    expect(asked.sort()).toEqual([...images].sort());
    expect(most).toBe(6);
    expect(counts.get('image-0')).toBe(0);
    expect(counts.get('image-1')).toBe(2);
    expect(counts.get('image-11')).toBe(2);
  });
});

describe('drawer', () => {
  it('builds the records of container and image cards and picks the analysis by kind', () => {
    expect(drawerTarget({ id: 'c', type: 'container', data: { name: 'main', image: 'nginx:1', podName: 'p', namespace: 'shop' } })).toEqual({
      resourceType: 'container', resourceName: 'main', name: 'main', namespace: 'shop', podName: 'p', image: 'nginx:1',
    });
    expect(drawerTarget({ id: 'i', type: 'image', data: { image: 'reg.io/team/app:2', container: 'main' } })).toEqual({
      resourceType: 'image', resourceName: 'app:2', image: 'reg.io/team/app:2', container: 'main',
    });
    expect(['image', 'ingress', 'ingresses', 'deployments', 'secrets', 'container', 'roles'].map(analysisFor)).toEqual([
      'image', 'ingress', 'ingress', 'resource', 'resource', 'none', 'none',
    ]);
  });

  const report = (labels: Record<string, string>, name = 'r', namespace = 'shop'): AuditReport => ({ metadata: { name, namespace, labels } });
  const target = (kind: string) => ({ 'trivy-operator.resource.name': 'web', 'trivy-operator.resource.namespace': 'shop', 'trivy-operator.resource.kind': kind });
  it.each([
    ['Deployment', 'deployments', true],
    ['deployments', 'deployments', true],
    ['ReplicaSet', 'replicasets', true],
    ['Deployment', 'deployment', true],
    ['Service', 'deployments', false],
    ['DaemonSet', 'deployments', false],
  ])('a report of kind %s belongs to a %s card: %s', (kind, card, yes) => {
    expect(reportMatches(report(target(kind)), { name: 'web', namespace: 'shop', kind: card })).toBe(yes);
  });

  it('matches reports on name and namespace, falling back to the report own ones and kind "Unknown"', () => {
    const card = { name: 'web', namespace: 'shop', kind: 'deployments' };
    expect(reportMatches(report({ ...target('Deployment'), 'trivy-operator.resource.namespace': 'other' }), card)).toBe(false);
    expect(reportMatches(report({}, 'web', 'shop'), card)).toBe(false);
    expect(reportMatches(report({ 'trivy-operator.resource.kind': 'Deployment' }, 'web', 'shop'), card)).toBe(true);
  });

  it('sorts findings by severity rank and filters on id, package, severity and description', () => {
    const v = (id: string, severity: string, packageName = 'p', description = ''): ImageVulnerability =>
      ({ id, severity, packageName, version: '1', fixVersion: '', packageType: 'deb', description }) as ImageVulnerability;
    const list = [v('a', 'Medium'), v('b', 'CRITICAL'), v('c', 'Negligible'), v('d', 'Low'), v('e', 'High')];
    expect(sortFindings(list, 'severity', 'desc').map((x) => x.id)).toEqual(['b', 'e', 'a', 'd', 'c']);
    expect(sortFindings(list, 'severity', 'asc').map((x) => x.id)).toEqual(['c', 'd', 'a', 'e', 'b']);
    expect(sortFindings(list, 'severity', null)).toBe(list);
    const rows = [v('CVE-1', 'High', 'openssl'), v('CVE-2', 'Low', 'zlib', 'Buffer overflow in inflate')];
    expect(['cve-1', 'ZLIB', 'low', 'overflow', '  ', 'nothing'].map((q) => rows.filter((r) => matchesFinding(r, q)).map((r) => r.id))).toEqual([
      ['CVE-1'], ['CVE-2'], ['CVE-2'], ['CVE-2'], ['CVE-1', 'CVE-2'], [],
    ]);
  });
});

describe('details panel', () => {
  it.each([
    ['nginx', 'nginx:latest'],
    ['registry:5000/team/app', 'app:latest'],
    ['reg.io/team/app:1.2', 'app:1.2'],
  ])('shows the image %s as %s', (image, shown) => {
    expect(imageWithTag(image)).toBe(shown);
  });

  it('shows a pod: status, containers, labels and metrics, a missing percentage as 0.0 %', async () => {
    desktop = installFakeDesktop((request) => {
      if (request.url.endsWith('/apis/metrics.k8s.io/v1beta1')) return jsonResponse(200, { kind: 'APIResourceList' });
      return jsonResponse(200, { podName: 'web-1', namespace: 'shop', cpu: { currentUsage: '5m', usagePercentage: 95.25, requestedCPU: '10m', limitCPU: '0' }, memory: { currentUsage: '16Mi' } });
    });
    const pod: CanvasNode = res('pods', 'web-1', {
      labels: { app: 'web', tier: 'front' },
      status: { replicas: { phase: 'Running', podIP: '10.0.0.7', containerStatuses: [{ name: 'main', image: 'nginx', ready: true, restartCount: 2, state: { running: {} } }] } },
    });
    render(
      <MemoryRouter>
        <DetailsPanel node={pod} cluster="kind-a" onClose={() => {}} />
      </MemoryRouter>,
    );
    expect(screen.getByText('Running')).toBeTruthy();
    expect(screen.getByText('Containers (1)')).toBeTruthy();
    expect(screen.getByText('Image: nginx:latest')).toBeTruthy();
    expect(screen.getByText('Restarts: 2')).toBeTruthy();
    expect(screen.getByText('Labels (2)')).toBeTruthy();
    expect(screen.getByText('app: web')).toBeTruthy();
    const cpu = await screen.findByTestId('metric-CPU');
    expect(cpu.textContent).toContain('95.3%');
    expect(cpu.textContent).toContain('Requested: 10m');
    expect(cpu.textContent).not.toContain('Limits:');
    expect(cpu.querySelector('.bg-red-500')).toBeTruthy();
    expect(screen.getByTestId('metric-Memory').textContent).toContain('0.0%');
    expect(desktop.requests.map((r) => new URL(r.request.url).pathname)).toEqual([
      '/api/v1/clusters/kind-a/apis/metrics.k8s.io/v1beta1',
      '/api/v1/cluster/kind-a/metrics/pods/shop/web-1',
    ]);
  });

  it('says "Metrics Not Available" when the metrics API answers an error, without asking for the pod', async () => {
    desktop = installFakeDesktop(() => jsonResponse(404, { kind: 'Status', message: 'not found' }));
    render(
      <MemoryRouter>
        <DetailsPanel node={res('pods', 'web-1')} cluster="kind-a" onClose={() => {}} />
      </MemoryRouter>,
    );
    await screen.findByText('Metrics Not Available');
    await waitFor(() => expect(desktop?.requests.length).toBe(1));
  });

  it('shows deployment counts against the replica count', () => {
    render(
      <MemoryRouter>
        <DetailsPanel node={res('deployments', 'web', { status: { replicas: { replicas: 3, availableReplicas: 2, readyReplicas: 2, observedGeneration: 4 } } })} cluster="kind-a" onClose={() => {}} />
      </MemoryRouter>,
    );
    expect(screen.getByText('Available').nextSibling?.textContent).toBe('2 / 3');
    expect(screen.getByText('Updated').nextSibling?.textContent).toBe('0 / 3');
    expect(percentText(undefined)).toBe('0.0');
  });
});
