// The image security screens against the real service and scanner: docker-registry over TLS,
// the database built from the OSV fixtures and downloaded from a listing stand-in, and the
// fake cluster's pods running the pushed images.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { startImageWorld } from './image-registry.mjs';
import { serviceJson, startStack } from './stack.mjs';

let world, stack, off, nodb, app, clean;

async function seed(s, objects) {
  for (const o of objects) {
    const base = o.apiVersion === 'v1' ? '/api/v1' : `/apis/${o.apiVersion}`;
    const plural = `${o.kind.toLowerCase()}s`;
    const path = o.kind === 'Namespace' ? `${base}/namespaces` : `${base}/namespaces/${o.metadata.namespace}/${plural}`;
    const r = await fetch(`${s.apiserver.url}${path}`, { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(o) });
    assert.equal(r.status, 201, await r.text());
  }
}

async function until(check, what, ms = 60_000) {
  const end = Date.now() + ms;
  for (;;) {
    if (await check()) return;
    assert.ok(Date.now() < end, `timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 100));
  }
}

async function shot(page, name) {
  if (process.env.ZX_SCREENSHOT_DIR) await page.screenshot({ path: `${process.env.ZX_SCREENSHOT_DIR}/${name}.png`, fullPage: true });
}

before(async () => {
  world = await startImageWorld();
  app = await world.pushImage('team/app', '1', [
    world.layer({
      'etc/os-release': 'ID=debian\nVERSION_ID="12"\n',
      'var/lib/dpkg/status': 'Package: openssl\nStatus: install ok installed\nVersion: 3.0.11-1~deb12u1\nArchitecture: amd64\n',
    }),
    world.layer({ 'app/node_modules/lodash/package.json': '{"name":"lodash","version":"4.17.20"}' }),
  ]);
  clean = await world.pushImage('team/clean', '1', [world.layer({ 'etc/os-release': 'ID=debian\nVERSION_ID="12"\n' })]);
  stack = await startStack({ contexts: [{ name: 'scan-cluster' }], settings: { imageScans: { enable: true, exclusions: { namespaces: ['kube-system'] } } }, serviceEnv: world.env });
  off = await startStack({ contexts: [{ name: 'scan-cluster' }] });
  // Scanning on, but no database listing: the scanner never gets a database.
  nodb = await startStack({ contexts: [{ name: 'scan-cluster' }], settings: { imageScans: { enable: true } } });
  const pods = [
    { apiVersion: 'v1', kind: 'Namespace', metadata: { name: 'team' } },
    { apiVersion: 'v1', kind: 'Pod', metadata: { name: 'web', namespace: 'team' }, spec: { containers: [{ name: 'main', image: app }] } },
    { apiVersion: 'v1', kind: 'Pod', metadata: { name: 'worker', namespace: 'team' }, spec: { containers: [{ name: 'main', image: app }] } },
    { apiVersion: 'v1', kind: 'Pod', metadata: { name: 'tidy', namespace: 'team' }, spec: { containers: [{ name: 'main', image: clean }] } },
  ];
  // In a namespace that the scanning service's settings exclude: never listed for scanning.
  await seed(stack, [...pods, { apiVersion: 'v1', kind: 'Pod', metadata: { name: 'dns', namespace: 'kube-system' }, spec: { containers: [{ name: 'dns', image: app.replace('team/app', 'team/system') }] } }]);
  await seed(off, pods);
  await seed(nodb, pods);
  await until(async () => (await serviceJson(stack, '/vulnerability/status')).body?.status?.initialized === true, 'the database download');
});

after(async () => {
  await stack?.stop();
  await off?.stop();
  await nodb?.stop();
  await world?.stop();
});

test('the page lists the images, scans them to "Scanned" with counts, and the drawer shows findings and workloads', async () => {
  const { page, errors } = await stack.newPage({ storage: { 'current-kube-context': 'scan-cluster' } });
  await page.clock.install();
  await page.goto(`${stack.relay.url}/index.html#/dashboard/security/image-security`);
  await page.getByRole('heading', { name: 'Image Security' }).waitFor();
  const rows = page.getByTestId('image-row');
  await until(async () => (await rows.count()) === 2, 'two image rows (one per distinct image, none of kube-system)');
  assert.deepEqual(await page.getByTestId('scan-status').allTextContents(), ['Not Scanned', 'Not Scanned']);
  assert.equal(await page.getByTestId('totals-line').textContent(), '2 images | 0 total vulnerabilities');
  await shot(page, 'image-security-before');

  await page.getByRole('button', { name: 'Scan All Images' }).click();
  await until(async () => (await page.getByTestId('scan-status').allTextContents()).every((s) => s === 'Scanning' || s === 'Scanned'), 'the scans to start');
  await until(async () => {
    const scans = (await serviceJson(stack, '/vulnerability/scans')).body;
    return scans?.total === 2 && scans.results.every((r) => r.status === 'completed');
  }, 'both scans to complete in the service');
  // The rows follow each scan to its end, well before the status bar's look 50 s later.
  await until(async () => (await page.getByTestId('scan-status').allTextContents()).every((s) => s === 'Scanned'), 'both rows "Scanned"', 15_000);
  // The excluded pod's image was never posted for scanning.
  assert.deepEqual((await serviceJson(stack, '/vulnerability/scans')).body.results.map((r) => r.image).sort(), [app, clean].sort());
  assert.equal(await page.getByTestId('totals-line').textContent(), '2 images | 4 total vulnerabilities');
  assert.equal(await page.getByTestId('total-high').textContent(), '2');
  assert.equal(await page.getByTestId('total-low').textContent(), '1');
  await shot(page, 'image-security-scanned');

  // The mark: results exist and some have findings.
  const mark = page.locator('[data-state-mark]');
  assert.equal(await mark.getAttribute('data-state-mark'), 'warning');
  assert.match(await mark.textContent(), /2 Images/);

  // The severity filter keeps the images with a High finding; search narrows by pod.
  await page.getByLabel('Severity').selectOption('Low');
  await until(async () => (await rows.count()) === 1, 'one image with a Low finding');
  await page.getByRole('button', { name: 'Clear all' }).click();
  await until(async () => (await rows.count()) === 2, 'the filters cleared');

  // The drawer of the vulnerable image.
  await rows.filter({ hasText: 'team/app' }).click();
  const drawer = page.getByRole('dialog');
  await drawer.getByText('CVE-2023-5678').waitFor();
  assert.equal(await drawer.getByTestId('drawer-count-High').textContent(), '2');
  await drawer.getByPlaceholder('Search vulnerabilities (CVE, package, severity, description)...').fill('lodash');
  await until(async () => (await drawer.getByText('CVE-2023-5678').count()) === 0, 'the search to narrow the table');
  await drawer.getByText('GHSA-35jh-r3h4-6jhm').click();
  await drawer.getByRole('heading', { name: 'References' }).waitFor();
  await drawer.getByText('Vector: CVSS:3.1/AV:N/AC:L/PR:H/UI:N/S:U/C:H/I:H/A:H').waitFor();
  await drawer.getByRole('button', { name: 'https://github.com/advisories/GHSA-35jh-r3h4-6jhm' }).waitFor();
  await shot(page, 'image-security-drawer');

  await drawer.getByRole('tab', { name: 'Affected Resources' }).click();
  await drawer.getByText('Showing 2 of 2 workload(s)').waitFor();
  await drawer.getByRole('cell', { name: 'worker' }).click();
  await until(async () => page.url().endsWith('#/dashboard/explore/pods/team/worker'), 'the workload link');
  assert.deepEqual(errors, []);
});

test('without a scanner the page still lists images and a scan says why it cannot run', async () => {
  const { page } = await off.newPage({ storage: { 'current-kube-context': 'scan-cluster' } });
  await page.goto(`${off.relay.url}/index.html#/dashboard/security/image-security`);
  await until(async () => (await page.getByTestId('image-row').count()) === 2, 'the image rows');
  await page.getByRole('button', { name: 'Scan All Images' }).click();
  await page.getByText('vulnerability scanner not available').first().waitFor();
  await shot(page, 'image-security-off');
});

test('without a vulnerability database the page says what to do and posts no scan', async () => {
  const { page, errors } = await nodb.newPage({ storage: { 'current-kube-context': 'scan-cluster' } });
  await page.goto(`${nodb.relay.url}/index.html#/dashboard/security/image-security`);
  await until(async () => (await page.getByTestId('image-row').count()) === 2, 'the image rows');
  const alert = page.getByRole('alert').filter({ hasText: 'No vulnerability database' });
  await alert.waitFor();
  assert.match(await alert.textContent(), /ZEPHRANOX_VULNDB_URL is not set.*Set ZEPHRANOX_VULNDB_URL.*database builder/);
  assert.equal(await page.getByRole('button', { name: 'Scan All Images' }).isDisabled(), true);
  assert.deepEqual(await page.getByTestId('scan-status').allTextContents(), ['Not Scanned', 'Not Scanned']);
  const scans = (await serviceJson(nodb, '/vulnerability/scans')).body;
  assert.equal(scans?.total, 0);
  await shot(page, 'image-security-no-database');
  assert.deepEqual(errors, []);
  await page.close();
});
