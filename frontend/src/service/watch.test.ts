import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { installFakeDesktop, type FakeDesktop } from '@/desktop/testing';
import { resetCompanionStatus, serviceAvailable } from './companion-status';
import { WatchIndex, WatchStream, type KubeObject, type SocketLike, type WatchEvent } from './watch';

const pod = (namespace: string, name: string, extra: Record<string, unknown> = {}): KubeObject => ({
  metadata: { namespace, name },
  ...extra,
});

describe('WatchIndex', () => {
  it('merges events by namespace and name', () => {
    const index = new WatchIndex([pod('a', 'web'), pod('b', 'web'), pod('a', 'db')]);
    const steps: [WatchEvent<KubeObject>, string[]][] = [
      [{ type: 'ADDED', object: pod('c', 'web') }, ['a/web', 'b/web', 'a/db', 'c/web']],
      [{ type: 'MODIFIED', object: pod('b', 'web', { v: 2 }) }, ['a/web', 'b/web', 'a/db', 'c/web']],
      [{ type: 'DELETED', object: pod('a', 'web') }, ['b/web', 'a/db', 'c/web']],
      [{ type: 'DELETED', object: pod('z', 'none') }, ['b/web', 'a/db', 'c/web']],
      [{ type: 'ADDED', object: { kind: 'Pod' } }, ['b/web', 'a/db', 'c/web']],
      [{ type: 'ERROR', object: { message: 'too old resource version' } }, ['b/web', 'a/db', 'c/web']],
      // An event that overtook the list still lands.
      [{ type: 'MODIFIED', object: pod('d', 'late') }, ['b/web', 'a/db', 'c/web', 'd/late']],
    ];
    for (const [event, keys] of steps) {
      index.apply(event);
      expect(index.items.map((o) => `${o.metadata!.namespace}/${o.metadata!.name}`)).toEqual(keys);
    }
    expect(index.get('b/web')).toMatchObject({ v: 2 });
  });

  it('takes the newer object for an ADDED of a key it holds', () => {
    const index = new WatchIndex([pod('a', 'web', { v: 1 })]);
    expect(index.apply({ type: 'ADDED', object: pod('a', 'web', { v: 2 }) })).toBe(true);
    expect(index.items).toEqual([pod('a', 'web', { v: 2 })]);
  });

  it('keys cluster-wide kinds by name alone', () => {
    const index = new WatchIndex<KubeObject>([{ metadata: { name: 'pv-1' } }], true);
    index.apply({ type: 'MODIFIED', object: { metadata: { name: 'pv-1', namespace: 'ignored' }, v: 2 } });
    expect(index.items).toEqual([{ metadata: { name: 'pv-1', namespace: 'ignored' }, v: 2 }]);
  });

  it('keeps the same array while nothing changed', () => {
    const index = new WatchIndex([pod('a', 'x')]);
    const before = index.items;
    index.apply({ type: 'DELETED', object: pod('a', 'missing') });
    expect(index.items).toBe(before);
  });
});

class FakeSocket implements SocketLike {
  onopen: SocketLike['onopen'] = null;
  onmessage: SocketLike['onmessage'] = null;
  onclose: SocketLike['onclose'] = null;
  onerror: SocketLike['onerror'] = null;
  closedWith: number | undefined;
  constructor(readonly url: string) {}
  // As in a browser, a close from the page is followed by a close event.
  close(code?: number) {
    this.closedWith = code ?? 1005;
    queueMicrotask(() => this.drop(this.closedWith!));
  }
  open() {
    this.onopen?.(new Event('open'));
  }
  send(message: unknown) {
    this.onmessage?.(new MessageEvent('message', { data: typeof message === 'string' ? message : JSON.stringify(message) }));
  }
  drop(code: number) {
    this.onclose?.(new CloseEvent('close', { code }));
  }
}

