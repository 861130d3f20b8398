// One kind's rows in the current cluster and namespaces: the load, the watch
// stream with its merge rules, and the refresh. Watch events are queued and
// applied once per animation frame, so a burst of events costs one render.
import { useCallback, useEffect, useMemo, useRef, useState } from 'react';
import { flushSync } from 'react-dom';
import { encodeSegment, WatchStream, type WatchEvent } from '@/service';
import { rowKey } from './format';
import { forgetListRights, incompleteText, loadKind, type LoadResult, type UnreadNamespace } from './loader';
import { mergeEvent, type Rows } from './rules';
import type { K8sObject, KindDefinition } from './types';

export function watchPath(def: KindDefinition): string {
  return def.group ? `apis/${def.group}/${def.version}/${def.plural}` : `api/${def.version}/${def.plural}`;
}

export function namespacedWatchPath(def: KindDefinition, namespace: string): string {
  const at = `namespaces/${encodeSegment(namespace)}/${def.plural}`;
  return def.group ? `apis/${def.group}/${def.version}/${at}` : `api/${def.version}/${at}`;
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
  // The cluster-wide list ended early: the rows are its first pages', and this says so.
  incomplete: string | null;
  // The rows on screen are the first pages', and the server asked to wait before the rest: this says so.
  waiting: string | null;
  // Why the rows do not follow the cluster (no watch serves them), or null.
  notLive: string | null;
  connected: boolean;
  reload(): Promise<void>;
  refresh(): void;
  removeRow(object: K8sObject): void;
}

export const PARTIAL_EVERY_MS = 250;

export function waitingText(kindText: string, count: number, ms: number): string {
  return `Showing the ${count.toLocaleString('en-US')} ${kindText} read so far: the server asked to wait ${Math.ceil(ms / 1000)} s before the rest, which follows.`;
}

export const PER_NAMESPACE_TEXT = 'Read namespace by namespace: these rows do not follow changes in the cluster.';
export const REFUSED_WATCH_TEXT = 'The watch of these rows was refused: they do not follow changes in the cluster.';

// The watch that follows a load's rows: the cluster-wide one, or the one
// namespace's; none for rows read namespace by namespace in several
// namespaces where the cluster-wide watch would be refused.
function watchFor(def: KindDefinition, namespaces: readonly string[], result: LoadResult): string | null {
  if (result.across) return watchPath(def);
  if (def.namespaced && namespaces.length === 1) return namespacedWatchPath(def, namespaces[0]!);
  if (result.perNamespace) return null;
  return watchPath(def);
}

