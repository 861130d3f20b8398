// Notices: one on screen at a time; a closed notice leaves the list
// 1,000,000 ms after it was closed.
import { useEffect, useState, type ReactNode } from 'react';

export const TOAST_LIMIT = 1;
export const TOAST_REMOVE_DELAY = 1_000_000;

export type ToastVariant = 'default' | 'destructive' | 'success' | 'recon';

export interface ToastInput {
  title?: ReactNode;
  description?: ReactNode;
  variant?: ToastVariant;
  action?: ReactNode;
}

export interface ToastRecord extends ToastInput {
  id: string;
  open: boolean;
}

interface ToastState {
  toasts: ToastRecord[];
}

let count = 0;
function genId(): string {
  count = (count + 1) % Number.MAX_SAFE_INTEGER;
  return count.toString();
}

let memory: ToastState = { toasts: [] };
const listeners = new Set<(state: ToastState) => void>();
const removeTimers = new Map<string, ReturnType<typeof setTimeout>>();

function publish(next: ToastState): void {
  memory = next;
  for (const listener of listeners) listener(memory);
}

function scheduleRemoval(id: string): void {
  if (removeTimers.has(id)) return;
  removeTimers.set(
    id,
    setTimeout(() => {
      removeTimers.delete(id);
      publish({ toasts: memory.toasts.filter((t) => t.id !== id) });
    }, TOAST_REMOVE_DELAY),
  );
}

export function dismiss(id?: string): void {
  for (const t of memory.toasts) if (id === undefined || t.id === id) scheduleRemoval(t.id);
  publish({ toasts: memory.toasts.map((t) => (id === undefined || t.id === id ? { ...t, open: false } : t)) });
}

export function toast(input: ToastInput): { id: string; dismiss: () => void; update: (next: ToastInput) => void } {
  const id = genId();
  publish({ toasts: [{ ...input, id, open: true }, ...memory.toasts].slice(0, TOAST_LIMIT) });
  return {
    id,
    dismiss: () => dismiss(id),
    update: (next) => publish({ toasts: memory.toasts.map((t) => (t.id === id ? { ...t, ...next } : t)) }),
  };
}

export function useToast() {
  const [state, setState] = useState(memory);
  useEffect(() => {
    listeners.add(setState);
    setState(memory);
    return () => {
      listeners.delete(setState);
    };
  }, []);
  return { ...state, toast, dismiss };
}

// For tests: forget every notice and timer.
export function resetToasts(): void {
  for (const timer of removeTimers.values()) clearTimeout(timer);
  removeTimers.clear();
  count = 0;
  publish({ toasts: [] });
}
