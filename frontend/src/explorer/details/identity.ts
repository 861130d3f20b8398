// Which object a detail screen and its YAML tab are about, and the unsaved
// edits kept aside while the user is on another object's address.
//
// An object is its cluster (the context), API group, kind, namespace and name;
// under one name the uid tells one object from another made after it. A
// screen lives for one object: another address is another screen, so nothing
// typed on one object is ever held by the screen of another.
import { toast } from '@/shared/notices/use-toast';
import { splitApiVersion } from '../kind-resolver';
import type { K8sObject } from '../types';

// The key of the object at an address (the screen's own key). The version is
// part of the address, so one object read at two versions is two screens.
export function addressKey(cluster: string | undefined, plural: string, group: string, version: string, namespace: string | undefined, name: string | undefined): string {
  return JSON.stringify([cluster ?? '', group, version, plural, namespace ?? '', name ?? '']);
}

// The key of an object as the YAML tab holds it: whatever version it was read
// at, one object has one key.
export function objectKey(cluster: string, object: K8sObject): string {
  const [group] = splitApiVersion(object.apiVersion ?? 'v1');
  return JSON.stringify([cluster, group, object.kind ?? '', object.metadata?.namespace ?? '', object.metadata?.name ?? '']);
}

// Two readings of one object (same name, same uid) at one version.
export function sameVersion(a: K8sObject, b: K8sObject): boolean {
  return a.metadata?.uid === b.metadata?.uid && a.metadata?.resourceVersion === b.metadata?.resourceVersion;
}

export interface KeptEdit {
  // The editor's text, and the object it was made from.
  text: string;
  from: K8sObject;
}

// At most this many objects' edits are kept; the oldest one goes first, and
// the user is told which.
export const KEPT_EDITS = 50;
const kept = new Map<string, KeptEdit>();

// The kept edits live in this page alone: while there is one, a reload (or
// any other leaving of the page) asks first.
function askBeforeLeaving(event: BeforeUnloadEvent): void {
  event.preventDefault();
  event.returnValue = '';
}
function guardLeaving(): void {
  if (kept.size) window.addEventListener('beforeunload', askBeforeLeaving);
  else window.removeEventListener('beforeunload', askBeforeLeaving);
}

export const keptEdits = {
  get(key: string): KeptEdit | undefined {
    return kept.get(key);
  },
  set(key: string, edit: KeptEdit): void {
    kept.delete(key);
    kept.set(key, edit);
    while (kept.size > KEPT_EDITS) {
      const [oldest, dropped] = kept.entries().next().value!;
      kept.delete(oldest);
      const meta = dropped.from.metadata ?? {};
      const what = `${dropped.from.kind ?? 'object'} "${meta.namespace ? `${meta.namespace}/` : ''}${meta.name ?? ''}"`;
      toast({
        title: 'Unsaved edit let go',
        description: `Your unsaved edit of ${what} is no longer kept: at most ${KEPT_EDITS} objects' edits are kept at once.`,
        variant: 'destructive',
      });
    }
    guardLeaving();
  },
  drop(key: string): void {
    kept.delete(key);
    guardLeaving();
  },
  clear(): void {
    kept.clear();
    guardLeaving();
  },
};
