// The route table: every feature's routes, hung in their sections. A route
// whose screen is not built yet renders nothing, as an unknown address does.
import { lazy, Suspense, type ComponentType, type LazyExoticComponent } from 'react';
import { matchRoutes, Outlet, type RouteObject } from 'react-router-dom';
import { routes as assistant } from '@/assistant/routes';
import { routes as clusters } from '@/clusters/routes';
import { routes as editor } from '@/editor/routes';
import { DashboardFrame } from '@/frame/DashboardFrame';
import { routes as frame } from '@/frame/routes';
import { routes as helm } from '@/helm/routes';
import { routes as investigations } from '@/investigations/routes';
import { routes as monitoring } from '@/monitoring/routes';
import { routes as portforwards } from '@/portforwards/routes';
import { routes as resources } from '@/resources/routes';
import { routes as security } from '@/security/routes';
import { routes as settings } from '@/settings/routes';
import type { FeatureRoute, PageTitle, RouteSection } from '@/shared/routes';

// One entry per feature folder, sorted by name.
const FEATURE_ROUTES: readonly FeatureRoute[] = [
  ...assistant,
  ...clusters,
  ...editor,
  ...frame,
  ...helm,
  ...investigations,
  ...monitoring,
  ...portforwards,
  ...resources,
  ...security,
  ...settings,
];

// What each route object carries in its handle.
export interface RouteHandle {
  title: FeatureRoute['title'];
  screen?: FeatureRoute['screen'];
}

// One lazy component per screen, made once so that a screen loads once.
const SCREENS = new Map<FeatureRoute, LazyExoticComponent<ComponentType>>(
  FEATURE_ROUTES.flatMap((route) => {
    const load = route.screen;
    return load ? [[route, lazy(async () => ({ default: await load() }))] as const] : [];
  }),
);

function routeObject(route: FeatureRoute): RouteObject {
  const Screen = SCREENS.get(route);
  const element = Screen ? (
    <Suspense fallback={null}>
      <Screen />
    </Suspense>
  ) : null;
  const handle: RouteHandle = { title: route.title, ...(route.screen ? { screen: route.screen } : {}) };
  return route.path === undefined ? { index: true, element, handle } : { path: route.path, element, handle };
}

const inSection = (section: RouteSection) => FEATURE_ROUTES.filter((route) => route.section === section).map(routeObject);

export function appRoutes(): RouteObject[] {
  return [
    ...inSection('root'),
    { path: 'dashboard', element: <DashboardFrame />, children: inSection('dashboard') },
    { path: 'settings', element: <Outlet />, children: inSection('settings') },
    { path: '*', element: null },
  ];
}

const TITLED: RouteObject[] = [{ path: '/', children: appRoutes() }];

// The title of the route that holds the address; undefined when none does.
export function routeTitle(path: string): PageTitle | undefined {
  const match = matchRoutes(TITLED, path)?.at(-1);
  const handle = match?.route.handle as RouteHandle | undefined;
  if (!match || !handle) return undefined;
  return typeof handle.title === 'function' ? handle.title(match.params) : handle.title;
}
