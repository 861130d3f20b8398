// The theme algorithm: the root element carries "light" or "dark" and, for
// every pattern but "default", "theme-<id>".
import { THEME_MODE_KEY, THEME_PATTERN_KEY, THEME_PATTERNS, type ThemeMode } from './patterns';

export function applyTheme(root: HTMLElement, pattern: string, mode: ThemeMode, prefersDark: boolean): void {
  root.classList.remove('light', 'dark', ...THEME_PATTERNS.map((p) => `theme-${p.id}`));
  root.classList.add(mode === 'system' ? (prefersDark ? 'dark' : 'light') : mode);
  if (pattern !== 'default') root.classList.add(`theme-${pattern}`);
}

function isMode(value: string | null): value is ThemeMode {
  return value === 'light' || value === 'dark' || value === 'system';
}

export function readStoredTheme(storage: Storage): { pattern: string; mode: ThemeMode } {
  const mode = storage.getItem(THEME_MODE_KEY);
  return { pattern: storage.getItem(THEME_PATTERN_KEY) ?? 'default', mode: isMode(mode) ? mode : 'dark' };
}

export function nextToggledMode(mode: ThemeMode): ThemeMode {
  return mode === 'dark' ? 'light' : 'dark';
}

export const DARK_QUERY = '(prefers-color-scheme: dark)';
