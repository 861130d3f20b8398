// The editor's highlighting themes and the stored choice.
import { useCallback, useEffect, useState } from 'react';

export const EDITOR_THEMES = ['github-dark', 'vitesse-dark'] as const;
export type EditorTheme = (typeof EDITOR_THEMES)[number];

export const THEME_KEY = 'editor_theme';
const CHANGED = 'zx-editor-theme';

export function storedTheme(): EditorTheme {
  const value = window.localStorage.getItem(THEME_KEY);
  return (EDITOR_THEMES as readonly string[]).includes(value ?? '') ? (value as EditorTheme) : 'github-dark';
}

// The stored theme; every editor of the page follows a change.
export function useEditorTheme(): [EditorTheme, (theme: EditorTheme) => void] {
  const [theme, setTheme] = useState(storedTheme);
  useEffect(() => {
    const follow = () => setTheme(storedTheme());
    window.addEventListener(CHANGED, follow);
    return () => window.removeEventListener(CHANGED, follow);
  }, []);
  const choose = useCallback((next: EditorTheme) => {
    window.localStorage.setItem(THEME_KEY, next);
    window.dispatchEvent(new Event(CHANGED));
  }, []);
  return [theme, choose];
}
