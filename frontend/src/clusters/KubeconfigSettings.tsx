// "/settings/kubeconfig": where the kubeconfig files are.
import * as Checkbox from '@radix-ui/react-checkbox';
import { useCallback, useEffect, useState } from 'react';
import { toast } from '@/shared/notices/use-toast';
import { getConfig, patchConfig } from '@/orchestrator';
import { deleteContext, listUploadedContexts, validateKubeconfigPath } from '@/service';
import { Button, Dialog, Field, Input } from '@/ui/dialog';
import { useCluster } from './ClusterProvider';
import { ImportDialog } from './ImportDialog';

interface KubeconfigSection {
  path?: string;
  externalPaths?: string[];
  contextAutoRefresh?: boolean;
  contextRefreshInterval?: number;
  contextRegionExtension?: boolean;
  [key: string]: unknown;
}

function sectionOf(doc: Record<string, unknown>): KubeconfigSection {
  const value = doc.kubeconfig;
  return typeof value === 'object' && value !== null && !Array.isArray(value) ? (value as KubeconfigSection) : {};
}

function Check({ id, checked, onChange }: { id: string; checked: boolean; onChange(on: boolean): void }) {
  return (
    <Checkbox.Root
      id={id}
      checked={checked}
      onCheckedChange={(c) => onChange(c === true)}
      className="mt-0.5 flex h-4 w-4 shrink-0 items-center justify-center rounded border border-border data-[state=checked]:bg-primary data-[state=checked]:text-primary-foreground"
    >
      <Checkbox.Indicator className="text-[10px] leading-none">✓</Checkbox.Indicator>
    </Checkbox.Root>
  );
}

