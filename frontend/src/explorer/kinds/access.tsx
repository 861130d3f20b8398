// Service accounts, roles and their bindings.
import { annotationTexts, nameOf } from '../format';
import type { ActionApi, K8sObject, KindDefinition, MenuEntry } from '../types';
import { actionsColumn, ageColumn, baseSearch, countColumn, ctxDelete, ctxView, Lines, nameColumn, namespaceColumn, standardMenu, textColumn, viewDeleteMenu } from './common';

const rbac = (plural: string, title: string, kind: string, kindText: string, namespaced: boolean) => ({
  plural,
  title,
  kind,
  kindText,
  group: 'rbac.authorization.k8s.io',
  version: 'v1',
  namespaced,
  tolerant: namespaced,
});

function viewDetails(api: ActionApi, clicked: K8sObject): MenuEntry[] {
  return api.targets.length > 1 ? [] : [{ label: 'View Details', onSelect: () => api.view(clicked) }];
}

// ---- Service accounts ------------------------------------------------------

const saSecrets = (o: K8sObject): string[] => ((o.secrets ?? []) as { name?: string }[]).map((s) => s.name ?? '');
const pullSecrets = (o: K8sObject): string[] => ((o.imagePullSecrets ?? []) as { name?: string }[]).map((s) => s.name ?? '');
const automount = (o: K8sObject) => (o.automountServiceAccountToken === false ? 'Disabled' : 'Enabled');

export const serviceaccounts: KindDefinition = {
  plural: 'serviceaccounts',
  title: 'Service Accounts',
  kind: 'ServiceAccount',
  kindText: 'service accounts',
  group: '',
  version: 'v1',
  namespaced: true,
  tolerant: true,
  columns: [
    nameColumn(),
    namespaceColumn(),
    {
      key: 'secrets',
      label: 'Secrets',
      sortValue: (o) => saSecrets(o).length,
      render: (o) => {
        const all = saSecrets(o);
        if (!all.length) return 'None';
        const tokens = all.filter((n) => n.includes('token')).length;
        const plain = all.length - tokens;
        return [plain ? `${plain} secret(s)` : '', tokens ? `${tokens} token(s)` : ''].filter(Boolean).join(', ');
      },
    },
    {
      key: 'imagePullSecrets',
      label: 'Image Pull Secrets',
      sortValue: (o) => pullSecrets(o).length,
      render: (o) => {
        const all = pullSecrets(o);
        if (!all.length) return 'None';
        return <Lines lines={[`${all.length} pull secret(s)`, ...all.slice(0, 2), ...(all.length > 2 ? [`+${all.length - 2} more`] : [])]} empty="None" />;
      },
    },
    textColumn('automount', 'Automount Token', automount),
    ageColumn,
    actionsColumn,
  ],
  searchPlaceholder: 'Search by name, namespace, or secrets...',
  searchFields: (o) => [...baseSearch(o), automount(o), ...saSecrets(o), ...pullSecrets(o), ...annotationTexts(o)],
  menu: standardMenu,
  contextMenu: { height: 150, entries: (api, clicked) => [...viewDetails(api, clicked), ctxDelete(api, clicked)] },
  delete: {
    failure: 'Failed to delete ServiceAccount(s)',
    warnings: (objects) => [
      'Warning: Deleting service accounts will also delete their associated secrets and tokens.',
      ...(objects.some((o) => nameOf(o) === 'default') ? ['You are about to delete a default service account. This may affect workloads that use it.'] : []),
      'Pods using these service accounts may lose their permissions and API access.',
    ],
  },
};

// ---- Roles ------------------------------------------------------------------

type PolicyRule = { apiGroups?: string[]; resources?: string[]; verbs?: string[]; resourceNames?: string[]; nonResourceURLs?: string[] };
const rulesOf = (o: K8sObject): PolicyRule[] => (o.rules as PolicyRule[] | undefined) ?? [];

export function highPrivilege(o: K8sObject): boolean {
  return rulesOf(o).some((r) => [...(r.apiGroups ?? []), ...(r.resources ?? []), ...(r.verbs ?? [])].includes('*'));
}

