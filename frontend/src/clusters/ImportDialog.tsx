// "Add Kubeconfig Files": kubeconfig files dropped, browsed or pasted, checked
// here and uploaded to the service one by one.
import * as Tabs from '@radix-ui/react-tabs';
import { useCallback, useEffect, useRef, useState } from 'react';
import { toast } from '@/shared/notices/use-toast';
import { uploadKubeconfigContent, uploadKubeconfigFile } from '@/service';
import { Button, Dialog, Field, Input } from '@/ui/dialog';
import { useCluster } from './ClusterProvider';
import { checkKubeconfigText, isCandidateFile, sourceNameOf, type KubeconfigCheck } from './validation';

export const PROGRESS_STEP_MS = 300;
export const VALIDATE_DELAY_MS = 100;

interface Entry {
  id: number;
  file: File;
  fromText: boolean;
  progress: number;
  check: KubeconfigCheck | null;
}

const SAMPLE = `apiVersion: v1
kind: Config
clusters:
- name: my-cluster
  cluster:
    server: https://127.0.0.1:6443
contexts:
- name: my-context
  context:
    cluster: my-cluster
    user: my-user
users:
- name: my-user
  user:
    token: <token>`;

async function check(entry: Entry, existing: readonly string[]): Promise<KubeconfigCheck | null> {
  if (!isCandidateFile(entry.file.name, entry.file.type)) return null;
  let text: string;
  try {
    text = await entry.file.text();
  } catch {
    return { valid: false, message: 'Failed to read file content', contexts: [] };
  }
  return checkKubeconfigText(text, existing);
}

