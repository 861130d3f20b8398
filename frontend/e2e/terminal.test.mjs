// The terminal panel and the browser panes in Chromium: the desktop's
// terminal and browser commands are answered by a scripted double here,
// through the stand-in's function commands; the context list comes from the
// real service.
import assert from 'node:assert/strict';
import { mkdir } from 'node:fs/promises';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { emitDesktopEvent, startStack } from './stack.mjs';

let stack;
before(async () => {
  stack = await startStack({ contexts: [{ name: 'fake' }] });
});
after(async () => stack?.stop());

async function until(condition, what, ms = 20_000) {
  const deadline = Date.now() + ms;
  while (!(await condition())) {
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 20));
  }
}

const PROFILES = [
  { id: 'zsh', name: 'zsh', shell_path: '/bin/zsh', icon: 'zsh', is_default: false },
  { id: 'bash', name: 'bash', shell_path: '/bin/bash', icon: 'bash', is_default: true },
  { id: 'nushell', name: 'Nushell', shell_path: '/usr/bin/nu', icon: 'nushell', is_default: false },
];

// A scripted desktop: terminal sessions that echo what is typed and answer
// a line ending in Enter, and browser panes that only record their calls.
function desktopDouble() {
  const calls = [];
  const sessions = new Map();
  let next = 1;
  const session = (id) => {
    const s = sessions.get(id);
    if (!s) throw new Error(`Session not found: ${id}`);
    return s;
  };
  const record = (command) => (args) => {
    calls.push({ command, args, at: Date.now() });
    return null;
  };
  const functions = {
    get_available_profiles: () => PROFILES,
    create_local_shell: (args) => {
      const id = `session-${next++}`;
      const info = { id, session_type: 'Local', name: args.name ?? `Terminal ${id.slice(0, 6)}`, created_at: Math.floor(Date.now() / 1000) };
      sessions.set(id, { info, output: '$ ', written: [], reads: [], line: '', args });
      calls.push({ command: 'create_local_shell', args, at: Date.now() });
      return info;
    },
    read_from_pty: ({ sessionId }) => {
      const s = session(sessionId);
      s.reads.push(Date.now());
      if (s.ended && !s.output) throw new Error(s.ended);
      const out = s.output;
      s.output = '';
      return out;
    },
    write_to_pty: ({ sessionId, data }) => {
      const s = session(sessionId);
      s.written.push(data);
      for (const ch of data) {
        if (ch === '\r') {
          const m = /^echo (.*)$/.exec(s.line);
          s.output += `\r\n${m ? m[1] : ''}\r\n$ `;
          s.line = '';
        } else {
          s.line += ch;
          s.output += ch;
        }
      }
      return null;
    },
    resize_pty: record('resize_pty'),
    close_session: ({ sessionId }) => {
      calls.push({ command: 'close_session', args: { sessionId } });
      sessions.delete(sessionId);
      return null;
    },
    close_all_sessions: () => {
      calls.push({ command: 'close_all_sessions' });
      sessions.clear();
      return null;
    },
    rename_session: record('rename_session'),
  };
  for (const c of ['create_browser_webview', 'browser_navigate', 'update_browser_bounds', 'show_browser_webview', 'hide_browser_webview', 'close_browser_webview', 'browser_go_back', 'browser_go_forward', 'browser_reload', 'browser_set_zoom', 'browser_open_devtools']) {
    functions[c] = record(c);
  }
  return { calls, sessions, functions, of: (command) => calls.filter((c) => c.command === command) };
}

async function openPage(double, storage = {}) {
  const { page, errors } = await stack.newPage({ functions: double.functions, storage: { 'current-kube-context': 'fake', ...storage } });
  await page.goto(`${stack.relay.url}/index.html#/dashboard`);
  await page.getByRole('button', { name: 'Terminal', exact: true }).waitFor();
  return { page, errors };
}

const panel = (page) => page.locator('[data-terminal-panel]');
const tabs = (page) => panel(page).getByRole('tab');

