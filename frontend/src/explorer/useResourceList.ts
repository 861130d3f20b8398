// One kind's rows in the current cluster and namespaces: the load, the watch
// stream with its merge rules, and the refresh. Watch events are queued and
// applied once per animation frame, so a burst of events costs one render.
import { useCallback, useEffect, useMemo, useRef, useState } from 'react';
import { flushSync } from 'react-dom';
import { WatchStream, type WatchEvent } from '@/service';
import { rowKey } from './format';
import { loadKind, type UnreadNamespace } from './loader';
import { mergeEvent, type Rows } from './rules';
import type { K8sObject, KindDefinition } from './types';

export function watchPath(def: KindDefinition): string {
  return def.group ? `apis/${def.group}/${def.version}/${def.plural}` : `api/${def.version}/${def.plural}`;
}

function messageOf(error: unknown, def: KindDefinition): string {
  if (def.loadFailure) return def.loadFailure;
  return error instanceof Error && error.message ? error.message : `Failed to fetch ${def.kindText}`;
}

const nextFrame: (run: () => void) => void =
  typeof requestAnimationFrame === 'function' ? (run) => requestAnimationFrame(() => run()) : (run) => setTimeout(run, 16);

// The next task, ahead of timers (a message to oneself).
const nextTask: (run: () => void) => void = (() => {
  if (typeof MessageChannel !== 'function') return (run: () => void) => setTimeout(run, 0);
  const queue: (() => void)[] = [];
  const channel = new MessageChannel();
  channel.port1.onmessage = () => queue.shift()?.();
  return (run: () => void) => {
    queue.push(run);
    channel.port2.postMessage(null);
  };
})();

export interface ResourceList {
  rows: K8sObject[];
  loading: boolean;
  error: string | null;
  setError(text: string | null): void;
  // The cluster-scoped kind's text when its load failed in every version.
  failedText: string | null;
  // Namespaces of the last load that could not be read, and why.
  unread: UnreadNamespace[];
  connected: boolean;
  reload(): Promise<void>;
  refresh(): void;
  removeRow(object: K8sObject): void;
}