export function KubeconfigSettings() {
  const { contexts, refreshInterval, setRefreshInterval, refreshContexts } = useCluster();
  const [section, setSection] = useState<KubeconfigSection | null>(null);
  const [importOpen, setImportOpen] = useState(false);
  const [pathOpen, setPathOpen] = useState(false);
  const [newPath, setNewPath] = useState('');
  const [merge, setMerge] = useState(false);

  const load = useCallback(async () => {
    try {
      setSection(sectionOf(await getConfig()));
    } catch (e) {
      console.error('Failed to load kubeconfig settings:', e);
      setSection({});
      toast({ title: 'Error loading settings', description: 'Could not load kubeconfig settings. Please try again.', variant: 'destructive' });
    }
  }, []);

  useEffect(() => {
    void load();
  }, [load]);

  if (section === null) return <p className="p-6 text-sm text-muted-foreground">Loading kubeconfig settings...</p>;
  const external = section.externalPaths ?? [];
  const files = 1 + external.length;

  const writeExternal = async (paths: string[]) => {
    await patchConfig({ kubeconfig: { externalPaths: paths } });
    setSection((s) => ({ ...s, externalPaths: paths }));
  };

  const onUploaded = async (paths: string[]) => {
    void refreshContexts();
    if (paths.length === 0) {
      await load();
      return;
    }
    try {
      await writeExternal([...external, ...paths]);
    } catch (e) {
      console.error('Failed to store the uploaded paths:', e);
    }
  };

  const addPath = async () => {
    const trimmed = newPath.trim();
    try {
      const reply = await validateKubeconfigPath(trimmed);
      await writeExternal([...external, trimmed]);
      toast({ title: 'Path added', description: `Valid kubeconfig with ${reply.contextCount ?? 0} contexts added successfully.` });
      setNewPath('');
      setPathOpen(false);
    } catch (e) {
      toast({ title: 'Invalid path', description: (e instanceof Error && e.message) || 'Could not validate kubeconfig path.', variant: 'destructive' });
    }
  };

  const removePath = async (removed: string) => {
    const rest = external.filter((p) => p !== removed);
    try {
      await writeExternal(rest);
    } catch (e) {
      console.error('Failed to remove the path:', e);
      setSection((s) => ({ ...s, externalPaths: external }));
      toast({ title: 'Error removing path', description: 'Could not remove the external path. Please try again.', variant: 'destructive' });
      return;
    }
    try {
      for (const uploaded of await listUploadedContexts()) {
        const prefix = uploaded.name.split('-')[0] ?? '';
        if (prefix && removed.includes(prefix)) {
          await deleteContext(uploaded.name, false).catch((e: unknown) => console.error(`Failed to delete context ${uploaded.name}:`, e));
        }
      }
    } catch (e) {
      console.error('Failed to list uploaded contexts:', e);
    }
    void refreshContexts();
    toast({ title: 'Path removed', description: 'External path and associated contexts have been removed successfully.' });
  };

  const writeWhole = async (next: KubeconfigSection) => {
    try {
      await patchConfig({ kubeconfig: next });
      setSection(next);
      toast({ title: 'Settings saved', description: 'Your kubeconfig settings have been updated.' });
    } catch (e) {
      console.error('Failed to save kubeconfig settings:', e);
      toast({ title: 'Error saving settings', description: 'Could not save your kubeconfig settings. Please try again.', variant: 'destructive' });
    }
  };

  return (
    <div className="mx-auto max-w-3xl space-y-6 p-6">
      <div>
        <h1 className="text-xl font-semibold">Kubeconfig Sources</h1>
        <p className="text-sm text-muted-foreground">Zephranox needs to know where your Kubeconfig files are located.</p>
        <p className="text-sm text-muted-foreground">By default Zephranox uses the same location as kubectl.</p>
      </div>
      <div className="rounded-md border border-border p-4">
        <div className="font-mono text-sm">{section.path ?? '~/.kube/config'}</div>
        <div className="text-xs text-muted-foreground">{`${files} ${files === 1 ? 'file' : 'files'} • ${contexts.length} contexts`}</div>
        <div className="mt-3 flex gap-2">
          <Button onClick={() => setImportOpen(true)}>Add Files</Button>
          <Button onClick={() => setPathOpen(true)}>Enter Path</Button>
        </div>
      </div>
      {external.length > 0 && (
        <div>
          <h2 className="text-sm font-semibold">Additional Paths</h2>
          <ul className="mt-2 space-y-1">
            {external.map((p) => (
              <li key={p} className="flex items-center justify-between gap-2 rounded-md border border-border px-3 py-1.5 text-sm">
                <span className="truncate font-mono">{p}</span>
                <Button small onClick={() => void removePath(p)}>
                  Remove
                </Button>
              </li>
            ))}
          </ul>
        </div>
      )}
      <div className="space-y-4 rounded-md border border-border p-4 text-sm">
        <h2 className="font-semibold">Kubeconfig Settings</h2>
        <div className="flex items-start gap-2">
          <Check id="merge-files" checked={merge} onChange={setMerge} />
          <div>
            <label htmlFor="merge-files" className="font-medium">
              Merge Files
            </label>
            <p className="text-muted-foreground">Combine every kubeconfig source into one list of contexts.</p>
            <p className="text-muted-foreground">Contexts keep the name they have in their own file.</p>
            <p className="text-muted-foreground">Your files themselves are not changed.</p>
          </div>
        </div>
        <div className="flex items-start gap-2">
          <Check id="auto-refresh" checked={section.contextAutoRefresh === true} onChange={(on) => void writeWhole({ ...section, contextAutoRefresh: on })} />
          <div>
            <label htmlFor="auto-refresh" className="font-medium">
              Auto Refresh Contexts
            </label>
            <p className="text-muted-foreground">When enabled, Zephranox will automatically refresh contexts at the specified interval.</p>
          </div>
        </div>
        {section.contextAutoRefresh === true && (
          <Field label="Refresh Interval (milliseconds)" htmlFor="refresh-interval">
            <Input
              id="refresh-interval"
              type="number"
              min={1000}
              step={1000}
              value={refreshInterval}
              onChange={(e) => setRefreshInterval(Number(e.target.value))}
              className="max-w-xs"
            />
            <p className="text-xs text-muted-foreground">{`Current: ${refreshInterval / 1000}s`}</p>
          </Field>
        )}
      </div>
      <ImportDialog open={importOpen} onOpenChange={setImportOpen} onUploaded={(paths) => void onUploaded(paths)} />
      <Dialog open={pathOpen} onOpenChange={setPathOpen} title="Add Kubeconfig Path">
        <form
          className="space-y-4"
          onSubmit={(e) => {
            e.preventDefault();
            if (newPath.trim()) void addPath();
          }}
        >
          <Field label="Path to kubeconfig file or directory" htmlFor="kubeconfig-path">
            <Input id="kubeconfig-path" placeholder="/path/to/kubeconfig" value={newPath} onChange={(e) => setNewPath(e.target.value)} />
          </Field>
          <div className="flex justify-end gap-2">
            <Button onClick={() => setPathOpen(false)}>Cancel</Button>
            <Button type="submit" variant="primary" disabled={newPath.trim() === ''}>
              Add Path
            </Button>
          </div>
        </form>
      </Dialog>
    </div>
  );
}
