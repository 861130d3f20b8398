// The settings screens (the kubeconfig settings come with the clusters).
import type { FeatureRoute } from '@/shared/routes';

const screen = (path: string, title: string): FeatureRoute => ({ section: 'settings', path, title: [title] });

export const routes: FeatureRoute[] = [
  { section: 'settings', title: ['Settings'] },
  screen('general', 'General'),
  screen('appearance', 'Appearance'),
  screen('shortcuts', 'Shortcuts'),
  screen('support', 'Support'),
  screen('networks', 'Network Diagnosis'),
  screen('updates', 'Updates'),
  screen('imagescans', 'Image Scans'),
  screen('watcher', 'Watcher'),
  { ...screen('indexing', 'Indexing'), screen: async () => (await import('./IndexingScreen')).IndexingScreen },
  { ...screen('models', 'Models'), screen: async () => (await import('@/assistant/settings/ModelsScreen')).ModelsScreen },
  { ...screen('mcp', 'MCP Server'), screen: async () => (await import('@/assistant/settings/McpScreen')).McpScreen },
  { ...screen('account', 'Account'), screen: async () => (await import('@/assistant/settings/AccountScreen')).AccountScreen },
];