export function ImportDialog({ open, onOpenChange, onUploaded }: { open: boolean; onOpenChange(open: boolean): void; onUploaded(paths: string[]): void }) {
  const { contexts } = useCluster();
  const [entries, setEntries] = useState<Entry[]>([]);
  const [validating, setValidating] = useState(false);
  const [uploading, setUploading] = useState(false);
  const [dragging, setDragging] = useState(false);
  const [pasteName, setPasteName] = useState('');
  const [pasteText, setPasteText] = useState('');
  const nextId = useRef(1);
  const inputRef = useRef<HTMLInputElement>(null);
  const existing = contexts.map((c) => c.name);
  const existingRef = useRef(existing);
  existingRef.current = existing;

  const addFiles = useCallback((files: File[], fromText = false) => {
    setEntries((list) => [...list, ...files.map((file) => ({ id: nextId.current++, file, fromText, progress: 0, check: null }))]);
  }, []);

  // The progress bars are a visual effect: a random 0-15 % every 300 ms.
  const filling = entries.some((e) => e.progress < 100);
  useEffect(() => {
    if (!filling) return;
    const timer = setInterval(() => {
      setEntries((list) => list.map((e) => (e.progress < 100 ? { ...e, progress: Math.min(100, e.progress + Math.random() * 15) } : e)));
    }, PROGRESS_STEP_MS);
    return () => clearInterval(timer);
  }, [filling]);

  // 100 ms after a file reaches 100 %, the files at 100 % are checked.
  const done = entries.filter((e) => e.progress >= 100).length;
  useEffect(() => {
    if (done === 0) return;
    let live = true;
    const timer = setTimeout(async () => {
      setValidating(true);
      const ready = entriesRef.current.filter((e) => e.progress >= 100);
      const results = await Promise.all(ready.map(async (e) => [e.id, await check(e, existingRef.current)] as const));
      if (!live) return;
      const byId = new Map(results);
      setEntries((list) => list.map((e) => (byId.has(e.id) ? { ...e, check: byId.get(e.id) ?? null } : e)));
      setValidating(false);
    }, VALIDATE_DELAY_MS);
    return () => {
      live = false;
      clearTimeout(timer);
    };
  }, [done]);
  const entriesRef = useRef(entries);
  entriesRef.current = entries;

  const valid = entries.filter((e) => e.check?.valid);
  const invalid = entries.filter((e) => e.check && !e.check.valid);
  const addLabel = valid.length === 0 ? 'Add Kubeconfigs' : valid.length === 1 ? 'Add 1 Kubeconfig' : `Add ${valid.length} Kubeconfigs`;

  const reset = () => {
    setEntries([]);
    setPasteName('');
    setPasteText('');
    setValidating(false);
  };

  const upload = async () => {
    if (valid.length === 0) {
      toast({ title: 'No valid files', description: 'Please upload valid kubeconfig files before adding.', variant: 'destructive' });
      return;
    }
    setUploading(true);
    let added = 0;
    const paths: string[] = [];
    let current = '';
    try {
      for (const entry of valid) {
        current = entry.file.name;
        const source = sourceNameOf(entry.file.name);
        const reply = entry.fromText
          ? await uploadKubeconfigContent(await entry.file.text(), source)
          : await uploadKubeconfigFile(entry.file, source);
        added += reply.contextsAdded?.length ?? 0;
        if (reply.filePath) paths.push(reply.filePath);
      }
    } catch (e) {
      console.error('Failed to upload kubeconfig files:', e);
      const reason = e instanceof Error && e.message !== '' ? e.message : 'Please try again.';
      const done = added > 0 ? ` ${added} context(s) from earlier files were added.` : '';
      toast({ title: 'Error uploading files', description: `Failed to upload ${current}: ${reason}${done}`, variant: 'destructive' });
      if (paths.length > 0) onUploaded(paths);
      setUploading(false);
      return;
    }
    toast({ title: 'Kubeconfig files uploaded', description: `Successfully added ${added} context(s) from ${valid.length} file(s).` });
    setUploading(false);
    onUploaded(paths);
    reset();
    onOpenChange(false);
  };

  const addPasted = () => {
    const name = pasteName.trim() || `kubeconfig-${Date.now()}.yaml`;
    addFiles([new File([pasteText], name, { type: 'application/x-yaml' })], true);
    setPasteText('');
    setPasteName('');
  };

  return (
    <Dialog open={open} onOpenChange={onOpenChange} title="Add Kubeconfig Files" wide>
      <Tabs.Root defaultValue="upload">
        <Tabs.List className="mb-4 inline-flex rounded-md bg-muted p-1 text-sm" aria-label="How to add kubeconfig files">
          <Tabs.Trigger value="upload" className="rounded px-3 py-1 data-[state=active]:bg-background data-[state=active]:shadow">
            Upload Files
          </Tabs.Trigger>
          <Tabs.Trigger value="paste" className="rounded px-3 py-1 data-[state=active]:bg-background data-[state=active]:shadow">
            Paste YAML
          </Tabs.Trigger>
        </Tabs.List>
        <Tabs.Content value="upload">
          <div
            onDragOver={(event) => {
              event.preventDefault();
              setDragging(true);
            }}
            onDragLeave={() => setDragging(false)}
            onDrop={(event) => {
              event.preventDefault();
              setDragging(false);
              addFiles(Array.from(event.dataTransfer.files));
            }}
            className={`flex flex-col items-center justify-center rounded-lg border-2 border-dashed p-8 text-center ${dragging ? 'border-primary bg-muted' : 'border-border'}`}
          >
            <p className="font-medium">{dragging ? 'Drop files here' : entries.length ? 'Add more files' : 'Upload kubeconfig files'}</p>
            <p className="mt-1 text-sm text-muted-foreground">
              {dragging ? (
                'Release to upload'
              ) : (
                <>
                  <button type="button" className="text-primary underline" onClick={() => inputRef.current?.click()}>
                    Browse
                  </button>
                  {' files here'}
                </>
              )}
            </p>
            <p className="mt-1 text-xs text-muted-foreground">Supports .yaml, .yml and .json</p>
            <input
              ref={inputRef}
              type="file"
              multiple
              hidden
              aria-label="Kubeconfig files"
              accept=".yaml,.yml,.json,application/json,application/x-yaml,text/yaml"
              onChange={(event) => {
                addFiles(Array.from(event.target.files ?? []));
                event.target.value = '';
              }}
            />
          </div>
        </Tabs.Content>
        <Tabs.Content value="paste" className="space-y-3">
          <Field label="File Name (optional)" htmlFor="paste-name">
            <Input id="paste-name" placeholder="kubeconfig.yaml" value={pasteName} onChange={(e) => setPasteName(e.target.value)} />
          </Field>
          <Field label="YAML Content" htmlFor="paste-content">
            <textarea
              id="paste-content"
              rows={10}
              placeholder={SAMPLE}
              value={pasteText}
              onChange={(e) => setPasteText(e.target.value)}
              className="w-full rounded-md border border-border bg-background px-3 py-2 font-mono text-xs outline-none placeholder:text-muted-foreground/50"
            />
          </Field>
          <Button variant="primary" disabled={pasteText.trim() === ''} onClick={addPasted}>
            Add YAML Content
          </Button>
        </Tabs.Content>
      </Tabs.Root>

      {entries.length > 0 && (
        <div className="mt-4 space-y-2">
          <div className="flex gap-3 text-xs">
            <span className="text-green-500">{valid.length} valid</span>
            <span className="text-red-500">{invalid.length} invalid</span>
            {validating && <span className="text-muted-foreground">Validating kubeconfig files...</span>}
          </div>
          <ul className="space-y-2" aria-label="Kubeconfig files to add">
            {entries.map((e) => (
              <li key={e.id} className="rounded-md border border-border p-2 text-sm">
                <div className="flex items-center justify-between gap-2">
                  <span className="truncate font-medium">{e.file.name}</span>
                  {e.fromText && <span className="text-xs text-muted-foreground">From text</span>}
                </div>
                <div className="mt-1 h-1.5 overflow-hidden rounded bg-muted">
                  <div className="h-full bg-primary" style={{ width: `${Math.round(e.progress)}%` }} />
                </div>
                {e.check && (
                  <>
                    <p className={`mt-1 text-xs ${e.check.valid ? 'text-green-500' : 'text-red-500'}`}>{e.check.message}</p>
                    {e.check.contexts.length > 0 && (
                      <p className="text-xs text-muted-foreground">
                        {'Contexts: '}
                        {e.check.contexts.slice(0, 3).join(', ')}
                        {e.check.contexts.length > 3 ? ` +${e.check.contexts.length - 3} more` : ''}
                      </p>
                    )}
                  </>
                )}
              </li>
            ))}
          </ul>
        </div>
      )}

      <div className="mt-4 flex justify-end gap-2">
        <Button onClick={() => onOpenChange(false)}>Cancel</Button>
        <Button variant="primary" disabled={valid.length === 0 || validating || uploading} onClick={() => void upload()}>
          {addLabel}
        </Button>
      </div>
    </Dialog>
  );
}
