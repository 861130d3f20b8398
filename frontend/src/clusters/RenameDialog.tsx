import { useEffect, useState } from 'react';
import { toast } from '@/shared/notices/use-toast';
import { renameContext } from '@/service';
import { Button, Dialog, Field, Input } from '@/ui/dialog';
import { renameError } from './validation';

export function RenameDialog({
  name,
  onClose,
  onRenamed,
}: {
  name: string | null;
  onClose(): void;
  onRenamed(oldName: string, newName: string): void;
}) {
  const [value, setValue] = useState('');
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);

  useEffect(() => {
    setValue(name ?? '');
    setError(null);
  }, [name]);

  if (name === null) return null;
  const trimmed = value.trim();
  const disabled = busy || trimmed === '' || trimmed === name || error !== null;

  const submit = async () => {
    const problem = renameError(name, value);
    if (problem) {
      setError(problem);
      return;
    }
    setBusy(true);
    try {
      const reply = await renameContext(name, trimmed);
      toast({ title: 'Success', description: reply.message || `Context renamed from "${name}" to "${trimmed}"` });
      onRenamed(name, trimmed);
      onClose();
    } catch (e) {
      const message = e instanceof Error ? e.message : String(e);
      setError(message);
      toast({ title: 'Error', description: `Failed to rename context: ${message}`, variant: 'destructive' });
    } finally {
      setBusy(false);
    }
  };

  return (
    <Dialog open onOpenChange={(open) => !open && onClose()} title="Rename Kubernetes Context" description={`Rename the context "${name}" to a new name.`}>
      <form
        className="space-y-4"
        onSubmit={(event) => {
          event.preventDefault();
          void submit();
        }}
      >
        <Field label="New name" htmlFor="rename-context">
          <Input
            id="rename-context"
            autoFocus
            placeholder="Enter new context name"
            value={value}
            onChange={(event) => {
              setValue(event.target.value);
              setError(null);
            }}
          />
        </Field>
        {error && (
          <p role="alert" className="text-sm text-red-500">
            {error}
          </p>
        )}
        <div className="flex justify-end gap-2">
          <Button onClick={onClose}>Cancel</Button>
          <Button type="submit" variant="primary" disabled={disabled}>
            {busy ? 'Renaming...' : 'Rename'}
          </Button>
        </div>
      </form>
    </Dialog>
  );
}
