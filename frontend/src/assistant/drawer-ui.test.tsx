import { act, fireEvent, render, screen, waitFor, within } from '@testing-library/react';
import { MemoryRouter } from 'react-router-dom';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { AppProviders } from '@/app/Shell';
import { installFakeDesktop, jsonResponse, type FakeDesktop } from '@/desktop/testing';
import { AssistantDrawer } from './AssistantDrawer';

const sse = (...events: object[]) => events.map((e) => `data: ${JSON.stringify(e)}\n\n`).join('');

// A stream that sends its text and stays open, like an answer waiting at a gate.
function openStream(text: string): Response {
  const body = new ReadableStream<Uint8Array>({ start: (c) => c.enqueue(new TextEncoder().encode(text)) });
  return new Response(body, { status: 200, headers: { 'Content-Type': 'text/event-stream' } });
}

let desktop: FakeDesktop;
let routes: Record<string, (request: Request) => Response | Promise<Response>>;

beforeEach(() => {
  window.localStorage.clear();
  vi.spyOn(console, 'error').mockImplementation(() => {});
  vi.spyOn(console, 'warn').mockImplementation(() => {});
  routes = {};
  desktop = installFakeDesktop((request) => {
    const url = new URL(request.url);
    const route = routes[`${request.method} ${url.pathname}`];
    if (route) return route(request);
    if (url.pathname === '/orchestrator/api/models') return jsonResponse(200, [{ id: 'gpt-4o-mini', name: 'gpt-4o-mini', provider_id: 'openai', full_id: 'openai/gpt-4o-mini', enabled: true }]);
    if (url.pathname === '/orchestrator/api/config') return jsonResponse(200, { agents: { recon: false } });
    if (url.pathname === '/api/v1/workspaces') return jsonResponse(200, { workspaces: [] });
    return jsonResponse(200, []);
  });
  desktop.commandResults.set('plugin:os|platform', () => 'linux');
});
afterEach(() => desktop.uninstall());

async function mount() {
  render(
    <MemoryRouter>
      <AppProviders>
        <AssistantDrawer />
      </AppProviders>
    </MemoryRouter>,
  );
  await act(async () => {});
  fireEvent.keyDown(window, { key: 'l', ctrlKey: true });
  const drawer = await screen.findByRole('complementary', { name: 'Assistant' });
  return { drawer, input: within(drawer).getByRole('textbox', { name: 'Message' }) as HTMLTextAreaElement };
}

function ask(input: HTMLTextAreaElement, text: string) {
  fireEvent.change(input, { target: { value: text } });
  fireEvent.keyDown(input, { key: 'Enter' });
}

const posted = (path: string) => desktop.requests.filter((r) => r.request.method === 'POST' && new URL(r.request.url).pathname === path).map((r) => r.request);

