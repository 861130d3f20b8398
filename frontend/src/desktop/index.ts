// The one road to the desktop application: its commands, its events and the
// two HTTP roads (the page's bridged fetch and the HTTP plugin).
export { desktopApi, hasDesktop, invoke, listen, type DesktopPageApi, type Unlisten } from './api';
export { pluginFetch, REQUEST_CANCELLED } from './plugin-fetch';

// The page's global fetch. In the desktop application's own pages the fetch
// bridge replaces it, so the desktop performs the request.
export function bridgeFetch(input: string | URL, init?: RequestInit): Promise<Response> {
  return window.fetch(input, init);
}