test('the status-bar button opens one polled terminal, typed keys reach it in order, and Ctrl+` toggles', async () => {
  const double = desktopDouble();
  const { page, errors } = await openPage(double);
  await page.getByRole('button', { name: 'Terminal', exact: true }).click();
  await until(() => double.sessions.size === 1, 'one terminal');
  await tabs(page).first().waitFor();
  assert.equal(await tabs(page).count(), 1);
  const [s] = [...double.sessions.values()];
  // The shell is started on the cluster: the desktop gives it a kubeconfig of
  // its own, and nothing is typed into it that selects a context.
  assert.match(s.args.kubeconfig, /\/\.kube\/config$/);
  assert.equal(s.args.context, 'fake');
  assert.equal(s.args.initialCommand, undefined);
  assert.deepEqual([s.args.cols, s.args.rows], [80, 24]);

  // The open tab keeps polling its terminal (its rate is a benchmark figure, not a test's).
  await until(() => s.reads.length >= 50, 'the tab polls its terminal');

  await panel(page).locator('.xterm').click();
  await page.keyboard.type('echo zx-ordered-1234567890');
  await page.keyboard.press('Enter');
  await until(() => s.written.join('') === 'echo zx-ordered-1234567890\r', `the keys in order (${JSON.stringify(s.written.join(''))})`);
  await panel(page).locator('.xterm-rows').getByText('zx-ordered-1234567890').last().waitFor();
  await until(async () => (await page.evaluate(() => window.__ZX_TERMINAL__?.sessions[0]?.data.last_command)) === 'echo zx-ordered-1234567890', 'the last command');

  await page.keyboard.press('Control+Backquote');
  await panel(page).waitFor({ state: 'hidden' });
  await page.keyboard.press('Control+Backquote');
  await panel(page).waitFor({ state: 'visible' });
  assert.equal(double.sessions.size, 1, 'hiding and showing keeps the one terminal');
  assert.deepEqual(errors, []);
  await page.close();
});

test('closing tabs: the active middle tab gives way to the last, and the last tab brings a new terminal', async () => {
  const double = desktopDouble();
  const { page, errors } = await openPage(double);
  await page.getByRole('button', { name: 'Terminal', exact: true }).click();
  await until(() => double.sessions.size === 1, 'the first terminal');
  for (let i = 0; i < 2; i++) {
    await panel(page).getByRole('button', { name: 'New Tab (⌘T)' }).click();
    await page.getByRole('menuitem', { name: 'New Terminal' }).click();
  }
  await until(async () => (await tabs(page).count()) === 3, 'three tabs');
  const ids = await tabs(page).evaluateAll((els) => els.map((e) => e.getAttribute('data-tab-id')));
  await tabs(page).nth(1).click();
  await tabs(page).nth(1).getByRole('button', { name: 'Close Tab' }).click();
  await until(async () => (await tabs(page).count()) === 2, 'two tabs');
  assert.equal(await panel(page).locator(`[data-tab-id="${ids[2]}"]`).getAttribute('aria-selected'), 'true');
  assert.deepEqual(double.of('close_session').map((c) => c.args.sessionId), [ids[1]]);

  await tabs(page).first().getByRole('button', { name: 'Close Tab' }).click();
  await tabs(page).first().getByRole('button', { name: 'Close Tab' }).click();
  // The drawer is open and empty: a plain terminal comes at once.
  await until(() => double.of('create_local_shell').length === 4, 'a new terminal');
  await until(async () => (await tabs(page).count()) === 1, 'its tab');
  assert.deepEqual(errors, []);
  await page.close();
});

test('rename, Close Others, Close All, and the saved default profile', async () => {
  const double = desktopDouble();
  const { page, errors } = await openPage(double);
  await page.getByRole('button', { name: 'Terminal', exact: true }).click();
  await until(() => double.sessions.size === 1, 'the first terminal');
  await panel(page).getByRole('button', { name: 'New Tab (⌘T)' }).click();
  await page.getByRole('menuitem', { name: 'zsh' }).click();
  await until(async () => (await tabs(page).count()) === 2, 'two tabs');
  assert.equal(double.of('create_local_shell')[1].args.shellPath, '/bin/zsh');
  await mkdir(process.env.ZX_SCREENSHOT_DIR ?? '/tmp', { recursive: true });
  await panel(page).screenshot({ path: join(process.env.ZX_SCREENSHOT_DIR ?? '/tmp', 'terminal-panel-two-tabs.png') });

  await tabs(page).first().click({ button: 'right' });
  await page.getByRole('menuitem', { name: 'Rename' }).click();
  const field = panel(page).getByLabel('Tab name');
  await field.waitFor();
  await field.fill('  build box  ');
  await field.press('Enter');
  await tabs(page).first().getByText('build box').waitFor();
  const firstId = await tabs(page).first().getAttribute('data-tab-id');
  assert.deepEqual(double.of('rename_session').map((c) => c.args), [{ sessionId: firstId, newName: 'build box' }]);

  await tabs(page).first().click({ button: 'right' });
  await page.getByRole('menuitem', { name: 'Close Others' }).click();
  await until(async () => (await tabs(page).count()) === 1, 'one tab');
  assert.equal(await tabs(page).first().getAttribute('aria-selected'), 'true');
  await tabs(page).first().click({ button: 'right' });
  assert.equal(await page.getByRole('menuitem', { name: 'Close Others' }).getAttribute('data-disabled'), '');
  await page.keyboard.press('Escape');

  await panel(page).getByRole('button', { name: 'Terminal menu' }).click();
  await page.getByRole('menuitem', { name: 'Select default Profile' }).click();
  const dialog = page.getByRole('dialog', { name: 'Select Default Profile' });
  await dialog.getByRole('button', { name: /Nushell/ }).click();
  await dialog.getByRole('button', { name: 'Save Default' }).click();
  await page.getByText('New default profile set to Nushell').waitFor();
  assert.equal(await page.evaluate(() => localStorage.getItem('default_terminal_profile')), 'nushell');

  // New terminals now run Nushell, on the same cluster.
  await page.keyboard.press('Control+t');
  await until(() => double.of('create_local_shell').length === 3, 'a Nushell terminal');
  const nu = double.of('create_local_shell')[2].args;
  assert.equal(nu.shellPath, '/usr/bin/nu');
  assert.equal(nu.context, 'fake');
  assert.equal(nu.initialCommand, undefined);

  await panel(page).getByRole('button', { name: 'Terminal menu' }).click();
  await page.getByRole('menuitem', { name: 'Close All Terminals' }).click();
  await until(() => double.of('close_all_sessions').length === 1, 'close all');
  // The open drawer gets a new plain terminal.
  await until(() => double.of('create_local_shell').length === 4, 'a new terminal');
  assert.deepEqual(errors, []);
  await page.close();
});

