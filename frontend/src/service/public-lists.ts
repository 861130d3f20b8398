// The public lists the assistant's screens read on the bridge road: the
// model catalogue and the MCP server marketplace.
import { bridgeFetch } from '@/desktop';
import { MCP_MARKETPLACE_URL, MODEL_CATALOGUE_URL } from '@/shared/addresses';

// The catalogue's "data" list; a reply without one fails with "Unexpected API response format".
export async function readModelCatalogue(): Promise<unknown[]> {
  const response = await bridgeFetch(MODEL_CATALOGUE_URL, { headers: { Accept: 'application/json' } });
  if (!response.ok) throw new Error(`Failed to fetch LLMs: ${response.status}`);
  const body = (await response.json()) as { data?: unknown };
  if (!Array.isArray(body?.data)) throw new Error('Unexpected API response format');
  return body.data;
}

export async function readMcpMarketplace(): Promise<unknown[]> {
  const response = await bridgeFetch(MCP_MARKETPLACE_URL, { headers: { Accept: 'application/json' } });
  if (!response.ok) throw new Error(`Failed to fetch the marketplace: ${response.status}`);
  const body = (await response.json()) as { servers?: unknown };
  return Array.isArray(body?.servers) ? body.servers : [];
}
