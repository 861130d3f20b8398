// The list hook over a loader that answers when told: what a reload does to
// the rows on screen, which watch follows them, and when a load stops.
import { act, render, screen, waitFor } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { WatchStreamOptions } from '@/service';
import type { LoadOptions, LoadResult } from './loader';
import type { K8sObject, KindDefinition } from './types';
import { PER_NAMESPACE_TEXT, REFUSED_WATCH_TEXT, useResourceList, waitingText } from './useResourceList';

interface Stream {
  options: WatchStreamOptions<K8sObject>;
  opened: string[];
  stopped: boolean;
}
const streams: Stream[] = [];

vi.mock('@/service', () => ({
  encodeSegment: encodeURIComponent,
  WatchStream: class {
    isOpen = false;
    private readonly me: Stream;
    constructor(options: WatchStreamOptions<K8sObject>) {
      this.me = { options, opened: [], stopped: false };
      streams.push(this.me);
    }
    get path() {
      return this.me.options.path;
    }
    listLoaded(cluster: string) {
      this.me.opened.push(cluster);
    }
    stop() {
      this.me.stopped = true;
    }
  },
}));

interface Load {
  namespaces: readonly string[];
  options: LoadOptions;
  finish(result: LoadResult): void;
}
const loads: Load[] = [];
vi.mock('./loader', () => ({
  loadKind: (_cluster: string, _def: KindDefinition, namespaces: readonly string[], options: LoadOptions) =>
    new Promise<LoadResult>((resolve) => loads.push({ namespaces, options, finish: resolve })),
  incompleteText: (kind: string, count: number, reason: string) => `${count} ${kind}: ${reason}`,
  forgetListRights: (...args: unknown[]) => forgotten.push(args),
}));
const forgotten: unknown[][] = [];

const pod = (namespace: string, name = 'web'): K8sObject => ({ metadata: { name, namespace } });
const podsOf = (namespaces: readonly string[]) => namespaces.map((n) => pod(n));
const def = { plural: 'pods', kind: 'Pod', kindText: 'pods', version: 'v1', namespaced: true, watch: true, columns: [] } as unknown as KindDefinition;

let renders = 0;
let latest: ReturnType<typeof useResourceList> | null = null;
function Probe({ namespaces, all = false }: { namespaces: string[]; all?: boolean }) {
  const list = useResourceList(def, 'dev', namespaces, all, 10);
  latest = list;
  renders += 1;
  return (
    <>
      <output aria-label="rows">{list.rows.length}</output>
      {list.notLive && <p>{list.notLive}</p>}
    </>
  );
}
const shown = () => Number(screen.getByLabelText('rows').textContent);

