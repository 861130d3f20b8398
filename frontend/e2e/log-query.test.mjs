// The panel's log query tab against a Loki stand-in behind the fake's service proxy.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { startFakePrometheus } from '../../tests/fake-prometheus/fake-prometheus.mjs';
import { seed, until } from './kube.mjs';
import { startStack } from './stack.mjs';

let stack;
let loki;
before(async () => {
  loki = await startFakePrometheus();
  stack = await startStack({ contexts: [{ name: 'fake' }] });
  await seed(
    stack,
    `apiVersion: v1\nkind: Service\nmetadata:\n  name: loki\n  namespace: monitoring\n  annotations: {fake.zx/proxy-target: "${loki.url}"}\nspec:\n  ports: [{name: http, port: 3100}]\n`,
  );
  await fetch(`${stack.orchestrator.url}/__fake/state`, {
    method: 'PATCH',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ clusters: { fake: { prometheus: { namespace: 'mon', service_address: 'prom:9090' } } } }),
  });
});
after(async () => {
  await stack?.stop();
  await loki?.close();
});

// A scripted desktop with one quiet terminal, enough for the panel to open.
const functions = {
  get_available_profiles: () => [{ id: 'bash', name: 'bash', shell_path: '/bin/bash', icon: 'bash', is_default: true }],
  create_local_shell: (args) => ({ id: 'session-1', session_type: 'Local', name: args.name ?? 'Terminal', created_at: 0 }),
  read_from_pty: () => '',
  write_to_pty: () => null,
  resize_pty: () => null,
  close_session: () => null,
};

// The dashboard with a log query tab open in the terminal panel.
async function openLogQueryTab() {
  const { page, errors } = await stack.newPage({ functions, storage: { 'current-kube-context': 'fake' } });
  await page.goto(`${stack.relay.url}/index.html#/dashboard`);
  await page.getByRole('button', { name: 'Terminal', exact: true }).click();
  await page.getByRole('button', { name: 'New Tab (⌘T)' }).click();
  await page.getByRole('menuitem', { name: 'LogQL' }).click();
  return { page, errors, tab: page.getByTestId('log-query-tab') };
}

const ns = (msAgo) => `${BigInt(Date.now() - msAgo) * 1000000n + 123456n}`;

