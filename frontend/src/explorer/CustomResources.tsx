// The custom-resource browser: the cluster's CRDs by API group, and the
// instances of the chosen kind in the shared list.
import { useEffect, useMemo, useState } from 'react';
import { useNavigate } from 'react-router-dom';
import { useCluster } from '@/clusters/ClusterProvider';
import { listResources } from '@/service';
import { Button, Input } from '@/ui/dialog';
import { ErrorView } from './dialogs';
import { ageText, annotationTexts, labelTexts, nameOf, namespaceOf } from './format';
import { actionsColumn, ageColumn, askEntry, Chip, ctxDelete, deleteEntry, nameColumn, namespaceColumn, viewEntry } from './kinds/common';
import { ListScreen } from './ListScreen';
import type { K8sObject, KindDefinition } from './types';

interface Crd extends K8sObject {
  spec?: {
    group: string;
    scope: 'Namespaced' | 'Cluster';
    names: { kind: string; plural: string; singular?: string; shortNames?: string[] };
    versions: { name: string; storage?: boolean; served?: boolean }[];
  };
}

export function storageVersion(crd: Crd): string {
  const versions = crd.spec?.versions ?? [];
  return (versions.find((v) => v.storage) ?? versions[0])?.name ?? 'v1';
}

const crdMatches = (crd: Crd, needle: string) =>
  [crd.spec?.names.kind, crd.spec?.group, crd.spec?.names.singular, crd.spec?.names.plural, ...(crd.spec?.names.shortNames ?? [])].some((v) => (v ?? '').toLowerCase().includes(needle));

// The chosen kind as a list definition.
export function crdDefinition(crd: Crd): KindDefinition {
  const spec = crd.spec!;
  const namespaced = spec.scope !== 'Cluster';
  const version = storageVersion(crd);
  const kind = spec.names.kind;
  return {
    plural: spec.names.plural,
    title: kind,
    kind,
    kindText: `${kind} resources`,
    group: spec.group,
    version,
    namespaced,
    loadFailure: `Failed to fetch ${kind} resources`,
    columns: [
      nameColumn(),
      ...(namespaced ? [namespaceColumn('detail')] : []),
      {
        key: 'labels',
        label: 'Labels',
        render: (o) => {
          const labels = Object.entries(o.metadata?.labels ?? {});
          return labels.length ? (
            <span className="flex flex-wrap gap-1">
              {labels.map(([k, v]) => (
                <Chip key={k} tone="grey">{`${k}: ${v}`}</Chip>
              ))}
            </span>
          ) : (
            <span className="text-muted-foreground">No labels</span>
          );
        },
      },
      { ...ageColumn, render: (o) => ageText(o.metadata?.creationTimestamp) },
      actionsColumn,
    ],
    searchPlaceholder: 'Search by name, API group, or kind...',
    searchFields: (o) => [nameOf(o), namespaceOf(o), ...labelTexts(o), ...annotationTexts(o)],
    detailPath: (o) => {
      const query = `?apiGroup=${encodeURIComponent(spec.group)}&apiVersion=${encodeURIComponent(version)}&plural=${encodeURIComponent(spec.names.plural)}`;
      return namespaced
        ? `/dashboard/explore/customresources/view/${encodeURIComponent(namespaceOf(o))}/${encodeURIComponent(nameOf(o))}${query}`
        : `/dashboard/explore/customresources/view/${encodeURIComponent(nameOf(o))}${query}`;
    },
    menu: (o, api) => [viewEntry(o, api), askEntry(o, api), deleteEntry(o, api)],
    contextMenu: { height: 120, entries: (api, clicked) => [ctxDelete(api, clicked)] },
    delete: { failure: 'Failed to delete custom resource' },
    removeAfterDelete: true,
    deleteKeepsList: true,
    emptyText: { cluster: `No ${kind} resources found in the cluster` },
  };
}

