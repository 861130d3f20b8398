// The YAML tab of every detail screen: the object as YAML in the editor
// widget, "Save" of the edited text, the assist panel (Chat, Security, Diff,
// History) and the theme menu. The save's plural and scope come from the
// kind resolver. A text that is not one object is refused before anything is
// sent. Every save carries the resourceVersion the object was loaded with. A
// conflict (409) with a change made in the cluster meanwhile is merged when
// the two changes touch different fields; otherwise the conflict dialog shows
// the edit against the cluster's object and the edit stays, and "Overwrite
// with My Edit" puts only the user's own changes over the cluster's object.
// One tab edits one object (the parent keys it by the object): without an
// edit the text follows the object as the cluster has it; an unsaved edit is
// never replaced: a newer version (through the watch, a reload, "Refresh") is
// named in a notice as it arrives, offering the merge a save would make or
// the cluster's version in place of the edit. Another object made under the
// name is said to be another object, and a save never lands on it unasked.
// An unsaved edit is kept aside while the user is on another object's
// address, and is there again when they come back.
import { useCallback, useEffect, useRef, useState } from 'react';
import { useNavigate } from 'react-router-dom';
import { useDrawer } from '@/assistant/DrawerProvider';
import { RECON_REFUSAL, useReconMode } from '@/app/recon/ReconModeProvider';
import { YamlDiff, YamlEditor, ScanView, EDITOR_THEMES, useEditorTheme, type EditorTheme } from '@/editor';
import { ConflictError, getResource, replaceResource } from '@/service';
import { withExactIntegers } from '@/shared/exact-json';
import { toast } from '@/shared/notices/use-toast';
import { Button, Dialog } from '@/ui/dialog';
import { resolveKind, splitApiVersion } from '../kind-resolver';
import { buildResourceContext } from '../resource-context';
import type { K8sObject } from '../types';
import { overwriting, saveEdit, threeWay, withoutServerKept, type SaveOutcome } from './merge';
import { keptEdits, objectKey, sameVersion, type KeptEdit } from './identity';
import { fromYaml, toYaml, unsavable } from './rules';

// The text of an object as read from the cluster, its int64 members as written there.
const yamlOf = (object: K8sObject) => toYaml(withExactIntegers(object));

const ASSIST_TABS = ['Chat', 'Security', 'Diff', 'History'] as const;

// The object the editor's text holds, or null once a notice has said why it
// does not read as one.
function editedObject(text: string): K8sObject | null {
  try {
    return fromYaml(text, { exact: true });
  } catch (error) {
    toast({ title: 'Error', description: (error as Error).message, variant: 'destructive' });
    return null;
  }
}
type AssistTab = (typeof ASSIST_TABS)[number];

// Why the edited text cannot be saved onto `object`: it names another object.
function elsewhere(edited: K8sObject, object: K8sObject): string | null {
  const kind = object.kind ?? '';
  const name = object.metadata?.name ?? '';
  const namespace = object.metadata?.namespace;
  const named = edited.metadata?.name;
  const space = edited.metadata?.namespace;
  if (edited.kind === kind && named === name && (space === undefined || space === namespace)) return null;
  const other = `${String(edited.kind)} "${String(named)}"${space !== undefined ? ` in namespace "${String(space)}"` : ''}`;
  return `The text names ${other}; this screen saves ${kind} "${name}"${namespace ? ` in namespace "${namespace}"` : ''}. Open that object's own screen to change it.`;
}

// A version of the object newer than the one the edit was made from, or
// another object made under its name since (another uid).
type Newer = { object: K8sObject; remade: boolean };

