// Watch streams: one WebSocket per watched kind, its events merged into the
// owner's list by namespace and name.
//
// A stream reopens after every close that the page did not make itself: API
// servers end each watch after a time-out, and the service then closes the
// page's socket with 1000, so a normal close says nothing about whether the
// watch is still wanted. 5 s after such a close the owner's list is fetched
// again (`reload`) and then the socket reopens; a failed fetch is tried again
// 5 s later, with no limit. A watch the server refuses (403) is not asked
// again: a page's WebSocket does not see the refused upgrade's status, so a
// socket that closes before it opened is followed by the same watch asked
// over HTTP, whose status tells; a reload refused with 403 tells the same.
// Only `stop`, a switch to another cluster, the owner going away and such a
// refusal close a stream for good.
import { parseExactJson } from '@/shared/exact-json';
import { serviceAvailable } from './companion-status';
import { clusterProxyUrl, watchSocketUrl } from './paths';
import { send } from './request';

export type WatchEventType = 'ADDED' | 'MODIFIED' | 'DELETED' | 'ERROR';

export interface KubeObject {
  metadata?: { name?: string; namespace?: string; [key: string]: unknown };
  [key: string]: unknown;
}

export interface WatchEvent<T> {
  type: WatchEventType;
  object: T;
}

export function objectKey(object: KubeObject, clusterScoped: boolean): string | undefined {
  const meta = object.metadata;
  if (!meta || typeof meta.name !== 'string') return undefined;
  return clusterScoped ? meta.name : `${meta.namespace ?? ''}/${meta.name}`;
}

// A list kept current by watch events. Lookups go through a key index, so an
// event costs no scan of the list; the array is rebuilt only when read after
// a change.
export class WatchIndex<T extends KubeObject> {
  private byKey = new Map<string, T>();
  private cached: T[] | null = [];

  constructor(items: readonly T[] = [], private readonly clusterScoped = false) {
    this.reset(items);
  }

  reset(items: readonly T[]): void {
    this.byKey = new Map();
    for (const item of items) {
      const key = objectKey(item, this.clusterScoped);
      if (key !== undefined) this.byKey.set(key, item);
    }
    this.cached = null;
  }

  // Applies one event; answers whether the list changed. ADDED and MODIFIED
  // both insert or replace, so an event that overtook the list is not lost.
  apply(event: WatchEvent<T>): boolean {
    if (event.type === 'ERROR') return false;
    const key = objectKey(event.object, this.clusterScoped);
    if (key === undefined) return false;
    if (event.type === 'DELETED') {
      if (!this.byKey.delete(key)) return false;
    } else if (event.type === 'ADDED' || event.type === 'MODIFIED') {
      this.byKey.set(key, event.object);
    } else {
      return false;
    }
    this.cached = null;
    return true;
  }

  get(key: string): T | undefined {
    return this.byKey.get(key);
  }

  get size(): number {
    return this.byKey.size;
  }

  get items(): T[] {
    if (this.cached === null) this.cached = Array.from(this.byKey.values());
    return this.cached;
  }
}

export function parseWatchMessage<T>(data: string): WatchEvent<T> | undefined {
  const parsed: unknown = parseExactJson(data);
  if (typeof parsed !== 'object' || parsed === null) return undefined;
  const { type, object } = parsed as { type?: unknown; object?: unknown };
  if (typeof type !== 'string' || object === undefined || object === null) return undefined;
  return { type: type as WatchEventType, object: object as T };
}

export interface SocketLike {
  onopen: ((event: Event) => void) | null;
  onmessage: ((event: MessageEvent) => void) | null;
  onclose: ((event: CloseEvent) => void) | null;
  onerror: ((event: Event) => void) | null;
  close(code?: number, reason?: string): void;
}

export type SocketFactory = (url: string) => SocketLike;

export const OPEN_DELAY_MS = 200;
export const RECONNECT_DELAY_MS = 5000;