function listText(values: string[], take: number, core = false): string {
  const all = [...new Set(values)];
  const star = all.includes('*');
  const others = all.filter((v) => v !== '*').map((v) => (core && v === '' ? 'core' : v));
  const shown = [...(star ? ['All (*)'] : []), ...others.slice(0, take)];
  return `${shown.join(', ')}${others.length > take ? ` +${others.length - take} more` : ''}`;
}

function groupsLines(o: K8sObject): string[] {
  const rules = rulesOf(o);
  if (!rules.length) return [];
  return [`API Groups: ${listText(rules.flatMap((r) => r.apiGroups ?? []), 2, true)}`, `Resources: ${listText(rules.flatMap((r) => r.resources ?? []), 2)}`];
}

function roleKind(cluster: boolean): KindDefinition {
  const plural = cluster ? 'clusterroles' : 'roles';
  const system = (o: K8sObject) => cluster && nameOf(o).startsWith('system:');
  return {
    ...rbac(plural, cluster ? 'Cluster Roles' : 'Roles', cluster ? 'ClusterRole' : 'Role', cluster ? 'cluster roles' : 'roles', !cluster),
    ...(cluster ? { emptyText: { cluster: 'No cluster roles found in the cluster.' } } : {}),
    columns: [
      nameColumn(),
      ...(cluster ? [] : [namespaceColumn()]),
      ...(cluster ? [textColumn('type', 'Type', (o) => (o.aggregationRule ? 'Aggregated' : 'Standard'))] : []),
      countColumn('rules', 'Rules', (o) => rulesOf(o).length),
      { key: 'apiGroups', label: 'API Groups / Resources', render: (o) => <Lines lines={groupsLines(o)} empty="No rules" /> },
      {
        key: 'permissions',
        label: 'Permissions',
        render: (o) => {
          const verbs = rulesOf(o).flatMap((r) => r.verbs ?? []);
          return verbs.length ? listText(verbs, 4) : 'None';
        },
      },
      ageColumn,
      actionsColumn,
    ],
    searchPlaceholder: cluster ? 'Search by name, API groups, resources, or verbs...' : 'Search by name, namespace, API groups, resources, or verbs...',
    searchFields: (o) => [
      ...baseSearch(o),
      ...annotationTexts(o),
      ...rulesOf(o).flatMap((r) => [...(r.apiGroups ?? []), ...(r.resources ?? []), ...(r.verbs ?? []), ...(r.resourceNames ?? []), ...(r.nonResourceURLs ?? [])]),
    ],
    menu: (o, api) => [...(system(o) ? [] : standardMenu(o, api))].concat(system(o) ? [{ label: 'View', onSelect: () => api.view(o) }] : []),
    contextMenu: {
      height: 150,
      entries: (api, clicked) =>
        cluster
          ? [
              ...ctxView(api, clicked),
              ...(api.targets.some(system)
                ? [
                    { label: 'Delete', onSelect: () => {}, disabled: true, tooltip: 'System ClusterRoles cannot be deleted' },
                    { label: 'System ClusterRoles are managed by Kubernetes', onSelect: () => {}, disabled: true },
                  ]
                : [ctxDelete(api, clicked)]),
            ]
          : [
              ...viewDetails(api, clicked),
              ctxDelete(api, clicked),
            ],
    },
    delete: {
      failure: cluster ? 'Failed to delete ClusterRole(s)' : 'Failed to delete Role(s)',
      warnings: (objects) => [
        cluster ? 'Warning: Deleting roles will affect access control for users and service accounts cluster-wide.' : 'Warning: Deleting roles will affect access control for users and service accounts.',
        ...(objects.some(highPrivilege) ? ['One or more selected roles have high-privilege permissions (wildcards).'] : []),
        cluster ? 'Note: ClusterRoleBindings that reference these roles will not be deleted but will become invalid.' : 'Note: RoleBindings that reference these roles will not be deleted but will become invalid.',
      ],
    },
  };
}

export const roles = roleKind(false);
export const clusterroles = roleKind(true);

// ---- Bindings -------------------------------------------------------------