export function CustomResources() {
  const navigate = useNavigate();
  const { currentContext } = useCluster();
  const cluster = currentContext?.name ?? null;
  const [crds, setCrds] = useState<Crd[] | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [expanded, setExpanded] = useState<Set<string>>(new Set());
  const [chosen, setChosen] = useState<{ group: string; name: string | null } | null>(null);
  const [search, setSearch] = useState('');

  useEffect(() => {
    if (!cluster) return;
    let live = true;
    setCrds(null);
    setChosen(null);
    listResources<Crd>(cluster, 'customresourcedefinitions', { apiGroup: 'apiextensions.k8s.io', apiVersion: 'v1' }).then(
      (items) => {
        if (!live) return;
        setCrds(items);
        const first = [...new Set(items.map((c) => c.spec?.group ?? ''))].sort()[0];
        if (first !== undefined) {
          setExpanded(new Set([first]));
          setChosen({ group: first, name: null });
        }
      },
      (failure: unknown) => live && setError(failure instanceof Error ? failure.message : 'Failed to fetch CustomResourceDefinitions'),
    );
    return () => {
      live = false;
    };
  }, [cluster]);

  const needle = search.trim().toLowerCase();
  const groups = useMemo(() => {
    const out = new Map<string, Crd[]>();
    for (const crd of crds ?? []) {
      if (needle && !crdMatches(crd, needle)) continue;
      const g = crd.spec?.group ?? '';
      out.set(g, [...(out.get(g) ?? []), crd]);
    }
    for (const list of out.values()) list.sort((a, b) => (a.spec?.names.kind ?? '').localeCompare(b.spec?.names.kind ?? ''));
    return [...out].sort(([a], [b]) => a.localeCompare(b));
  }, [crds, needle]);

  const chosenCrd = chosen?.name ? (crds ?? []).find((c) => c.metadata?.name === chosen.name) : undefined;
  const def = useMemo(() => (chosenCrd ? crdDefinition(chosenCrd) : null), [chosenCrd]);
  const tableCrds = groups.flatMap(([, list]) => list);

  if (error) return <ErrorView text={error} />;
  return (
    <div className="flex min-h-0 flex-1 gap-4 p-4" data-list="customresources">
      <nav aria-label="API groups" className="w-72 shrink-0 space-y-2 overflow-y-auto">
        <div className="flex items-center justify-between">
          <h1 className="text-xl font-semibold">Custom Resources</h1>
        </div>
        <Input placeholder="Search by name, API group, or kind..." value={search} onChange={(e) => setSearch(e.target.value)} aria-label="Search" />
        {crds !== null && groups.length === 0 && <p className="text-sm text-muted-foreground">No CustomResourceDefinitions found</p>}
        <ul className="space-y-1 text-sm">
          {groups.map(([group, list]) => (
            <li key={group}>
              <button
                type="button"
                aria-expanded={expanded.has(group)}
                className="flex w-full items-center justify-between rounded px-2 py-1 hover:bg-muted"
                onClick={() => {
                  setExpanded((s) => {
                    const next = new Set(s);
                    if (next.has(group)) next.delete(group);
                    else next.add(group);
                    return next;
                  });
                  setChosen({ group, name: null });
                }}
              >
                <span className="font-medium">{group}</span>
                <span className="text-xs text-muted-foreground">{list.length}</span>
              </button>
              {expanded.has(group) && (
                <ul className="ml-3 space-y-0.5">
                  {list.map((crd) => (
                    <li key={crd.metadata?.name}>
                      <button
                        type="button"
                        aria-current={chosen?.name === crd.metadata?.name}
                        className={`flex w-full items-center justify-between rounded px-2 py-1 text-left hover:bg-muted ${chosen?.name === crd.metadata?.name ? 'bg-primary/15' : ''}`}
                        onClick={() => setChosen({ group, name: crd.metadata?.name ?? null })}
                      >
                        {crd.spec?.names.kind}
                        <Chip tone={crd.spec?.scope === 'Cluster' ? 'purple' : 'blue'}>{crd.spec?.scope === 'Cluster' ? 'Cluster' : 'Namespaced'}</Chip>
                      </button>
                    </li>
                  ))}
                </ul>
              )}
            </li>
          ))}
        </ul>
      </nav>
      <section className="flex min-w-0 flex-1 flex-col">
        {def && chosenCrd ? (
          <>
            <div className="flex justify-end">
              <Button small onClick={() => navigate(`/dashboard/editor?kind=${encodeURIComponent(def.kind)}&apiGroup=${encodeURIComponent(def.group)}`)}>
                Create
              </Button>
            </div>
            <ListScreen key={chosenCrd.metadata?.name} def={def} />
          </>
        ) : (
          <div className="space-y-3">
            <p className="text-sm text-muted-foreground">Select a CustomResourceDefinition to view resources</p>
            {tableCrds.length === 0 ? (
              crds !== null && needle && <p className="text-sm text-muted-foreground">No CustomResourceDefinitions matching your search</p>
            ) : (
              <table className="w-full border-collapse rounded-md border border-border text-sm">
                <thead className="bg-muted/40 text-left text-xs uppercase text-muted-foreground">
                  <tr>
                    <th className="px-3 py-2">Kind</th>
                    <th className="px-3 py-2">Group / Version</th>
                    <th className="px-3 py-2">Names</th>
                    <th className="px-3 py-2">Scope</th>
                    <th className="px-3 py-2">Age</th>
                  </tr>
                </thead>
                <tbody>
                  {tableCrds.map((crd) => (
                    <tr key={crd.metadata?.name} className="border-t border-border">
                      <td className="px-3 py-2">
                        <button type="button" className="text-primary hover:underline" onClick={() => navigate(`/dashboard/explore/customresourcedefinitions/${encodeURIComponent(crd.metadata?.name ?? '')}`)}>
                          {crd.spec?.names.kind}
                        </button>
                      </td>
                      <td className="px-3 py-2">{`${crd.spec?.group} ${(crd.spec?.versions ?? []).map((v) => v.name).join(', ')}`}</td>
                      <td className="px-3 py-2 text-xs">
                        <div>{`Plural: ${crd.spec?.names.plural}`}</div>
                        <div>{`Singular: ${crd.spec?.names.singular ?? ''}`}</div>
                        <div>{`Short: ${(crd.spec?.names.shortNames ?? []).join(', ')}`}</div>
                      </td>
                      <td className="px-3 py-2">{crd.spec?.scope}</td>
                      <td className="px-3 py-2">{ageText(crd.metadata?.creationTimestamp)}</td>
                    </tr>
                  ))}
                </tbody>
              </table>
            )}
          </div>
        )}
      </section>
    </div>
  );
}
