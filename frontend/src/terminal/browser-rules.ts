// The browser pane's rules that need no page: address normalisation, the
// history rule and the zoom limits.

export const SEARCH_ADDRESS = 'https://duckduckgo.com/?q=';

const LOOPBACK = /^(localhost|127\.0\.0\.1|\[::1\])(?=$|[:/?#])/i;

// What the address bar's text opens: an http(s) address as it is; a
// loopback host with "http://"; another host (a text with a dot) with
// "https://"; anything else is a web search. Empty text opens nothing.
export function normalizeAddress(text: string): string | null {
  const trimmed = text.trim();
  if (!trimmed) return null;
  if (/^https?:\/\//i.test(trimmed)) return trimmed;
  if (LOOPBACK.test(trimmed)) return `http://${trimmed}`;
  if (trimmed.includes('.') && !/\s/.test(trimmed)) return `https://${trimmed}`;
  return `${SEARCH_ADDRESS}${encodeURIComponent(trimmed)}`;
}

export interface History {
  entries: string[];
  index: number;
}

// An address the pane reports. A back or forward step in progress keeps the
// history as it is; otherwise, unless the current entry is this address,
// the entries after the current one go and the address is added (not twice
// at the end), and the index moves to the end.
export function recordVisit(history: History, url: string, stepping: boolean): History {
  if (stepping) return history;
  if (history.entries[history.index] === url) return history;
  const kept = history.entries.slice(0, history.index + 1);
  if (kept[kept.length - 1] !== url) kept.push(url);
  return { entries: kept, index: kept.length - 1 };
}

export const ZOOM_MIN = 0.25;
export const ZOOM_MAX = 3;

export function zoomIn(zoom: number): number {
  return Math.min(round(zoom + 0.1), ZOOM_MAX);
}

export function zoomOut(zoom: number): number {
  return Math.max(round(zoom - 0.1), ZOOM_MIN);
}

export function zoomLabel(zoom: number): string {
  return `${Math.round(zoom * 100)}%`;
}

function round(value: number): number {
  return Math.round(value * 100) / 100;
}
