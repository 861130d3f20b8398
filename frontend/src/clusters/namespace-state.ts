// The namespace selection rules, apart from React so that they can be tested
// on their own.
import type { KubeObject, WatchEvent } from '@/service';

export interface NamespaceState {
  namespaces: KubeObject[];
  selected: string[];
  // The selection was set to every namespace, so new namespaces join it.
  allSelected: boolean;
}

export const EMPTY_NAMESPACES: NamespaceState = { namespaces: [], selected: [], allSelected: false };

export function nameOf(object: KubeObject): string | undefined {
  const name = object.metadata?.name;
  return typeof name === 'string' ? name : undefined;
}

export function sortedNames(namespaces: readonly KubeObject[]): string[] {
  return namespaces
    .map(nameOf)
    .filter((n): n is string => n !== undefined)
    .sort((a, b) => a.localeCompare(b));
}

// A fresh list: the address's "namespace" when it is listed, else every name
// with the "all selected" mark on.
export function loadedState(namespaces: KubeObject[], addressNamespace: string | null): NamespaceState {
  const names = namespaces.map(nameOf).filter((n): n is string => n !== undefined);
  if (addressNamespace !== null && names.includes(addressNamespace)) return { namespaces, selected: [addressNamespace], allSelected: false };
  return { namespaces, selected: names, allSelected: true };
}

// A user who may not list namespaces names those they may read: the
// context's own namespace first, then the names typed before on this
// cluster, then the address's "namespace". The address's namespace is the
// selection when given, else every name.
export function typedState(contextNamespace: string | undefined, typed: readonly string[], addressNamespace: string | null): NamespaceState {
  const names: string[] = [];
  for (const name of [contextNamespace, ...typed, addressNamespace]) if (name && !names.includes(name)) names.push(name);
  const namespaces = names.map((name) => ({ metadata: { name } }));
  if (addressNamespace) return { namespaces, selected: [addressNamespace], allSelected: false };
  return { namespaces, selected: names, allSelected: names.length > 0 };
}

// A namespace's name as Kubernetes takes it (an RFC 1123 label), else why not.
export function namespaceNameRefusal(name: string): string | null {
  if (name === '') return 'Type a namespace name.';
  if (name.length > 63) return 'A namespace name has at most 63 characters.';
  if (!/^[a-z0-9]([-a-z0-9]*[a-z0-9])?$/.test(name)) return 'A namespace name has lower-case letters, digits and "-", and starts and ends with a letter or digit.';
  return null;
}

// The list read again (after a reconnect, or when the picker opens): the
// selection keeps its names that still exist, or follows every name while
// the "all selected" mark is on.
export function reloadedState(state: NamespaceState, namespaces: KubeObject[]): NamespaceState {
  const names = namespaces.map(nameOf).filter((n): n is string => n !== undefined);
  if (state.allSelected) return { namespaces, selected: names, allSelected: true };
  const known = new Set(names);
  return { namespaces, selected: state.selected.filter((n) => known.has(n)), allSelected: false };
}

export function applyNamespaceEvent(state: NamespaceState, event: WatchEvent<KubeObject>): NamespaceState {
  if (!event.object?.metadata) return state;
  const name = nameOf(event.object);
  if (name === undefined) return state;
  const index = state.namespaces.findIndex((n) => nameOf(n) === name);
  switch (event.type) {
    case 'ADDED': {
      if (index !== -1) return state;
      const selected = state.allSelected && !state.selected.includes(name) ? [...state.selected, name] : state.selected;
      return { ...state, namespaces: [...state.namespaces, event.object], selected };
    }
    case 'MODIFIED': {
      if (index === -1) return state;
      const namespaces = state.namespaces.slice();
      namespaces[index] = event.object;
      return { ...state, namespaces };
    }
    case 'DELETED': {
      if (index === -1 && !state.selected.includes(name)) return state;
      return {
        ...state,
        namespaces: state.namespaces.filter((_, i) => i !== index),
        selected: state.selected.filter((n) => n !== name),
      };
    }
    default:
      return state;
  }
}

// Every listed namespace is selected ("All namespaces").
export function everySelected(selected: readonly string[], available: readonly string[]): boolean {
  if (available.length === 0) return false;
  const chosen = new Set(selected);
  return available.every((n) => chosen.has(n));
}

export function selectionState(state: NamespaceState, names: string[]): NamespaceState {
  return { ...state, selected: names, allSelected: names.length > 0 && names.length === state.namespaces.length };
}

// The picker draws a selected name in one of 13 colours by its length.
export const NAME_COLOURS = [
  'text-red-400', 'text-orange-400', 'text-amber-400', 'text-yellow-400', 'text-lime-400', 'text-green-400', 'text-emerald-400',
  'text-teal-400', 'text-cyan-400', 'text-sky-400', 'text-blue-400', 'text-violet-400', 'text-pink-400',
] as const;

export function nameColour(name: string): string {
  return NAME_COLOURS[name.length % 13] as string;
}

// Arrow keys move the highlight one column (left, right) or one row of
// three (up, down) within the filtered names.
export function moveHighlight(index: number, key: string, count: number): number {
  if (count === 0) return -1;
  const step = key === 'ArrowLeft' ? -1 : key === 'ArrowRight' ? 1 : key === 'ArrowUp' ? -3 : key === 'ArrowDown' ? 3 : 0;
  if (index < 0) return 0;
  const next = index + step;
  return next < 0 || next >= count ? index : next;
}