export function YamlTab({ object, cluster, gone = false, onSaved }: { object: K8sObject; cluster: string; gone?: boolean; onSaved?(object: K8sObject): void }) {
  const navigate = useNavigate();
  const { isReconMode } = useReconMode();
  const { addResourceContext } = useDrawer();
  const [theme, setTheme] = useEditorTheme();
  // The object this tab edits, for its whole life, and an unsaved edit of it
  // kept from before.
  const [key] = useState(() => objectKey(cluster, object));
  const [start] = useState(() => keptEdits.get(key));
  const loaded = useRef(start?.from ?? object);
  const [base, setBase] = useState(() => yamlOf(loaded.current));
  // The editor owns the text while the user types: a key only updates the
  // refs and the unsaved flag (no render unless the flag flips). The assist
  // panel's copy follows after a pause in typing. `shown` is what the editor
  // is told to show: a new load replaces the editor's text with it.
  const [shown, setShown] = useState(() => ({ text: start?.text ?? base, revision: 0 }));
  const latestText = useRef(shown.text);
  const baseText = useRef(base);
  const [text, setText] = useState(shown.text);
  const [unsaved, setUnsaved] = useState(shown.text !== base);
  // The edit shown is the one kept from before.
  const [restored, setRestored] = useState(Boolean(start));
  const follow = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);
  const [saving, setSaving] = useState(false);
  const [newer, setNewer] = useState<Newer | null>(null);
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

  // The kept edit this tab wrote last, and whether the tab is on the screen.
  const mine = useRef<KeptEdit | undefined>(start);
  const onScreen = useRef(true);
  useEffect(() => {
    onScreen.current = true;
    return () => {
      onScreen.current = false;
    };
  }, []);
  // The edit, kept aside for when the user comes back; none without one. A
  // save that lands after the user left this tab leaves alone an edit that
  // another tab of the object has kept since (the user came back and typed on).
  const keep = useCallback(
    (text: string) => {
      if (!onScreen.current && keptEdits.get(key) !== mine.current) return;
      if (text === baseText.current) {
        keptEdits.drop(key);
        mine.current = undefined;
      } else {
        mine.current = { text, from: loaded.current };
        keptEdits.set(key, mine.current);
      }
    },
    [key],
  );

  const typed = useCallback((value: string) => {
    latestText.current = value;
    setUnsaved(value !== baseText.current);
    keep(value);
    clearTimeout(follow.current);
    follow.current = setTimeout(() => setText(latestText.current), 150);
  }, [keep]);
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
  const edit = useCallback((from: K8sObject, text = yamlOf(from)) => {
    loaded.current = from;
    const fresh = yamlOf(from);
    clearTimeout(follow.current);
    latestText.current = text;
    baseText.current = fresh;
    setBase(fresh);
    setText(text);
    setShown((last) => ({ text, revision: last.revision + 1 }));
    setUnsaved(text !== fresh);
    setNewer(null);
    setRestored(false);
    keep(text);
  }, [keep]);
  // The object as it stands in the cluster, in place of the edit.
  const adopt = useCallback(
    (from: K8sObject) => {
      edit(from);
      setConflict(null);
    },
    [edit],
  );

  // Another version of the object replaces both texts, unless the text holds
  // an unsaved edit: that one stays, and the version is offered beside it as
  // soon as it arrives. The same version read again changes nothing.
  useEffect(() => {
    const from = loaded.current;
    if (from === object || sameVersion(from, object) || objectKey(cluster, object) !== key) return;
    if (latestText.current === baseText.current) adopt(object);
    else setNewer({ object, remade: object.metadata?.uid !== from.metadata?.uid });
  }, [object, adopt, cluster, key]);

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

  // The object under the name is another one now: nothing was saved, and
  // the edit stays, with the notice that says so.
  const remadeMeanwhile = useCallback(
    (other: K8sObject) => {
      setConflict(null);
      setNewer({ object: other, remade: true });
      toast({ title: 'Not saved', description: `${kind} "${name}" was deleted and made again in the cluster. Your edit is kept.`, variant: 'destructive' });
    },
    [kind, name],
  );

  const finish = useCallback(
    (outcome: SaveOutcome, text: string, edited: K8sObject, base: K8sObject) => {
      if ('conflict' in outcome) {
        setConflict({ server: outcome.conflict, fields: outcome.fields, edited, base, text });
        return;
      }
      if ('remade' in outcome) {
        remadeMeanwhile(outcome.remade);
        return;
      }
      toast({ title: 'Success', description: `${kind} updated successfully`, variant: 'success' });
      setConflict(null);
      // The saved object becomes the text, unless the user typed on meanwhile:
      // that text stays, as an edit made from the saved object.
      edit(outcome.saved, latestText.current === text ? yamlOf(outcome.saved) : latestText.current);
      onSaved?.(outcome.saved);
    },
    [kind, onSaved, edit, remadeMeanwhile],
  );

  // The edit merged onto the newer object, as a save would do it: the merged
  // text stays unsaved; a clash opens the conflict dialog.
  const mergeNewer = useCallback(() => {
    if (!newer) return;
    const text = latestText.current;
    const edited = editedObject(text);
    if (!edited) return;
    const from = loaded.current;
    const merge = threeWay(from, edited, newer.object);
    if (merge.ok) edit(newer.object, toYaml(merge.object));
    else {
      setNewer(null);
      setConflict({ server: newer.object, fields: merge.fields, edited, base: from, text });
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
    const problem = unsavable(edited) ?? elsewhere(edited, object);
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
  }, [isReconMode, kind, road, finish, object]);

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
        const server = await way.read();
        if (server.metadata?.uid !== conflict.server.metadata?.uid) remadeMeanwhile(server);
        else setConflict({ ...conflict, server, fields: [] });
      } else {
        toast({ title: 'Error', description: error instanceof Error && error.message ? error.message : `Failed to save ${kind}`, variant: 'destructive' });
      }
    } finally {
      setSaving(false);
    }
  }, [conflict, road, finish, kind, remadeMeanwhile]);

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
      {newer && !gone && (
        <div role="status" data-newer={newer.remade ? 'remade' : 'changed'} className="flex flex-wrap items-center gap-2 rounded-lg border border-yellow-500/50 bg-yellow-500/10 p-3 text-sm">
          {newer.remade ? (
            <div className="min-w-0 flex-1">
              <p className="font-semibold">{`${kind} "${name}" was made again in the cluster`}</p>
              <p className="text-muted-foreground">
                The object under this name now is another one than the one you edited, which was deleted. Your edit is kept; carry it over onto the new object, or load the new object in its place.
              </p>
            </div>
          ) : (
            <div className="min-w-0 flex-1">
              <p className="font-semibold">{`${kind} "${name}" changed in the cluster`}</p>
              <p className="text-muted-foreground">A newer version was read while you were editing. Your edit is kept; merge it onto the newer version, or load that version in its place.</p>
            </div>
          )}
          <Button small variant="primary" onClick={mergeNewer}>
            {newer.remade ? 'Carry My Edit Over' : 'Merge My Edit'}
          </Button>
          <Button small onClick={() => adopt(newer.object)}>
            Load Cluster Version
          </Button>
        </div>
      )}
      {restored && unsaved && !newer && (
        <div role="status" data-kept className="flex flex-wrap items-center gap-2 rounded-lg border border-blue-500/50 bg-blue-500/10 p-3 text-sm">
          <div className="min-w-0 flex-1">
            <p className="font-semibold">{`Your unsaved edit of ${kind} "${name}"`}</p>
            <p className="text-muted-foreground">It was kept while you were on other screens. Save it, or discard it for the cluster's version.</p>
          </div>
          <Button small onClick={() => adopt(object)}>
            Discard My Edit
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