export interface WatchStreamOptions<T> {
  // The Kubernetes path after "/clusters/<name>/", for example "api/v1/pods".
  path: string;
  // More of the watch's query, a field selector for example.
  query?: Record<string, string>;
  // Fetches the full list again; the socket reopens only after it succeeded,
  // so objects changed or deleted while the socket was down are not kept.
  reload: (cluster: string) => Promise<void>;
  onEvent: (event: WatchEvent<T>, cluster: string) => void;
  onConnected?: (connected: boolean) => void;
  onError?: () => void;
  // The server refused the watch (403): the stream will not ask again on this cluster.
  onRefused?: (cluster: string) => void;
  // The status of the watch asked over HTTP (undefined when it could not be asked).
  probe?: (cluster: string) => Promise<number | undefined>;
  socketFactory?: SocketFactory;
  log?: Pick<Console, 'warn' | 'error'>;
}

export class WatchStream<T = KubeObject> {
  private socket: SocketLike | null = null;
  private socketCluster: string | null = null;
  private connecting = false;
  private cluster: string | null = null;
  private openTimer: ReturnType<typeof setTimeout> | undefined;
  private reconnectTimer: ReturnType<typeof setTimeout> | undefined;
  private generation = 0;
  private readonly refused = new Set<string>();

  constructor(private readonly options: WatchStreamOptions<T>) {}

  get path(): string {
    return this.options.path;
  }

  // The owner has loaded the full list for this cluster: open 200 ms later.
  listLoaded(cluster: string): void {
    if (this.refused.has(cluster)) {
      this.options.onRefused?.(cluster);
      return;
    }
    this.cluster = cluster;
    clearTimeout(this.openTimer);
    const generation = this.generation;
    this.openTimer = setTimeout(() => {
      if (generation === this.generation) this.connect(cluster);
    }, OPEN_DELAY_MS);
  }

  // Closes the socket and cancels anything pending (screen left, cluster changed).
  stop(): void {
    this.generation += 1;
    this.cluster = null;
    clearTimeout(this.openTimer);
    clearTimeout(this.reconnectTimer);
    this.reconnectTimer = undefined;
    this.dropSocket();
  }

  get isOpen(): boolean {
    return this.socket !== null && !this.connecting;
  }

  private connect(cluster: string): void {
    if (this.socket && this.socketCluster === cluster) return;
    this.dropSocket();
    clearTimeout(this.reconnectTimer);
    this.reconnectTimer = undefined;
    // The port of a service that ended may be anyone's now: no socket goes there until the
    // application reports its service running again.
    if (!serviceAvailable()) {
      this.scheduleReconnect(cluster);
      return;
    }
    const factory = this.options.socketFactory ?? ((url: string) => new WebSocket(url));
    let socket: SocketLike;
    try {
      socket = factory(watchSocketUrl(cluster, this.options.path, this.options.query));
    } catch (error) {
      this.options.log?.error('Failed to open watch stream:', error);
      this.scheduleReconnect(cluster);
      return;
    }
    this.socket = socket;
    this.socketCluster = cluster;
    this.connecting = true;
    let opened = false;
    const current = () => this.socket === socket && this.cluster === cluster;
    socket.onopen = () => {
      if (!current()) return;
      opened = true;
      this.connecting = false;
      this.options.onConnected?.(true);
    };
    socket.onmessage = (message) => {
      if (!current()) return;
      let event: WatchEvent<T> | undefined;
      try {
        event = parseWatchMessage<T>(String(message.data));
      } catch (error) {
        this.options.log?.warn('Dropped a watch message that is not JSON:', error);
        return;
      }
      if (event) this.options.onEvent(event, cluster);
    };
    socket.onerror = () => {
      if (!current()) return;
      this.options.onConnected?.(false);
      this.options.onError?.();
    };
    socket.onclose = () => {
      if (this.socket !== socket) return;
      this.socket = null;
      this.socketCluster = null;
      this.connecting = false;
      this.options.onConnected?.(false);
      // The page's own closes come through dropSocket, which has unhooked
      // this handler: every close seen here came from the far side.
      if (this.cluster !== cluster) return;
      this.scheduleReconnect(cluster);
      if (!opened) void this.checkRefused(cluster);
    };
  }

