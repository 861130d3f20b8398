// The YAML tab of every detail screen: the object as YAML in the editor
// widget, "Save" of the edited text, the assist panel (Chat, Security, Diff,
// History) and the theme menu. The save's plural and scope come from the
// kind resolver. A text that is not one object is refused before anything is
// sent. Every save carries the resourceVersion the object was loaded with. A
// conflict (409) with a change made in the cluster meanwhile is merged when
// the two changes touch different fields; otherwise the conflict dialog shows
// the edit against the cluster's object and the edit stays, and "Overwrite
// with My Edit" puts only the user's own changes over the cluster's object.
// An unsaved edit is never replaced: a newer object read meanwhile (a reload
// after the watch ended, "Refresh") is named in a notice that offers the
// merge a save would make, or the cluster's version in place of the edit.
import { useCallback, useEffect, useRef, useState } from 'react';
import { useNavigate } from 'react-router-dom';
import { useDrawer } from '@/assistant/DrawerProvider';
import { RECON_REFUSAL, useReconMode } from '@/app/recon/ReconModeProvider';
import { YamlDiff, YamlEditor, ScanView, EDITOR_THEMES, useEditorTheme, type EditorTheme } from '@/editor';
import { ConflictError, getResource, replaceResource } from '@/service';
import { toast } from '@/shared/notices/use-toast';
import { Button, Dialog } from '@/ui/dialog';
import { resolveKind, splitApiVersion } from '../kind-resolver';
import { buildResourceContext } from '../resource-context';
import type { K8sObject } from '../types';
import { overwriting, saveEdit, threeWay, withoutServerKept, type SaveOutcome } from './merge';
import { fromYaml, toYaml, unsavable } from './rules';

const ASSIST_TABS = ['Chat', 'Security', 'Diff', 'History'] as const;

// The object the editor's text holds, or null once a notice has said why it
// does not read as one.
function editedObject(text: string): K8sObject | null {
  try {
    return fromYaml(text);
  } catch (error) {
    toast({ title: 'Error', description: (error as Error).message, variant: 'destructive' });
    return null;
  }
}
type AssistTab = (typeof ASSIST_TABS)[number];