function harness() {
  const sockets: FakeSocket[] = [];
  const order: string[] = [];
  const events: [string, WatchEvent<KubeObject>][] = [];
  const reload = vi.fn(async (cluster: string) => {
    order.push(`reload ${cluster}`);
  });
  // The watch's status over HTTP: answered, unless a test says otherwise.
  const probe = vi.fn(async (_cluster: string): Promise<number | undefined> => 200);
  const onRefused = vi.fn();
  const stream = new WatchStream<KubeObject>({
    path: 'api/v1/pods',
    reload,
    probe,
    onRefused,
    onEvent: (event, cluster) => events.push([cluster, event]),
    socketFactory: (url) => {
      order.push(`open ${url}`);
      const socket = new FakeSocket(url);
      sockets.push(socket);
      return socket;
    },
    log: { warn: vi.fn(), error: vi.fn() },
  });
  return { stream, sockets, order, events, reload, probe, onRefused };
}

describe('WatchStream', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it('opens 200 ms after the list loaded, once per cluster', async () => {
    const h = harness();
    h.stream.listLoaded('dev');
    await vi.advanceTimersByTimeAsync(199);
    expect(h.sockets).toHaveLength(0);
    await vi.advanceTimersByTimeAsync(1);
    expect(h.sockets.map((s) => s.url)).toEqual(['ws://127.0.0.1:4688/api/v1/clusters/dev/api/v1/pods?watch=1']);
    h.sockets[0]!.open();
    h.stream.listLoaded('dev');
    await vi.advanceTimersByTimeAsync(200);
    expect(h.sockets).toHaveLength(1);
  });

  describe('when the application reports its service ended', () => {
    let desktop: FakeDesktop;
    beforeEach(() => {
      desktop = installFakeDesktop(() => new Response(null, { status: 404 }));
      resetCompanionStatus();
    });
    afterEach(() => {
      desktop.uninstall();
      resetCompanionStatus();
    });

    it('opens no socket to the port until the service is reported running again', async () => {
      serviceAvailable();
      await vi.advanceTimersByTimeAsync(0);
      const h = harness();
      h.stream.listLoaded('dev');
      await vi.advanceTimersByTimeAsync(200);
      h.sockets[0]!.open();
      desktop.emit('companion-status-changed', { companion: 'operator', state: 'ended', reason: 'killed' });
      h.sockets[0]!.drop(1006);
      await vi.advanceTimersByTimeAsync(30_000);
      expect(h.sockets).toHaveLength(1);
      expect(h.reload).toHaveBeenCalled();
      // Another companion's report changes nothing for the service's sockets.
      desktop.emit('companion-status-changed', { companion: 'orchestrator', state: 'restarted', reason: '' });
      await vi.advanceTimersByTimeAsync(30_000);
      expect(h.sockets).toHaveLength(1);
      desktop.emit('companion-status-changed', { companion: 'operator', state: 'restarted', reason: 'up' });
      await vi.advanceTimersByTimeAsync(30_000);
      expect(h.sockets).toHaveLength(2);
    });
  });

  it('passes events on, drops messages that are not JSON or lack type and object', async () => {
    const h = harness();
    h.stream.listLoaded('dev');
    await vi.advanceTimersByTimeAsync(200);
    const socket = h.sockets[0]!;
    socket.open();
    socket.send('not json');
    socket.send({ type: 'ADDED' });
    socket.send({ type: 'ADDED', object: pod('a', 'x') });
    expect(h.events).toEqual([['dev', { type: 'ADDED', object: pod('a', 'x') }]]);
  });

  it('closes the old socket on a cluster switch and ignores its late messages', async () => {
    const h = harness();
    h.stream.listLoaded('one');
    await vi.advanceTimersByTimeAsync(200);
    const old = h.sockets[0]!;
    old.open();
    h.stream.listLoaded('two');
    await vi.advanceTimersByTimeAsync(200);
    expect(old.closedWith).toBe(1000);
    old.send({ type: 'ADDED', object: pod('a', 'stale') });
    old.drop(1006);
    await vi.advanceTimersByTimeAsync(10_000);
    expect(h.events).toEqual([]);
    expect(h.sockets.map((s) => s.url)).toEqual([
      'ws://127.0.0.1:4688/api/v1/clusters/one/api/v1/pods?watch=1',
      'ws://127.0.0.1:4688/api/v1/clusters/two/api/v1/pods?watch=1',
    ]);
  });

  // The service closes with 1000 when the API server ends the watch at its time-out.
  it.each([1000, 1001, 1006, 1011])('lists again and reopens 5 s after the far side closes with %i', async (code) => {
    const h = harness();
    h.stream.listLoaded('dev');
    await vi.advanceTimersByTimeAsync(200);
    h.sockets[0]!.open();
    h.sockets[0]!.drop(code);
    await vi.advanceTimersByTimeAsync(4999);
    expect(h.sockets).toHaveLength(1);
    await vi.advanceTimersByTimeAsync(1);
    expect(h.order).toEqual([
      'open ws://127.0.0.1:4688/api/v1/clusters/dev/api/v1/pods?watch=1',
      'reload dev',
      'open ws://127.0.0.1:4688/api/v1/clusters/dev/api/v1/pods?watch=1',
    ]);
    // The reopened stream is kept open the same way.
    h.sockets[1]!.open();
    h.sockets[1]!.drop(code);
    await vi.advanceTimersByTimeAsync(5000);
    expect(h.sockets).toHaveLength(3);
    expect(h.reload).toHaveBeenCalledTimes(2);
  });

  it('keeps trying every 5 s while the list cannot be fetched', async () => {
    const h = harness();
    h.stream.listLoaded('dev');
    await vi.advanceTimersByTimeAsync(200);
    h.reload.mockRejectedValue(new Error('Failed to fetch'));
    h.sockets[0]!.drop(1006);
    await vi.advanceTimersByTimeAsync(15_000);
    expect(h.reload).toHaveBeenCalledTimes(3);
    expect(h.sockets).toHaveLength(1);
    h.reload.mockResolvedValue(undefined);
    await vi.advanceTimersByTimeAsync(5000);
    expect(h.sockets).toHaveLength(2);
  });

  it('stop closes the socket for good and cancels a pending reconnect', async () => {
    const h = harness();
    h.stream.listLoaded('dev');
    await vi.advanceTimersByTimeAsync(200);
    h.sockets[0]!.drop(1006);
    h.stream.stop();
    await vi.advanceTimersByTimeAsync(20_000);
    expect(h.reload).not.toHaveBeenCalled();
    expect(h.sockets).toHaveLength(1);

    // A close that the page made itself is not followed by a reopen.
    h.stream.listLoaded('dev');
    await vi.advanceTimersByTimeAsync(200);
    h.sockets[1]!.open();
    h.stream.stop();
    expect(h.sockets[1]!.closedWith).toBe(1000);
    await vi.advanceTimersByTimeAsync(20_000);
    expect(h.sockets).toHaveLength(2);
    expect(h.reload).not.toHaveBeenCalled();
  });

  it('asks a refused watch (403) no more: not after a refused upgrade, nor after a refused reload', async () => {
    const h = harness();
    h.probe.mockResolvedValue(403);
    h.stream.listLoaded('dev');
    await vi.advanceTimersByTimeAsync(200);
    // The upgrade fails before the socket opens; the page cannot see its status.
    h.sockets[0]!.drop(1006);
    await vi.advanceTimersByTimeAsync(60_000);
    expect(h.probe).toHaveBeenCalledWith('dev');
    expect(h.onRefused).toHaveBeenCalledWith('dev');
    expect(h.reload).not.toHaveBeenCalled();
    expect(h.sockets).toHaveLength(1);
    // The list loaded again asks nothing of the server either.
    h.stream.listLoaded('dev');
    await vi.advanceTimersByTimeAsync(60_000);
    expect(h.sockets).toHaveLength(1);
    expect(h.onRefused).toHaveBeenCalledTimes(2);

    const other = harness();
    other.stream.listLoaded('dev');
    await vi.advanceTimersByTimeAsync(200);
    other.sockets[0]!.open();
    other.sockets[0]!.drop(1000);
    other.reload.mockRejectedValue(Object.assign(new Error('pods is forbidden'), { status: 403 }));
    await vi.advanceTimersByTimeAsync(60_000);
    expect(other.reload).toHaveBeenCalledTimes(1);
    expect(other.onRefused).toHaveBeenCalledTimes(1);
    // An upgrade that failed for another reason is tried again as before.
    const flaky = harness();
    flaky.stream.listLoaded('dev');
    await vi.advanceTimersByTimeAsync(200);
    flaky.sockets[0]!.drop(1006);
    await vi.advanceTimersByTimeAsync(5_000);
    expect(flaky.sockets).toHaveLength(2);
    expect(flaky.onRefused).not.toHaveBeenCalled();
  });
});
