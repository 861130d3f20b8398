// Watch semantics: chunked JSON lines, resume, 410 after compaction, bookmarks,
// timeoutSeconds, WatchList (end bookmark, 422, ignore), Table events, raw events.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { start, request, watch } from './helpers.js';

async function withFake(fn, options = {}) {
  const ctx = await start('http', { controllers: false, ...options });
  try { await fn(ctx.fake); } finally { await ctx.stop(); }
}

const cm = (fake, name, labels = {}) => request(fake, 'POST', '/api/v1/namespaces/default/configmaps', { body: { metadata: { name, labels } } });
const COLL = '/api/v1/namespaces/default/configmaps';

test('initial state, live events with kind, one line each, filtered by selector', () => withFake(async (fake) => {
  await cm(fake, 'a', { x: '1' });
  await cm(fake, 'skip', { x: '2' });
  const w = watch(fake, `${COLL}?watch=true&labelSelector=x%3D1`);
  await w.next(1);
  await cm(fake, 'b', { x: '1' });
  await request(fake, 'PATCH', `${COLL}/b`, { body: { data: { k: 'v' } }, headers: { 'content-type': 'application/merge-patch+json' } });
  await request(fake, 'DELETE', `${COLL}/a`);
  await cm(fake, 'skip2', { x: '2' });
  const events = await w.next(4);
  assert.deepEqual(events.map((e) => `${e.type} ${e.object.metadata.name}`), ['ADDED a', 'ADDED b', 'MODIFIED b', 'DELETED a']);
  assert.ok(events.every((e) => e.object.kind === 'ConfigMap' && e.object.apiVersion === 'v1'));
  const rvs = events.map((e) => Number(e.object.metadata.resourceVersion));
  assert.deepEqual(rvs.slice(1), [...rvs.slice(1)].sort((p, q) => p - q));
  w.close();
}));

test('an object moving out of or into a label selector is DELETED or ADDED', () => withFake(async (fake) => {
  await cm(fake, 'a', { x: '1' });
  const rv = fake.store.rv;
  const w = watch(fake, `${COLL}?watch=true&labelSelector=x%3D1&resourceVersion=${rv}`);
  const relabel = (name, x) => request(fake, 'PATCH', `${COLL}/${name}`, { body: { metadata: { labels: { x } } }, headers: { 'content-type': 'application/merge-patch+json' } });
  await relabel('a', '2');
  await cm(fake, 'b', { x: '2' });
  await relabel('b', '1');
  await relabel('b', '1');
  await request(fake, 'PATCH', `${COLL}/b`, { body: { data: { k: 'v' } }, headers: { 'content-type': 'application/merge-patch+json' } });
  const events = await w.next(3);
  assert.deepEqual(events.map((e) => `${e.type} ${e.object.metadata.name}`), ['DELETED a', 'ADDED b', 'MODIFIED b']);
  w.close();
}));

test('resume from a resourceVersion, and 410 Expired after compaction', () => withFake(async (fake) => {
  const rv = (await cm(fake, 'a')).json().metadata.resourceVersion;
  await cm(fake, 'b');
  await cm(fake, 'c');
  let w = watch(fake, `${COLL}?watch=true&resourceVersion=${rv}`);
  assert.deepEqual((await w.next(2)).map((e) => e.object.metadata.name), ['b', 'c']);
  w.close();
  fake.store.compact();
  w = watch(fake, `${COLL}?watch=true&resourceVersion=${rv}`);
  assert.equal(await w.done, 200);
  assert.equal(w.events.length, 1);
  assert.equal(w.events[0].type, 'ERROR');
  assert.equal(w.events[0].object.code, 410);
  assert.equal(w.events[0].object.reason, 'Expired');
  // The relist at the old resourceVersion is answered with the current state.
  const list = (await request(fake, 'GET', `${COLL}?resourceVersion=${rv}`)).json();
  assert.deepEqual(list.items.map((o) => o.metadata.name), ['a', 'b', 'c']);
}));

