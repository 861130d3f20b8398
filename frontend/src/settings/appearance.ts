// How the stored font family reaches the page: the style variable, and the
// embedded faces of a web font, loaded once on demand.
import inter from './fonts/inter.css?url';
import lato from './fonts/lato.css?url';
import montserrat from './fonts/montserrat.css?url';
import openSans from './fonts/open-sans.css?url';
import poppins from './fonts/poppins.css?url';
import roboto from './fonts/roboto.css?url';
import sourceSansPro from './fonts/source-sans-pro.css?url';

export const DEFAULT_FONT = 'DM Sans';
export const DEFAULT_FONT_SIZE = 14;

// The web fonts, each served from the application's own assets.
export const WEB_FONTS: Readonly<Record<string, string>> = {
  Inter: inter,
  Roboto: roboto,
  Poppins: poppins,
  'Open Sans': openSans,
  Lato: lato,
  Montserrat: montserrat,
  'Source Sans Pro': sourceSansPro,
};

export const FONT_FAMILIES: readonly { value: string; label: string; kind: 'embedded' | 'web' | 'system' }[] = [
  { value: 'DM Sans', label: 'DM Sans (Default)', kind: 'embedded' },
  ...Object.keys(WEB_FONTS).map((value) => ({ value, label: value, kind: 'web' as const })),
  { value: 'system-ui', label: 'System UI', kind: 'system' },
  { value: '-apple-system', label: 'Apple System', kind: 'system' },
  { value: 'Segoe UI', label: 'Segoe UI', kind: 'system' },
  { value: 'Arial', label: 'Arial', kind: 'system' },
  { value: 'Helvetica', label: 'Helvetica', kind: 'system' },
  { value: 'Times New Roman', label: 'Times New Roman', kind: 'system' },
  { value: 'Georgia', label: 'Georgia', kind: 'system' },
  { value: 'Courier New', label: 'Courier New (Monospace)', kind: 'system' },
];

export function fontFamilyCss(family: string): string {
  switch (family) {
    case 'system-ui':
      return 'system-ui, -apple-system, BlinkMacSystemFont, "Segoe UI", Roboto, sans-serif';
    case '-apple-system':
      return '-apple-system, BlinkMacSystemFont, "Segoe UI", Roboto, sans-serif';
    case 'Courier New':
      return '"Courier New", Courier, monospace';
    case 'Times New Roman':
      return '"Times New Roman", Times, serif';
    case DEFAULT_FONT:
      // The embedded face is registered as "DM Sans Variable".
      return '"DM Sans Variable", "DM Sans", sans-serif';
    default:
      return `"${family}", sans-serif`;
  }
}

export const webFontId = (family: string) => `google-font-${family.toLowerCase().replace(/ /g, '-')}`;

// Sets the page's font variable, adding the web font's style sheet once.
export function applyFontFamily(family: string, doc: Document = document): void {
  doc.documentElement.style.setProperty('--font-family', fontFamilyCss(family));
  const sheet = WEB_FONTS[family];
  if (!sheet || doc.getElementById(webFontId(family))) return;
  const link = doc.createElement('link');
  link.id = webFontId(family);
  link.rel = 'stylesheet';
  link.href = sheet;
  doc.head.appendChild(link);
}