export function YamlTab({ object, cluster, onSaved }: { object: K8sObject; cluster: string; onSaved?(object: K8sObject): void }) {
  const navigate = useNavigate();
  const { isReconMode } = useReconMode();
  const { addResourceContext } = useDrawer();
  const [theme, setTheme] = useEditorTheme();
  const loaded = useRef(object);
  const [base, setBase] = useState(() => toYaml(object));
  // The editor owns the text while the user types: a key only updates the
  // refs and the unsaved flag (no render unless the flag flips). The assist
  // panel's copy follows after a pause in typing. `shown` is what the editor
  // is told to show: a new load replaces the editor's text with it.
  const [shown, setShown] = useState(() => ({ text: base, revision: 0 }));
  const latestText = useRef(base);
  const baseText = useRef(base);
  const [text, setText] = useState(base);
  const [unsaved, setUnsaved] = useState(false);
  const follow = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);
  const [saving, setSaving] = useState(false);
  // A newer object than the one the unsaved edit was made from.
  const [newer, setNewer] = useState<K8sObject | null>(null);
  // The conflict the last save ended in: the cluster's object, the fields
  // both sides changed, the edit that was sent and the object it was made from.
  const [conflict, setConflict] = useState<{ server: K8sObject; fields: string[]; edited: K8sObject; base: K8sObject; text: string } | null>(null);
  const [assist, setAssist] = useState(false);
  const [assistTab, setAssistTab] = useState<AssistTab>('Chat');
  const [width, setWidth] = useState(40);
  const dragging = useRef(false);
  const frame = useRef<HTMLDivElement | null>(null);
  const kind = object.kind ?? '';
  const name = object.metadata?.name ?? '';

  const typed = useCallback((value: string) => {
    latestText.current = value;
    setUnsaved(value !== baseText.current);
    clearTimeout(follow.current);
    follow.current = setTimeout(() => setText(latestText.current), 150);
  }, []);
  useEffect(() => () => clearTimeout(follow.current), []);
  // The assist panel shows the latest text as soon as it opens or changes tab.
  const caughtUp = useCallback(() => {
    clearTimeout(follow.current);
    setText(latestText.current);
  }, []);
  const toggleAssist = useCallback(() => {
    caughtUp();
    setAssist((v) => !v);
  }, [caughtUp]);

  // The editor shows `text` as an edit made from `from`.
  const edit = useCallback((from: K8sObject, text = toYaml(from)) => {
    loaded.current = from;
    const fresh = toYaml(from);
    clearTimeout(follow.current);
    latestText.current = text;
    baseText.current = fresh;
    setBase(fresh);
    setText(text);
    setShown((last) => ({ text, revision: last.revision + 1 }));
    setUnsaved(text !== fresh);
    setNewer(null);
  }, []);
  // The object as it stands in the cluster, in place of the edit.
  const adopt = useCallback(
    (from: K8sObject) => {
      edit(from);
      setConflict(null);
    },
    [edit],
  );

  // A new load of the object resets both texts (the first one is already
  // shown), unless the text holds an unsaved edit: that one stays, and a newer
  // version is offered beside it.
  useEffect(() => {
    if (loaded.current === object) return;
    if (latestText.current !== baseText.current) {
      if (object.metadata?.resourceVersion !== loaded.current.metadata?.resourceVersion || object.metadata?.uid !== loaded.current.metadata?.uid) setNewer(object);
      return;
    }
    adopt(object);
  }, [object, adopt]);

  useEffect(() => {
    const move = (event: PointerEvent) => {
      const box = frame.current?.getBoundingClientRect();
      if (!dragging.current || !box) return;
      const editorShare = ((event.clientX - box.left) / box.width) * 100;
      setWidth(Math.round(100 - Math.min(85, Math.max(30, editorShare))));
    };
    const up = () => (dragging.current = false);
    window.addEventListener('pointermove', move);
    window.addEventListener('pointerup', up);
    return () => {
      window.removeEventListener('pointermove', move);
      window.removeEventListener('pointerup', up);
    };
  }, []);

  const road = useCallback(async () => {
    const apiVersion = object.apiVersion ?? 'v1';
    const [group, version] = splitApiVersion(apiVersion);
    const resolved = await resolveKind(cluster, kind, apiVersion);
    const namespace = resolved.namespaced ? object.metadata?.namespace : undefined;
    const where = { apiVersion: version, ...(group ? { apiGroup: group } : {}), ...(namespace ? { namespace } : {}) };
    return {
      put: (body: K8sObject) => replaceResource<K8sObject>(cluster, resolved.plural, name, body, where),
      read: () => getResource<K8sObject>(cluster, resolved.plural, name, namespace, group || undefined, version),
      isConflict: (error: unknown) => error instanceof ConflictError,
    };
  }, [object, cluster, kind, name]);

  const finish = useCallback(
    (outcome: SaveOutcome, text: string, edited: K8sObject, base: K8sObject) => {
      if ('conflict' in outcome) {
        setConflict({ server: outcome.conflict, fields: outcome.fields, edited, base, text });
        return;
      }
      toast({ title: 'Success', description: `${kind} updated successfully`, variant: 'success' });
      setConflict(null);
      // The saved object becomes the text, unless the user typed on meanwhile:
      // that text stays, as an edit made from the saved object.
      edit(outcome.saved, latestText.current === text ? toYaml(outcome.saved) : latestText.current);
      onSaved?.(outcome.saved);
    },
    [kind, onSaved, edit],
  );

  // The edit merged onto the newer object, as a save would do it: the merged
  // text stays unsaved; a clash opens the conflict dialog.
  const mergeNewer = useCallback(() => {
    if (!newer) return;
    const text = latestText.current;
    const edited = editedObject(text);
    if (!edited) return;
    const from = loaded.current;
    const merge = threeWay(from, edited, newer);
    if (merge.ok) edit(newer, toYaml(merge.object));
    else {
      setNewer(null);
      setConflict({ server: newer, fields: merge.fields, edited, base: from, text });
    }
  }, [newer, edit]);

  const save = useCallback(async () => {
    if (isReconMode) {
      toast(RECON_REFUSAL);
      return;
    }
    const text = latestText.current;
    const edited = editedObject(text);
    if (!edited) return;
    const problem = unsavable(edited);
    if (problem) {
      toast({ title: 'Error', description: problem, variant: 'destructive' });
      return;
    }
    setSaving(true);
    try {
      const base = loaded.current;
      finish(await saveEdit(base, edited, await road()), text, edited, base);
    } catch (error) {
      toast({ title: 'Error', description: error instanceof Error && error.message ? error.message : `Failed to save ${kind}`, variant: 'destructive' });
    } finally {
      setSaving(false);
    }
  }, [isReconMode, kind, road, finish]);

  // The user's changes over the cluster's object, as it stands in the dialog.
  const overwrite = useCallback(async () => {
    if (!conflict) return;
    setSaving(true);
    try {
      const way = await road();
      const body = overwriting(conflict.base, conflict.edited, conflict.server);
      finish({ saved: await way.put(body), merged: false }, conflict.text, conflict.edited, conflict.base);
    } catch (error) {
      if (error instanceof ConflictError) {
        const way = await road();
        setConflict({ ...conflict, server: await way.read(), fields: [] });
      } else {
        toast({ title: 'Error', description: error instanceof Error && error.message ? error.message : `Failed to save ${kind}`, variant: 'destructive' });
      }
    } finally {
      setSaving(false);
    }
  }, [conflict, road, finish, kind]);

  const handToChat = useCallback(async () => {
    try {
      const apiVersion = object.apiVersion ?? 'v1';
      const resolved = await resolveKind(cluster, kind, apiVersion);
      addResourceContext(buildResourceContext(object, resolved));
      toast({ title: 'Added to Chat', description: `${kind} "${name}" has been added to chat context` });
    } catch (error) {
      console.error('Failed to add resource to chat context:', error);
      toast({ title: 'Error', description: 'Failed to add resource to chat context', variant: 'destructive' });
    }
  }, [object, cluster, kind, name, addResourceContext]);

  return (
    <div className="flex flex-col gap-2" data-yaml-tab>
      {conflict && (
        <Dialog
          open
          wide
          onOpenChange={(open) => !open && setConflict(null)}
          title={`${kind} changed in the cluster`}
          description={
            conflict.fields.length
              ? `Your edit and the cluster both changed ${conflict.fields.join(', ')}. Your edit is kept; compare it with the cluster's version and choose.`
              : `The ${kind} changed again while your edit was being merged. Your edit is kept; compare it with the cluster's version and choose.`
          }
        >
          <div data-conflict>
            <p className="mb-1 text-xs text-muted-foreground">The cluster's version (left) against your edit (right)</p>
            <YamlDiff original={toYaml(withoutServerKept(conflict.server))} modified={toYaml(withoutServerKept(conflict.edited))} originalDumped />
            <div className="mt-3 flex flex-wrap justify-end gap-2">
              <Button onClick={() => setConflict(null)}>Keep Editing</Button>
              <Button
                onClick={() => {
                  adopt(conflict.server);
                  onSaved?.(conflict.server);
                }}
              >
                Load Cluster Version
              </Button>
              <Button variant="primary" disabled={saving} onClick={() => void overwrite()}>
                {saving ? 'Saving...' : 'Overwrite with My Edit'}
              </Button>
            </div>
          </div>
        </Dialog>
      )}
      {newer && (
        <div role="status" data-newer className="flex flex-wrap items-center gap-2 rounded-lg border border-yellow-500/50 bg-yellow-500/10 p-3 text-sm">
          <div className="min-w-0 flex-1">
            <p className="font-semibold">{`${kind} "${name}" changed in the cluster`}</p>
            <p className="text-muted-foreground">A newer version was read while you were editing. Your edit is kept; merge it onto the newer version, or load that version in its place.</p>
          </div>
          <Button small variant="primary" onClick={mergeNewer}>
            Merge My Edit
          </Button>
          <Button small onClick={() => adopt(newer)}>
            Load Cluster Version
          </Button>
        </div>
      )}
      <div className="flex flex-wrap items-center gap-2">
        <span className="font-mono text-sm">
          {name}
          {unsaved ? '*' : ''}
        </span>
        {unsaved && <span className="text-xs text-yellow-600">Unsaved changes</span>}
        <span className="flex-1" />
        <label className="flex items-center gap-1 text-xs">
          Theme
          <select
            aria-label="Editor theme"
            className="rounded border border-border bg-background px-1 py-0.5"
            value={theme}
            onChange={(e) => (e.target.value === 'more' ? navigate('/settings/appearance') : setTheme(e.target.value as EditorTheme))}
          >
            {EDITOR_THEMES.map((t) => (
              <option key={t} value={t}>
                {t}
              </option>
            ))}
            <option value="more">More Themes</option>
          </select>
        </label>
        <Button small onClick={toggleAssist} title="Toggle AI Assistant (⌘+B)">
          Assist
        </Button>
        <Button small variant="primary" disabled={!unsaved || saving} onClick={() => void save()}>
          {saving ? 'Saving...' : 'Save'}
        </Button>
      </div>
      <div ref={frame} className="flex min-h-0 gap-0">
        <div style={{ width: assist ? `${100 - width}%` : '100%' }} className="min-w-0">
          <YamlEditor value={shown.text} revision={shown.revision} onChange={typed} height="70vh" onSelectionToChat={() => void handToChat()} onToggleAssist={toggleAssist} />
        </div>
        {assist && (
          <>
            <div role="separator" aria-orientation="vertical" aria-label="Resize assist panel" onPointerDown={() => (dragging.current = true)} className="w-1.5 cursor-col-resize bg-border/60 hover:bg-primary/50" />
            <aside style={{ width: `${width}%` }} className="flex min-w-0 flex-col rounded border border-border" aria-label="Assist panel">
              <div role="tablist" className="flex gap-1 border-b border-border p-1 text-xs">
                {ASSIST_TABS.map((t) => (
                  <button key={t} type="button" role="tab" aria-selected={assistTab === t} className={`rounded px-2 py-1 ${assistTab === t ? 'bg-muted font-medium' : ''}`} onClick={() => {
                    caughtUp();
                    setAssistTab(t);
                  }}
                  >
                    {t}
                  </button>
                ))}
              </div>
              <div className="min-h-0 flex-1 overflow-auto">
                {assistTab === 'Chat' && (
                  <div className="p-3 text-sm">
                    <p className="font-semibold">AI Assistant</p>
                    <p className="text-muted-foreground">Use Cmd+L to open the main AI assistant, or select code and use Cmd+K to ask about it</p>
                  </div>
                )}
                {assistTab === 'Security' && <ScanView manifest={text} />}
                {assistTab === 'Diff' && (
                  <div className="p-2">
                    <YamlDiff original={base} modified={text} originalDumped />
                  </div>
                )}
                {assistTab === 'History' && <p className="p-3 text-sm text-muted-foreground">History feature coming soon</p>}
              </div>
            </aside>
          </>
        )}
      </div>
    </div>
  );
}