test('bookmarks, timeoutSeconds and close-watches end streams cleanly', () => withFake(async (fake) => {
  let w = watch(fake, `${COLL}?watch=true&allowWatchBookmarks=true&resourceVersion=${fake.store.rv}`);
  const [b] = await w.next(1);
  assert.equal(b.type, 'BOOKMARK');
  assert.deepEqual(Object.keys(b.object.metadata), ['resourceVersion']);
  assert.equal(b.object.kind, 'ConfigMap');
  w.close();
  const t0 = Date.now();
  w = watch(fake, `${COLL}?watch=true&timeoutSeconds=1`);
  assert.equal(await w.done, 200);
  assert.ok(Date.now() - t0 >= 900);
  w = watch(fake, `${COLL}?watch=true`);
  const w2 = watch(fake, '/api/v1/pods?watch=true');
  await new Promise((r) => setImmediate(r));
  while (fake.watches.size < 2) await new Promise((r) => setTimeout(r, 5));
  assert.equal(fake.closeWatches(), 2);
  assert.equal(await w.done, 200);
  assert.equal(await w2.done, 200);
}), { bookmarkIntervalMs: 50 });

test('WatchList: initial events then the end bookmark; 422 and ignore modes', async () => {
  const q = `${COLL}?watch=true&sendInitialEvents=true&resourceVersionMatch=NotOlderThan&allowWatchBookmarks=true`;
  await withFake(async (fake) => {
    await cm(fake, 'a');
    await cm(fake, 'b');
    const w = watch(fake, q);
    const events = await w.next(3);
    assert.deepEqual(events.slice(0, 2).map((e) => `${e.type} ${e.object.metadata.name}`), ['ADDED a', 'ADDED b']);
    assert.equal(events[2].type, 'BOOKMARK');
    assert.deepEqual(events[2].object.metadata.annotations, { 'k8s.io/initial-events-end': 'true' });
    await cm(fake, 'c');
    assert.equal((await w.next(4))[3].object.metadata.name, 'c');
    w.close();
    fake.setSwitches({ watchlist: '422' });
    const r = await request(fake, 'GET', q);
    assert.equal(r.status, 422);
    assert.equal(r.json().reason, 'Invalid');
    fake.setSwitches({ watchlist: 'ignore' });
    const w2 = watch(fake, q);
    await w2.next(2);
    await cm(fake, 'd');
    const e2 = await w2.next(4);
    assert.ok(!e2.some((e) => e.object.metadata.annotations?.['k8s.io/initial-events-end']));
    w2.close();
  }, { bookmarkIntervalMs: 60000 });
});

test('Table watch: one-row tables, column definitions only in the first event', () => withFake(async (fake) => {
  await cm(fake, 'a');
  const w = watch(fake, `${COLL}?watch=true`, { accept: 'application/json;as=Table;v=v1;g=meta.k8s.io,application/json' });
  await w.next(1);
  await cm(fake, 'b');
  const events = await w.next(2);
  assert.ok(events.every((e) => e.object.kind === 'Table' && e.object.rows.length === 1));
  assert.equal(events[0].object.columnDefinitions.length, 2);
  assert.equal(events[1].object.columnDefinitions, null);
  assert.equal(events[1].object.rows[0].cells[0], 'b');
  w.close();
}));

test('a raw event reaches the matching watches only', () => withFake(async (fake) => {
  const w = watch(fake, `${COLL}?watch=true&resourceVersion=${fake.store.rv}`);
  const other = watch(fake, `/api/v1/namespaces/kube-system/configmaps?watch=true&resourceVersion=${fake.store.rv}`);
  while (fake.watches.size < 2) await new Promise((r) => setTimeout(r, 5));
  const ev = { type: 'ERROR', object: { kind: 'Status', apiVersion: 'v1', status: 'Failure', code: 500, message: 'boom' } };
  let r = await request(fake, 'POST', '/__fake/event', { body: { path: COLL, event: ev } });
  assert.equal(r.json().delivered, 2);
  assert.deepEqual((await w.next(1))[0], ev);
  r = await request(fake, 'GET', '/__fake/state');
  assert.equal(r.json().watches, 2);
  other.close();
  w.close();
  assert.equal(other.events.length, 0);
}));

test('a watch cut mid-stream by a reset fault', () => withFake(async (fake) => {
  await cm(fake, 'a');
  await cm(fake, 'b');
  fake.addFault({ path: 'watch=true', reset: true, resetAfterBytes: 30, times: 1 });
  const w = watch(fake, `${COLL}?watch=true`);
  await assert.rejects(w.done, /aborted|ECONNRESET/);
  assert.equal(w.events.length, 0); // the first event line was cut
}));
