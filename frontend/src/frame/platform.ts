// The platform the window's controls are drawn for.
import { invoke } from '@/desktop';

export type Platform = 'macos' | 'windows' | 'linux';

const LINUX_LIKE = new Set(['linux', 'freebsd', 'dragonfly', 'netbsd', 'openbsd', 'solaris']);

export function platformOf(name: unknown): Platform {
  if (name === 'macos') return 'macos';
  if (typeof name === 'string' && LINUX_LIKE.has(name)) return 'linux';
  return 'windows';
}

export async function readPlatform(): Promise<Platform> {
  try {
    return platformOf(await invoke<string>('plugin:os|platform'));
  } catch {
    return 'windows';
  }
}

// Whether the page draws its own window buttons. On macOS it never does: the system's buttons
// show over the bar. Elsewhere only when the system draws no frame of its own around the window
// (a window manager's decorations bring their own buttons).
export function pageDrawsWindowControls(platform: Platform, systemDecorated: boolean): boolean {
  return platform !== 'macos' && !systemDecorated;
}

// Whether the system decorates the window; false when the window cannot tell.
export async function readSystemDecorated(): Promise<boolean> {
  return (await windowCall<boolean>('is_decorated')) === true;
}

// A window call that fails is logged, nothing else.
export function windowCall<T = unknown>(command: string): Promise<T | undefined> {
  return invoke<T>(`plugin:window|${command}`, { label: 'main' }).catch((error: unknown) => {
    console.error(`Window call ${command} failed:`, error);
    return undefined;
  });
}