export function useResourceList(def: KindDefinition, cluster: string | null, selectedNamespaces: readonly string[], allNamespaces = false): ResourceList {
  const rowsRef = useRef<Rows>(new Map());
  const [tick, setTick] = useState(0);
  const [loading, setLoading] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [failedText, setFailedText] = useState<string | null>(null);
  const [unread, setUnread] = useState<UnreadNamespace[]>([]);
  const [connected, setConnected] = useState(false);
  const generation = useRef(0);
  const clusterRef = useRef(cluster);
  clusterRef.current = cluster;
  // Namespace kinds follow the selection; the persistent-volume list does not.
  const namespaces = useMemo(() => (def.namespaced ? [...selectedNamespaces] : []), [def.namespaced, selectedNamespaces]);
  const namespacesRef = useRef(namespaces);
  namespacesRef.current = namespaces;
  const allRef = useRef(allNamespaces);
  allRef.current = def.namespaced && allNamespaces;
  // The cluster-wide list was refused on this cluster: so would its watch be.
  const perNamespace = useRef(false);
  const selectedSet = useRef<ReadonlySet<string> | null>(null);
  selectedSet.current = def.namespaced ? new Set(namespaces) : null;

  // The rows handed out last, and the keys changed in place since (same key,
  // same place in the map): a watch event on a row in the list copies that
  // array and swaps the row, rather than reading the whole map again. Null
  // keys: the next render reads the map again.
  const built = useRef<{ map: Rows; list: K8sObject[]; at: Map<string, number> | null } | null>(null);
  const changedInPlace = useRef<Set<string> | null>(null);
  const render = useCallback(() => {
    changedInPlace.current = null;
    setTick((n) => n + 1);
  }, []);

  const load = useCallback(
    async (target: string): Promise<void> => {
      const mine = ++generation.current;
      setLoading(true);
      try {
        const result = await loadKind(target, def, namespacesRef.current, (partial) => {
          if (mine !== generation.current || clusterRef.current !== target) return;
          const next: Rows = new Map();
          for (const item of partial) next.set(rowKey(item, def.namespaced), item);
          rowsRef.current = next;
          // The first rows go on screen before the other namespaces' answers are parsed.
          flushSync(render);
        }, allRef.current);
        if (mine !== generation.current || clusterRef.current !== target) return;
        const next: Rows = new Map();
        for (const item of result.items) next.set(rowKey(item, def.namespaced), item);
        rowsRef.current = next;
        setFailedText(result.failedText ?? null);
        setUnread(result.unread ?? []);
        if (allRef.current) perNamespace.current = result.perNamespace === true;
        setError(null);
        render();
      } catch (failure) {
        if (mine !== generation.current || clusterRef.current !== target) return;
        setError(messageOf(failure, def));
        throw failure;
      } finally {
        if (mine === generation.current) setLoading(false);
      }
    },
    [def, render],
  );

  // Events wait here. The first event after a quiet frame is applied in the
  // next task; events that follow within the same frame wait for the next
  // one, so the rows change at most once per frame.
  const queue = useRef<WatchEvent<K8sObject>[]>([]);
  const scheduled = useRef(false);
  const flushedThisFrame = useRef(false);
  const flush = useCallback(() => {
    scheduled.current = false;
    if (!flushedThisFrame.current) {
      flushedThisFrame.current = true;
      nextFrame(() => {
        flushedThisFrame.current = false;
      });
    }
    const events = queue.current;
    queue.current = [];
    const variant = def.watch === 'configmap' ? 'configmap' : def.watch === 'service' ? 'service' : 'default';
    const rows = rowsRef.current;
    let changed = false;
    for (const event of events) {
      const key = event.object?.metadata?.name ? rowKey(event.object, def.namespaced) : null;
      const had = key !== null && rows.has(key);
      if (!mergeEvent(rows, event, selectedSet.current, def.namespaced, variant)) continue;
      changed = true;
      if (had && rows.has(key)) changedInPlace.current?.add(key);
      else changedInPlace.current = null;
    }
    // Rendered at once: an update left to the scheduler from inside an
    // animation frame lands after that frame's paint, a frame late.
    if (changed) flushSync(() => setTick((n) => n + 1));
  }, [def]);

  const stream = useMemo(
    () =>
      def.watch
        ? new WatchStream<K8sObject>({
            path: watchPath(def),
            reload: (target) => load(target),
            onEvent: (event, target) => {
              if (target !== clusterRef.current) return;
              queue.current.push(event);
              if (!scheduled.current) {
                scheduled.current = true;
                if (flushedThisFrame.current) nextFrame(flush);
                else nextTask(flush);
              }
            },
            onConnected: (on) => {
              setConnected(on);
              if (on) {
                setError(null);
                setLoading(false);
              }
            },
            log: console,
          })
        : null,
    [def, load, flush],
  );

  // A change of cluster empties the rows and closes the old socket.
  useEffect(() => {
    rowsRef.current = new Map();
    perNamespace.current = false;
    setError(null);
    setFailedText(null);
    setUnread([]);
    render();
    return () => stream?.stop();
  }, [cluster, stream, render]);

  const namespacesKey = namespaces.join('\u0000');
  useEffect(() => {
    if (!cluster) return;
    if (def.namespaced) {
      // Rows of namespaces no longer selected go at once.
      const keep = new Set(namespacesRef.current);
      let dropped = false;
      for (const [key, row] of rowsRef.current) {
        if (!keep.has(row.metadata?.namespace ?? '')) {
          rowsRef.current.delete(key);
          dropped = true;
        }
      }
      if (dropped) render();
      if (namespacesRef.current.length === 0) {
        stream?.stop();
        setLoading(false);
        return;
      }
    }
    let live = true;
    load(cluster).then(
      () => {
        if (live && stream && !perNamespace.current) stream.listLoaded(cluster);
      },
      () => {},
    );
    return () => {
      live = false;
    };
    // The selection is compared by its names, not by the array.
  }, [cluster, namespacesKey, allNamespaces, load, stream, def.namespaced, render]);

  const reload = useCallback(async () => {
    if (!clusterRef.current) return;
    if (def.namespaced && namespacesRef.current.length === 0) return;
    await load(clusterRef.current).catch(() => {});
  }, [load, def.namespaced]);

  const refresh = useCallback(() => {
    const target = clusterRef.current;
    if (!target) return;
    if (stream && stream.isOpen) {
      stream.stop();
      stream.listLoaded(target);
    } else {
      void load(target).then(
        () => {
          if (!perNamespace.current) stream?.listLoaded(target);
        },
        () => {},
      );
    }
  }, [stream, load]);

  const removeRow = useCallback(
    (object: K8sObject) => {
      if (rowsRef.current.delete(rowKey(object, def.namespaced))) render();
    },
    [def.namespaced, render],
  );

  const rows = useMemo(() => {
    const map = rowsRef.current;
    const last = built.current;
    const keys = changedInPlace.current;
    let list: K8sObject[];
    if (last && last.map === map && keys) {
      list = last.list.slice();
      if (keys.size > 0) {
        last.at ??= new Map(Array.from(map.keys(), (key, i) => [key, i]));
        for (const key of keys) list[last.at.get(key)!] = map.get(key)!;
      }
      built.current = { map, list, at: last.at };
    } else {
      list = Array.from(map.values());
      built.current = { map, list, at: null };
    }
    changedInPlace.current = new Set();
    return list;
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [tick]);
  return { rows, loading, error, setError, failedText, unread, connected, reload, refresh, removeRow };
}
