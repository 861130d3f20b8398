import { fireEvent, render, screen, waitFor } from '@testing-library/react';
import { MemoryRouter } from 'react-router-dom';
import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest';
import { installFakeDesktop, type FakeDesktop } from '@/desktop/testing';
import { LogsTab } from './LogsTab';

vi.mock('@/assistant/DrawerProvider', () => ({ useDrawer: () => ({ addResourceContext: () => {} }) }));

const T1 = '2026-01-02T03:04:05.100000000Z';
const T2 = '2026-01-02T03:04:05.2Z';
const T3 = '2026-01-02T03:04:06.5Z';

// The log route of the fake desktop: a read answers the text, a follow
// stream stays open until the test ends it.
interface Follow {
  query: URLSearchParams;
  send(text: string): void;
  end(): void;
}

// The view draws only the rows in its height, which jsdom leaves at 0.
const height = Object.getOwnPropertyDescriptor(Element.prototype, 'clientHeight');
beforeAll(() => Object.defineProperty(Element.prototype, 'clientHeight', { configurable: true, get: () => 400 }));
afterAll(() => {
  if (height) Object.defineProperty(Element.prototype, 'clientHeight', height);
});

let desktop: FakeDesktop;
let follows: Follow[];
let reads: { road: string; query: URLSearchParams }[];
let readBody: string;
let refuseFollows: boolean;
let refused: number;

beforeEach(() => {
  follows = [];
  reads = [];
  readBody = `${T1} one\n${T2} two\n`;
  refuseFollows = false;
  refused = 0;
  desktop = installFakeDesktop((request, road) => {
    const query = new URL(request.url).searchParams;
    if (query.get('follow') !== 'true') {
      reads.push({ road, query });
      return new Response(readBody, { status: 200 });
    }
    if (refuseFollows) {
      refused++;
      return new Response('{}', { status: 404, statusText: 'Not Found' });
    }
    let control!: ReadableStreamDefaultController<Uint8Array>;
    const body = new ReadableStream<Uint8Array>({ start: (c) => void (control = c) });
    const encoder = new TextEncoder();
    follows.push({ query, send: (t) => control.enqueue(encoder.encode(t)), end: () => control.close() });
    return new Response(body, { status: 200 });
  });
});
afterEach(() => desktop.uninstall());

const renderTab = () =>
  render(
    <MemoryRouter>
      <LogsTab cluster="dev" namespace="shop" pod="web-1" containers={['app']} />
    </MemoryRouter>,
  );
const autoRefresh = () => screen.getByLabelText('Auto Refresh') as HTMLInputElement;
const footer = (n: number) => screen.findByText(`${n} lines`);
// The contents of the rows drawn, without their times.
const rows = () => Array.from(document.querySelectorAll('[data-log-line]')).map((r) => (r.textContent ?? '').replace(/^\[[^\]]*\] /, ''));

