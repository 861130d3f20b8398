// The title bar's page title: the title of the route that holds the address.
import { routeTitle } from '@/app/routes/routeTable';
import type { PageTitle } from '@/shared/routes';

export type { PageTitle } from '@/shared/routes';

export function pageTitle(path: string): PageTitle {
  if (path === '') return [];
  const title = routeTitle(path);
  if (title) return title;
  // Addresses no route holds.
  if (path.startsWith('/settings/')) return ['Settings'];
  if (path.startsWith('/dashboard/')) return path.includes('/explore') ? ['Explore'] : ['Dashboard'];
  return ['Unknown'];
}
