// The cluster report page against the real service's linter: the cards and the score bar, the
// three tabs, a search that keeps a whole section, Issues sorting, "Refresh Report", and the
// failure text for a cluster the service no longer knows.
import assert from 'node:assert/strict';
import { writeFile } from 'node:fs/promises';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { clearRequests, fakeRequests, seed, until } from './kube.mjs';
import { kubeconfigFor, serviceJson, startStack } from './stack.mjs';

let stack;

before(async () => {
  stack = await startStack({ contexts: [{ name: 'fake' }, { name: 'gone' }] });
  await seed(
    stack,
    JSON.stringify({
      apiVersion: 'v1',
      kind: 'List',
      items: [
        { apiVersion: 'v1', kind: 'Namespace', metadata: { name: 'shop' } },
        // No tag, no probes, no resources: several findings on one pod.
        { apiVersion: 'v1', kind: 'Pod', metadata: { name: 'bare', namespace: 'shop' }, spec: { containers: [{ name: 'main', image: 'nginx' }] } },
        {
          apiVersion: 'v1',
          kind: 'Pod',
          metadata: { name: 'tidy', namespace: 'shop', labels: { app: 'tidy' } },
          spec: {
            containers: [
              {
                name: 'main',
                image: 'nginx:1.27.0',
                resources: { requests: { cpu: '10m', memory: '16Mi' }, limits: { cpu: '100m', memory: '64Mi' } },
                readinessProbe: { httpGet: { path: '/', port: 80 } },
                livenessProbe: { httpGet: { path: '/', port: 80 } },
              },
            ],
          },
        },
        { apiVersion: 'v1', kind: 'Service', metadata: { name: 'lonely', namespace: 'shop' }, spec: { selector: { app: 'nobody' }, ports: [{ port: 80 }] } },
      ],
    }),
  );
});
after(async () => {
  await stack?.stop();
});

async function shot(page, name) {
  if (process.env.ZX_SCREENSHOT_DIR) await page.screenshot({ path: join(process.env.ZX_SCREENSHOT_DIR, `${name}.png`), fullPage: true });
}

const cellTexts = (rows, column) => rows.evaluateAll((trs, i) => trs.map((tr) => tr.children[i]?.textContent ?? ''), column);

