import { createContext, useCallback, useContext, useLayoutEffect, useMemo, useState, type ReactNode } from 'react';
import { THEME_MODE_KEY, THEME_PATTERN_KEY, type ThemeMode } from './patterns';
import { applyTheme, DARK_QUERY, nextToggledMode, readStoredTheme } from './theme';

export interface CustomThemeValue {
  themePattern: string;
  themeMode: ThemeMode;
  setThemePattern(id: string): void;
  setThemeMode(mode: ThemeMode): void;
  toggleTheme(): void;
}

const CustomThemeContext = createContext<CustomThemeValue | null>(null);

function media(): MediaQueryList | undefined {
  return typeof window.matchMedia === 'function' ? window.matchMedia(DARK_QUERY) : undefined;
}

export function CustomThemeProvider({ children }: { children: ReactNode }) {
  const [{ pattern, mode }, setTheme] = useState(() => readStoredTheme(window.localStorage));

  useLayoutEffect(() => {
    const query = media();
    const apply = () => applyTheme(document.documentElement, pattern, mode, query?.matches ?? false);
    apply();
    if (mode !== 'system' || !query) return;
    query.addEventListener('change', apply);
    return () => query.removeEventListener('change', apply);
  }, [pattern, mode]);

  const setThemePattern = useCallback((id: string) => {
    window.localStorage.setItem(THEME_PATTERN_KEY, id);
    setTheme((t) => ({ ...t, pattern: id }));
  }, []);
  const setThemeMode = useCallback((next: ThemeMode) => {
    window.localStorage.setItem(THEME_MODE_KEY, next);
    setTheme((t) => ({ ...t, mode: next }));
  }, []);
  const toggleTheme = useCallback(() => setThemeMode(nextToggledMode(mode)), [mode, setThemeMode]);

  const value = useMemo(
    () => ({ themePattern: pattern, themeMode: mode, setThemePattern, setThemeMode, toggleTheme }),
    [pattern, mode, setThemePattern, setThemeMode, toggleTheme],
  );
  return <CustomThemeContext.Provider value={value}>{children}</CustomThemeContext.Provider>;
}

export function useCustomTheme(): CustomThemeValue {
  const value = useContext(CustomThemeContext);
  if (!value) throw new Error('useCustomTheme must be used within a CustomThemeProvider');
  return value;
}
