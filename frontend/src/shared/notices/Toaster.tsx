import { useEffect } from 'react';
import { dismiss, useToast, type ToastRecord } from './use-toast';

export const TOAST_DURATION_MS = 5000;

const VARIANT_CLASSES: Record<string, string> = {
  default: 'border-border bg-background text-foreground',
  destructive: 'border-destructive bg-destructive text-destructive-foreground',
  success: 'border-emerald-600 bg-emerald-600 text-white',
  recon: 'border-amber-500 bg-amber-500 text-black',
};

function textOf(node: unknown): string {
  return typeof node === 'string' || typeof node === 'number' ? String(node) : '';
}

function Notice({ record }: { record: ToastRecord }) {
  const onClose = () => dismiss(record.id);
  useEffect(() => {
    if (!record.open) return;
    const timer = setTimeout(() => dismiss(record.id), TOAST_DURATION_MS);
    return () => clearTimeout(timer);
  }, [record.open, record.id]);
  if (!record.open) return null;
  return (
    <li
      role="status"
      aria-live="polite"
      className={`pointer-events-auto flex w-full items-start gap-3 rounded-md border p-4 shadow-lg ${VARIANT_CLASSES[record.variant ?? 'default']}`}
    >
      <div className="min-w-0 flex-1">
        {record.title !== undefined && <div className="text-sm font-semibold">{record.title}</div>}
        {record.description !== undefined && <div className="truncate text-sm opacity-90">{record.description}</div>}
      </div>
      {record.action}
      <button
        type="button"
        aria-label="Copy"
        className="text-xs opacity-70 hover:opacity-100"
        onClick={() => void navigator.clipboard?.writeText(textOf(record.description)).catch(() => {})}
      >
        Copy
      </button>
      <button type="button" aria-label="Close" className="text-xs opacity-70 hover:opacity-100" onClick={onClose}>
        ×
      </button>
    </li>
  );
}

// The area sits at the bottom right, above the status bar (h-7) and the
// floating editor's button, and below the title bar (h-10): a notice never
// hides the title bar's switch, navigation or window buttons, nor the figures
// at the top of a screen (the overview's cluster report at each connect).
export function Toaster() {
  const { toasts } = useToast();
  return (
    <ol className="pointer-events-none fixed bottom-20 right-0 z-[100] flex max-h-[calc(100vh-7.5rem)] w-full flex-col gap-2 p-4 sm:max-w-[420px]">
      {toasts.map((t) => (
        <Notice key={t.id} record={t} />
      ))}
    </ol>
  );
}