test('cards, score bar, tabs, a search that keeps its section, Issues sorting and "Refresh Report"', async () => {
  const { page, errors } = await stack.newPage({ storage: { 'current-kube-context': 'fake' } });
  await page.goto(`${stack.relay.url}/index.html#/dashboard/cluster-report`);
  await page.getByText('Security and best practices analysis for fake').waitFor();
  const score = page.getByTestId('overall-score');
  await score.waitFor({ timeout: 60_000 });
  const value = Number(await score.textContent());
  assert.ok(value >= 0 && value <= 100, `score ${value}`);
  assert.match(await page.getByTestId('overall-grade').textContent(), /^[A-F]$/);
  const drawn = await page.getByTestId('score-bar').locator('canvas').evaluate((canvas) => {
    const { data } = canvas.getContext('2d').getImageData(0, 0, canvas.width, canvas.height);
    let coloured = 0;
    for (let i = 3; i < data.length; i += 4) if (data[i] > 0) coloured++;
    return coloured;
  });
  assert.ok(value === 0 || drawn > 50, `only ${drawn} pixels of the score bar drawn`);
  for (const card of ['Healthy Resources', 'Info Messages', 'Warnings', 'Errors']) await page.getByTestId(`tally-${card}`).waitFor();
  const sections = Number(await page.getByTestId('section-count').textContent());
  assert.ok(sections > 0);
  assert.equal(await page.getByTestId('overview-row').count(), sections);
  await shot(page, 'cluster-report');

  // Issues: all rows, then sorted by severity (ascending, then descending, then report order).
  await page.getByRole('tab', { name: 'Issues' }).click();
  const issues = page.getByTestId('issue-row');
  await issues.first().waitFor();
  const all = await issues.count();
  await shot(page, 'cluster-report-issues');
  const order = await cellTexts(issues, 3);
  await page.getByRole('columnheader', { name: 'Severity' }).click();
  const rank = { OK: 0, INFO: 1, WARNING: 2, ERROR: 3 };
  const up = (await cellTexts(issues, 2)).map((t) => rank[t.replace(/^\W*/, '')]);
  assert.deepEqual(up, [...up].sort((a, b) => a - b));
  await page.getByRole('columnheader', { name: /Severity/ }).click();
  const down = (await cellTexts(issues, 2)).map((t) => rank[t.replace(/^\W*/, '')]);
  assert.deepEqual(down, [...down].sort((a, b) => b - a));
  await page.getByRole('columnheader', { name: /Severity/ }).click();
  assert.deepEqual(await cellTexts(issues, 3), order);

  // A search on one pod keeps its whole section: every finding of the pods, not only that pod's.
  const resources = await cellTexts(issues, 0);
  const types = await cellTexts(issues, 1);
  const podType = types[resources.indexOf('shop/bare')];
  assert.ok(podType, 'the bare pod has findings');
  const podRows = types.filter((t) => t === podType).length;
  await page.getByPlaceholder('Search sections, resources, or issues...').fill('shop/bare');
  await until(async () => (await issues.count()) < all || all === podRows, 'the search to apply');
  const kept = await cellTexts(issues, 1);
  assert.equal(kept.filter((t) => t === podType).length, podRows);
  await page.getByRole('tab', { name: 'Details' }).click();
  await page.getByTestId('details-section').first().waitFor();
  await page.getByRole('button', { name: 'shop/bare' }).first().waitFor();
  await shot(page, 'cluster-report-details');
  await page.getByRole('tab', { name: 'Overview' }).click();
  assert.ok((await page.getByTestId('overview-row').count()) < sections);
  await page.getByPlaceholder('Search sections, resources, or issues...').fill('');

  // Details and a resource's page.
  await page.getByRole('tab', { name: 'Details' }).click();
  await page.getByRole('button', { name: 'shop/bare' }).first().click();
  await page.waitForURL(/#\/dashboard\/explore\/pods\/shop\/bare$/);
  await page.goBack();
  await score.waitFor({ timeout: 60_000 });

  // "Refresh Report" lints again: the cluster is read anew.
  await clearRequests(stack);
  await page.getByRole('button', { name: 'Refresh Report' }).click();
  await until(async () => (await fakeRequests(stack)).some((r) => r.method === 'GET' && r.path === '/api/v1/pods'), 'a new lint run', 60_000);
  await score.waitFor({ timeout: 60_000 });
  assert.deepEqual(errors, []);
  await page.close();
});

test('a cluster the service no longer knows shows the failure text', async () => {
  const { page, errors } = await stack.newPage({ storage: { 'current-kube-context': 'gone' } });
  await page.goto(`${stack.relay.url}/index.html#/dashboard/cluster-report`);
  await page.getByTestId('overall-score').waitFor({ timeout: 60_000 });
  await writeFile(join(stack.home, '.kube', 'config'), kubeconfigFor(stack.apiserver.url, [{ name: 'fake' }]), { mode: 0o600 });
  await until(async () => {
    const contexts = (await serviceJson(stack, '/contexts')).body;
    return Array.isArray(contexts) && !JSON.stringify(contexts).includes('"gone"');
  }, 'the service to drop the context');
  await page.getByRole('button', { name: 'Refresh Report' }).click();
  const alert = page.getByRole('alert');
  await alert.waitFor({ timeout: 60_000 });
  assert.match(await alert.textContent(), /Failed to get cluster report: .*Failed to generate cluster report: /);
  await shot(page, 'cluster-report-failure');
  assert.deepEqual(errors, []);
  await page.close();
});