describe('the rows of a list through its loads', () => {
  const frames: FrameRequestCallback[] = [];
  const runFrames = () => act(() => frames.splice(0).forEach((run) => run(performance.now())));
  beforeEach(() => {
    streams.length = 0;
    loads.length = 0;
    frames.length = 0;
    renders = 0;
    forgotten.length = 0;
    vi.stubGlobal('requestAnimationFrame', (run: FrameRequestCallback) => frames.push(run));
  });
  afterEach(() => vi.unstubAllGlobals());

  it('draws the rows of a first load as they come, at most once per frame, and keeps the rows on screen through a reload', async () => {
    const names = Array.from({ length: 40 }, (_, i) => `ns-${i}`);
    render(<Probe namespaces={names} />);
    await waitFor(() => expect(loads).toHaveLength(1));
    // The first rows of an empty list show at once.
    act(() => loads[0]!.options.onRows!([pod('ns-0')]));
    expect(shown()).toBe(1);
    const before = renders;
    act(() => {
      for (const n of names.slice(1)) loads[0]!.options.onRows!([pod(n)]);
    });
    await waitFor(() => expect(frames.length).toBeGreaterThan(0));
    await runFrames();
    // Thirty-nine namespaces' answers in one frame: one render.
    expect(shown()).toBe(40);
    expect(renders - before).toBeLessThanOrEqual(2);
    await act(async () => loads[0]!.finish({ items: podsOf(names), perNamespace: true }));
    expect(shown()).toBe(40);

    act(() => {
      void latest!.reload();
    });
    await waitFor(() => expect(loads).toHaveLength(2));
    let least = Infinity;
    act(() => {
      for (const n of names.slice(0, 3)) loads[1]!.options.onRows!([pod(n)]);
    });
    least = Math.min(least, shown());
    await runFrames();
    least = Math.min(least, shown());
    expect(least).toBe(40);
    // The finished reload is the list: a row gone from the cluster goes now.
    await act(async () => loads[1]!.finish({ items: podsOf(names.slice(1)), perNamespace: true }));
    expect(shown()).toBe(39);
  });

  it('under "All namespaces" reloads nothing when a namespace is made or removed', async () => {
    const names = ['a', 'b', 'c'];
    const { rerender } = render(<Probe namespaces={names} all />);
    await waitFor(() => expect(loads).toHaveLength(1));
    await act(async () => loads[0]!.finish({ items: podsOf(names), across: true }));
    rerender(<Probe namespaces={[...names, 'd']} all />);
    rerender(<Probe namespaces={['a', 'c', 'd']} all />);
    await act(async () => {});
    expect(loads).toHaveLength(1);
    // A pod of the new namespace comes through the cluster-wide watch.
    const stream = streams.at(-1)!;
    expect(stream.options.path).toBe('api/v1/pods');
    stream.options.onEvent({ type: 'ADDED', object: pod('d') }, 'dev');
    await waitFor(() => expect(shown()).toBe(4));
    // Leaving "All namespaces" is a change of selection: it reloads.
    rerender(<Probe namespaces={['a', 'c']} />);
    await waitFor(() => expect(loads).toHaveLength(2));
  });

  it.each([
    ['one namespace', ['team-a'], { items: [] }, 'api/v1/namespaces/team-a/pods', null],
    ['the cluster-wide list', ['a', 'b'], { items: [], across: true }, 'api/v1/pods', null],
    ['several namespaces read one by one', ['a', 'b'], { items: [], perNamespace: true }, null, PER_NAMESPACE_TEXT],
  ] as const)('watches what it read: %s', async (_what, namespaces, result, path, notice) => {
    render(<Probe namespaces={[...namespaces]} />);
    await waitFor(() => expect(loads).toHaveLength(1));
    await act(async () => loads[0]!.finish({ ...result, items: [] }));
    expect(streams.at(-1)?.options.path ?? null).toBe(path);
    if (path) expect(streams.at(-1)!.opened).toEqual(['dev']);
    expect(screen.queryByText(notice ?? PER_NAMESPACE_TEXT) !== null).toBe(notice !== null);
  });

  it('keeps the rows read for a narrower selection without reading again, and reads a wider one', async () => {
    const { rerender } = render(<Probe namespaces={['a', 'b', 'c']} />);
    await waitFor(() => expect(loads).toHaveLength(1));
    await act(async () => loads[0]!.finish({ items: podsOf(['a', 'b', 'c']), across: true, unread: [{ namespace: 'b', reason: 'forbidden' }] }));
    // "b" removed from the cluster, then "c" unselected.
    rerender(<Probe namespaces={['a', 'c']} />);
    rerender(<Probe namespaces={['a']} />);
    await act(async () => {});
    expect(loads).toHaveLength(1);
    expect(shown()).toBe(1);
    expect(latest!.unread).toEqual([]);
    rerender(<Probe namespaces={['a', 'c']} />);
    await waitFor(() => expect(loads).toHaveLength(2));
    expect(loads[1]!.namespaces).toEqual(['a', 'c']);
  });

  it('asks the cluster again on an explicit refresh what it refused before', async () => {
    render(<Probe namespaces={['a', 'b']} />);
    await waitFor(() => expect(loads).toHaveLength(1));
    await act(async () => loads[0]!.finish({ items: podsOf(['a', 'b']), perNamespace: true }));
    expect(forgotten).toEqual([]);
    act(() => latest!.refresh());
    await waitFor(() => expect(loads).toHaveLength(2));
    expect(forgotten).toEqual([['dev', def]]);
    // Granted since: the cluster-wide list answers, and its watch follows the rows.
    await act(async () => loads[1]!.finish({ items: podsOf(['a', 'b']), across: true }));
    expect(streams.at(-1)?.options.path).toBe('api/v1/pods');
    expect(screen.queryByText(PER_NAMESPACE_TEXT)).toBeNull();
  });

  it('says more rows are coming while the server asks to wait before a later page', async () => {
    render(<Probe namespaces={['a', 'b']} all />);
    await waitFor(() => expect(loads).toHaveLength(1));
    act(() => loads[0]!.options.onRows!(podsOf(['a', 'b'])));
    act(() => loads[0]!.options.onWait!(30_000));
    expect(latest!.waiting).toBe(waitingText('pods', 2, 30_000));
    expect(latest!.waiting).toMatch(/2 pods read so far.*wait 30 s/);
    act(() => loads[0]!.options.onWait!(0));
    expect(latest!.waiting).toBeNull();
    act(() => loads[0]!.options.onWait!(5_000));
    await act(async () => loads[0]!.finish({ items: podsOf(['a', 'b', 'c']), across: true }));
    expect(latest!.waiting).toBeNull();
  });

  it('drops the notice of a cut list once the watch has brought every object it held', async () => {
    render(<Probe namespaces={['a', 'b', 'c']} all />);
    await waitFor(() => expect(loads).toHaveLength(1));
    await act(async () => loads[0]!.finish({ items: [pod('a')], across: true, incomplete: 'too many requests', expected: 3 }));
    expect(latest!.incomplete).toBe('1 pods: too many requests');
    const stream = streams.at(-1)!;
    act(() => stream.options.onEvent({ type: 'ADDED', object: pod('b') }, 'dev'));
    await waitFor(() => expect(shown()).toBe(2));
    expect(latest!.incomplete).not.toBeNull();
    await runFrames();
    act(() => stream.options.onEvent({ type: 'ADDED', object: pod('c') }, 'dev'));
    await runFrames();
    await waitFor(() => expect(shown()).toBe(3));
    expect(latest!.incomplete).toBeNull();
  });

  it('says so when the watch is refused', async () => {
    render(<Probe namespaces={['team-a']} />);
    await waitFor(() => expect(loads).toHaveLength(1));
    await act(async () => loads[0]!.finish({ items: [] }));
    act(() => streams.at(-1)!.options.onRefused!('dev'));
    expect(screen.getByText(REFUSED_WATCH_TEXT)).toBeTruthy();
  });

  it('ends its load when the screen goes, or when a newer load replaces it', async () => {
    const { rerender, unmount } = render(<Probe namespaces={['a', 'b']} />);
    await waitFor(() => expect(loads).toHaveLength(1));
    rerender(<Probe namespaces={['a', 'c']} />);
    await waitFor(() => expect(loads).toHaveLength(2));
    expect(loads[0]!.options.signal!.aborted).toBe(true);
    expect(loads[1]!.options.signal!.aborted).toBe(false);
    unmount();
    expect(loads[1]!.options.signal!.aborted).toBe(true);
  });
});