  private refuse(cluster: string): void {
    if (this.cluster !== cluster) return;
    this.refused.add(cluster);
    this.stop();
    this.options.log?.warn(`The watch of ${this.options.path} was refused; it is not asked again.`);
    this.options.onRefused?.(cluster);
  }

  private async checkRefused(cluster: string): Promise<void> {
    const generation = this.generation;
    const status = await (this.options.probe ?? ((name) => probeWatch(name, this.options.path, this.options.query)))(cluster).catch(() => undefined);
    if (status === 403 && generation === this.generation) this.refuse(cluster);
  }

  private scheduleReconnect(cluster: string): void {
    clearTimeout(this.reconnectTimer);
    const generation = this.generation;
    this.reconnectTimer = setTimeout(async () => {
      this.reconnectTimer = undefined;
      if (generation !== this.generation || this.cluster !== cluster) return;
      try {
        await this.options.reload(cluster);
      } catch (error) {
        if (generation !== this.generation || this.cluster !== cluster) return;
        if ((error as { status?: unknown } | null)?.status === 403) return this.refuse(cluster);
        this.options.log?.warn('Failed to reload the watched list:', error);
        this.scheduleReconnect(cluster);
        return;
      }
      if (generation === this.generation && this.cluster === cluster) this.connect(cluster);
    }, RECONNECT_DELAY_MS);
  }

  private dropSocket(): void {
    const socket = this.socket;
    this.socket = null;
    this.socketCluster = null;
    this.connecting = false;
    if (socket) {
      socket.onopen = socket.onmessage = socket.onerror = socket.onclose = null;
      try {
        socket.close(1000);
      } catch {
        // Already closed.
      }
      this.options.onConnected?.(false);
    }
  }
}

// The watch asked over HTTP, for its status only: the answer's head is
// enough, and the server ends the stream after a second anyway.
async function probeWatch(cluster: string, path: string, query: Record<string, string> = {}): Promise<number | undefined> {
  const controller = new AbortController();
  const more = new URLSearchParams({ ...query, watch: '1', timeoutSeconds: '1' }).toString();
  try {
    const response = await send('bridge', clusterProxyUrl(cluster, `${path}?${more}`), { headers: { Accept: 'application/json' }, signal: controller.signal });
    return response.status;
  } finally {
    controller.abort();
  }
}

// Watches shared by every screen that follows the same objects: one stream per
// cluster, path and query, opened for the first follower and closed after the
// last. Before the stream reopens after a close, every follower reads its
// objects again.
export interface WatchFollower<T> {
  onEvent(event: WatchEvent<T>): void;
  reload(): Promise<void>;
}

interface SharedWatch {
  stream: WatchStream<KubeObject>;
  followers: Set<WatchFollower<KubeObject>>;
}

const sharedWatches = new Map<string, SharedWatch>();

export function followWatch<T extends KubeObject>(cluster: string, path: string, query: Record<string, string>, follower: WatchFollower<T>): () => void {
  const key = JSON.stringify([cluster, path, query]);
  let shared = sharedWatches.get(key);
  if (!shared) {
    const followers = new Set<WatchFollower<KubeObject>>();
    const stream = new WatchStream<KubeObject>({
      path,
      query,
      reload: async () => {
        await Promise.all(Array.from(followers, (f) => f.reload()));
      },
      onEvent: (event, from) => {
        if (from === cluster) for (const f of followers) f.onEvent(event);
      },
      log: console,
    });
    shared = { stream, followers };
    sharedWatches.set(key, shared);
    stream.listLoaded(cluster);
  }
  const mine = follower as unknown as WatchFollower<KubeObject>;
  const entry = shared;
  entry.followers.add(mine);
  return () => {
    entry.followers.delete(mine);
    if (entry.followers.size === 0 && sharedWatches.get(key) === entry) {
      entry.stream.stop();
      sharedWatches.delete(key);
    }
  };
}
