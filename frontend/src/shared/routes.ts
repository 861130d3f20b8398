// A feature's routes. Each feature folder lists its own in its routes.tsx; the
// route table (app/routes) collects them and hangs them in their sections.
import type { ComponentType } from 'react';

// The title bar's page title. A title [A, B] is drawn "A - B" with B dimmed.
export type PageTitle = [string] | [string, string] | [];

// The address's parameters, decoded.
export type RouteParams = Readonly<Record<string, string | undefined>>;

// Where a route hangs: under "/", under the dashboard frame ("/dashboard/…")
// or under the settings ("/settings/…").
export type RouteSection = 'root' | 'dashboard' | 'settings';

export interface FeatureRoute {
  section: RouteSection;
  // The address below its section; none for the section's own address.
  path?: string;
  title: PageTitle | ((params: RouteParams) => PageTitle);
  // The screen, loaded on the first visit. A route without one renders
  // nothing, as an unknown address does, until its feature builds it.
  screen?: () => Promise<ComponentType>;
}
