// The read-only diff of two YAML texts: both re-dumped when they parse, the
// changed-line counts, side-by-side or inline, and an expand toggle.
import { lazy, Suspense, useMemo, useState } from 'react';
import { Button } from '@/ui/dialog';
import { diffCounts, normalisedForDiff } from '@/explorer/details/rules';
import { useEditorTheme } from './themes';

const DiffEditor = lazy(async () => {
  const [{ setupMonaco }, parts] = await Promise.all([import('./monaco-setup'), import('./MonacoParts')]);
  await setupMonaco();
  return { default: parts.DiffEditor };
});

// Re-dumps are kept per text, so that reopening the diff does not parse again.
const dumped = new Map<string, string>();
function normalised(text: string): string {
  let out = dumped.get(text);
  if (out === undefined) {
    out = normalisedForDiff(text);
    if (dumped.size > 8) dumped.clear();
    dumped.set(text, out);
  }
  return out;
}

// `originalDumped`: the original is this page's own dump already (the YAML
// tab's base text), which a re-dump would leave as it is.
export function YamlDiff({ original, modified, originalDumped = false }: { original: string; modified: string; originalDumped?: boolean }) {
  const [theme] = useEditorTheme();
  const [inline, setInline] = useState(false);
  const [expanded, setExpanded] = useState(false);
  const [before, after] = useMemo(() => [originalDumped ? original : normalised(original), normalised(modified)], [original, modified, originalDumped]);
  const counts = useMemo(() => diffCounts(before, after), [before, after]);
  const options = useMemo(
    () => ({ readOnly: true, renderSideBySide: !inline, hideUnchangedRegions: { enabled: true }, minimap: { enabled: false }, automaticLayout: true, fontSize: 13, scrollBeyondLastLine: false }),
    [inline],
  );
  return (
    <div className="flex flex-col gap-2" data-diff="yaml">
      <div className="flex flex-wrap items-center gap-3 text-xs">
        <span className="text-green-600">{counts.additions} addition(s)</span>
        <span className="text-red-600">{counts.deletions} deletion(s)</span>
        <span className="text-muted-foreground">{counts.unchanged} unchanged</span>
        <span className="flex-1" />
        <Button small onClick={() => setInline((v) => !v)}>
          {inline ? 'Side-by-Side' : 'Inline View'}
        </Button>
        <Button small onClick={() => setExpanded((v) => !v)}>
          {expanded ? 'Collapse' : 'Expand'}
        </Button>
      </div>
      <div style={{ height: expanded ? '70vh' : 300 }} className="rounded border border-border">
        <Suspense fallback={<div className="p-3 text-sm text-muted-foreground">Loading diff...</div>}>
          <DiffEditor height="100%" language="yaml" theme={theme} original={before} modified={after} options={options} />
        </Suspense>
      </div>
    </div>
  );
}
