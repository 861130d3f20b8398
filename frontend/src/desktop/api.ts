// The page API object that the desktop application adds to each of its own
// pages before their scripts run. Nothing outside src/desktop/ touches it.

export type Unlisten = () => void;

export interface DesktopEvent<T> {
  event: string;
  payload: T;
}

export interface DesktopPageApi {
  core: {
    invoke<T = unknown>(command: string, args?: Record<string, unknown>): Promise<T>;
  };
  event?: {
    listen<T = unknown>(event: string, handler: (event: DesktopEvent<T>) => void): Promise<Unlisten>;
  };
}

declare global {
  interface Window {
    __ZX__?: DesktopPageApi;
  }
}

export function desktopApi(): DesktopPageApi | undefined {
  if (typeof window === 'undefined') return undefined;
  const api = window.__ZX__;
  return api && typeof api.core?.invoke === 'function' ? api : undefined;
}

export function hasDesktop(): boolean {
  return desktopApi() !== undefined;
}

export function invoke<T = unknown>(command: string, args?: Record<string, unknown>): Promise<T> {
  const api = desktopApi();
  if (!api) return Promise.reject(new Error('The desktop application is not available'));
  return api.core.invoke<T>(command, args);
}

export async function listen<T = unknown>(event: string, handler: (payload: T) => void): Promise<Unlisten> {
  const api = desktopApi();
  if (!api?.event) return () => {};
  return api.event.listen<T>(event, (e) => handler(e.payload));
}