test('a non-executing request writes the command without a newline into a shell on the cluster', async () => {
  const double = desktopDouble();
  const { page, errors } = await openPage(double);
  await page.waitForFunction(() => window.__ZX_TERMINAL__ !== undefined);
  // The cluster list has arrived once the selection names the context.
  await page.waitForFunction(() => localStorage.getItem('current-kube-context') === 'fake');
  page.on('console', (m) => m.type() === 'error' && console.log('page:', m.text()));
  await page.evaluate(() => window.__ZX_TERMINAL__.openTerminalWithCommand('kubectl get pods -A', 'Review', false));
  await until(() => double.sessions.size === 1, 'the terminal');
  const [s] = [...double.sessions.values()];
  assert.equal(s.args.initialCommand, undefined);
  assert.equal(s.args.name, 'Review');
  assert.equal(s.args.context, 'fake');
  await until(() => s.written.length === 1, 'the write');
  assert.equal(s.written[0], 'kubectl get pods -A');
  assert.deepEqual(errors, []);
  await page.close();
});

test('a tab whose shell exited says so, stops reading, and starts a new shell in its place', async () => {
  const double = desktopDouble();
  const { page, errors } = await openPage(double);
  await page.getByRole('button', { name: 'Terminal', exact: true }).click();
  await until(() => double.sessions.size === 1, 'one terminal');
  const [s] = [...double.sessions.values()];
  s.output += 'bye\r\n';
  s.ended = 'PTY session closed: the shell exited with status 3';
  const notice = panel(page).getByRole('status').filter({ hasText: 'The process ended: the shell exited with status 3.' });
  await notice.waitFor();
  await panel(page).locator('.xterm-rows').getByText('bye').waitFor();
  // No more reads of the dead session: a few polling periods pass without one.
  const reads = s.reads.length;
  const later = Date.now() + 300;
  await until(() => Date.now() > later, 'a few polling periods');
  assert.ok(s.reads.length <= reads + 1, `${s.reads.length - reads} reads after the end`);

  await notice.getByRole('button', { name: 'Start New Shell' }).click();
  await until(() => double.of('create_local_shell').length === 2, 'a new shell');
  await until(async () => (await tabs(page).count()) === 1, 'still one tab');
  const fresh = double.of('create_local_shell')[1];
  assert.equal(fresh.args.name, s.info.name);
  assert.equal(fresh.args.context, 'fake');
  assert.deepEqual(double.of('close_session').map((c) => c.args.sessionId), [s.info.id]);
  await until(async () => (await tabs(page).first().getAttribute('data-tab-id')) !== s.info.id, 'the tab shows the new session');
  await notice.waitFor({ state: 'detached' });
  assert.deepEqual(errors, []);
  await page.close();
});

