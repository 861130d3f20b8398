// The namespaces of the current cluster, kept current by their watch stream,
// and the selection that every namespaced list shows.
import { createContext, useCallback, useContext, useEffect, useMemo, useRef, useState, type ReactNode } from 'react';
import { useSearchParams } from 'react-router-dom';
import { listResources, ResourceError, WatchStream, type KubeObject } from '@/service';
import { useCluster } from './ClusterProvider';
import {
  applyNamespaceEvent,
  EMPTY_NAMESPACES,
  loadedState,
  nameOf,
  namespaceNameRefusal,
  reloadedState,
  selectionState,
  sortedNames,
  typedState,
  type NamespaceState,
} from './namespace-state';
import { readJson, typedNamespacesKey, writeJson } from './storage';

export interface NamespaceValue {
  namespaces: KubeObject[];
  availableNamespaces: string[];
  selectedNamespaces: string[];
  setSelectedNamespaces(names: string[]): void;
  loading: boolean;
  error: string | null;
  isNamespacePickerOpen: boolean;
  openNamespacePicker(): void;
  closeNamespacePicker(): void;
  // Reads the list again (the picker does so each time it opens).
  refreshNamespaces(): Promise<void>;
  // Why the cluster refused to list its namespaces; the names are then the user's own.
  namespacesRefused: string | null;
  // Adds a typed namespace (kept for the cluster) and selects it; answers why not when the name is not one.
  addNamespace(name: string): string | null;
  removeNamespace(name: string): void;
}

const NamespaceContext = createContext<NamespaceValue | null>(null);

function messageOf(error: unknown): string {
  return error instanceof Error && error.message ? error.message : 'Failed to fetch namespaces';
}

const isForbidden = (error: unknown) => error instanceof ResourceError && error.status === 403;

// The longest wait between two tries of a namespace list that failed.
export const NAMESPACE_RETRY_MAX_MS = 30_000;

