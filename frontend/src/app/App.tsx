import { createHashRouter, RouterProvider, type RouteObject } from 'react-router-dom';
import { appRoutes } from './routes/routeTable';
import { Shell } from './Shell';

export function rootRoutes(): RouteObject[] {
  return [{ path: '/', element: <Shell />, children: appRoutes() }];
}

const router = createHashRouter(rootRoutes());

export function App() {
  return <RouterProvider router={router} />;
}
