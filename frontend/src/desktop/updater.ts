// The updater and process plugins, loaded by the page on first use.
import { invoke, listen } from '@/desktop';

export interface UpdateRecord {
  rid: number;
  version?: string;
  currentVersion?: string;
  date?: string;
  body?: string;
}

// What the updater reports while it downloads: the total first (null when the
// server does not say), then each piece as it arrives, then the end.
export type DownloadEvent =
  | { event: 'Started'; data: { contentLength?: number | null } }
  | { event: 'Progress'; data: { chunkLength: number } }
  | { event: 'Finished' };

// Answers the update record, or null when there is no update.
export async function checkForUpdate(): Promise<UpdateRecord | null> {
  const answer = await invoke<UpdateRecord | null>('plugin:updater|check', {});
  return answer && typeof answer === 'object' ? answer : null;
}

let nextChannel = 1;

// Runs an updater command that downloads, with its progress events going to
// `onEvent`. The desktop sends them to this page as "updater://download/<id>"
// for the channel id given in the call; the listener is in place before the
// call leaves and goes when it is answered.
async function withProgress(command: string, update: UpdateRecord, onEvent?: (event: DownloadEvent) => void): Promise<void> {
  if (!onEvent) {
    await invoke(command, { rid: update.rid });
    return;
  }
  const channel = nextChannel++;
  const unlisten = await listen<DownloadEvent>(`updater://download/${channel}`, onEvent);
  try {
    await invoke(command, { rid: update.rid, onEvent: channel });
  } finally {
    unlisten();
  }
}

export function download(update: UpdateRecord, onEvent?: (event: DownloadEvent) => void): Promise<void> {
  return withProgress('plugin:updater|download', update, onEvent);
}

export async function install(update: UpdateRecord): Promise<void> {
  await invoke('plugin:updater|install', { rid: update.rid });
}

export function downloadAndInstall(update: UpdateRecord, onEvent?: (event: DownloadEvent) => void): Promise<void> {
  return withProgress('plugin:updater|download_and_install', update, onEvent);
}

export async function relaunch(): Promise<void> {
  await invoke('plugin:process|restart');
}

// Download progress as the update screens show it. `announced` says whether
// the download gave its length; an announced length of 0 is complete at once.
export interface DownloadProgress {
  total: number;
  received: number;
  percent: number;
  announced?: boolean;
}

export const NO_PROGRESS: DownloadProgress = { total: 0, received: 0, percent: 0 };

export function applyDownloadEvent(state: DownloadProgress, event: DownloadEvent): DownloadProgress {
  switch (event.event) {
    case 'Started': {
      const length = event.data?.contentLength;
      const total = Number(length ?? 0);
      const announced = typeof length === 'number' && Number.isFinite(length) && length >= 0;
      return { total: Number.isFinite(total) && total > 0 ? total : 0, received: 0, percent: 0, announced };
    }
    case 'Progress': {
      const received = state.received + Number(event.data?.chunkLength ?? 0);
      // Without a known total there is no share to show until the end.
      const percent = state.total > 0 ? Math.min(Math.round((received / state.total) * 100), 100) : state.announced ? 100 : 0;
      return { ...state, received, percent };
    }
    case 'Finished':
      return { ...state, percent: 100 };
    default:
      return state;
  }
}
