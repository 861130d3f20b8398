// The network diagnostics' probes: one GET, answered as whether it had a 2xx status.
import { bridgeFetch } from '@/desktop';

export async function probe(url: string, timeoutMs = 5000): Promise<boolean> {
  const controller = new AbortController();
  const timer = setTimeout(() => controller.abort(), timeoutMs);
  try {
    const response = await bridgeFetch(url, { headers: { Accept: 'application/json' }, signal: controller.signal });
    return response.ok;
  } catch {
    return false;
  } finally {
    clearTimeout(timer);
  }
}