export function NamespaceProvider({ children }: { children: ReactNode }) {
  const { currentContext } = useCluster();
  const cluster = currentContext?.name ?? null;
  // kubectl's own choice when the context names none.
  const contextNamespace = currentContext?.meta_data?.namespace || 'default';
  const contextNamespaceRef = useRef(contextNamespace);
  contextNamespaceRef.current = contextNamespace;
  const [refused, setRefused] = useState<string | null>(null);
  const refusedRef = useRef(refused);
  refusedRef.current = refused;
  const [searchParams, setSearchParams] = useSearchParams();
  const addressNamespace = searchParams.get('namespace');
  const [state, setState] = useState<NamespaceState>(EMPTY_NAMESPACES);
  const [loading, setLoading] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [isNamespacePickerOpen, setPickerOpen] = useState(false);
  const clusterRef = useRef(cluster);
  clusterRef.current = cluster;
  const addressRef = useRef(addressNamespace);
  addressRef.current = addressNamespace;

  const streamRef = useRef<WatchStream<KubeObject> | null>(null);
  if (streamRef.current === null) {
    streamRef.current = new WatchStream<KubeObject>({
      path: 'api/v1/namespaces',
      reload: async (name) => {
        const list = await listResources(name, 'namespaces');
        if (clusterRef.current === name) setState((s) => reloadedState(s, list));
      },
      onEvent: (event, name) => {
        if (clusterRef.current !== name) return;
        if (event.type === 'ERROR') {
          console.error('Namespace watch error:', event.object);
          return;
        }
        setState((s) => applyNamespaceEvent(s, event));
      },
      onConnected: (connected) => {
        if (connected) {
          setError(null);
          setLoading(false);
        }
      },
      log: console,
    });
  }

  // The cluster whose namespaces were listed: its watch runs, and a read
  // again keeps the selection.
  const listedRef = useRef<string | null>(null);
  // A first list, from connect or after failures: the selection starts anew and the watch follows it.
  const listed = useCallback((name: string, list: KubeObject[]) => {
    const wasRefused = refusedRef.current !== null;
    listedRef.current = name;
    setRefused(null);
    refusedRef.current = null;
    // Typed namespaces keep their selection where the cluster lists them.
    setState((s) => (wasRefused ? reloadedState(s, list) : loadedState(list, addressRef.current)));
    setError(null);
    streamRef.current!.listLoaded(name);
  }, []);

  useEffect(() => {
    const stream = streamRef.current!;
    setState(EMPTY_NAMESPACES);
    listedRef.current = null;
    if (!cluster) {
      setError('No cluster context available');
      setLoading(false);
      return;
    }
    let live = true;
    let timer: ReturnType<typeof setTimeout> | undefined;
    setLoading(true);
    setError(null);
    setRefused(null);
    refusedRef.current = null;
    // A failure other than a refusal of rights is told and tried again,
    // 0.5 s after the first and twice as long each time after, up to 30 s,
    // until a list is read (here or by the picker).
    const attempt = (tries: number) => {
      listResources(cluster, 'namespaces')
        .then((list) => {
          if (live && listedRef.current !== cluster) listed(cluster, list);
        })
        .catch((e: unknown) => {
          console.error('Failed to fetch namespaces:', e);
          if (!live || listedRef.current === cluster) return;
          if (isForbidden(e)) {
            // The user names the namespaces they may read.
            setRefused(messageOf(e));
            refusedRef.current = messageOf(e);
            setState(typedState(contextNamespaceRef.current, readJson<string[]>(typedNamespacesKey(cluster), []), addressRef.current));
          } else {
            setError(`${messageOf(e)} (trying again)`);
            timer = setTimeout(() => attempt(tries + 1), Math.min(500 * 2 ** tries, NAMESPACE_RETRY_MAX_MS));
          }
        })
        .finally(() => {
          if (live) setLoading(false);
        });
    };
    attempt(0);
    return () => {
      live = false;
      clearTimeout(timer);
      stream.stop();
    };
  }, [cluster, listed]);

  // A listed "namespace" in a changed address becomes the selection; where
  // the namespaces cannot be listed, the address's joins the typed ones.
  useEffect(() => {
    if (addressNamespace === null) return;
    setState((s) => {
      if (s.namespaces.some((n) => nameOf(n) === addressNamespace)) return { ...s, selected: [addressNamespace], allSelected: false };
      if (refusedRef.current === null || namespaceNameRefusal(addressNamespace) !== null) return s;
      return { namespaces: [...s.namespaces, { metadata: { name: addressNamespace } }], selected: [addressNamespace], allSelected: false };
    });
    // Only a change of the address re-selects; the list is read through the setter.
  }, [addressNamespace]);

  // Asks the cluster again, also when it refused before: the user may have
  // been allowed to list namespaces since.
  const refreshNamespaces = useCallback(async () => {
    const name = clusterRef.current;
    if (!name) {
      setError('No cluster context available');
      throw new Error('No cluster context available');
    }
    setLoading(true);
    try {
      const list = await listResources(name, 'namespaces');
      if (clusterRef.current !== name) return;
      if (listedRef.current === name) {
        setState((s) => reloadedState(s, list));
        setError(null);
      } else {
        listed(name, list);
      }
    } catch (e) {
      // The selection stays as it was; the typed names of a user still refused, too.
      if (clusterRef.current !== name || (refusedRef.current !== null && isForbidden(e))) return;
      setError(messageOf(e));
      throw e;
    } finally {
      setLoading(false);
    }
  }, [listed]);

  // A choice of the user's: the address's namespace no longer decides.
  const dropAddressNamespace = useCallback(() => {
    if (addressRef.current === null) return;
    setSearchParams(
      (params) => {
        const next = new URLSearchParams(params);
        next.delete('namespace');
        return next;
      },
      { replace: true },
    );
  }, [setSearchParams]);

  const setSelectedNamespaces = useCallback(
    (names: string[]) => {
      setState((s) => selectionState(s, names));
      dropAddressNamespace();
    },
    [dropAddressNamespace],
  );

  const storeTyped = useCallback((names: string[]) => {
    const name = clusterRef.current;
    if (!name) return;
    // The context's own namespace is always there; only the typed ones are kept.
    writeJson(
      typedNamespacesKey(name),
      names.filter((n) => n !== contextNamespaceRef.current),
    );
  }, []);

  const addNamespace = useCallback(
    (typed: string): string | null => {
      const name = typed.trim();
      const refusal = namespaceNameRefusal(name);
      if (refusal) return refusal;
      setState((s) => {
        const names = s.namespaces.map(nameOf).filter((n): n is string => n !== undefined);
        const namespaces = names.includes(name) ? s.namespaces : [...s.namespaces, { metadata: { name } }];
        storeTyped(namespaces.map(nameOf).filter((n): n is string => n !== undefined));
        const selected = s.selected.includes(name) ? s.selected : [...s.selected, name];
        return { namespaces, selected, allSelected: selected.length === namespaces.length };
      });
      dropAddressNamespace();
      return null;
    },
    [storeTyped, dropAddressNamespace],
  );

  const removeNamespace = useCallback(
    (name: string) => {
      setState((s) => {
        const namespaces = s.namespaces.filter((n) => nameOf(n) !== name);
        storeTyped(namespaces.map(nameOf).filter((n): n is string => n !== undefined));
        const selected = s.selected.filter((n) => n !== name);
        return { namespaces, selected, allSelected: s.allSelected && selected.length > 0 };
      });
    },
    [storeTyped],
  );

  const openNamespacePicker = useCallback(() => setPickerOpen(true), []);
  const closeNamespacePicker = useCallback(() => setPickerOpen(false), []);

  // Cmd/Ctrl+N opens the picker.
  useEffect(() => {
    const onKey = (event: KeyboardEvent) => {
      if (!(event.metaKey || event.ctrlKey) || event.key.toLowerCase() !== 'n') return;
      event.preventDefault();
      setPickerOpen(true);
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, []);

  // Typed names keep their order: the context's own namespace leads.
  const availableNamespaces = useMemo(
    () => (refused !== null ? state.namespaces.map(nameOf).filter((n): n is string => n !== undefined) : sortedNames(state.namespaces)),
    [state.namespaces, refused],
  );
  const value = useMemo<NamespaceValue>(
    () => ({
      namespaces: state.namespaces,
      availableNamespaces,
      selectedNamespaces: state.selected,
      setSelectedNamespaces,
      loading,
      error,
      isNamespacePickerOpen,
      openNamespacePicker,
      closeNamespacePicker,
      refreshNamespaces,
      namespacesRefused: refused,
      addNamespace,
      removeNamespace,
    }),
    [
      state,
      availableNamespaces,
      setSelectedNamespaces,
      loading,
      error,
      isNamespacePickerOpen,
      openNamespacePicker,
      closeNamespacePicker,
      refreshNamespaces,
      refused,
      addNamespace,
      removeNamespace,
    ],
  );
  return <NamespaceContext.Provider value={value}>{children}</NamespaceContext.Provider>;
}

export function useNamespace(): NamespaceValue {
  const value = useContext(NamespaceContext);
  if (!value) throw new Error('useNamespace must be used within a NamespaceProvider');
  return value;
}
