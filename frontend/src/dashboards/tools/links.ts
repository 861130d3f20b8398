// Outside pages open in the default browser, and only web addresses do.
import { openExternalUrl } from '@/service';

export function isWebAddress(address: string): boolean {
  return /^https?:\/\/[^\s]+$/i.test(address);
}

export function openWebAddress(address: string): void {
  if (!isWebAddress(address)) {
    console.error(`Refused to open a non-web address: ${address}`);
    return;
  }
  openExternalUrl(address).catch((e: unknown) => console.error('Failed to open the address:', e));
}
