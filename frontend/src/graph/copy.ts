// Copies a text to the clipboard; with a notice, shows it for 2 seconds once copied.
import { toast, type ToastInput } from '@/shared/notices/use-toast';

export async function copyText(text: string, notice?: ToastInput): Promise<boolean> {
  try {
    await navigator.clipboard.writeText(text);
  } catch (e) {
    console.error('copy to clipboard', e);
    return false;
  }
  if (notice) {
    const shown = toast(notice);
    setTimeout(() => shown.dismiss(), 2000);
  }
  return true;
}
