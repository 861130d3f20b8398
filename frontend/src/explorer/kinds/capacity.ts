// A node's capacity as its status states it, and how a share of it is shown:
// the node list, the node cards and the pod list's hover card all read it here.
import { quantityOr0 } from '../quantity';
import type { K8sObject } from '../types';

export type Unit = 'MiB' | 'GiB';
export const kiIn = (ki: number, unit: Unit) => `${(unit === 'MiB' ? ki / 1024 : ki / 1024 / 1024).toFixed(2)} ${unit}`;

export const capacityKi = (o: K8sObject, name: 'memory' | 'ephemeral-storage') => quantityOr0(o.status?.capacity?.[name]) / 1024;
export const capacityCores = (o: K8sObject) => quantityOr0(o.status?.capacity?.cpu);

// The fill of a usage bar: red past 90%, yellow past 70%.
export function barColour(p: number): string {
  return p > 90 ? '#F05252' : p > 70 ? '#FACA16' : '#6875F5';
}