export function useResourceList(
  def: KindDefinition,
  cluster: string | null,
  selectedNamespaces: readonly string[],
  allNamespaces = false,
  // How many namespaces the cluster lists.
  availableCount?: number,
): ResourceList {
  const rowsRef = useRef<Rows>(new Map());
  const [tick, setTick] = useState(0);
  const [loading, setLoading] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [failedText, setFailedText] = useState<string | null>(null);
  const [unread, setUnread] = useState<UnreadNamespace[]>([]);
  const [incomplete, setIncomplete] = useState<string | null>(null);
  // Under "All namespaces", the number of objects the incomplete list held: the watch brings them all.
  const incompleteOf = useRef<number | null>(null);
  const [waiting, setWaiting] = useState<string | null>(null);
  const [notLive, setNotLive] = useState<string | null>(null);
  const [connected, setConnected] = useState(false);
  const generation = useRef(0);
  // The cluster and namespaces of the last load that ended well, while no
  // other load runs: a selection narrowed from them needs no read.
  const loadedFor = useRef<{ cluster: string; names: ReadonlySet<string> } | null>(null);
  const abortRef = useRef<AbortController | null>(null);
  const clusterRef = useRef(cluster);
  clusterRef.current = cluster;
  // Namespace kinds follow the selection; the persistent-volume list does not.
  const namespaces = useMemo(() => (def.namespaced ? [...selectedNamespaces] : []), [def.namespaced, selectedNamespaces]);
  const namespacesRef = useRef(namespaces);
  namespacesRef.current = namespaces;
  const allRef = useRef(allNamespaces);
  allRef.current = def.namespaced && allNamespaces;
  const availableRef = useRef(availableCount);
  availableRef.current = availableCount;
  // Watch events outside the selection are dropped; under "All namespaces"
  // every namespace's are kept, those of namespaces made since included.
  const selectedSet = useRef<ReadonlySet<string> | null>(null);
  selectedSet.current = def.namespaced && !allRef.current ? new Set(namespaces) : null;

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
  // Rows arriving during a first load are drawn at most every
  // PARTIAL_EVERY_MS, and a table that is slow to draw (thousands of rows,
  // not virtualised) less often: the page spends at most a tenth of its time
  // on it, and the rest on reading.
  const frameQueued = useRef(false);
  const partialCost = useRef({ at: 0, ms: 0 });
  const renderInFrame = useCallback(() => {
    changedInPlace.current = null;
    if (frameQueued.current) return;
    frameQueued.current = true;
    const { at, ms } = partialCost.current;
    const wait = at === 0 ? 0 : Math.max(0, at + Math.max(PARTIAL_EVERY_MS, 9 * ms) - performance.now());
    setTimeout(
      () =>
        nextFrame(() => {
          frameQueued.current = false;
          const start = performance.now();
          flushSync(render);
          const end = performance.now();
          partialCost.current = { at: end, ms: end - start };
        }),
      wait,
    );
  }, [render]);

  const load = useCallback(
    async (target: string): Promise<LoadResult | null> => {
      const mine = ++generation.current;
      abortRef.current?.abort();
      const controller = new AbortController();
      abortRef.current = controller;
      const asked = namespacesRef.current;
      const current = () => mine === generation.current && clusterRef.current === target;
      // An empty list shows its first rows at once and the others as they
      // come; a list on screen keeps its rows until the reload is complete.
      const fresh = rowsRef.current.size === 0;
      let first = fresh;
      partialCost.current = { at: 0, ms: 0 };
      loadedFor.current = null;
      setLoading(true);
      try {
        const result = await loadKind(target, def, asked, {
          onRows: (batch) => {
            if (!fresh || !current()) return;
            const rows = rowsRef.current;
            for (const item of batch) rows.set(rowKey(item, def.namespaced), item);
            if (first) {
              first = false;
              // The first rows go on screen before the other answers are parsed.
              flushSync(render);
            } else {
              renderInFrame();
            }
          },
          all: allRef.current,
          ...(availableRef.current !== undefined ? { available: availableRef.current } : {}),
          signal: controller.signal,
          onWait: (ms) => {
            // A list on screen keeps its rows meanwhile; an empty one shows its first pages'.
            if (fresh && current()) setWaiting(ms > 0 ? waitingText(def.kindText, rowsRef.current.size, ms) : null);
          },
        });
        if (!current()) return null;
        const next: Rows = new Map();
        for (const item of result.items) next.set(rowKey(item, def.namespaced), item);
        rowsRef.current = next;
        setFailedText(result.failedText ?? null);
        setUnread(result.unread ?? []);
        setIncomplete(result.incomplete ? incompleteText(def.kindText, result.items.length, result.incomplete) : null);
        incompleteOf.current = result.incomplete && allRef.current && result.expected !== undefined ? result.expected : null;
        setError(null);
        loadedFor.current = def.namespaced && !allRef.current ? { cluster: target, names: new Set(asked) } : null;
        render();
        return result;
      } catch (failure) {
        if (controller.signal.aborted || !current()) return null;
        setError(messageOf(failure, def));
        throw failure;
      } finally {
        if (mine === generation.current) {
          setLoading(false);
          setWaiting(null);
        }
        if (abortRef.current === controller) abortRef.current = null;
      }
    },
    [def, render, renderInFrame],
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
    // The watch brought every object the cut list held: the rows are whole again.
    if (changed && incompleteOf.current !== null && rows.size >= incompleteOf.current) {
      incompleteOf.current = null;
      setIncomplete(null);
    }
    // Rendered at once: an update left to the scheduler from inside an
    // animation frame lands after that frame's paint, a frame late.
    if (changed) flushSync(() => setTick((n) => n + 1));
  }, [def]);

  // The watch of the rows on screen, made for its path when a load asks for it.
  const streamRef = useRef<WatchStream<K8sObject> | null>(null);
  const stopStream = useCallback(() => {
    streamRef.current?.stop();
    streamRef.current = null;
  }, []);
  const watch = useCallback(
    (target: string, path: string | null) => {
      if (path === null) {
        stopStream();
        setNotLive(PER_NAMESPACE_TEXT);
        return;
      }
      if (streamRef.current?.path !== path) {
        stopStream();
        const stream: WatchStream<K8sObject> = new WatchStream<K8sObject>({
          path,
          reload: async (name) => {
            await load(name);
          },
          onEvent: (event, name) => {
            if (name !== clusterRef.current || streamRef.current !== stream) return;
            queue.current.push(event);
            if (!scheduled.current) {
              scheduled.current = true;
              if (flushedThisFrame.current) nextFrame(flush);
              else nextTask(flush);
            }
          },
          onConnected: (on) => {
            if (streamRef.current !== stream) return;
            setConnected(on);
            if (on) {
              setError(null);
              setLoading(false);
            }
          },
          onRefused: () => {
            if (streamRef.current === stream) setNotLive(REFUSED_WATCH_TEXT);
          },
          log: console,
        });
        streamRef.current = stream;
      }
      setNotLive(null);
      streamRef.current.listLoaded(target);
    },
    [load, flush, stopStream],
  );

  // Reads the rows, then watches them from there.
  const loadAndWatch = useCallback(
    async (target: string) => {
      const asked = namespacesRef.current;
      const result = await load(target);
      if (result && def.watch && clusterRef.current === target) watch(target, watchFor(def, asked, result));
    },
    [load, watch, def],
  );

  // A change of cluster empties the rows, stops the load and closes the old socket.
  useEffect(() => {
    rowsRef.current = new Map();
    loadedFor.current = null;
    setError(null);
    setFailedText(null);
    setUnread([]);
    setIncomplete(null);
    incompleteOf.current = null;
    setWaiting(null);
    setNotLive(null);
    render();
    return () => {
      generation.current += 1;
      abortRef.current?.abort();
      stopStream();
    };
  }, [cluster, def, render, stopStream]);

  // Under "All namespaces" the cluster-wide list and its watch do not depend
  // on which namespaces exist: a namespace made or removed reloads nothing.
  const namespacesKey = allNamespaces && def.namespaced ? '\u0001all' : namespaces.join('\u0000');
  useEffect(() => {
    if (!cluster) return;
    if (def.namespaced && !allRef.current) {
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
        generation.current += 1;
        abortRef.current?.abort();
        stopStream();
        setLoading(false);
        loadedFor.current = null;
        return;
      }
      // A narrower selection (a namespace unselected, or removed from the
      // cluster) keeps the rows read: the watch on screen, cluster-wide or
      // none, serves it as well.
      const last = loadedFor.current;
      if (last && last.cluster === cluster && namespacesRef.current.every((n) => last.names.has(n))) {
        loadedFor.current = { cluster, names: keep };
        setUnread((unread) => (unread.some((u) => !keep.has(u.namespace)) ? unread.filter((u) => keep.has(u.namespace)) : unread));
        return;
      }
    }
    loadAndWatch(cluster).catch(() => {});
    // The selection is compared by its names, not by the array.
  }, [cluster, namespacesKey, loadAndWatch, def.namespaced, render, stopStream]);

  const reload = useCallback(async () => {
    if (!clusterRef.current) return;
    if (def.namespaced && namespacesRef.current.length === 0) return;
    await load(clusterRef.current).catch(() => {});
  }, [load, def.namespaced]);

  // An explicit refresh asks the cluster again what it refused before:
  // rights may have been granted since.
  const refresh = useCallback(() => {
    const target = clusterRef.current;
    if (!target) return;
    if (def.namespaced && namespacesRef.current.length === 0) return;
    forgetListRights(target, def);
    const stream = streamRef.current;
    if (stream && stream.isOpen) {
      stream.stop();
      stream.listLoaded(target);
    } else {
      loadAndWatch(target).catch(() => {});
    }
  }, [loadAndWatch, def]);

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
  return { rows, loading, error, setError, failedText, unread, incomplete, waiting, notLive, connected, reload, refresh, removeRow };
}
