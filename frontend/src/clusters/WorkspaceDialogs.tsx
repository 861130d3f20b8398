// "Create New Workspace" and "Manage Workspaces".
import { useEffect, useState } from 'react';
import type { ContextRecord, Workspace } from '@/service';
import { Button, Dialog, Field, Input } from '@/ui/dialog';
import { ClusterMultiSelect } from './ClusterMultiSelect';
import { useCluster } from './ClusterProvider';
import { useWorkspace } from './WorkspaceProvider';

function clustersOf(names: readonly string[], contexts: readonly ContextRecord[]) {
  return names.map((name) => ({ name, context: name, server: contexts.find((c) => c.name === name)?.server ?? '' }));
}

export function CreateWorkspaceDialog({ open, onOpenChange }: { open: boolean; onOpenChange(open: boolean): void }) {
  const { allContexts } = useCluster();
  const { createWorkspace } = useWorkspace();
  const [name, setName] = useState('');
  const [description, setDescription] = useState('');
  const [chosen, setChosen] = useState<string[]>([]);
  const [busy, setBusy] = useState(false);

  useEffect(() => {
    if (!open) return;
    setName('');
    setDescription('');
    setChosen([]);
  }, [open]);

  const submit = async () => {
    setBusy(true);
    try {
      await createWorkspace({ name: name.trim(), description: description.trim(), clusters: clustersOf(chosen, allContexts) });
      onOpenChange(false);
    } catch {
      // The provider has shown the failure.
    } finally {
      setBusy(false);
    }
  };

  return (
    <Dialog open={open} onOpenChange={onOpenChange} title="Create New Workspace" description="Create a new workspace to organize your Kubernetes clusters and contexts.">
      <form
        className="space-y-4"
        onSubmit={(e) => {
          e.preventDefault();
          if (name.trim()) void submit();
        }}
      >
        <Field label="Name" htmlFor="workspace-name">
          <Input id="workspace-name" required placeholder="production-clusters" value={name} onChange={(e) => setName(e.target.value)} />
        </Field>
        <Field label="Description" htmlFor="workspace-description">
          <Input id="workspace-description" placeholder="Optional description for this workspace..." value={description} onChange={(e) => setDescription(e.target.value)} />
        </Field>
        <div className="space-y-1">
          <span className="block text-sm font-medium">Select Clusters</span>
          <ClusterMultiSelect contexts={allContexts} selected={chosen} onChange={setChosen} />
        </div>
        <div className="flex justify-end gap-2">
          <Button onClick={() => onOpenChange(false)}>Cancel</Button>
          <Button type="submit" variant="primary" disabled={busy || name.trim() === ''}>
            {busy ? 'Creating...' : 'Create Workspace'}
          </Button>
        </div>
      </form>
    </Dialog>
  );
}

