// Writing a file the user names: the desktop's save dialog, then its file
// write (the web view drops blob downloads). Answers false when the dialog
// was cancelled. `mode` sets the new file's permission bits (0o600 for
// secrets).
import { invoke } from '@/desktop';

export async function saveTextFile(defaultPath: string, text: string, filter: { name: string; extensions: string[] }, mode?: number): Promise<boolean> {
  const path = await invoke<string | null>('plugin:dialog|save', { options: { defaultPath, filters: [filter] } });
  if (!path) return false;
  await invoke('plugin:fs|write_text_file', { path, data: text, ...(mode !== undefined ? { options: { mode } } : {}) });
  return true;
}
