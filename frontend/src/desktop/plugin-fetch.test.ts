import { afterEach, describe, expect, it } from 'vitest';
import { pluginFetch, REQUEST_CANCELLED } from './plugin-fetch';
import { installFakeDesktop, type FakeDesktop } from './testing';

let desktop: FakeDesktop | undefined;
afterEach(() => desktop?.uninstall());

function streamOf(pieces: string[]): ReadableStream<Uint8Array> {
  const encoder = new TextEncoder();
  return new ReadableStream({
    start(controller) {
      for (const piece of pieces) controller.enqueue(encoder.encode(piece));
      controller.close();
    },
  });
}

describe('pluginFetch', () => {
  it('sends method, header pairs and body bytes, and answers status, headers and final URL', async () => {
    desktop = installFakeDesktop(async (request) => {
      expect(await request.text()).toBe('{"a":1}');
      return new Response('created', { status: 201, statusText: 'Created', headers: { 'X-Id': '7' } });
    });
    const response = await pluginFetch('http://127.0.0.1:4688/api/v1/things', {
      method: 'post',
      headers: { 'Content-Type': 'application/json' },
      body: '{"a":1}',
    });
    const config = desktop.commands[0]?.args?.clientConfig as Record<string, unknown>;
    expect(desktop.commands[0]?.command).toBe('plugin:http|fetch');
    expect(config).toEqual({
      method: 'POST',
      url: 'http://127.0.0.1:4688/api/v1/things',
      headers: [['Content-Type', 'application/json']],
      data: Array.from(new TextEncoder().encode('{"a":1}')),
    });
    expect([response.status, response.statusText, response.headers.get('x-id'), response.url]).toEqual([
      201,
      'Created',
      '7',
      'http://127.0.0.1:4688/api/v1/things',
    ]);
    expect(await response.text()).toBe('created');
  });

  it('sends a null body and no headers for a bare GET', async () => {
    desktop = installFakeDesktop(() => new Response(null, { status: 204 }));
    const response = await pluginFetch('http://127.0.0.1:4689/orchestrator/api/config');
    expect(desktop.commands[0]?.args?.clientConfig).toMatchObject({ method: 'GET', headers: [], data: null });
    expect(response.status).toBe(204);
    expect(response.body).toBeNull();
  });

  it('streams the body piece by piece as it arrives', async () => {
    desktop = installFakeDesktop(() => new Response(streamOf(['one ', 'two'])));
    const response = await pluginFetch('http://127.0.0.1:4689/x');
    const reader = response.body!.getReader();
    const decoder = new TextDecoder();
    expect(decoder.decode((await reader.read()).value)).toBe('one ');
    expect(decoder.decode((await reader.read()).value)).toBe('two');
    expect((await reader.read()).done).toBe(true);
  });

  it('fails with "Request cancelled" when aborted before the reply and cancels the request', async () => {
    let answer: (r: Response) => void = () => {};
    desktop = installFakeDesktop(() => new Promise<Response>((resolve) => (answer = resolve)));
    const controller = new AbortController();
    const call = pluginFetch('http://127.0.0.1:4689/slow', { signal: controller.signal });
    await new Promise((r) => setTimeout(r, 0));
    controller.abort();
    await expect(call).rejects.toThrow(REQUEST_CANCELLED);
    answer(new Response('late'));
    expect(desktop.commands.map((c) => c.command)).toContain('plugin:http|fetch_cancel');
  });

  it('fails an already aborted call without sending it', async () => {
    desktop = installFakeDesktop(() => new Response('x'));
    const controller = new AbortController();
    controller.abort();
    await expect(pluginFetch('http://127.0.0.1:4689/x', { signal: controller.signal })).rejects.toThrow(REQUEST_CANCELLED);
    expect(desktop.commands).toEqual([]);
  });

  it('errors the body with "Request cancelled" when aborted while reading, and cancels the body', async () => {
    desktop = installFakeDesktop(() => new Response(streamOf(['first', 'second'])));
    const controller = new AbortController();
    const response = await pluginFetch('http://127.0.0.1:4689/stream', { signal: controller.signal });
    const reader = response.body!.getReader();
    await reader.read();
    controller.abort();
    await expect(reader.read()).rejects.toThrow(REQUEST_CANCELLED);
    expect(desktop.commands.map((c) => c.command)).toContain('plugin:http|fetch_cancel_body');
  });
});
