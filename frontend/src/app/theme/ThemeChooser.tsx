// The first-run theme chooser: opens 3 s after start until a theme was
// applied or skipped once, after any other dialog that opened by itself.
import * as Dialog from '@radix-ui/react-dialog';
import { useEffect, useRef, useState } from 'react';
import { getConfig, updateConfigSection } from '@/orchestrator';
import { toast } from '@/shared/notices/use-toast';
import { takeDialogTurn, type DialogTurn } from '@/ui/dialog-turns';
import { useCustomTheme } from './CustomThemeProvider';
import { THEME_PATTERNS, THEME_SET_KEY } from './patterns';

export const CHOOSER_DELAY_MS = 3000;
const OPEN_EVENT = 'zx-open-theme-chooser';

// The status bar's "Change Theme" opens the same dialog at any time.
export function openThemeChooser(): void {
  window.dispatchEvent(new Event(OPEN_EVENT));
}

function markThemeSet(): void {
  window.localStorage.setItem(THEME_SET_KEY, 'true');
}

// Whether the assistant's backend got the theme into its settings document: false when it is not
// running (the request got no answer at all, which fetch reports as a TypeError). The theme is
// kept on this machine either way; a backend that answers with an error throws.
async function saveAppearance(patternId: string): Promise<boolean> {
  let doc;
  try {
    doc = await getConfig();
  } catch (error) {
    if (error instanceof TypeError) return false;
    throw error;
  }
  const appearance = typeof doc.appearance === 'object' && doc.appearance !== null ? doc.appearance : {};
  await updateConfigSection('appearance', { ...appearance, colorMode: patternId });
  return true;
}

export function ThemeChooser() {
  const { themePattern, setThemePattern } = useCustomTheme();
  const [open, setOpen] = useState(false);
  const [saving, setSaving] = useState(false);
  const turn = useRef<DialogTurn | null>(null);

  const release = () => {
    turn.current?.release();
    turn.current = null;
  };

  useEffect(() => {
    const timer = setTimeout(() => {
      if (window.localStorage.getItem(THEME_SET_KEY) !== 'true') turn.current = takeDialogTurn(() => setOpen(true));
    }, CHOOSER_DELAY_MS);
    const onOpen = () => setOpen(true);
    window.addEventListener(OPEN_EVENT, onOpen);
    return () => {
      clearTimeout(timer);
      window.removeEventListener(OPEN_EVENT, onOpen);
      release();
    };
  }, []);

  const close = () => {
    markThemeSet();
    setOpen(false);
    release();
  };

  const apply = async () => {
    setSaving(true);
    try {
      const saved = await saveAppearance(themePattern);
      markThemeSet();
      const name = THEME_PATTERNS.find((p) => p.id === themePattern)?.name ?? themePattern;
      const where = saved ? '' : " It is kept on this machine; the assistant's backend, which keeps it with your settings, is not running.";
      toast({ title: 'Theme Applied', description: `Your theme has been set to ${name}.${where}`, variant: 'success' });
      setOpen(false);
      release();
    } catch (error) {
      console.error('Failed to save theme:', error);
      toast({ title: 'Error', description: 'Failed to save theme. Please try again.', variant: 'destructive' });
    } finally {
      setSaving(false);
    }
  };

  return (
    <Dialog.Root open={open} onOpenChange={(next) => (next ? setOpen(true) : close())}>
      <Dialog.Portal>
        <Dialog.Overlay className="fixed inset-0 z-50 bg-black/60" />
        <Dialog.Content className="fixed left-1/2 top-1/2 z-50 w-[min(720px,92vw)] -translate-x-1/2 -translate-y-1/2 rounded-lg border border-border bg-background p-6 text-foreground shadow-xl">
          <Dialog.Title className="text-lg font-semibold">Choose Your Theme</Dialog.Title>
          <Dialog.Description className="mt-1 text-sm text-muted-foreground">
            Select a color theme to personalize your Zephranox experience. You can always change this later in Settings.
          </Dialog.Description>
          <div role="radiogroup" aria-label="Theme patterns" className="mt-4 grid max-h-[55vh] grid-cols-2 gap-3 overflow-y-auto sm:grid-cols-4">
            {THEME_PATTERNS.map((p) => (
              <button
                key={p.id}
                type="button"
                role="radio"
                aria-checked={themePattern === p.id}
                onClick={() => setThemePattern(p.id)}
                className={`rounded-md border p-3 text-left ${themePattern === p.id ? 'border-primary ring-2 ring-primary' : 'border-border'}`}
              >
                <span className="mb-2 block h-8 rounded" style={{ backgroundColor: p.preview }} />
                <span className="block text-sm font-medium">{p.name}</span>
                <span className="block text-xs text-muted-foreground">{p.description}</span>
              </button>
            ))}
          </div>
          <div className="mt-6 flex justify-end gap-2">
            <button type="button" onClick={close} className="rounded-md border border-border px-4 py-2 text-sm">
              Skip for Now
            </button>
            <button
              type="button"
              disabled={saving}
              onClick={() => void apply()}
              className="rounded-md bg-primary px-4 py-2 text-sm text-primary-foreground disabled:opacity-60"
            >
              Apply Theme
            </button>
          </div>
        </Dialog.Content>
      </Dialog.Portal>
    </Dialog.Root>
  );
}
