// Every kind's definition by its plural.
import type { KindDefinition } from '../types';
import { clusterrolebindings, clusterroles, rolebindings, roles, serviceaccounts } from './access';
import { mutatingwebhookconfigurations, priorityclasses, runtimeclasses, validatingwebhookconfigurations } from './admission';
import { namespaces, nodes } from './cluster';
import { configmaps, horizontalpodautoscalers, leases, limitranges, poddisruptionbudgets, resourcequotas, secrets, verticalpodautoscalers } from './config';
import { endpoints, ingressclasses, ingresses, networkpolicies, services } from './network';
import { persistentvolumeclaims, persistentvolumes, storageclasses } from './storage';
import { cronjobs, daemonsets, deployments, jobs, pods, replicasets, replicationcontrollers, statefulsets } from './workloads';

export const DEFINITIONS: Record<string, KindDefinition> = Object.fromEntries(
  [
    nodes,
    namespaces,
    deployments,
    replicasets,
    daemonsets,
    replicationcontrollers,
    statefulsets,
    pods,
    jobs,
    cronjobs,
    services,
    endpoints,
    ingresses,
    ingressclasses,
    networkpolicies,
    persistentvolumeclaims,
    persistentvolumes,
    storageclasses,
    configmaps,
    secrets,
    resourcequotas,
    limitranges,
    horizontalpodautoscalers,
    verticalpodautoscalers,
    leases,
    poddisruptionbudgets,
    mutatingwebhookconfigurations,
    validatingwebhookconfigurations,
    priorityclasses,
    runtimeclasses,
    serviceaccounts,
    roles,
    rolebindings,
    clusterroles,
    clusterrolebindings,
  ].map((d) => [d.plural, d]),
);