describe('the drawer', () => {
  it('shows an approval without a session, answers it with the trace id, and keeps the card with the failure text', async () => {
    routes['POST /orchestrator/api/chat'] = () =>
      openStream(sse({ type: 'trace', trace_id: 't-9' }, { type: 'tool_approval_request', tool: 'shell', arguments: { command: 'ls' }, call_id: 'c1', message: 'ok?' }));
    let fail = true;
    routes['POST /orchestrator/api/chat/tool-approval'] = () => (fail ? new Response('', { status: 503 }) : jsonResponse(200, {}));
    const { drawer, input } = await mount();
    ask(input, 'list files');
    const card = await within(drawer).findByTestId('approval-card');
    expect(within(card).getByText('The assistant wants to execute shell')).toBeTruthy();
    fireEvent.click(within(card).getByRole('button', { name: 'Deny' }));
    await within(card).findByText('Failed to deny tool call: 503');
    fail = false;
    fireEvent.click(within(card).getByRole('button', { name: 'Allow' }));
    await waitFor(() => expect(within(drawer).queryByTestId('approval-card')).toBeNull());
    const bodies = await Promise.all(posted('/orchestrator/api/chat/tool-approval').map((r) => r.json()));
    expect(bodies).toEqual([
      { trace_id: 't-9', call_id: 'c1', decision: 'deny' },
      { trace_id: 't-9', call_id: 'c1', decision: 'approve' },
    ]);
  });

  it('answers an approval at once with the best id known, and says when the assistant stopped waiting', async () => {
    let push: (event: object) => void = () => {};
    let request = 0;
    routes['POST /orchestrator/api/chat'] = () => {
      request += 1;
      if (request === 1)
        return openStream(sse({ type: 'tool_approval_request', tool: 'shell', arguments: { command: 'ls' }, call_id: 'c1', message: 'ok?', session_id: 's-7' }));
      const body = new ReadableStream<Uint8Array>({
        start: (c) => {
          push = (event) => c.enqueue(new TextEncoder().encode(sse(event)));
          push({ type: 'tool_approval_request', tool: 'shell', arguments: { command: 'pwd' }, call_id: 'c9', message: 'ok?' });
        },
      });
      return new Response(body, { status: 200, headers: { 'Content-Type': 'text/event-stream' } });
    };
    routes['POST /orchestrator/api/chat/tool-approval'] = () => jsonResponse(200, {});
    const { drawer, input } = await mount();
    const bodies = async () => Promise.all(posted('/orchestrator/api/chat/tool-approval').map((r) => r.clone().json()));

    ask(input, 'list files');
    fireEvent.click(within(await within(drawer).findByTestId('approval-card')).getByRole('button', { name: 'Allow' }));
    await waitFor(() => expect(within(drawer).queryByTestId('approval-card')).toBeNull());
    expect(await bodies()).toEqual([{ trace_id: 's-7', call_id: 'c1', decision: 'approve' }]);

    // A new chat: no id is known when the second approval arrives; the answer goes at once.
    fireEvent.click(within(drawer).getByRole('button', { name: 'New chat' }));
    ask(input, 'where am I');
    fireEvent.click(within(await within(drawer).findByTestId('approval-card')).getByRole('button', { name: 'Allow' }));
    await waitFor(async () => expect(await bodies()).toHaveLength(2));
    expect((await bodies())[1]).toEqual({ trace_id: '', call_id: 'c9', decision: 'approve' });

    // The orchestrator times the call out all the same: the card and the tool card say so.
    await act(async () => push({ type: 'tool_timeout', tool: 'shell', call_id: 'c9', message: 'Approval timed out' }));
    const card = await within(drawer).findByTestId('approval-card');
    expect(within(card).getByText('The assistant stopped waiting for an answer: Approval timed out')).toBeTruthy();
    expect((within(card).getByRole('button', { name: 'Allow' }) as HTMLButtonElement).closest('fieldset')?.disabled).toBe(true);
    expect(within(within(drawer).getByTestId('tool-card')).getByText('Timed out: Approval timed out')).toBeTruthy();
    await act(async () => push({ type: 'done' }));
    await waitFor(() => expect(within(drawer).queryByTestId('approval-card')).toBeNull());
    expect(within(within(drawer).getByTestId('tool-card')).getByText('Timed out: Approval timed out')).toBeTruthy();
    expect(await bodies()).toHaveLength(2);
  });

  it('marks an answer stopped before its first byte as cancelled', async () => {
    routes['POST /orchestrator/api/chat'] = () => openStream('');
    const { drawer, input } = await mount();
    ask(input, 'a slow question');
    fireEvent.click(await within(drawer).findByRole('button', { name: 'Stop' }));
    expect(await within(drawer).findByText(/\[Response cancelled by user\]/)).toBeTruthy();
  });

  it('attaches a long paste as a chip instead of filling the input', async () => {
    const { drawer, input } = await mount();
    const long = 'x'.repeat(6200);
    fireEvent.paste(input, { clipboardData: { getData: (type: string) => (type === 'text/plain' ? long : '') } });
    const chip = await within(drawer).findByTestId('content-chip');
    expect(chip.textContent).toContain('Paste1');
    expect(input.value).toBe('');
    // A short paste stays in the input.
    fireEvent.paste(input, { clipboardData: { getData: () => 'short' } });
    expect(within(drawer).getAllByTestId('content-chip')).toHaveLength(1);
  });

  it('says where the backend should be and what starts it when the orchestrator is down', async () => {
    routes['POST /orchestrator/api/chat'] = () => {
      throw new TypeError('Failed to fetch');
    };
    const { drawer, input } = await mount();
    ask(input, 'hello');
    const said = await within(drawer).findByText(/not reachable/);
    expect(said.textContent).toContain("The assistant's backend is not reachable at http://127.0.0.1:4689");
    expect(said.textContent).toContain('start it so that it listens on port 4689');
    expect(within(drawer).queryByText('Error: Failed to fetch')).toBeNull();
  });

  it('says who holds the port, and not to start the backend, when the app refused its holder', async () => {
    routes['POST /orchestrator/api/chat'] = () => {
      throw new TypeError('The assistant\'s backend is not running: 127.0.0.1:4689 is held by the account "nobody" (uid 65534)');
    };
    const { drawer, input } = await mount();
    ask(input, 'hello');
    const said = await within(drawer).findByText(/not reachable/);
    expect(said.textContent).toBe(
      "The assistant's backend is not reachable at http://127.0.0.1:4689 (127.0.0.1:4689 is held by the account \"nobody\" (uid 65534)). " +
        'Stop the program that listens on port 4689 (ask the administrator if it is not yours), then ask again.',
    );
  });

  it('shows why the history failed to list, and keeps an entry whose delete failed', async () => {
    let listFails = true;
    routes['GET /orchestrator/api/session'] = () =>
      listFails ? new Response('', { status: 500, statusText: 'Internal Server Error' }) : jsonResponse(200, { sessions: [{ id: 's-1', title: 'Keep me', status: 'idle', time: { updated: Date.now() / 1000 } }] });
    routes['DELETE /orchestrator/api/session/s-1'] = () => new Response('', { status: 500 });
    const { drawer } = await mount();
    fireEvent.click(within(drawer).getByRole('button', { name: 'Chat history' }));
    const menu = await screen.findByRole('dialog', { name: 'Chat history' });
    await within(menu).findByText('Failed to fetch sessions: Internal Server Error');
    expect(within(menu).queryByText('No chat history')).toBeNull();
    fireEvent.keyDown(menu, { key: 'Escape' });
    listFails = false;
    await waitFor(() => expect(screen.queryByRole('dialog', { name: 'Chat history' })).toBeNull());
    fireEvent.click(within(drawer).getByRole('button', { name: 'Chat history' }));
    const again = await screen.findByRole('dialog', { name: 'Chat history' });
    fireEvent.click(await within(again).findByRole('button', { name: 'Delete session' }));
    await waitFor(() => expect(desktop.requests.some((r) => r.request.method === 'DELETE')).toBe(true));
    await act(async () => {});
    expect(within(again).getByText('Keep me')).toBeTruthy();
  });

  it('keeps what is typed while a chosen mention\'s object is still loading', async () => {
    routes['GET /api/v1/contexts'] = () => jsonResponse(200, [{ name: 'fake', server: 'https://fake', kubeContext: { cluster: 'fake', user: 'u' } }]);
    routes['POST /api/v1/cluster/fake/search'] = () => jsonResponse(200, { results: [{ resourceName: 'web-1', namespace: 'default' }] });
    let release!: () => void;
    const gate = new Promise<void>((resolve) => (release = resolve));
    const object = { apiVersion: 'v1', kind: 'ConfigMap', metadata: { name: 'web-1', namespace: 'default' }, data: { a: '1' } };
    routes['GET /api/v1/clusters/fake/api/v1/namespaces/default/configmaps/web-1'] = async () => {
      await gate;
      return jsonResponse(200, object);
    };
    window.localStorage.setItem('current-kube-context', 'fake');
    const { drawer, input } = await mount();
    fireEvent.change(input, { target: { value: '@configmaps/web', selectionStart: 15 } });
    const option = await within(drawer).findByRole('option', {}, { timeout: 3000 });
    expect(option.textContent).toContain('web-1');
    fireEvent.keyDown(input, { key: 'Enter' });
    // The user goes on typing before the object has arrived.
    fireEvent.change(input, { target: { value: '@configmaps/web and more', selectionStart: 24, selectionEnd: 24 } });
    await act(async () => release());
    await within(drawer).findByText('configmaps/web-1');
    expect(input.value).toBe('@configmaps/web-1  and more');
  });

  it('mentions a code block from its "@" and attaches its code', async () => {
    routes['POST /orchestrator/api/chat'] = () =>
      new Response(sse({ type: 'session', session_id: 's-2' }, { type: 'text', content: 'Run:\n\n```bash\nkubectl get ns\n```\n' }, { type: 'done' }), {
        status: 200,
        headers: { 'Content-Type': 'text/event-stream' },
      });
    const { drawer, input } = await mount();
    ask(input, 'how?');
    const block = await within(drawer).findByTestId('code-block');
    fireEvent.click(within(block).getByRole('button', { name: 'Mention code block' }));
    const id = block.getAttribute('data-code-id');
    await waitFor(() => expect(input.value).toBe(`@:${id} `));
    await within(drawer).findByText(`codeblock/${id}`);
    // Deleting the mention's text takes the attachment away.
    fireEvent.change(input, { target: { value: '' } });
    await waitFor(() => expect(within(drawer).queryByText(`codeblock/${id}`)).toBeNull());
  });
});
