// "Appearance": colour mode, theme patterns, the YAML editor's theme, and the stored font.
import { useEffect, useMemo, useState } from 'react';
import { bundledThemesInfo } from 'shiki/themes';
import { EDITOR_THEMES, useEditorTheme, type EditorTheme } from '@/editor';
import { useCustomTheme } from '@/app/theme/CustomThemeProvider';
import { THEME_PATTERNS, type ThemeMode } from '@/app/theme/patterns';
import { DARK_QUERY } from '@/app/theme/theme';
import { getConfig, patchConfig } from '@/orchestrator';
import { toast } from '@/shared/notices/use-toast';
import { Button } from '@/ui/dialog';
import { applyFontFamily, DEFAULT_FONT, DEFAULT_FONT_SIZE } from './appearance';
import { Card, ScreenHeading, section } from './controls';
import { EditorPreview, SAMPLE_POD } from './EditorPreview';

const MODES: { id: ThemeMode; name: string; page: string; bar: string }[] = [
  { id: 'light', name: 'Light', page: '#ffffff', bar: '#e5e7eb' },
  { id: 'dark', name: 'Dark', page: '#111318', bar: '#2a2d38' },
  { id: 'system', name: 'System', page: 'linear-gradient(90deg,#ffffff 50%,#111318 50%)', bar: '#9ca3af' },
];

const isMode = (id: string): id is ThemeMode => id === 'light' || id === 'dark' || id === 'system';

export function AppearanceScreen() {
  const { setThemeMode, setThemePattern } = useCustomTheme();
  const [loading, setLoading] = useState(true);
  const [fontFamily, setFontFamily] = useState(DEFAULT_FONT);
  const [fontSize, setFontSize] = useState(DEFAULT_FONT_SIZE);
  const [colorMode, setColorMode] = useState('dark');
  const [busy, setBusy] = useState(false);
  const [saving, setSaving] = useState(false);
  const [editorTheme, setEditorTheme] = useEditorTheme();
  // The highlighter's themes that the editor widget carries, by their display names.
  const themes = useMemo(() => bundledThemesInfo.filter((t) => (EDITOR_THEMES as readonly string[]).includes(t.id)), []);

  useEffect(() => {
    let live = true;
    getConfig()
      .then((doc) => {
        if (!live) return;
        const a = section(doc, 'appearance');
        const family = typeof a.fontFamily === 'string' && a.fontFamily ? a.fontFamily : DEFAULT_FONT;
        setFontFamily(family);
        setFontSize(typeof a.fontSize === 'number' ? a.fontSize : DEFAULT_FONT_SIZE);
        setColorMode(typeof a.colorMode === 'string' && a.colorMode ? a.colorMode : 'dark');
        applyFontFamily(family);
      })
      .catch(() => toast({ title: 'Error loading settings', description: 'Could not load appearance settings. Please try again.', variant: 'destructive' }))
      .finally(() => live && setLoading(false));
    return () => {
      live = false;
    };
  }, []);

  // While "system" is chosen, a change of the system's preference is followed.
  useEffect(() => {
    if (colorMode !== 'system' || typeof window.matchMedia !== 'function') return;
    const query = window.matchMedia(DARK_QUERY);
    const follow = () => setThemeMode('system');
    query.addEventListener('change', follow);
    return () => query.removeEventListener('change', follow);
  }, [colorMode, setThemeMode]);

  const choose = async (id: string) => {
    setColorMode(id);
    if (isMode(id)) {
      setThemeMode(id);
      document.documentElement.style.colorScheme = id === 'system' ? 'light dark' : id;
    } else {
      setThemePattern(id);
    }
    setBusy(true);
    try {
      const current = section(await getConfig(), 'appearance');
      await patchConfig({ appearance: { ...current, colorMode: id } });
      toast({ title: 'Theme updated', description: `Theme has been updated to ${id}.` });
    } catch {
      toast({ title: 'Error saving theme', description: 'Could not save theme settings. Please try again.', variant: 'destructive' });
    } finally {
      setBusy(false);
    }
  };

  const chooseEditorTheme = (id: string) => setEditorTheme(id as EditorTheme);

  const save = async () => {
    setSaving(true);
    try {
      await patchConfig({ appearance: { fontFamily, fontSize, colorMode } });
      toast({ title: 'Settings saved', description: 'Your appearance settings have been saved successfully.' });
    } catch {
      toast({ title: 'Error saving settings', description: 'Could not save all settings. Please try again.', variant: 'destructive' });
    } finally {
      setSaving(false);
    }
  };

  if (loading) return <p className="p-6 text-sm text-muted-foreground">Loading appearance settings...</p>;
  const cardClass = (id: string) =>
    `flex flex-col gap-2 rounded-lg border p-2 text-left text-sm disabled:opacity-60 ${colorMode === id ? 'border-primary ring-2 ring-primary/40' : 'border-border hover:border-primary/50'}`;

  return (
    <div className="mx-auto max-w-4xl space-y-4 p-6">
      <ScreenHeading title="Appearance" mark="Beta" description="Customize how Zephranox looks and feels" />
      <Card title="Color Mode" description="Choose if the appearance should be light or dark, or follow your computer's settings.">
        <div className="grid grid-cols-3 gap-3">
          {MODES.map((m) => (
            <button key={m.id} type="button" aria-pressed={colorMode === m.id} disabled={busy} className={cardClass(m.id)} onClick={() => void choose(m.id)}>
              <span aria-hidden className="block h-16 rounded border border-border" style={{ background: m.page }}>
                <span className="mx-2 mt-2 block h-2 w-1/2 rounded" style={{ background: m.bar }} />
                <span className="mx-2 mt-1 block h-2 w-1/3 rounded" style={{ background: m.bar }} />
              </span>
              <span className="font-medium">{m.name}</span>
            </button>
          ))}
        </div>
      </Card>
      <Card title="Theme Patterns" description="Choose a color theme pattern.">
        <div className="grid grid-cols-2 gap-3 md:grid-cols-4">
          {THEME_PATTERNS.map((p) => (
            <button key={p.id} type="button" aria-pressed={colorMode === p.id} disabled={busy} className={cardClass(p.id)} onClick={() => void choose(p.id)}>
              <span aria-hidden className="block h-8 rounded" style={{ background: p.preview }} />
              <span className="font-medium">{p.name}</span>
              <span className="text-xs text-muted-foreground">{p.description}</span>
            </button>
          ))}
        </div>
      </Card>
      <Card title="Editor Theme" description="Choose how the YAML editor appears and customize syntax highlighting.">
        <select
          aria-label="Editor Theme"
          className="w-full rounded-md border border-border bg-background px-3 py-1.5 text-sm"
          value={editorTheme}
          onChange={(e) => chooseEditorTheme(e.target.value)}
        >
          <option value="" disabled>
            Select editor theme
          </option>
          {themes.map((t) => (
            <option key={t.id} value={t.id}>
              {t.type === 'dark' ? `${t.displayName} (dark)` : t.displayName}
            </option>
          ))}
        </select>
        <p className="text-sm font-medium">Preview</p>
        <EditorPreview theme={editorTheme} value={SAMPLE_POD} />
      </Card>
      <div className="flex justify-end">
        <Button variant="primary" disabled={saving} onClick={() => void save()}>
          {saving ? 'Saving...' : 'Save Settings'}
        </Button>
      </div>
    </div>
  );
}
