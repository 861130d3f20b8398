// One watch event applied to a 30,000-object list, and the list read back as
// the screen would after the change. Run: npx vitest bench --run bench/
import { bench, describe } from 'vitest';
import { WatchIndex, type KubeObject } from '../src/service/watch';

const SIZE = 30_000;
const pods: KubeObject[] = Array.from({ length: SIZE }, (_, i) => ({
  metadata: { namespace: `ns-${i % 50}`, name: `pod-${i}`, resourceVersion: String(i) },
  status: { phase: 'Running' },
}));

describe(`watch merge into ${SIZE} objects`, () => {
  const index = new WatchIndex(pods);
  let n = 0;
  bench('MODIFIED in the middle, then read the list', () => {
    const i = SIZE / 2;
    index.apply({ type: 'MODIFIED', object: { metadata: { namespace: `ns-${i % 50}`, name: `pod-${i}`, resourceVersion: `m${n++}` } } });
    void index.items.length;
  });
  bench('ADDED then DELETED, then read the list', () => {
    const object = { metadata: { namespace: 'ns-x', name: `new-${n++}` } };
    index.apply({ type: 'ADDED', object });
    index.apply({ type: 'DELETED', object });
    void index.items.length;
  });
});
