// The pinned and recent lists of the selected workspace, kept in local storage.
import { useCallback, useEffect, useState } from 'react';
import type { ContextRecord } from '@/service';
import { keepKnown, pushRecent, togglePin, type ClusterCard, type RecentEntry } from './cards';
import { pinnedKey, readJson, recentKey, writeJson } from './storage';

function readList<T>(key: string): T[] {
  const value = readJson<unknown>(key, []);
  if (Array.isArray(value)) return value as T[];
  window.localStorage.removeItem(key);
  return [];
}

export function useClusterLists(workspace: string, known: readonly ContextRecord[] | null) {
  const [pinned, setPinned] = useState<ClusterCard[]>(() => readList(pinnedKey(workspace)));
  const [recent, setRecent] = useState<RecentEntry[]>(() => readList(recentKey(workspace)));

  useEffect(() => {
    setPinned(readList(pinnedKey(workspace)));
    setRecent(readList(recentKey(workspace)));
  }, [workspace]);

  const savePinned = useCallback(
    (next: ClusterCard[]) => {
      setPinned(next);
      writeJson(pinnedKey(workspace), next);
    },
    [workspace],
  );
  const saveRecent = useCallback(
    (next: RecentEntry[]) => {
      setRecent(next);
      writeJson(recentKey(workspace), next);
    },
    [workspace],
  );

  // Once the contexts arrive, entries of vanished contexts are dropped.
  useEffect(() => {
    if (known === null) return;
    const names = new Set(known.map((c) => c.name));
    const keptPinned = keepKnown(readList<ClusterCard>(pinnedKey(workspace)), names, (p) => p?.id);
    const keptRecent = keepKnown(readList<RecentEntry>(recentKey(workspace)), names, (r) => r?.kubeContext?.name);
    savePinned(keptPinned);
    saveRecent(keptRecent);
  }, [known, workspace, savePinned, saveRecent]);

  return {
    pinned,
    recent,
    togglePinned: (card: ClusterCard) => savePinned(togglePin(pinned, card)),
    connected: (context: ContextRecord) => saveRecent(pushRecent(recent, context, new Date())),
    forget: (name: string) => {
      savePinned(pinned.filter((p) => p.id !== name));
      saveRecent(recent.filter((r) => r.kubeContext?.name !== name));
    },
    renamed: (oldName: string, newName: string, context: ContextRecord | undefined) => {
      savePinned(pinned.map((p) => (p.id === oldName ? { ...p, id: newName, name: newName } : p)));
      saveRecent(
        recent.map((r) =>
          r.kubeContext?.name === oldName ? { ...r, kubeContext: { ...(context ?? r.kubeContext), name: newName } } : r,
        ),
      );
    },
  };
}
