// The settings screens (the kubeconfig settings come with the clusters).
import type { ComponentType } from 'react';
import type { FeatureRoute } from '@/shared/routes';

const screen = (path: string | undefined, title: string, load?: () => Promise<ComponentType>): FeatureRoute => ({
  section: 'settings',
  ...(path === undefined ? {} : { path }),
  title: [title],
  ...(load ? { screen: load } : {}),
});

const general = async () => (await import('./GeneralScreen')).GeneralScreen;

export const routes: FeatureRoute[] = [
  screen(undefined, 'Settings', general),
  screen('general', 'General', general),
  screen('appearance', 'Appearance', async () => (await import('./AppearanceScreen')).AppearanceScreen),
  screen('shortcuts', 'Shortcuts', async () => (await import('./ShortcutsScreen')).ShortcutsScreen),
  screen('support', 'Support', async () => (await import('./SupportScreen')).SupportScreen),
  screen('networks', 'Network Diagnosis', async () => (await import('./NetworkScreen')).NetworkScreen),
  screen('updates', 'Updates', async () => (await import('./UpdatesScreen')).UpdatesScreen),
  screen('imagescans', 'Image Scans', async () => (await import('./ImageScansScreen')).ImageScansScreen),
  screen('watcher', 'Watcher', async () => (await import('./WatcherScreen')).WatcherScreen),
  screen('indexing', 'Indexing', async () => (await import('./IndexingScreen')).IndexingScreen),
  screen('models', 'Models', async () => (await import('@/assistant/settings/ModelsScreen')).ModelsScreen),
  screen('mcp', 'MCP Server', async () => (await import('@/assistant/settings/McpScreen')).McpScreen),
  screen('account', 'Account', async () => (await import('@/assistant/settings/AccountScreen')).AccountScreen),
];
