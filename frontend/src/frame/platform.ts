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

// A window call that fails is logged, nothing else.
export function windowCall<T = unknown>(command: string): Promise<T | undefined> {
  return invoke<T>(`plugin:window|${command}`, { label: 'main' }).catch((error: unknown) => {
    console.error(`Window call ${command} failed:`, error);
    return undefined;
  });
}