type Subject = { kind?: string; name?: string; namespace?: string };
const subjectsOf = (o: K8sObject): Subject[] => (o.subjects as Subject[] | undefined) ?? [];

function byKind(o: K8sObject): Map<string, Subject[]> {
  const out = new Map<string, Subject[]>();
  for (const s of subjectsOf(o)) out.set(s.kind ?? '', [...(out.get(s.kind ?? '') ?? []), s]);
  return out;
}

function bindingKind(cluster: boolean): KindDefinition {
  const system = (o: K8sObject) => cluster && nameOf(o).startsWith('system:');
  return {
    ...rbac(cluster ? 'clusterrolebindings' : 'rolebindings', cluster ? 'Cluster Role Bindings' : 'Role Bindings', cluster ? 'ClusterRoleBinding' : 'RoleBinding', cluster ? 'cluster role bindings' : 'role bindings', !cluster),
    ...(cluster ? { emptyText: { cluster: 'No cluster role bindings found in the cluster.' } } : {}),
    columns: [
      nameColumn(),
      ...(cluster ? [] : [namespaceColumn()]),
      textColumn('role', 'Role', (o) => `${(o.roleRef as Subject | undefined)?.kind ?? ''} ${(o.roleRef as Subject | undefined)?.name ?? ''}`),
      {
        key: 'subjects',
        label: 'Subjects',
        sortValue: (o) => subjectsOf(o).length,
        render: (o) => {
          const kinds = byKind(o);
          return kinds.size ? [...kinds].map(([k, list]) => `${list.length} ${k}${list.length > 1 ? 's' : ''}`).join(', ') : 'None';
        },
      },
      {
        key: 'subjectDetail',
        label: 'Subject Detail',
        render: (o) => (
          <Lines
            lines={[...byKind(o)].flatMap(([k, list]) => [
              `${k}s:`,
              ...list.slice(0, 2).map((s) => `${s.namespace ? `${s.namespace}/` : ''}${s.name}`),
              ...(list.length > 2 ? [`+${list.length - 2} more ${k.toLowerCase()}s`] : []),
            ])}
            empty="No subjects"
          />
        ),
      },
      ageColumn,
      actionsColumn,
    ],
    searchPlaceholder: cluster ? 'Search by name, role, or subjects...' : 'Search by name, namespace, role, or subjects...',
    searchFields: (o) => [...baseSearch(o), ...annotationTexts(o), (o.roleRef as Subject | undefined)?.name, (o.roleRef as Subject | undefined)?.kind, ...subjectsOf(o).flatMap((s) => [s.kind, s.name, s.namespace])],
    menu: viewDeleteMenu,
    contextMenu: {
      height: 180,
      entries: (api, clicked) => [
        ...viewDetails(api, clicked),
        ...(api.targets.some(system)
          ? [
              { label: 'Delete', onSelect: () => {}, disabled: true, tooltip: 'System ClusterRoleBindings cannot be deleted' },
              { label: 'System ClusterRoleBindings are managed by Kubernetes', onSelect: () => {}, disabled: true },
            ]
          : [ctxDelete(api, clicked)]),
      ],
    },
    delete: {
      failure: cluster ? 'Failed to delete ClusterRoleBinding(s)' : 'Failed to delete RoleBinding(s)',
      warnings: (objects) => [
        cluster
          ? 'Warning: Deleting role bindings will remove access permissions for the associated subjects across all namespaces.'
          : 'Warning: Deleting role bindings will remove access permissions for the associated subjects.',
        ...(objects.some((o) => subjectsOf(o).some((s) => s.kind === 'ServiceAccount'))
          ? [
              cluster
                ? 'One or more selected bindings grant permissions to ServiceAccounts, which may affect workloads cluster-wide.'
                : 'One or more selected role bindings grant permissions to ServiceAccounts, which may affect workloads.',
            ]
          : []),
        'Users, groups, and service accounts will lose the permissions granted by these bindings immediately.',
      ],
    },
  };
}

export const rolebindings = bindingKind(false);
export const clusterrolebindings = bindingKind(true);

