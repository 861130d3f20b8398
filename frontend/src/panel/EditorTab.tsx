// The panel's editor tab: one local file in the code editor, saved with the
// button or Cmd/Ctrl+S while the tab is active, with a Markdown preview.
import { useCallback, useEffect, useRef, useState } from 'react';
import { YamlEditor } from '@/editor';
import { toast } from '@/shared/notices/use-toast';
import { Button } from '@/ui/dialog';
import { Markdown } from '@/ui/Markdown';
import { askSavePath, desktopFiles, languageOf, readResolved, UNTITLED, writeFile } from './editor-files';

export interface EditorTabProps {
  sessionId: string;
  isActive: boolean;
  filePath?: string;
  initialContent?: string;
  onUnsavedChange?(unsaved: boolean): void;
  // The path the file was saved to, with its name, after "Untitled.md" was saved.
  onPathChange?(path: string, name: string): void;
}

const message = (e: unknown) => (e instanceof Error ? e.message : String(e));

function CodeBlock({ code }: { code: string }) {
  const [copied, setCopied] = useState(false);
  const copy = () =>
    void navigator.clipboard.writeText(code).then(() => {
      setCopied(true);
      setTimeout(() => setCopied(false), 2000);
    });
  return (
    <div className="relative my-2">
      <button type="button" className="absolute right-1 top-1 rounded bg-muted px-1.5 text-xs" onClick={copy}>
        {copied ? 'Copied!' : 'Copy code'}
      </button>
      <pre className="overflow-x-auto rounded bg-muted/60 p-3 font-mono text-xs">
        <code>{code}</code>
      </pre>
    </div>
  );
}

export function EditorTab({ isActive, filePath = UNTITLED, initialContent = '', onUnsavedChange, onPathChange }: EditorTabProps) {
  const [content, setContent] = useState(initialContent);
  const [saved, setSaved] = useState(initialContent);
  const [resolved, setResolved] = useState<string | null>(null);
  const [path, setPath] = useState(filePath);
  const [preview, setPreview] = useState(false);
  const [saving, setSaving] = useState(false);
  const loadedFor = useRef<string | null>(null);

  useEffect(() => {
    if (initialContent || filePath === UNTITLED || loadedFor.current === filePath) return;
    loadedFor.current = filePath;
    readResolved(filePath, desktopFiles)
      .then(({ text, path: found }) => {
        setContent(text);
        setSaved(text);
        setResolved(found);
      })
      .catch((e: unknown) => toast({ title: 'Error', description: `Failed to load ${filePath}: ${message(e)}`, variant: 'destructive' }));
  }, [filePath, initialContent]);

  const unsaved = content !== saved;
  const report = useRef(onUnsavedChange);
  report.current = onUnsavedChange;
  useEffect(() => report.current?.(unsaved), [unsaved]);

  const save = useCallback(async () => {
    setSaving(true);
    try {
      if (path !== UNTITLED) {
        await writeFile(resolved ?? path, content);
        setSaved(content);
        toast({ title: 'File saved successfully' });
        return;
      }
      const chosen = await askSavePath();
      if (!chosen) return;
      await writeFile(chosen, content);
      setSaved(content);
      setResolved(chosen);
      setPath(chosen);
      loadedFor.current = chosen;
      onPathChange?.(chosen, chosen.split(/[\\/]/).pop() ?? chosen);
      toast({ title: `File saved to ${chosen}` });
    } catch (e) {
      console.error('Failed to save:', e);
      toast({ title: 'Error', description: `Failed to save: ${message(e)}`, variant: 'destructive' });
    } finally {
      setSaving(false);
    }
  }, [path, resolved, content, onPathChange]);

  // Cmd/Ctrl+S saves this tab while it is the active one, and only this: the
  // frame's sidebar shortcut does not see the key.
  useEffect(() => {
    if (!isActive) return;
    const onKey = (event: KeyboardEvent) => {
      if (!(event.metaKey || event.ctrlKey) || event.key.toLowerCase() !== 's') return;
      event.preventDefault();
      event.stopImmediatePropagation();
      void save();
    };
    window.addEventListener('keydown', onKey, true);
    return () => window.removeEventListener('keydown', onKey, true);
  }, [isActive, save]);

  const shownPath = resolved ?? path;
  const isMarkdown = shownPath.toLowerCase().endsWith('.md');
  return (
    <div className="flex h-full flex-col" data-testid="editor-tab">
      <div className="flex items-center gap-2 border-b border-border px-2 py-1 text-xs">
        <span className="truncate font-mono text-muted-foreground" data-testid="editor-path">
          {shownPath}
        </span>
        {unsaved && <span className="text-yellow-500">●</span>}
        <span className="ml-auto text-muted-foreground">{languageOf(shownPath)}</span>
        {isMarkdown && (
          <Button small aria-pressed={preview} title="Toggle Markdown Preview" aria-label="Toggle Markdown Preview" onClick={() => setPreview((p) => !p)}>
            ◫
          </Button>
        )}
        <Button small variant="primary" disabled={saving} onClick={() => void save()}>
          {saving ? <span className="inline-block animate-spin">↻</span> : null}
          Save (Cmd+S)
        </Button>
      </div>
      <div className="flex min-h-0 flex-1">
        <div className={preview ? 'w-1/2 min-w-0' : 'w-full'}>
          <YamlEditor value={content} onChange={setContent} language={languageOf(shownPath)} theme="vitesse-dark" assistant={false} height="100%" ariaLabel="File content" />
        </div>
        {preview && (
          <div className="w-1/2 min-w-0 overflow-y-auto border-l border-border p-3 text-sm" data-testid="markdown-preview">
            <Markdown source={content} remoteImages={false} renderCode={(code) => <CodeBlock code={code} />} />
          </div>
        )}
      </div>
    </div>
  );
}