export function ManageWorkspacesDialog({ open, onOpenChange }: { open: boolean; onOpenChange(open: boolean): void }) {
  const { allContexts } = useCluster();
  const { workspaces, loading, refreshWorkspaces, updateWorkspace, deleteWorkspace } = useWorkspace();
  const [chosen, setChosen] = useState('');
  const [editing, setEditing] = useState(false);
  const [confirming, setConfirming] = useState(false);
  const [busy, setBusy] = useState(false);
  const [draft, setDraft] = useState<{ name: string; description: string; clusters: string[] }>({ name: '', description: '', clusters: [] });
  const workspace: Workspace | undefined = workspaces.find((w) => w.name === chosen);

  useEffect(() => {
    if (!open) return;
    setEditing(false);
    setConfirming(false);
    void refreshWorkspaces();
  }, [open, refreshWorkspaces]);

  const startEdit = () => {
    if (!workspace) return;
    setDraft({ name: workspace.name, description: workspace.description ?? '', clusters: workspace.clusters.map((c) => c.context) });
    setEditing(true);
  };

  const save = async () => {
    if (!workspace) return;
    setBusy(true);
    try {
      await updateWorkspace(workspace.name, { name: draft.name.trim(), description: draft.description.trim(), clusters: clustersOf(draft.clusters, allContexts) });
      setChosen(draft.name.trim() || workspace.name);
      setEditing(false);
    } catch {
      // Shown by the provider.
    } finally {
      setBusy(false);
    }
  };

  const remove = async () => {
    if (!workspace) return;
    setBusy(true);
    try {
      await deleteWorkspace(workspace.name);
      setChosen('');
      setConfirming(false);
    } catch {
      // Shown by the provider.
    } finally {
      setBusy(false);
    }
  };

  return (
    <Dialog open={open} onOpenChange={onOpenChange} title="Manage Workspaces" description="Select a workspace to view, edit, or delete it.">
      <div className="space-y-4 text-sm">
        <select
          aria-label="Choose a workspace to manage"
          className="w-full rounded-md border border-border bg-background px-2 py-1.5"
          value={chosen}
          onChange={(e) => {
            setChosen(e.target.value);
            setEditing(false);
            setConfirming(false);
          }}
        >
          <option value="" disabled>
            {loading ? 'Loading workspaces...' : 'Choose a workspace to manage'}
          </option>
          {workspaces.map((w) => (
            <option key={w.name} value={w.name}>
              {`${w.name} (${w.clusters.length} clusters)`}
            </option>
          ))}
        </select>
        {workspace && !editing && (
          <div className="space-y-2 rounded-md border border-border p-3">
            <div className="font-semibold">{workspace.name}</div>
            <div className="text-muted-foreground">{workspace.description || 'No description provided'}</div>
            {workspace.clusters.length === 0 ? (
              <div className="text-muted-foreground">No clusters assigned</div>
            ) : (
              <ul className="space-y-1">
                {workspace.clusters.map((c) => (
                  <li key={c.context} className="flex justify-between gap-2">
                    <span>{c.name}</span>
                    <span className="truncate text-xs text-muted-foreground">{c.server}</span>
                  </li>
                ))}
              </ul>
            )}
            {confirming ? (
              <div className="space-y-2 rounded-md border border-red-500/40 bg-red-500/10 p-2">
                <p>{`Are you sure you want to delete the workspace "${workspace.name}"? This action cannot be undone.`}</p>
                <div className="flex gap-2">
                  <Button variant="destructive" disabled={busy} onClick={() => void remove()}>
                    {busy ? 'Deleting...' : 'Yes, Delete'}
                  </Button>
                  <Button onClick={() => setConfirming(false)}>Cancel</Button>
                </div>
              </div>
            ) : (
              <div className="flex gap-2">
                <Button onClick={startEdit}>Edit</Button>
                <Button variant="destructive" onClick={() => setConfirming(true)}>
                  Delete
                </Button>
              </div>
            )}
          </div>
        )}
        {workspace && editing && (
          <div className="space-y-3">
            <Field label="Name" htmlFor="edit-workspace-name">
              <Input id="edit-workspace-name" value={draft.name} onChange={(e) => setDraft({ ...draft, name: e.target.value })} />
            </Field>
            <Field label="Description" htmlFor="edit-workspace-description">
              <Input id="edit-workspace-description" placeholder="Optional description..." value={draft.description} onChange={(e) => setDraft({ ...draft, description: e.target.value })} />
            </Field>
            <ClusterMultiSelect contexts={allContexts} selected={draft.clusters} onChange={(clusters) => setDraft({ ...draft, clusters })} />
            <div className="flex gap-2">
              <Button variant="primary" disabled={busy} onClick={() => void save()}>
                {busy ? 'Updating...' : 'Update Workspace'}
              </Button>
              <Button onClick={() => setEditing(false)}>Cancel</Button>
            </div>
          </div>
        )}
        <div className="flex justify-end">
          <Button onClick={() => onOpenChange(false)}>Close</Button>
        </div>
      </div>
    </Dialog>
  );
}
