// The panel's editor tab: a file name from terminal output is looked for where
// the tab looks, an untitled file saves through the save dialog, the preview is safe.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { until } from './kube.mjs';
import { startStack } from './stack.mjs';

let stack;
before(async () => {
  stack = await startStack({ contexts: [{ name: 'fake' }] });
});
after(async () => stack?.stop());

const NOTES = '# Notes\n\n<img src="x" onerror="window.__zxHacked = 1">\n\n![remote](https://img.example/x.png)\n\n```js\nconsole.log(1)\n```\n';

function desktopDouble() {
  const read = [];
  const written = [];
  let output = 'see notes.md\r\n$ ';
  const files = { '/home/u/.zephranox/notes.md': NOTES };
  const functions = {
    get_available_profiles: () => [{ id: 'bash', name: 'bash', shell_path: '/bin/bash', icon: 'bash', is_default: true }],
    create_local_shell: (args) => ({ id: 'session-1', session_type: 'Local', name: args.name ?? 'Terminal', created_at: 0 }),
    read_from_pty: () => {
      const out = output;
      output = '';
      return out;
    },
    write_to_pty: () => null,
    resize_pty: () => null,
    close_session: () => null,
    get_cwd: () => '/work',
    'plugin:path|resolve_directory': () => '/home/u',
    'plugin:path|join': ({ paths }) => paths.join('/'),
    'plugin:fs|read_text_file': ({ path }) => {
      read.push(path);
      if (!(path in files)) throw new Error(`No such file or directory: ${path}`);
      return files[path];
    },
    'plugin:fs|write_text_file': ({ path, data }) => {
      written.push({ path, data });
      files[path] = data;
      return null;
    },
    'plugin:dialog|save': () => '/home/u/saved.md',
  };
  return { read, written, functions };
}

test('a bare file name, the safe preview, and an untitled file saved with Ctrl+S', async () => {
  const double = desktopDouble();
  const { page, errors } = await stack.newPage({ functions: double.functions, storage: { 'current-kube-context': 'fake' } });
  await page.goto(`${stack.relay.url}/index.html#/dashboard`);
  await page.getByRole('button', { name: 'Terminal', exact: true }).click();
  const link = page.locator('[data-terminal-panel] .xterm-rows').getByText('see notes.md');
  await link.waitFor();
  const box = await link.boundingBox();
  // "notes.md" starts after "see "; the link is the file name's cells.
  await page.mouse.move(box.x + box.width * 0.7, box.y + box.height / 2);
  await page.mouse.click(box.x + box.width * 0.7, box.y + box.height / 2);
  const tab = page.getByTestId('editor-tab');
  await tab.getByTestId('editor-path').filter({ hasText: '/home/u/.zephranox/notes.md' }).waitFor();
  assert.deepEqual(double.read, ['/work/notes.md', '/home/u/notes.md', '/home/u/.zephranox/notes.md']);
  // A file just read has no unsaved mark.
  assert.equal(await tab.getByText('●').count(), 0);

  await tab.getByRole('button', { name: 'Toggle Markdown Preview' }).click();
  const preview = tab.getByTestId('markdown-preview');
  await preview.getByRole('heading', { name: 'Notes' }).waitFor();
  await preview.getByText('[image: remote]').waitFor();
  assert.equal(await preview.locator('img').count(), 0);
  await preview.getByRole('button', { name: 'Copy code' }).waitFor();
  assert.equal(await page.evaluate(() => window.__zxHacked), undefined);

  // "New Editor": an untitled file; Ctrl+S asks where, writes there, and leaves the frame's sidebar alone.
  await page.getByRole('button', { name: 'New Tab (⌘T)' }).click();
  await page.getByRole('menuitem', { name: 'New Editor' }).click();
  const untitled = page.getByTestId('editor-tab').filter({ hasText: 'Untitled.md' });
  await untitled.locator('.monaco-editor').waitFor({ timeout: 30_000 });
  await untitled.locator('.monaco-editor').click();
  await page.keyboard.type('hello');
  await untitled.getByText('●').waitFor();
  const collapsedBefore = await page.evaluate(() => localStorage.getItem('sidebar-collapsed'));
  await page.keyboard.press('Control+s');
  await page.getByText('File saved to /home/u/saved.md').waitFor();
  assert.deepEqual(double.written, [{ path: '/home/u/saved.md', data: 'hello' }]);
  await until(async () => (await page.locator('[data-terminal-panel]').getByRole('tab', { name: /saved\.md/ }).count()) === 1, 'the tab named after the file');
  assert.equal(await page.evaluate(() => localStorage.getItem('sidebar-collapsed')), collapsedBefore);
  const dialogCalls = await page.evaluate(() => window.__ZX_STANDIN_CALLS__.filter((c) => c.command === 'plugin:dialog|save').map((c) => c.args));
  assert.equal(dialogCalls.length, 1);
  assert.equal(dialogCalls[0].options.defaultPath, 'Untitled.md');
  assert.deepEqual(dialogCalls[0].options.filters.map((f) => f.name), ['All Files', 'Markdown', 'TypeScript', 'JavaScript', 'Text']);
  assert.deepEqual(errors, []);
  await page.close();
});
