import { act, render } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { CustomThemeProvider, useCustomTheme } from './CustomThemeProvider';
import { applyTheme, readStoredTheme } from './theme';

const classes = () => Array.from(document.documentElement.classList).sort();

beforeEach(() => {
  document.documentElement.className = 'overflow-clip';
  window.localStorage.clear();
});

describe('theme algorithm', () => {
  it.each<[string, 'light' | 'dark' | 'system', boolean, string[]]>([
    ['default', 'dark', false, ['dark']],
    ['default', 'light', true, ['light']],
    ['default', 'system', true, ['dark']],
    ['default', 'system', false, ['light']],
    ['caffiene', 'dark', false, ['dark', 'theme-caffiene']],
    ['sage-garden', 'system', false, ['light', 'theme-sage-garden']],
  ])('pattern %s, mode %s, system dark %s gives %j', (pattern, mode, prefersDark, expected) => {
    document.documentElement.classList.add('light', 'dark', 'theme-warm', 'theme-doom64');
    applyTheme(document.documentElement, pattern, mode, prefersDark);
    expect(classes()).toEqual(['overflow-clip', ...expected].sort());
  });

  it('reads the defaults from empty or broken storage', () => {
    expect(readStoredTheme(window.localStorage)).toEqual({ pattern: 'default', mode: 'dark' });
    window.localStorage.setItem('theme-mode', 'sepia');
    expect(readStoredTheme(window.localStorage).mode).toBe('dark');
  });
});

describe('CustomThemeProvider', () => {
  let dark = false;
  const listeners = new Set<() => void>();
  beforeEach(() => {
    dark = false;
    listeners.clear();
    vi.stubGlobal('matchMedia', (query: string) => ({
      get matches() {
        return dark;
      },
      media: query,
      addEventListener: (_: string, fn: () => void) => listeners.add(fn),
      removeEventListener: (_: string, fn: () => void) => listeners.delete(fn),
    }));
  });
  afterEach(() => vi.unstubAllGlobals());

  let api: ReturnType<typeof useCustomTheme> | undefined;
  function Probe() {
    api = useCustomTheme();
    return null;
  }

  it('starts dark with the default pattern, stores changes and toggles', () => {
    render(
      <CustomThemeProvider>
        <Probe />
      </CustomThemeProvider>,
    );
    expect(classes()).toEqual(['dark', 'overflow-clip']);
    act(() => api!.setThemePattern('bubblegum'));
    expect(classes()).toEqual(['dark', 'overflow-clip', 'theme-bubblegum']);
    act(() => api!.toggleTheme());
    expect(classes()).toEqual(['light', 'overflow-clip', 'theme-bubblegum']);
    expect([window.localStorage.getItem('theme-pattern'), window.localStorage.getItem('theme-mode')]).toEqual(['bubblegum', 'light']);
    act(() => api!.setThemeMode('system'));
    act(() => api!.toggleTheme());
    expect(api!.themeMode).toBe('dark');
  });

  it('follows the system colour scheme while the mode is "system"', () => {
    window.localStorage.setItem('theme-mode', 'system');
    render(
      <CustomThemeProvider>
        <Probe />
      </CustomThemeProvider>,
    );
    expect(classes()).toContain('light');
    dark = true;
    act(() => listeners.forEach((fn) => fn()));
    expect(classes()).toContain('dark');
    act(() => api!.setThemeMode('light'));
    expect(listeners.size).toBe(0);
  });

  it('throws its text outside the provider', () => {
    vi.spyOn(console, 'error').mockImplementation(() => {});
    const quiet = (event: ErrorEvent) => event.preventDefault();
    window.addEventListener('error', quiet);
    expect(() => render(<Probe />)).toThrow('useCustomTheme must be used within a CustomThemeProvider');
    window.removeEventListener('error', quiet);
  });
});
