// The namespaces of the current cluster, kept current by their watch stream,
// and the selection that every namespaced list shows.
import { createContext, useCallback, useContext, useEffect, useMemo, useRef, useState, type ReactNode } from 'react';
import { useSearchParams } from 'react-router-dom';
import { listResources, WatchStream, type KubeObject } from '@/service';
import { useCluster } from './ClusterProvider';
import {
  applyNamespaceEvent,
  EMPTY_NAMESPACES,
  loadedState,
  nameOf,
  reloadedState,
  selectionState,
  sortedNames,
  type NamespaceState,
} from './namespace-state';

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
}

const NamespaceContext = createContext<NamespaceValue | null>(null);

function messageOf(error: unknown): string {
  return error instanceof Error && error.message ? error.message : 'Failed to fetch namespaces';
}

export function NamespaceProvider({ children }: { children: ReactNode }) {
  const { currentContext } = useCluster();
  const cluster = currentContext?.name ?? null;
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

  useEffect(() => {
    const stream = streamRef.current!;
    setState(EMPTY_NAMESPACES);
    if (!cluster) {
      setError('No cluster context available');
      setLoading(false);
      return;
    }
    let live = true;
    setLoading(true);
    setError(null);
    listResources(cluster, 'namespaces')
      .then((list) => {
        if (!live) return;
        setState(loadedState(list, addressRef.current));
        stream.listLoaded(cluster);
      })
      .catch((e: unknown) => {
        console.error('Failed to fetch namespaces:', e);
        if (live) setError(messageOf(e));
      })
      .finally(() => {
        if (live) setLoading(false);
      });
    return () => {
      live = false;
      stream.stop();
    };
  }, [cluster]);

  // A listed "namespace" in a changed address becomes the selection.
  useEffect(() => {
    if (addressNamespace === null) return;
    setState((s) =>
      s.namespaces.some((n) => nameOf(n) === addressNamespace) ? { ...s, selected: [addressNamespace], allSelected: false } : s,
    );
    // Only a change of the address re-selects; the list is read through the setter.
  }, [addressNamespace]);

  const refreshNamespaces = useCallback(async () => {
    const name = clusterRef.current;
    if (!name) {
      setError('No cluster context available');
      throw new Error('No cluster context available');
    }
    setLoading(true);
    try {
      const list = await listResources(name, 'namespaces');
      if (clusterRef.current === name) {
        setState((s) => reloadedState(s, list));
        setError(null);
      }
    } catch (e) {
      // The selection stays as it was.
      setError(messageOf(e));
      throw e;
    } finally {
      setLoading(false);
    }
  }, []);

  const setSelectedNamespaces = useCallback(
    (names: string[]) => {
      setState((s) => selectionState(s, names));
      if (addressRef.current !== null) {
        setSearchParams(
          (params) => {
            const next = new URLSearchParams(params);
            next.delete('namespace');
            return next;
          },
          { replace: true },
        );
      }
    },
    [setSearchParams],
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

  const availableNamespaces = useMemo(() => sortedNames(state.namespaces), [state.namespaces]);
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
    }),
    [state, availableNamespaces, setSelectedNamespaces, loading, error, isNamespacePickerOpen, openNamespacePicker, closeNamespacePicker, refreshNamespaces],
  );
  return <NamespaceContext.Provider value={value}>{children}</NamespaceContext.Provider>;
}

export function useNamespace(): NamespaceValue {
  const value = useContext(NamespaceContext);
  if (!value) throw new Error('useNamespace must be used within a NamespaceProvider');
  return value;
}
