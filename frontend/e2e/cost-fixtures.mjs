// OpenCost allocation sets for the cost flows and the benchmark.
const day = (i) => new Date(Date.UTC(2026, 11, 12 + i)).toISOString();

const entry = (totalCost, properties = {}, more = {}) => ({
  totalCost,
  cpuCost: totalCost * 0.55,
  ramCost: totalCost * 0.35,
  pvCost: totalCost * 0.1,
  networkCost: 0,
  gpuCost: 0,
  totalEfficiency: 0.42,
  cpuEfficiency: 0.38,
  ramEfficiency: 0.51,
  minutes: 10080,
  properties,
  ...more,
});

export function costTables({ pods = 40 } = {}) {
  const cluster = 'cluster-one';
  const podSet = {};
  for (let i = 0; i < pods; i++) {
    const namespace = ['shop', 'data', 'ops'][i % 3];
    podSet[`pod-${String(i).padStart(5, '0')}`] = entry(1 + (i % 97) * 0.37, { namespace, node: `node-${i % 4}` });
  }
  podSet.__idle__ = entry(50);
  return {
    cluster: [{ [cluster]: entry(412.34, {}, { totalEfficiency: 0.42 }), __idle__: entry(88) }],
    'cluster:daily': Array.from({ length: 7 }, (_, i) => ({ [cluster]: entry(50 + i * 4.5, {}, { window: { start: day(i), end: day(i + 1) } }) })),
    namespace: [{ shop: entry(210.5, { namespace: 'shop' }), data: entry(140.25, { namespace: 'data' }), ops: entry(61.59, { namespace: 'ops' }), __idle__: entry(88), __unallocated__: entry(3) }],
    service: [{ 'shop/cart': entry(90, { namespace: 'shop', controller: 'cart', controllerKind: 'deployment' }), 'data/pg': entry(70, { namespace: 'data' }), __idle__: entry(40) }],
    node: [{ 'node-0': entry(200, { labels: { 'node.kubernetes.io/instance-type': 'm5.large' } }), 'node-1': entry(150, { instanceType: 'c5.xlarge' }), __idle__: entry(30), __unallocated__: entry(12) }],
    pod: [podSet],
    deployment: [{ 'shop/web': entry(80, { namespace: 'shop', controllerKind: 'deployment' }), 'shop/cart': entry(60, { namespace: 'shop', controllerKind: 'deployment' }), 'data/pg': entry(70, { namespace: 'data', controllerKind: 'statefulset' }) }],
    daemonset: [{ 'ops/agent': entry(12, { namespace: 'ops', controllerKind: 'daemonset' }) }],
    statefulset: [{ 'data/pg': entry(70, { namespace: 'data', controllerKind: 'statefulset' }) }],
  };
}
