// The updater and process plugins, loaded by the page on first use.
import { invoke } from '@/desktop';

export interface UpdateRecord {
  rid: number;
  version?: string;
  currentVersion?: string;
  date?: string;
  body?: string;
}

// Answers the update record, or null when there is no update.
export async function checkForUpdate(): Promise<UpdateRecord | null> {
  const answer = await invoke<UpdateRecord | null>('plugin:updater|check', {});
  return answer && typeof answer === 'object' ? answer : null;
}

export async function downloadAndInstall(update: UpdateRecord): Promise<void> {
  await invoke('plugin:updater|download_and_install', { rid: update.rid });
}

export async function relaunch(): Promise<void> {
  await invoke('plugin:process|restart');
}
