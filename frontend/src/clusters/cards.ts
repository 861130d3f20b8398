// Cards of the home screen and the rules of its pinned and recent lists.
import type { ContextRecord } from '@/service';

export type ClusterType = 'kind' | 'minikube' | 'gcp' | 'azure' | 'docker' | 'aws' | 'local';

export interface ClusterCard {
  id: string;
  name: string;
  description: string;
  type: ClusterType;
}

export interface RecentEntry {
  kubeContext: ContextRecord;
  connectedAt: string;
}

export const MAX_RECENT = 3;

const TYPE_RULES: [string, ClusterType][] = [
  ['kind', 'kind'],
  ['minikube', 'minikube'],
  ['gke', 'gcp'],
  ['aks', 'azure'],
  ['docker', 'docker'],
  ['aws', 'aws'],
];

// The first rule whose word the text contains; "eks" also counts as aws
// where the caller asks for it (the sidebar's rule over the cluster name).
export function clusterType(text: string, eksIsAws = false): ClusterType {
  for (const [word, type] of TYPE_RULES) if (text.includes(word)) return type;
  if (eksIsAws && text.includes('eks')) return 'aws';
  return 'local';
}

export function cardOf(context: ContextRecord): ClusterCard {
  return {
    id: context.name,
    name: context.name,
    description: context.kubeContext?.cluster ?? '',
    type: clusterType(context.kubeContext?.user ?? ''),
  };
}

export function cut(text: string, max: number): string {
  return text.length > max ? `${text.slice(0, max)}...` : text;
}

// Connecting puts the context first, without duplicates, at most three.
export function pushRecent(recent: readonly RecentEntry[], context: ContextRecord, now: Date): RecentEntry[] {
  return [{ kubeContext: context, connectedAt: now.toISOString() }, ...recent.filter((r) => r.kubeContext?.name !== context.name)].slice(
    0,
    MAX_RECENT,
  );
}

// Entries of contexts that are gone are dropped once the contexts arrive.
export function keepKnown<T>(entries: readonly T[], names: ReadonlySet<string>, nameOf: (entry: T) => string | undefined): T[] {
  return entries.filter((e) => {
    const name = nameOf(e);
    return name !== undefined && names.has(name);
  });
}

export interface CardLists {
  pinned: ClusterCard[];
  cards: ClusterCard[];
}

// Pinned cards are shown apart and not filtered; the others come as the
// recent connections (newest first), then every context that is neither
// pinned nor recent, in the service's order; the search keeps cards whose
// name or description contains the text.
export function arrangeCards(
  contexts: readonly ContextRecord[],
  pinned: readonly ClusterCard[],
  recent: readonly RecentEntry[],
  search: string,
): CardLists {
  const byName = new Map(contexts.map((c) => [c.name, c]));
  const pinnedIds = new Set(pinned.map((p) => p.id));
  const recentCards: ClusterCard[] = [];
  const seen = new Set<string>();
  for (const entry of recent) {
    const context = entry.kubeContext ? byName.get(entry.kubeContext.name) : undefined;
    if (!context || seen.has(context.name)) continue;
    seen.add(context.name);
    recentCards.push(cardOf(context));
  }
  const others = contexts.filter((c) => !pinnedIds.has(c.name) && !seen.has(c.name)).map(cardOf);
  const needle = search.trim().toLowerCase();
  const all = [...recentCards, ...others];
  const cards = needle === '' ? all : all.filter((c) => c.name.toLowerCase().includes(needle) || c.description.toLowerCase().includes(needle));
  return { pinned: pinned.filter((p) => byName.has(p.id)), cards };
}

export function togglePin(pinned: readonly ClusterCard[], card: ClusterCard): ClusterCard[] {
  return pinned.some((p) => p.id === card.id) ? pinned.filter((p) => p.id !== card.id) : [...pinned, card];
}

export function fileName(path: string): string {
  const parts = path.split(/[\\/]/);
  return parts[parts.length - 1] || path;
}

export interface TreeGroup {
  file: string;
  label: string;
  cards: ClusterCard[];
}

// Tree view: the same cards grouped by the kubeconfig file they came from.
export function groupByFile(cards: readonly ClusterCard[], contexts: readonly ContextRecord[]): TreeGroup[] {
  const byName = new Map(contexts.map((c) => [c.name, c]));
  const groups = new Map<string, ClusterCard[]>();
  for (const card of cards) {
    const file = byName.get(card.id)?.meta_data?.origin?.kubeconfig ?? '';
    const list = groups.get(file) ?? [];
    list.push(card);
    groups.set(file, list);
  }
  return Array.from(groups, ([file, list]) => ({
    file,
    label: `${file ? fileName(file) : 'Other'} (${list.length} ${list.length === 1 ? 'context' : 'contexts'})`,
    cards: list,
  }));
}