test('rows newest first, de-duplication, the builder and the connection dialog', async () => {
  loki.setLokiStreams({
    streams: [
      { stream: { app: 'api', namespace: 'shop' }, values: [[ns(5000), 'GET /orders 200 took 12ms'], [ns(4000), 'GET /orders 200 took 15ms'], [ns(1000), 'level=error msg="db down"']] },
      { stream: { app: 'web', namespace: 'shop' }, values: [[ns(3000), 'W0102 slow render <b>bold</b>']] },
    ],
  });
  const { page, errors, tab } = await openLogQueryTab();
  await tab.getByText('No logs. Run a query to fetch log entries.').waitFor();

  await tab.getByLabel('LogQL query').fill('{namespace="shop"}');
  await tab.getByLabel('LogQL query').press('Enter');
  await until(async () => (await tab.getByTestId('log-row').count()) === 4, 'four rows');
  const bodies = await tab.getByTestId('log-body').allTextContents();
  assert.deepEqual(bodies, ['level=error msg="db down"', 'W0102 slow render <b>bold</b>', 'GET /orders 200 took 15ms', 'GET /orders 200 took 12ms']);
  // Markup in a line stays text.
  assert.equal(await tab.locator('[data-testid="log-body"] b').count(), 0);
  const asked = loki.queries().filter((q) => q.path === '/loki/api/v1/query_range').at(-1);
  assert.equal(asked.params.limit, '50');
  assert.ok(BigInt(asked.params.end) - BigInt(asked.params.start) >= 3_599_000_000_000n, JSON.stringify(asked.params));

  await tab.getByLabel('De-duplication').selectOption('Numbers');
  await until(async () => (await tab.getByTestId('log-row').count()) === 3, 'the numbers folded');
  assert.equal(await tab.getByTestId('log-duplicates').textContent(), '1x');
  await tab.getByText('Dedup: 1').waitFor();

  // The builder reads the query, lists Loki's labels and values, and writes the query back.
  await tab.getByTitle('LogQL Builder').click();
  const builder = page.getByTestId('logql-builder');
  await builder.getByText('2 labels').waitFor();
  await builder.getByRole('button', { name: 'namespace' }).waitFor();
  await builder.getByRole('button', { name: 'Add label' }).click();
  await builder.getByRole('button', { name: 'Select label' }).click();
  await page.getByRole('option', { name: 'app' }).click();
  await builder.getByRole('button', { name: 'Select value' }).click();
  await page.getByRole('option', { name: 'web' }).click();
  await builder.getByRole('button', { name: 'Line filter' }).click();
  await builder.getByPlaceholder('Filter text...').fill('slow');
  await until(async () => (await builder.getByTestId('builder-query').textContent()) === '{namespace="shop", app="web"} |= "slow"', 'the generated query');
  assert.equal(await tab.getByLabel('LogQL query').inputValue(), '{namespace="shop", app="web"} |= "slow"');
  await page.keyboard.press('Escape');
  await tab.getByRole('button', { name: 'Run query' }).click();
  await until(async () => (await tab.getByTestId('log-row').count()) === 1, 'the filtered row');

  // The connection: a bad service is refused, a good one kept beside the double's other keys.
  await tab.getByRole('button', { name: 'Loki settings' }).click();
  const dialog = page.getByRole('dialog', { name: 'Loki Configuration' });
  await dialog.getByLabel('Service Address').fill('loki 3100');
  await dialog.getByRole('button', { name: 'Save Configuration' }).click();
  await page.getByText(/Service must be/).waitFor();
  await dialog.getByLabel('Service Address').fill('loki:http');
  await dialog.getByRole('button', { name: 'Save Configuration' }).click();
  await page.getByText('Loki configuration saved for cluster fake').waitFor();
  const state = await (await fetch(`${stack.orchestrator.url}/__fake/state`)).json();
  assert.deepEqual(state.clusters.fake, { prometheus: { namespace: 'mon', service_address: 'prom:9090' }, loki: { namespace: 'monitoring', service_address: 'loki:http', enabled: true } });
  await tab.getByRole('button', { name: 'Run query' }).click();
  await until(async () => loki.queries().filter((q) => q.path === '/loki/api/v1/query_range').length === 3, 'a query through the named port');
  assert.deepEqual(errors, []);
  await page.close();
});

test('the builder keeps a stage it cannot read in place, and shows a metric query read-only', async () => {
  const { page, errors, tab } = await openLogQueryTab();
  const field = tab.getByLabel('LogQL query');
  const builder = page.getByTestId('logql-builder');

  await field.fill('{namespace="shop"} | json | label_format lvl=level | lvl="error" | duration > 10s');
  await tab.getByTitle('LogQL Builder').click();
  await builder.getByText('LogQL Builder').waitFor();
  assert.equal(await builder.getByTestId('builder-raw').textContent(), '| label_format lvl=level');
  assert.equal(await builder.getByTestId('builder-operation').count(), 4);
  await builder.getByRole('button', { name: 'Line filter' }).click();
  await builder.getByPlaceholder('Filter text...').fill('slow');
  const edited = '{namespace="shop"} | json | label_format lvl=level | lvl="error" | duration > 10s |= "slow"';
  await until(async () => (await field.inputValue()) === edited, 'the edit with the raw stage in place');
  await page.keyboard.press('Escape');
  await builder.waitFor({ state: 'detached' });

  const metric = 'sum by (app) (rate({namespace="shop"} |= "error" [5m]))';
  await field.fill(metric);
  await tab.getByTitle('LogQL Builder').click();
  await builder.getByTestId('builder-read-only').waitFor();
  assert.match(await builder.getByTestId('builder-read-only').textContent(), /cannot represent this query/);
  // Nothing to edit: no matcher, no operation, no way to add one.
  assert.equal(await builder.getByTestId('builder-matcher').count(), 0);
  assert.equal(await builder.getByRole('button', { name: 'Add label' }).count(), 0);
  assert.equal(await builder.getByRole('button', { name: 'Line filter' }).count(), 0);
  assert.equal(await builder.getByTestId('builder-query').textContent(), metric);
  assert.equal(await field.inputValue(), metric);
  assert.deepEqual(errors, []);
  await page.close();
});
