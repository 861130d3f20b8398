// The lists' dialogs: the delete confirmation, the scale dialog, and the
// in-app stand-ins for the browser's prompt and alert (a desktop web view
// answers window.prompt with null).
import { useEffect, useState } from 'react';
import { Button, Dialog, Input } from '@/ui/dialog';
import { unreadText, type UnreadNamespace } from './loader';
import { MAX_REPLICAS, replicaCount, zeroQuestion } from './replicas';

export function DeleteDialog({
  open,
  title,
  subject,
  sentence,
  message,
  warnings,
  onCancel,
  onConfirm,
}: {
  open: boolean;
  title: string;
  message?: string | undefined;
  subject: string;
  sentence: string;
  warnings: string[];
  onCancel(): void;
  onConfirm(): Promise<void>;
}) {
  const [busy, setBusy] = useState(false);
  const confirm = async () => {
    setBusy(true);
    try {
      await onConfirm();
    } finally {
      setBusy(false);
    }
  };
  return (
    <Dialog open={open} onOpenChange={(next) => !next && !busy && onCancel()} title={title}>
      <div className="dialog-root space-y-3 text-sm">
        {message ? (
          <p>{message}</p>
        ) : (
          <p>
            Are you sure you want to delete {subject}?{sentence}
          </p>
        )}
        {warnings.map((w) => (
          <p key={w} className="rounded border border-amber-500/40 bg-amber-500/10 p-2 text-amber-600 dark:text-amber-300">
            {w}
          </p>
        ))}
        <div className="flex justify-end gap-2">
          <Button onClick={onCancel} disabled={busy}>
            Cancel
          </Button>
          <Button variant="destructive" onClick={() => void confirm()} disabled={busy}>
            {busy ? 'Deleting...' : 'Delete'}
          </Button>
        </div>
      </div>
    </Dialog>
  );
}

const SCALE_TITLES = { deployment: 'Scale Deployments', statefulset: 'Scale StatefulSets', replicaset: 'Scale ReplicaSets' } as const;
const SCALE_WORDS = { deployment: 'deployments', statefulset: 'statefulsets', replicaset: 'replicasets' } as const;

export type ScaleType = keyof typeof SCALE_TITLES;

export function ScaleDialog({
  type,
  names,
  initial,
  onCancel,
  onScale,
}: {
  type: ScaleType;
  names: string[];
  initial: number;
  onCancel(): void;
  onScale(replicas: number): Promise<void>;
}) {
  const [text, setText] = useState(String(initial));
  const [busy, setBusy] = useState(false);
  const [failed, setFailed] = useState<string | null>(null);
  // Scaling to 0 asks once more, naming the workloads.
  const [confirming, setConfirming] = useState(false);
  const count = replicaCount(text);
  const value = 'value' in count ? count.value : null;
  const step = (by: number) => {
    setConfirming(false);
    setText(String(Math.min(MAX_REPLICAS, Math.max(0, (value ?? 0) + by))));
  };
  const scale = async () => {
    if (value === null) return;
    if (value === 0 && !confirming) {
      setConfirming(true);
      return;
    }
    setBusy(true);
    setFailed(null);
    try {
      await onScale(value);
    } catch (error) {
      setFailed(error instanceof Error ? error.message : String(error));
    } finally {
      setBusy(false);
    }
  };
  return (
    <Dialog
      open
      onOpenChange={(next) => !next && !busy && onCancel()}
      title={SCALE_TITLES[type]}
      description={names.length > 1 ? `Set replica count for ${names.length} selected ${SCALE_WORDS[type]}` : `Adjust the number of replicas for ${names[0] ?? ''}`}
    >
      <form
        className="dialog-root space-y-3 text-sm"
        onSubmit={(e) => {
          e.preventDefault();
          if (!busy) void scale();
        }}
      >
        <label className="block font-medium" htmlFor="scale-replicas">
          Replicas
        </label>
        <div className="flex items-center gap-2">
          <Button aria-label="Decrease replicas" onClick={() => step(-1)} disabled={busy}>
            −
          </Button>
          <Input
            id="scale-replicas"
            inputMode="numeric"
            value={text}
            onChange={(e) => {
              setConfirming(false);
              setText(e.target.value);
            }}
            aria-invalid={value === null}
            aria-describedby="scale-replicas-refusal"
            className="w-24 text-center"
          />
          <Button aria-label="Increase replicas" onClick={() => step(1)} disabled={busy}>
            +
          </Button>
        </div>
        {'refusal' in count && (
          <p id="scale-replicas-refusal" role="alert" className="text-destructive">
            {count.refusal}
          </p>
        )}
        {confirming && (
          <p role="alert" className="rounded border border-amber-500/40 bg-amber-500/10 p-2">
            {zeroQuestion(names)}
          </p>
        )}
        {failed !== null && (
          <div role="alert" className="rounded border border-destructive/50 bg-destructive/10 p-2">
            <p className="font-medium">Failed to scale resources</p>
            <p>{failed}</p>
          </div>
        )}
        <div className="flex justify-end gap-2">
          <Button onClick={onCancel} disabled={busy}>
            Cancel
          </Button>
          <Button variant={confirming ? 'destructive' : 'primary'} type="submit" disabled={busy || value === null}>
            {busy ? 'Scaling...' : confirming ? 'Scale to 0' : 'Scale'}
          </Button>
        </div>
      </form>
    </Dialog>
  );
}

