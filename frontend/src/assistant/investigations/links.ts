// Links in the assistant's Markdown open in the browser, and only http(s) ones.
import { openExternalUrl } from '@/service';

export function openSafeLink(href: string): void {
  if (/^https?:\/\//i.test(href)) void openExternalUrl(href).catch((e: unknown) => console.error(e));
}
