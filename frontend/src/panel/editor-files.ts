// The editor tab's file rules: where a path is read from, the language of a
// path, and the desktop calls that read and write files.
import { invoke } from '@/desktop';

export const UNTITLED = 'Untitled.md';

export interface FileSystem {
  home(): Promise<string>;
  cwd(): Promise<string>;
  join(...parts: string[]): Promise<string>;
  read(path: string): Promise<string>;
}

export const desktopFiles: FileSystem = {
  home: () => invoke<string>('plugin:path|resolve_directory', { directory: 'Home' }),
  cwd: () => invoke<string>('get_cwd'),
  join: (...paths) => invoke<string>('plugin:path|join', { paths }),
  read: (path) => invoke<string>('plugin:fs|read_text_file', { path }),
};

export function writeFile(path: string, text: string): Promise<unknown> {
  return invoke('plugin:fs|write_text_file', { path, data: text });
}

export const SAVE_FILTERS = [
  { name: 'All Files', extensions: ['*'] },
  { name: 'Markdown', extensions: ['md'] },
  { name: 'TypeScript', extensions: ['ts', 'tsx'] },
  { name: 'JavaScript', extensions: ['js', 'jsx'] },
  { name: 'Text', extensions: ['txt'] },
];

export function askSavePath(): Promise<string | null> {
  return invoke<string | null>('plugin:dialog|save', { options: { defaultPath: UNTITLED, filters: SAVE_FILTERS } });
}

const isAbsolute = (p: string) => p.startsWith('/') || /^[A-Za-z]:\\/.test(p);

// Reads the file: "~" is the home folder; an absolute or home path is read as it is;
// any other path is tried in the working folder, the home folder, then ~/.zephranox.
export async function readResolved(path: string, fs: FileSystem, log: (line: string) => void = console.info): Promise<{ text: string; path: string }> {
  let target = path;
  if (path === '~' || path.startsWith('~/')) target = `${await fs.home()}${path.slice(1)}`;
  if (isAbsolute(target)) {
    try {
      const text = await fs.read(target);
      log(`Successfully read file: ${target}`);
      return { text, path: target };
    } catch (error) {
      console.error(`Failed to read ${target}:`, error);
      throw error;
    }
  }
  const home = await fs.home();
  const places: [string, () => Promise<string>][] = [
    ['CWD', async () => fs.join(await fs.cwd(), target)],
    ['Home', () => fs.join(home, target)],
    ['.zephranox', () => fs.join(home, '.zephranox', target)],
  ];
  let last: unknown;
  for (const [name, where] of places) {
    const candidate = await where();
    log(`Attempting to read from ${name}: ${candidate}`);
    try {
      const text = await fs.read(candidate);
      log(`Successfully read file: ${candidate}`);
      return { text, path: candidate };
    } catch (error) {
      console.warn(`Could not read ${candidate}:`, error);
      last = error;
    }
  }
  throw last;
}

const LANGUAGES: Record<string, string> = {
  ts: 'typescript', tsx: 'typescript', js: 'javascript', jsx: 'javascript', json: 'json', md: 'markdown', markdown: 'markdown',
  css: 'css', html: 'html', yml: 'yaml', yaml: 'yaml', py: 'python', go: 'go', rs: 'rust', java: 'java', sh: 'shell', bash: 'shell', zsh: 'shell', sql: 'sql',
};

export function languageOf(path: string): string {
  const name = path.split(/[\\/]/).pop() ?? '';
  const dot = name.lastIndexOf('.');
  return dot < 0 ? 'plaintext' : (LANGUAGES[name.slice(dot + 1).toLowerCase()] ?? 'plaintext');
}
