import * as Checkbox from '@radix-ui/react-checkbox';
import { useEffect, useState } from 'react';
import { toast } from '@/shared/notices/use-toast';
import { deleteContext, type ContextRecord } from '@/service';
import { Button, Dialog } from '@/ui/dialog';
import { useCluster } from './ClusterProvider';

export function DeleteDialog({ context, onClose, onDeleted }: { context: ContextRecord | null; onClose(): void; onDeleted(name: string): void }) {
  const { contexts, currentContext, setCurrentContext } = useCluster();
  const [allowSystem, setAllowSystem] = useState(false);
  const [switchTo, setSwitchTo] = useState('');
  const [busy, setBusy] = useState(false);
  const others = contexts.filter((c) => c.name !== context?.name);
  const isCurrent = context !== null && currentContext?.name === context.name;

  useEffect(() => {
    setAllowSystem(false);
    setSwitchTo(others[0]?.name ?? '');
    // Only a new target resets the choices.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [context?.name]);

  if (context === null) return null;
  const name = context.name;

  const confirm = async () => {
    setBusy(true);
    try {
      if (isCurrent) {
        const next = others.find((c) => c.name === switchTo);
        if (!next) return;
        setCurrentContext(next);
      }
      const reply = await deleteContext(name, allowSystem);
      toast({ title: 'Success', description: reply.message || `Context "${name}" deleted successfully` });
      onDeleted(name);
      onClose();
    } catch (e) {
      const message = e instanceof Error ? e.message : String(e);
      toast({ title: 'Error', description: `Failed to delete context: ${message}`, variant: 'destructive' });
    } finally {
      setBusy(false);
    }
  };

  return (
    <Dialog open onOpenChange={(open) => !open && onClose()} title="Delete Kubernetes Context" description={`Are you sure you want to delete the context "${name}"?`}>
      <div className="space-y-4 text-sm">
        {isCurrent && (
          <div className="rounded-md border border-amber-500/50 bg-amber-500/10 p-3">
            <p className="font-semibold text-amber-500">Warning</p>
            <p>You are deleting your current active context. You need to select another context before proceeding.</p>
            {others.length > 0 ? (
              <label className="mt-2 flex items-center gap-2">
                <span>Switch to context:</span>
                <select
                  className="rounded-md border border-border bg-background px-2 py-1"
                  value={switchTo}
                  onChange={(event) => setSwitchTo(event.target.value)}
                >
                  {others.map((c) => (
                    <option key={c.name} value={c.name}>
                      {c.name}
                    </option>
                  ))}
                </select>
              </label>
            ) : (
              <p className="mt-2">No other contexts available. You cannot delete your only context.</p>
            )}
          </div>
        )}
        <div className="flex items-start gap-2">
          <Checkbox.Root
            id="allow-system-deletion"
            checked={allowSystem}
            onCheckedChange={(checked) => setAllowSystem(checked === true)}
            className="mt-0.5 flex h-4 w-4 shrink-0 items-center justify-center rounded border border-border data-[state=checked]:bg-primary data-[state=checked]:text-primary-foreground"
          >
            <Checkbox.Indicator className="text-[10px] leading-none">✓</Checkbox.Indicator>
          </Checkbox.Root>
          <div>
            <label htmlFor="allow-system-deletion" className="font-medium">
              Allow system kubeconfig deletion (modifies ~/.kube/config)
            </label>
            <p className="text-muted-foreground">
              When checked, this will also remove the context from your system kubeconfig file (~/.kube/config). Leave unchecked for safer deletion that only affects Zephranox.
            </p>
          </div>
        </div>
        <div className="flex justify-end gap-2">
          <Button onClick={onClose}>Cancel</Button>
          <Button variant="destructive" disabled={busy || (isCurrent && !others.some((c) => c.name === switchTo))} onClick={() => void confirm()}>
            {busy ? 'Deleting...' : isCurrent ? 'Switch and Delete' : 'Delete'}
          </Button>
        </div>
      </div>
    </Dialog>
  );
}
