// Every kind's detail screen by its plural: what it loads besides the
// object, its cards, sections, tabs and specials. Each family of kinds has
// its own module beside this one.
import type { DetailKind } from '../frame';
import { bindingKind, roleKind, serviceaccounts } from './access';
import { priorityclasses, runtimeclasses, webhookKind } from './admission';
import { namespaces, nodes } from './cluster';
import { configmaps, horizontalpodautoscalers, leases, limitranges, poddisruptionbudgets, resourcequotas, secrets, verticalpodautoscalers } from './config';
import { endpoints, ingressclasses, ingresses, networkpolicies, services } from './network';
import { persistentvolumeclaims, persistentvolumes, storageclasses } from './storage';
import { cronjobs, daemonsets, deployments, jobs, pods, replicasets, replicationcontrollers, statefulsets } from './workloads';

export const DETAIL_KINDS: Record<string, DetailKind> = Object.fromEntries(
  [
    nodes,
    namespaces,
    pods,
    deployments,
    replicasets,
    daemonsets,
    replicationcontrollers,
    statefulsets,
    cronjobs,
    jobs,
    services,
    ingresses,
    ingressclasses,
    networkpolicies,
    endpoints,
    configmaps,
    secrets,
    resourcequotas,
    limitranges,
    horizontalpodautoscalers,
    verticalpodautoscalers,
    leases,
    poddisruptionbudgets,
    webhookKind('mutatingwebhookconfigurations', 'Mutating Admission Webhook'),
    webhookKind('validatingwebhookconfigurations', 'Validating Admission Webhook'),
    priorityclasses,
    runtimeclasses,
    persistentvolumes,
    persistentvolumeclaims,
    storageclasses,
    serviceaccounts,
    roleKind('roles'),
    roleKind('clusterroles'),
    bindingKind('rolebindings'),
    bindingKind('clusterrolebindings'),
  ].map((d) => [d.plural, d]),
);