export interface AskRequest {
  kind: 'prompt' | 'alert' | 'confirm';
  message: string;
  initial: string;
  // A prompt's refusal of the typed text (shown under the box; OK waits), or null.
  check?(text: string): string | null;
  answer(value: string | null): void;
}

// The stand-in for window.prompt and window.alert, with the same texts.
export function AskDialog({ request }: { request: AskRequest }) {
  const [text, setText] = useState(request.initial);
  useEffect(() => setText(request.initial), [request]);
  const close = (value: string | null) => request.answer(value);
  const refusal = request.kind === 'prompt' ? (request.check?.(text) ?? null) : null;
  const title = request.kind === 'prompt' ? 'Input required' : request.kind === 'confirm' ? 'Please confirm' : 'Notice';
  return (
    <Dialog open onOpenChange={(next) => !next && close(null)} title={title}>
      <form
        className="dialog-root space-y-3 text-sm"
        onSubmit={(e) => {
          e.preventDefault();
          if (refusal === null) close(request.kind === 'prompt' ? text : '');
        }}
      >
        <p>{request.message}</p>
        {request.kind === 'prompt' && <Input aria-label={request.message} aria-invalid={refusal !== null} value={text} onChange={(e) => setText(e.target.value)} autoFocus />}
        {refusal !== null && (
          <p role="alert" className="text-destructive">
            {refusal}
          </p>
        )}
        <div className="flex justify-end gap-2">
          {request.kind !== 'alert' && <Button onClick={() => close(null)}>Cancel</Button>}
          <Button variant="primary" type="submit" disabled={refusal !== null}>
            OK
          </Button>
        </div>
      </form>
    </Dialog>
  );
}

// `hint` says what the user can do about it, under the failure's text.
export function ErrorView({ text, hint }: { text: string; hint?: string | undefined }) {
  return (
    <div role="alert" className="flex flex-1 flex-col items-center justify-center gap-3 p-10 text-center">
      <h2 className="text-xl font-semibold">Oups! Something went wrong!</h2>
      <p className="max-w-xl break-words text-sm text-muted-foreground">{text}</p>
      {hint && <p className="max-w-xl break-words text-sm font-medium">{hint}</p>}
      <p className="text-sm">Will you please try one more time? Pretty please? 🥺</p>
      <Button variant="primary" onClick={() => window.location.reload()}>
        Try again
      </Button>
    </div>
  );
}

// The namespaces a list could not read, named beside the rows it could.
export function UnreadNotice({ kindText, unread }: { kindText: string; unread: readonly UnreadNamespace[] }) {
  if (unread.length === 0) return null;
  return (
    <p role="alert" aria-label="Unread namespaces" className="rounded border border-amber-500/50 bg-amber-500/10 p-2 text-sm">
      {unreadText(kindText, unread)}
    </p>
  );
}

// The rows of a cluster-wide list whose later pages could not be read, and why.
export function IncompleteNotice({ text }: { text: string | null }) {
  if (!text) return null;
  return (
    <p role="alert" aria-label="Incomplete list" className="rounded border border-amber-500/50 bg-amber-500/10 p-2 text-sm">
      {text}
    </p>
  );
}
