import { describe, expect, it } from 'vitest';
import type { K8sObject } from '../types';
import { CONTAINER_ROWS, containerCell, driftKindOf, labelsDrift, parseReference } from './drift-rules';

const workload = (image: string, labels: Record<string, string> = { app: 'web' }, containers = ['main']): K8sObject => ({
  metadata: { name: 'x', labels },
  spec: { template: { spec: { containers: containers.map((name) => ({ name, image, resources: { limits: { cpu: '1' } } })) } } },
});
const image = CONTAINER_ROWS.find(([label]) => label === 'Image')![1];
const cpuLimit = CONTAINER_ROWS.find(([label]) => label === 'CPU limits')![1];

describe('drift', () => {
  it.each([
    ['Deployment', 'deployments'],
    ['deployment', 'deployments'],
    ['StatefulSet', 'statefulsets'],
    ['CronJob', 'cronjobs'],
    ['ConfigMap', 'configmaps'],
  ])('a reference of kind %s reads %s', (kind, plural) => expect(driftKindOf(kind).plural).toBe(plural));

  it('refuses a kind it does not compare', () => expect(() => driftKindOf('Pod')).toThrow('Unknown resource kind: Pod'));

  it('splits a reference at its first two slashes', () => expect(parseReference('shop/Deployment/web')).toEqual({ namespace: 'shop', kind: 'Deployment', name: 'web' }));

  it.each<[string, K8sObject, string, (typeof CONTAINER_ROWS)[number][1], { text: string; drift: boolean }]>([
    ['a differing image', workload('nginx:1.27'), 'main', image, { text: 'nginx:1.27', drift: true }],
    ['an equal image', workload('nginx:1.25'), 'main', image, { text: 'nginx:1.25', drift: false }],
    ['an equal limit', workload('nginx:1.27'), 'main', cpuLimit, { text: '1', drift: false }],
    ['a missing container', workload('nginx:1.25', {}, ['other']), 'main', image, { text: 'Container does not exist', drift: true }],
  ])('marks %s', (_, compared, container, row, cell) => expect(containerCell(workload('nginx:1.25'), compared, container, row)).toEqual(cell));

  it('compares labels as a whole', () => {
    expect(labelsDrift(workload('a'), workload('b'))).toBe(false);
    expect(labelsDrift(workload('a'), workload('a', { app: 'web', tier: 'x' }))).toBe(true);
  });
});