test('browser panes: addresses, history, zoom, hiding, and the offline mark', async () => {
  const double = desktopDouble();
  // The web view is slow to come: an address given meanwhile must wait for
  // it and be loaded into it, not make a second one.
  let made;
  const madeYet = new Promise((r) => (made = r));
  double.functions.create_browser_webview = async (args) => {
    double.calls.push({ command: 'create_browser_webview', args, at: Date.now() });
    await madeYet;
    return null;
  };
  const { page, errors } = await openPage(double);
  await page.getByRole('button', { name: 'Terminal', exact: true }).click();
  await until(() => double.sessions.size === 1, 'the first terminal');
  await panel(page).getByRole('button', { name: 'New Tab (⌘T)' }).click();
  await page.getByRole('menuitem', { name: 'New Browser' }).click();
  const address = panel(page).getByRole('textbox', { name: 'Address' });
  await address.waitFor();
  await address.fill('example.com');
  await address.press('Enter');
  await until(() => double.of('create_browser_webview').length === 1, 'the web view');
  const asked = double.of('create_browser_webview')[0].args;
  assert.equal(asked.initialUrl, 'https://example.com');
  assert.ok(asked.width > 0 && asked.height > 0, JSON.stringify(asked));
  const id = asked.sessionId;
  assert.match(id, /^browser-\d+-[0-9a-z]{9}$/);

  await address.fill('two words');
  await address.press('Enter');
  made();
  await until(() => double.of('browser_navigate').length === 1, 'the search');
  assert.match(double.of('browser_navigate')[0].args.url, /\?q=two%20words$/);
  assert.equal(double.of('create_browser_webview').length, 1);

  // Address events drive the history.
  const back = panel(page).getByRole('button', { name: 'Back' });
  const forward = panel(page).getByRole('button', { name: 'Forward' });
  await emitDesktopEvent(page, 'browser-url-changed', { session_id: id, url: 'https://example.com/' });
  await emitDesktopEvent(page, 'browser-url-changed', { session_id: 'browser-other', url: 'https://elsewhere.test/' });
  await emitDesktopEvent(page, 'browser-url-changed', { session_id: id, url: 'https://example.com/b' });
  await until(async () => (await address.inputValue()) === 'https://example.com/b', 'the reported address');
  assert.ok(await back.isEnabled());
  assert.ok(await forward.isDisabled());
  await back.click();
  await until(() => double.of('browser_go_back').length === 1, 'back');
  await emitDesktopEvent(page, 'browser-url-changed', { session_id: id, url: 'https://example.com/' });
  await until(async () => await forward.isEnabled(), 'forward after a back step');
  await forward.click();
  await until(() => double.of('browser_go_forward').length === 1, 'forward');
  await emitDesktopEvent(page, 'browser-loading', { session_id: id, is_loading: true });

  const zoomIn = panel(page).getByRole('button', { name: 'Zoom in' });
  const zoomOut = panel(page).getByRole('button', { name: 'Zoom out' });
  for (let i = 0; i < 25 && (await zoomIn.isEnabled()); i++) await zoomIn.click();
  await panel(page).getByRole('button', { name: 'Reset zoom' }).getByText('300%').waitFor();
  assert.ok(await zoomIn.isDisabled());
  for (let i = 0; i < 40 && (await zoomOut.isEnabled()); i++) await zoomOut.click();
  await panel(page).getByRole('button', { name: 'Reset zoom' }).getByText('25%').waitFor();
  assert.equal(double.of('browser_set_zoom').at(-1).args.zoomLevel, 0.25);

  // The pane's own keys: Ctrl+R reloads the pane, not the page; Ctrl+L takes the address bar;
  // no listener of the page (the assistant drawer's Ctrl+L among them) sees either.
  await page.evaluate(() => {
    window.__zxStillHere = true;
    window.__zxPageKeys = [];
    window.addEventListener('keydown', (e) => e.ctrlKey && e.key !== 'Control' && window.__zxPageKeys.push(e.key));
  });
  await page.keyboard.press('Control+r');
  await until(() => double.of('browser_reload').length === 1, 'the pane reload');
  assert.equal(await page.evaluate(() => window.__zxStillHere), true);
  await page.keyboard.press('Control+l');
  await until(async () => await address.evaluate((el) => el === document.activeElement), 'the address bar focus');
  assert.deepEqual(await page.evaluate(() => window.__zxPageKeys), []);

  // Leaving the tab hides the web view.
  await tabs(page).first().click();
  await until(() => double.of('hide_browser_webview').length >= 1, 'hidden');

  // The offline mark follows the monitor and the web view alike.
  const mark = page.getByRole('banner').getByLabel('Offline');
  await emitDesktopEvent(page, 'network-status-changed', { online: false });
  await mark.waitFor();
  await page.evaluate(() => window.dispatchEvent(new Event('online')));
  await mark.waitFor({ state: 'hidden' });
  await page.evaluate(() => window.dispatchEvent(new Event('offline')));
  await mark.waitFor();
  await emitDesktopEvent(page, 'network-status-changed', { online: true });
  await mark.waitFor({ state: 'hidden' });
  assert.deepEqual(errors, []);
  await page.close();
});
