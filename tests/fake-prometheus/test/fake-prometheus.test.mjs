import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { startFakePrometheus } from '../fake-prometheus.mjs';

let prom;
before(async () => {
  prom = await startFakePrometheus();
});
after(() => prom.close());

async function get(path) {
  const res = await fetch(prom.url + path);
  const text = await res.text();
  let json;
  try {
    json = JSON.parse(text);
  } catch {
    json = undefined;
  }
  return { status: res.status, text, json };
}

const q = (query, extra = '') => `/api/v1/query?query=${encodeURIComponent(query)}${extra}`;

describe('fake prometheus', () => {
  it('answers instant and range queries from its table, and records them in order', async () => {
    prom.reset();
    prom.setAnswers({ up: { value: '1', metric: { job: 'api' } }, cpu: { series: [{ metric: { pod: 'a' }, value: 0.5 }, { metric: { pod: 'b' }, value: 2 }] } });
    const instant = await get(q('up', '&time=100'));
    assert.deepEqual(instant.json.data, { resultType: 'vector', result: [{ metric: { job: 'api' }, value: [100, '1'] }] });
    const range = await get(`/api/v1/query_range?query=cpu&start=0&end=60&step=15s`);
    assert.equal(range.json.data.resultType, 'matrix');
    assert.equal(range.json.data.result.length, 2);
    assert.deepEqual(range.json.data.result[1].values.map((v) => v[0]), [0, 15, 30, 45, 60]);
    const unknown = await get(q('nothing'));
    assert.deepEqual(unknown.json, { status: 'success', data: { resultType: 'vector', result: [] } });
    assert.deepEqual(prom.queries().map((r) => [r.path, r.query, r.step]), [
      ['/api/v1/query', 'up', null],
      ['/api/v1/query_range', 'cpu', '15s'],
      ['/api/v1/query', 'nothing', null],
    ]);
  });

  it('gives error, non-JSON and injected failures on request', async () => {
    prom.reset();
    prom.setAnswers({ bad: { error: 'parse error at char 3' }, text: { nonJson: '<html>' } });
    const cases = [
      [q('bad'), 400, (r) => assert.equal(r.json.error, 'parse error at char 3')],
      [q('text'), 200, (r) => assert.equal(r.text, '<html>')],
    ];
    for (const [path, status, check] of cases) {
      const r = await get(path);
      assert.equal(r.status, status, path);
      check(r);
    }
    prom.fail({ path: '/api/v1/query', status: 503, count: 1 });
    assert.equal((await get(q('up'))).status, 503);
    assert.equal((await get(q('up'))).status, 200);
  });

  it('is driven over its control routes too', async () => {
    await fetch(`${prom.url}/__fake/reset`, { method: 'POST' });
    await fetch(`${prom.url}/__fake/answers`, { method: 'POST', body: JSON.stringify({ up: { value: 3 } }) });
    await fetch(`${prom.url}/__fake/targets`, { method: 'POST', body: JSON.stringify({ activeTargets: [{ health: 'up' }] }) });
    assert.equal((await get(q('up'))).json.data.result[0].value[1], '3');
    assert.deepEqual((await get('/api/v1/targets')).json.data.activeTargets, [{ health: 'up' }]);
    const log = await get('/__fake/queries');
    assert.deepEqual(log.json.map((r) => r.path), ['/api/v1/query', '/api/v1/targets']);
    assert.equal((await get('/__fake/nope')).status, 404);
  });

  it('answers as Alertmanager: the active alerts, silenced ones only when asked', async () => {
    const active = await get('/api/v2/alerts?active=true&silenced=false&inhibited=false&muted=false');
    assert.deepEqual(active.json.map((a) => a.labels.alertname), ['KubePodCrashLooping']);
    assert.deepEqual((await get('/api/v2/alerts')).json.map((a) => a.labels.alertname), ['KubePodCrashLooping', 'Watchdog']);
    await fetch(`${prom.url}/__fake/alerts`, { method: 'POST', body: JSON.stringify([{ labels: { alertname: 'X' }, status: {} }]) });
    assert.deepEqual((await get('/api/v2/alerts?active=true')).json.map((a) => a.labels.alertname), ['X']);
  });
});
