// Whether the investigation dialog is open, and for which resource. Any
// screen opens it; the one dialog mounted in the frame reads it.
import { useSyncExternalStore } from 'react';

export interface DialogResource {
  name: string;
  type: string;
}

interface DialogState {
  open: boolean;
  resource: DialogResource | null;
}

let state: DialogState = { open: false, resource: null };
const listeners = new Set<() => void>();

function set(next: DialogState): void {
  state = next;
  for (const l of listeners) l();
}

export function openInvestigationDialog(resource?: DialogResource): void {
  set({ open: true, resource: resource ?? null });
}

export function closeInvestigationDialog(): void {
  set({ open: false, resource: null });
}

export function toggleInvestigationDialog(): void {
  if (state.open) closeInvestigationDialog();
  else openInvestigationDialog();
}

export function useInvestigationDialog(): DialogState {
  return useSyncExternalStore(
    (l) => {
      listeners.add(l);
      return () => listeners.delete(l);
    },
    () => state,
  );
}
