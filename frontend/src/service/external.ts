import { errorMemberOrStatus } from './failures';
import { path, serviceUrl } from './paths';
import { readJsonOrText, send } from './request';

// The schemes the default browser may be handed; cluster data can hold any text.
const OPENABLE = new Set(['http:', 'https:', 'mailto:']);

// Opens an address in the system's default browser, through the service.
export async function openExternalUrl(address: string): Promise<unknown> {
  let scheme = '';
  try {
    scheme = new URL(address).protocol;
  } catch {
    // Not an absolute address.
  }
  if (!OPENABLE.has(scheme)) throw new Error(`Refused to open ${address}: only http, https and mailto addresses open outside`);
  const response = await send('bridge', serviceUrl(`/externalUrl?url=${encodeURIComponent(address)}`), {
    headers: { Accept: 'application/json' },
  });
  if (!response.ok) throw await errorMemberOrStatus(response, 'Failed to open external URL');
  return readJsonOrText(response);
}

// Runs a command in a new terminal window for the cluster.
export async function runExternalCommand(cluster: string, command: string): Promise<unknown> {
  const response = await send('bridge', serviceUrl(path`/cluster/${cluster}/externalShell`), {
    method: 'POST',
    headers: { Accept: 'application/json' },
    json: { command },
  });
  if (!response.ok) throw await errorMemberOrStatus(response, 'Failed to run external shell command');
  return readJsonOrText(response);
}
