// Local-storage values of the cluster selection. A JSON value that does not
// parse is removed and read as empty.

export function readJson<T>(key: string, fallback: T): T {
  const text = window.localStorage.getItem(key);
  if (text === null) return fallback;
  try {
    return JSON.parse(text) as T;
  } catch {
    window.localStorage.removeItem(key);
    return fallback;
  }
}

export function writeJson(key: string, value: unknown): void {
  try {
    window.localStorage.setItem(key, JSON.stringify(value));
  } catch (error) {
    console.error(`Failed to store ${key}:`, error);
  }
}

export const CURRENT_CONTEXT_KEY = 'current-kube-context';
export const REFRESH_INTERVAL_KEY = 'refresh_interval';
export const FULL_WIDTH_KEY = 'full-width';
export const SELECTED_WORKSPACE_KEY = 'selected-workspace';
export const WORKSPACE_CACHE_KEY = 'workspace-cache';
export const VIEW_MODE_KEY = 'view-mode';
export const HOME_RELOADED_KEY = 'zephranox_home_reloaded';
export const HOME_WORKSPACE = 'home';
export const DEFAULT_REFRESH_INTERVAL = 50000;

// The namespaces typed by a user who may not list them, per cluster.
export const typedNamespacesKey = (cluster: string) => `typed-namespaces.${cluster}`;
export const pinnedKey = (workspace: string) => `${workspace}.pinned-clusters`;
export const recentKey = (workspace: string) => `${workspace}.recent-connected-clusters`;