describe('the Logs tab while Auto Refresh is ticked', () => {
  it('follows on the streaming road from the last stamp, joins the seam, and lights "Live" only while a stream is open', async () => {
    renderTab();
    await footer(2);
    fireEvent.click(autoRefresh());
    await waitFor(() => expect(follows).toHaveLength(1));
    expect(reads.at(-1)!.road).toBe('bridge');
    const first = follows[0]!;
    expect(Object.fromEntries(first.query)).toEqual({ container: 'app', sinceTime: T2, timestamps: 'true', follow: 'true' });
    expect(desktop.requests.at(-1)!.road).toBe('plugin');
    await screen.findByText('Live');

    // The stream repeats the seam's second; only the line after "two" is new.
    first.send(`${T1} one\n${T2} two\n${T2} two again\n${T3} th`);
    first.send('ree\n');
    await footer(4);
    expect(rows()).toEqual(['one', 'two', 'two again', 'three']);

    // The server ends the stream: no "Live" until the next one is open, and
    // that one starts from the last line shown; the lines stay.
    first.end();
    await waitFor(() => expect(follows).toHaveLength(2));
    expect(follows[1]!.query.get('sinceTime')).toBe(T3);
    await screen.findByText('Live');
    follows[1]!.send(`${T3} three\n${T3} four\n`);
    await footer(5);
    expect(rows()).toEqual(['one', 'two', 'two again', 'three', 'four']);
    expect(reads).toHaveLength(2);

    // Unticked: the stream is cancelled upstream and the lines stay.
    fireEvent.click(autoRefresh());
    await waitFor(() => expect(desktop.commands.some((c) => c.command === 'plugin:http|fetch_cancel_body')).toBe(true));
    expect(screen.queryByText('Live')).toBeNull();
    expect(screen.queryByText('Reconnecting')).toBeNull();
    expect(screen.getByText('5 lines')).toBeTruthy();
  });

  it('shows "Reconnecting" while a stream cannot be opened, and keeps trying', async () => {
    renderTab();
    await footer(2);
    refuseFollows = true;
    fireEvent.click(autoRefresh());
    await screen.findByText('Reconnecting');
    await screen.findByText('Failed to fetch logs: Not Found');
    expect(screen.queryByText('Live')).toBeNull();
    expect(screen.getByText('2 lines')).toBeTruthy();
    await waitFor(() => expect(refused).toBeGreaterThanOrEqual(2));
    refuseFollows = false;
    await waitFor(() => expect(screen.getByText('Live')).toBeTruthy(), { timeout: 5000 });
    expect(screen.queryByText('Failed to fetch logs: Not Found')).toBeNull();
    expect(follows[0]!.query.get('sinceTime')).toBe(T2);
  });

  it('with "Show Timestamps" off still joins by stamp, and shows no time', async () => {
    readBody = `${T1} one\n`;
    renderTab();
    fireEvent.click(screen.getByLabelText('Show Timestamps'));
    await waitFor(() => expect(reads.at(-1)!.query.has('timestamps')).toBe(false));
    fireEvent.click(autoRefresh());
    await waitFor(() => expect(follows).toHaveLength(1));
    expect(reads.at(-1)!.query.get('timestamps')).toBe('true');
    follows[0]!.send(`${T1} one\n${T2} two\n`);
    await footer(2);
    expect(screen.getByTestId('log-view').textContent).not.toMatch(/\[\d\d:/);
  });

  it('never follows "Terminated": the box is off and disabled there', async () => {
    renderTab();
    await footer(2);
    fireEvent.click(autoRefresh());
    await screen.findByText('Live');
    fireEvent.change(screen.getByLabelText('Time Range'), { target: { value: 'terminated' } });
    await waitFor(() => expect(reads.at(-1)!.query.get('previous')).toBe('true'));
    expect(autoRefresh().disabled).toBe(true);
    expect(autoRefresh().checked).toBe(false);
    expect(screen.queryByText('Live')).toBeNull();
    expect(follows).toHaveLength(1);
    // Back on a range that grows, the box is as the user left it.
    fireEvent.change(screen.getByLabelText('Time Range'), { target: { value: '10m' } });
    await waitFor(() => expect(follows).toHaveLength(2));
    expect(autoRefresh().checked).toBe(true);
  });

  it('keeps following while lines come faster than its scroll, and stops when the user scrolls up', async () => {
    renderTab();
    await footer(2);
    const view = screen.getByTestId('log-view');
    Object.defineProperty(view, 'scrollHeight', { configurable: true, value: 10_000 });
    const scrollTo = (top: number) => {
      view.scrollTop = top;
      fireEvent.scroll(view);
    };
    scrollTo(5000); // on its way down, short of the bottom
    expect(screen.queryByText('Scroll to bottom')).toBeNull();
    scrollTo(4000);
    await screen.findByText('Scroll to bottom');
    scrollTo(9600);
    await waitFor(() => expect(screen.queryByText('Scroll to bottom')).toBeNull());
  });

  // A full view that follows: a new line drops the oldest, and of the rows in
  // the page only that one goes and the new one comes; no other row's text is
  // written again, so nothing else is laid out or painted anew.
  it('at the cap, a new line replaces one row and rewrites no other', async () => {
    const stamp = (i: number) => `2026-01-02T03:04:${String(Math.floor(i / 1000)).padStart(2, '0')}.${String(i % 1000).padStart(3, '0')}Z`;
    readBody = Array.from({ length: 5000 }, (_, i) => `${stamp(i)} line ${i}\n`).join('');
    renderTab();
    fireEvent.change(screen.getByLabelText('Tail lines'), { target: { value: '5000' } });
    await footer(5000);
    fireEvent.click(autoRefresh());
    await waitFor(() => expect(follows).toHaveLength(1));
    await screen.findByText('Live');
    const view = screen.getByTestId('log-view');
    // The view's end is in sight, as following keeps it.
    fireEvent.scroll(view, { target: { scrollTop: 100_000 } });
    await waitFor(() => expect(rows().at(-1)).toBe('line 4999'));
    const before = rows();
    const changes: MutationRecord[] = [];
    const observer = new MutationObserver((records) => changes.push(...records));
    observer.observe(view, { subtree: true, childList: true, characterData: true });
    follows[0]!.send(`${stamp(5000)} line 5000\n`);
    await waitFor(() => expect(rows().at(-1)).toBe('line 5000'));
    observer.disconnect();
    expect(screen.getByText('5000 lines')).toBeTruthy();
    expect(rows()).toEqual([...before.slice(1), 'line 5000']);
    const added = changes.flatMap((c) => Array.from(c.addedNodes));
    const removed = changes.flatMap((c) => Array.from(c.removedNodes));
    expect(changes.filter((c) => c.type === 'characterData')).toEqual([]);
    expect(added.filter((n) => n instanceof HTMLElement && n.matches('[data-log-line]'))).toHaveLength(1);
    expect(removed.filter((n) => n instanceof HTMLElement && n.matches('[data-log-line]'))).toHaveLength(1);
  });
});

// A followed log of 5,000 lines (the most it keeps), every hundredth a "hit":
// each line that arrives then drops the oldest.
describe('reading the log while it follows', () => {
  const stamp = (i: number) => `2026-01-02T03:${String(Math.floor(i / 60_000)).padStart(2, '0')}:${String(Math.floor(i / 1000) % 60).padStart(2, '0')}.${String(i % 1000).padStart(3, '0')}Z`;
  const text = (from: number, to: number) =>
    Array.from({ length: to - from }, (_, k) => from + k)
      .map((i) => `${stamp(i)} line ${i}${i % 100 === 50 ? ' hit' : ''}\n`)
      .join('');
  const currentRow = () => document.querySelector('[data-log-line].bg-yellow-500\\/20')?.textContent?.replace(/^\[[^\]]*\] /, '');
  const counter = () => screen.getByTestId('log-match-counter').textContent;

  // Live, with the view at its end; its scroll moves as the engine's would.
  const live = async () => {
    readBody = text(0, 5000);
    renderTab();
    fireEvent.change(screen.getByLabelText('Tail lines'), { target: { value: '5000' } });
    await footer(5000);
    fireEvent.click(autoRefresh());
    await waitFor(() => expect(follows).toHaveLength(1));
    await screen.findByText('Live');
    const view = screen.getByTestId('log-view');
    Object.defineProperty(view, 'scrollHeight', { configurable: true, get: () => 5000 * 20 + 8 });
    view.scrollTo = ((options: ScrollToOptions) => {
      view.scrollTop = options.top ?? view.scrollTop;
      setTimeout(() => fireEvent.scroll(view), 0);
    }) as typeof view.scrollTo;
    fireEvent.scroll(view, { target: { scrollTop: 100_000 } });
    await waitFor(() => expect(rows().at(-1)).toBe('line 4999'));
    return view;
  };
  const search = async (needle: string) => {
    fireEvent.keyDown(window, { key: 'f', ctrlKey: true });
    const box = await screen.findByPlaceholderText('Search logs...');
    fireEvent.change(box, { target: { value: needle } });
    return box;
  };

  it('keeps the current match by its line as lines arrive and drop off, and follows again after Escape', async () => {
    const view = await live();
    const box = await search('hit');
    await waitFor(() => expect(counter()).toBe('1/50'));
    for (let i = 0; i < 4; i++) fireEvent.keyDown(box, { key: 'Enter' });
    await waitFor(() => expect(currentRow()).toBe('line 450 hit'));
    expect(counter()).toBe('5/50');
    const top = view.scrollTop;

    // 200 lines more: "line 50 hit" and "line 150 hit" drop off the top, two
    // hits arrive at the end. The match stays, and so does the text in view.
    follows[0]!.send(text(5000, 5200));
    await waitFor(() => expect(rows().at(-1)).not.toBe('line 4999'));
    await waitFor(() => expect(counter()).toBe('3/50'));
    expect(view.scrollTop).toBe(top - 200 * 20);
    fireEvent.scroll(view); // as the engine tells of the move
    await waitFor(() => expect(currentRow()).toBe('line 450 hit'));
    fireEvent.keyDown(box, { key: 'Enter' });
    await waitFor(() => expect(currentRow()).toBe('line 550 hit'));
    expect(counter()).toBe('4/50');

    // The current line itself drops off: the next hit left is the current one.
    follows[0]!.send(text(5200, 5600));
    await waitFor(() => expect(counter()).toBe('1/50'));
    fireEvent.scroll(view);
    await waitFor(() => expect(currentRow()).toBe('line 650 hit'));

    fireEvent.keyDown(box, { key: 'Escape' });
    await waitFor(() => expect(screen.queryByPlaceholderText('Search logs...')).toBeNull());
    await waitFor(() => expect(view.scrollTop).toBe(view.scrollHeight - view.clientHeight));
    expect(screen.queryByText('Scroll to bottom')).toBeNull();
    follows[0]!.send(text(5600, 5601));
    await waitFor(() => expect(rows().at(-1)).toBe('line 5600'));
  });

  it('keeps the text in view still while lines drop off above it, once the user scrolled up', async () => {
    const view = await live();
    view.scrollTop = 60_000;
    fireEvent.scroll(view);
    await screen.findByText('Scroll to bottom');
    await waitFor(() => expect(rows()).toContain('line 3000'));
    const first = rows()[0];
    follows[0]!.send(text(5000, 5120));
    await waitFor(() => expect(view.scrollTop).toBe(60_000 - 120 * 20));
    fireEvent.scroll(view);
    await waitFor(() => expect(rows()[0]).toBe(first));
    expect(screen.getByText('Scroll to bottom')).toBeTruthy();
    // At the top already, the view can move no further: it stays at 0.
    view.scrollTop = 1000;
    fireEvent.scroll(view);
    follows[0]!.send(text(5120, 5300));
    await waitFor(() => expect(view.scrollTop).toBe(0));
  });
});
