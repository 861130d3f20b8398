// A browser tab: the desktop places a native web view over the pane's
// content area; the pane keeps its bounds, history and zoom and shows the
// address bar and the error views.
import { useCallback, useEffect, useRef, useState } from 'react';
import { invoke, listen } from '@/desktop';
import { openExternalUrl } from '@/service';
import { normalizeAddress, recordVisit, zoomIn, zoomLabel, zoomOut, ZOOM_MAX, ZOOM_MIN, type History } from './browser-rules';

interface Bounds {
  x: number;
  y: number;
  width: number;
  height: number;
}

const BUTTON = 'rounded px-1.5 py-0.5 text-xs hover:bg-muted disabled:opacity-40';

export function BrowserPane({ sessionId, isActive, initialUrl }: { sessionId: string; isActive: boolean; initialUrl?: string }) {
  const [url, setUrl] = useState(initialUrl ?? '');
  const [displayUrl, setDisplayUrl] = useState(initialUrl ?? '');
  const [isLoading, setIsLoading] = useState(false);
  const [isFavorite, setIsFavorite] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [webviewCreated, setCreated] = useState(false);
  const [history, setHistory] = useState<History>(initialUrl ? { entries: [initialUrl], index: 0 } : { entries: [], index: -1 });
  const [zoom, setZoom] = useState(1);
  const [copied, setCopied] = useState(false);
  const content = useRef<HTMLDivElement>(null);
  const address = useRef<HTMLInputElement>(null);
  const stepping = useRef(false);
  const created = useRef(false);
  const creating = useRef<Promise<unknown> | null>(null);
  const activeRef = useRef(isActive);
  activeRef.current = isActive;
  created.current = webviewCreated;

  const bounds = (): Bounds => {
    const r = content.current?.getBoundingClientRect();
    return { x: r?.left ?? 0, y: r?.top ?? 0, width: r?.width ?? 0, height: r?.height ?? 0 };
  };

  // One web view per pane: an address given while it is being made waits
  // for it, and is then loaded into it.
  const create = useCallback(async (target: string) => {
    const made = invoke('create_browser_webview', { sessionId, initialUrl: target, ...bounds() });
    creating.current = made;
    try {
      await made;
    } finally {
      if (creating.current === made) creating.current = null;
    }
    created.current = true;
    setCreated(true);
  }, [sessionId]);

  const navigate = useCallback(async (target: string) => {
    setUrl(target);
    setDisplayUrl(target);
    setIsLoading(true);
    setError(null);
    try {
      while (creating.current) await creating.current.catch(() => {});
      if (created.current) {
        await invoke('browser_navigate', { sessionId, url: target });
      } else {
        await create(target);
      }
    } catch (e) {
      console.error('Navigation failed:', e);
      setIsLoading(false);
      setError(`Navigation failed: ${String(e instanceof Error ? e.message : e)}`);
    }
  }, [sessionId, create]);

  // The first navigation of a pane opened with an address.
  useEffect(() => {
    if (!initialUrl) return;
    const timer = setTimeout(() => void navigate(initialUrl), 100);
    return () => clearTimeout(timer);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  // Address and loading events of this pane.
  useEffect(() => {
    let live = true;
    const stops: (() => void)[] = [];
    const keep = (p: Promise<() => void>) => void p.then((stop) => (live ? stops.push(stop) : stop()));
    keep(
      listen<{ session_id: string; url: string }>('browser-url-changed', (e) => {
        if (e.session_id !== sessionId) return;
        setUrl(e.url);
        setDisplayUrl(e.url);
        const wasStepping = stepping.current;
        stepping.current = false;
        setHistory((h) => recordVisit(h, e.url, wasStepping));
      }),
    );
    keep(
      listen<{ session_id: string; is_loading: boolean }>('browser-loading', (e) => {
        if (e.session_id !== sessionId) return;
        setIsLoading(e.is_loading);
        setError(null);
      }),
    );
    return () => {
      live = false;
      stops.forEach((s) => s());
    };
  }, [sessionId]);

  // Placement while active; hidden (moved off the window) while not.
  useEffect(() => {
    if (!webviewCreated) return;
    if (!isActive) {
      invoke('hide_browser_webview', { sessionId }).catch((e: unknown) => console.error('Failed to toggle webview visibility:', e));
      return;
    }
    const place = () => invoke('update_browser_bounds', { sessionId, ...bounds() }).catch((e: unknown) => console.error('Failed to toggle webview visibility:', e));
    void place().then(() => invoke('show_browser_webview', { sessionId }).catch((e: unknown) => console.error('Failed to toggle webview visibility:', e)));
    const observer = new ResizeObserver(() => void place());
    if (content.current) observer.observe(content.current);
    window.addEventListener('resize', place);
    window.addEventListener('scroll', place, true);
    return () => {
      observer.disconnect();
      window.removeEventListener('resize', place);
      window.removeEventListener('scroll', place, true);
    };
  }, [isActive, webviewCreated, sessionId]);

  // The web view goes with the pane.
  useEffect(
    () => () => {
      if (created.current) invoke('close_browser_webview', { sessionId }).catch((e: unknown) => console.error('Failed to close webview:', e));
    },
    [sessionId],
  );

  const back = () => {
    if (history.index <= 0) return;
    stepping.current = true;
    setHistory((h) => ({ ...h, index: h.index - 1 }));
    invoke('browser_go_back', { sessionId }).catch((e: unknown) => {
      console.error('Failed to go back:', e);
      stepping.current = false;
    });
  };
  const forward = () => {
    if (history.index >= history.entries.length - 1) return;
    stepping.current = true;
    setHistory((h) => ({ ...h, index: h.index + 1 }));
    invoke('browser_go_forward', { sessionId }).catch((e: unknown) => {
      console.error('Failed to go forward:', e);
      stepping.current = false;
    });
  };
  const reload = () => {
    if (!url) return;
    setIsLoading(true);
    invoke('browser_reload', { sessionId }).catch((e: unknown) => {
      setIsLoading(false);
      setError(`Reload failed: ${String(e instanceof Error ? e.message : e)}`);
    });
  };
  const setZoomTo = (next: number, what: string) => {
    if (!created.current) return;
    setZoom(next);
    invoke('browser_set_zoom', { sessionId, zoomLevel: next }).catch((e: unknown) => console.error(what, e));
  };
  const devtools = () => {
    if (!created.current) return;
    invoke('browser_open_devtools', { sessionId }).catch((e: unknown) => console.error('Failed to open devtools:', e));
  };
  const restart = async () => {
    const target = url || displayUrl;
    if (created.current) await invoke('close_browser_webview', { sessionId }).catch(() => {});
    created.current = false;
    setCreated(false);
    setIsLoading(true);
    setError(null);
    await new Promise((r) => setTimeout(r, 100));
    if (!target) {
      setIsLoading(false);
      return;
    }
    try {
      await create(target);
      setUrl(target);
      setDisplayUrl(target);
      setError(null);
    } catch (e) {
      setIsLoading(false);
      setError(`Failed to restart browser: ${String(e instanceof Error ? e.message : e)}`);
    }
  };

  // The pane's keys while it is active: taken before anything else on the
  // page sees them (the application's own reload and drawer keys included).
  const latest = useRef({ reload, setZoomTo, devtools, zoom });
  latest.current = { reload, setZoomTo, devtools, zoom };
  useEffect(() => {
    if (!isActive) return;
    const onKey = (event: KeyboardEvent) => {
      const mod = event.metaKey || event.ctrlKey;
      const k = event.key;
      const { reload: r, setZoomTo: z, devtools: d, zoom: current } = latest.current;
      let handled = true;
      if (mod && (k === 'l' || k === 'L')) {
        address.current?.focus();
        address.current?.select();
      } else if (mod && (k === 'r' || k === 'R')) r();
      else if (mod && (k === '+' || k === '=')) z(zoomIn(current), 'Failed to zoom in:');
      else if (mod && k === '-') z(zoomOut(current), 'Failed to zoom out:');
      else if (mod && k === '0') z(1, 'Failed to reset zoom:');
      else if (k === 'F12') d();
      else handled = false;
      if (!handled) return;
      event.preventDefault();
      event.stopImmediatePropagation();
    };
    window.addEventListener('keydown', onKey, true);
    return () => window.removeEventListener('keydown', onKey, true);
  }, [isActive]);

  const submit = () => {
    const target = normalizeAddress(displayUrl);
    if (target) void navigate(target);
  };

  return (
    <div className="flex h-full flex-col" data-browser-pane={sessionId}>
      <div className="flex items-center gap-1 border-b border-border px-2 py-1">
        <button type="button" title="Back" aria-label="Back" className={BUTTON} disabled={history.index <= 0} onClick={back}>
          ←
        </button>
        <button type="button" title="Forward" aria-label="Forward" className={BUTTON} disabled={history.index >= history.entries.length - 1} onClick={forward}>
          →
        </button>
        <button type="button" title="Refresh (⌘R)" aria-label="Refresh" className={BUTTON} onClick={reload}>
          {isLoading ? '◌' : '↻'}
        </button>
        <button type="button" title={isFavorite ? 'Remove from favorites' : 'Add to favorites'} className={BUTTON} onClick={() => setIsFavorite((f) => !f)}>
          {isFavorite ? '★' : '☆'}
        </button>
        <div className="relative flex-1">
          <input
            ref={address}
            aria-label="Address"
            className="w-full rounded border border-border bg-background px-2 py-0.5 text-xs"
            placeholder="Enter URL or search..."
            value={displayUrl}
            onChange={(e) => setDisplayUrl(e.target.value)}
            onFocus={(e) => e.target.select()}
            onKeyDown={(e) => {
              if (e.key === 'Enter') submit();
            }}
          />
          {displayUrl && (
            <button type="button" aria-label="Clear address" className="absolute right-1 top-0.5 text-xs" onClick={() => setDisplayUrl('')}>
              ×
            </button>
          )}
        </div>
        <button type="button" title="Zoom out (⌘-)" aria-label="Zoom out" className={BUTTON} disabled={!webviewCreated || zoom <= ZOOM_MIN} onClick={() => setZoomTo(zoomOut(zoom), 'Failed to zoom out:')}>
          −
        </button>
        <button type="button" title="Reset zoom (⌘0)" aria-label="Reset zoom" className={BUTTON} disabled={!webviewCreated} onClick={() => setZoomTo(1, 'Failed to reset zoom:')}>
          {zoomLabel(zoom)}
        </button>
        <button type="button" title="Zoom in (⌘+)" aria-label="Zoom in" className={BUTTON} disabled={!webviewCreated || zoom >= ZOOM_MAX} onClick={() => setZoomTo(zoomIn(zoom), 'Failed to zoom in:')}>
          +
        </button>
        <button
          type="button"
          title={copied ? 'Copied!' : 'Copy URL'}
          className={BUTTON}
          onClick={() => {
            void navigator.clipboard?.writeText(url);
            setCopied(true);
            setTimeout(() => setCopied(false), 2000);
          }}
        >
          {copied ? 'Copied!' : '⧉'}
        </button>
        <button type="button" title="Open in external browser" className={BUTTON} onClick={() => void openExternalUrl(url).catch((e: unknown) => console.error(e))}>
          ↗
        </button>
        <button type="button" title="Open DevTools (F12)" className={BUTTON} disabled={!webviewCreated} onClick={devtools}>
          ⚙
        </button>
      </div>
      <div ref={content} className="relative min-h-0 flex-1" data-browser-content>
        {error && (
          <div className="flex h-full flex-col items-center justify-center gap-2 text-sm">
            <p className="font-semibold">Connection Failed</p>
            <p className="text-muted-foreground">{error}</p>
            <div className="flex gap-2">
              <button type="button" className="rounded border border-border px-2 py-0.5" onClick={() => void navigate(url)}>
                Retry
              </button>
              <button type="button" className="rounded border border-border px-2 py-0.5" onClick={() => void restart()}>
                Restart Browser
              </button>
            </div>
          </div>
        )}
        {!error && !webviewCreated && !url && (
          <div className="flex h-full flex-col items-center justify-center gap-1 text-sm text-muted-foreground">
            <p>Enter a URL to get started</p>
            <p className="text-xs">Type a URL in the address bar above and press Enter</p>
          </div>
        )}
      </div>
    </div>
  );
}
