export interface ThemePattern {
  id: string;
  name: string;
  description: string;
  preview: string;
}

export const THEME_PATTERNS: readonly ThemePattern[] = [
  { id: 'default', name: 'Default', description: 'Clean and contemporary', preview: '#232531' },
  { id: 'modern-purple', name: 'Modern Purple', description: 'Vibrant purple accents', preview: '#7033ff' },
  { id: 'warm', name: 'Warm Earth', description: 'Cozy earth tones', preview: '#644a40' },
  { id: 'brutalist', name: 'Neo Brutalism', description: 'Bold and sharp', preview: '#ff3333' },
  { id: 'vercel', name: 'Vercel', description: 'Minimalist black & white', preview: '#000000' },
  { id: 'perpetuity', name: 'Perpetuity', description: 'Teal monospace retro', preview: '#06858e' },
  { id: 'tangerine', name: 'Tangerine', description: 'Warm orange and blue', preview: '#e05d38' },
  { id: 'supabase', name: 'Supabase', description: 'Fresh green aesthetic', preview: '#72e3ad' },
  { id: 'bubblegum', name: 'Bubblegum', description: 'Playful pink and cyan', preview: '#d04f99' },
  { id: 'caffiene', name: 'Caffiene', description: 'Coffee-inspired browns', preview: '#644a40' },
  { id: 'doom64', name: 'Doom 64', description: 'Retro game aesthetic', preview: '#b71c1c' },
  { id: 'mono', name: 'Mono', description: 'Minimalist grayscale', preview: '#737373' },
  { id: 'sage-garden', name: 'Sage Garden', description: 'Natural green tones', preview: '#7c9082' },
  { id: 'claude', name: 'Claude', description: 'Warm earthy aesthetic', preview: '#d66a3c' },
  { id: 'darkmatter', name: 'Dark Matter', description: 'Deep space theme', preview: '#d66a40' },
  { id: 'notebook', name: 'Notebook', description: 'Paper-like aesthetic', preview: '#8a7968' },
];

export type ThemeMode = 'light' | 'dark' | 'system';

export const THEME_PATTERN_KEY = 'theme-pattern';
export const THEME_MODE_KEY = 'theme-mode';
export const THEME_SET_KEY = 'theme_set';
