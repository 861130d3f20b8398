// The in-memory object store: one resourceVersion counter, a bounded event ring for watch
// resumes, and watcher fan-out. Node runs it on one thread, so the resourceVersion order is
// the delivery order.
import { randomUUID } from 'node:crypto';
import { KindTable } from './kinds.js';

export const clone = (v) => (v === undefined ? undefined : JSON.parse(JSON.stringify(v)));

export function now() {
  return new Date().toISOString().replace(/\.\d{3}Z$/, 'Z');
}

export class Store {
  constructor({ window = 1000 } = {}) {
    this.rv = 100;
    this.window = window;
    this.compactedRv = 0;
    this.buckets = new Map(); // storageKey -> Map("ns/name" -> object)
    this.events = []; // {rv, key, type, object}
    this.watchers = new Set();
    this.listeners = [];
  }

  nextRv() {
    this.rv += 1;
    return String(this.rv);
  }

  bucket(key) {
    if (!this.buckets.has(key)) this.buckets.set(key, new Map());
    return this.buckets.get(key);
  }

  static id(ns, name) {
    return `${ns || ''}/${name}`;
  }

  get(kind, ns, name) {
    return this.bucket(KindTable.storageKey(kind)).get(Store.id(kind.namespaced ? ns : '', name)) || null;
  }

  list(kind, ns) {
    const out = [];
    for (const obj of this.bucket(KindTable.storageKey(kind)).values()) {
      if (kind.namespaced && ns && obj.metadata.namespace !== ns) continue;
      out.push(obj);
    }
    out.sort((a, b) => (a.metadata.namespace || '').localeCompare(b.metadata.namespace || '') || a.metadata.name.localeCompare(b.metadata.name));
    return out;
  }

  // Every stored object, with the storage key it lives under.
  *all() {
    for (const [key, b] of this.buckets) for (const obj of b.values()) yield [key, obj];
  }

  // Stores a new object; the caller has checked that it is absent.
  insert(kind, obj) {
    const o = clone(obj);
    o.apiVersion = kind.apiVersion;
    o.kind = kind.kind;
    o.metadata ||= {};
    if (!kind.namespaced) delete o.metadata.namespace;
    o.metadata.uid ||= randomUUID();
    o.metadata.creationTimestamp ||= now();
    o.metadata.generation = 1;
    o.metadata.resourceVersion = this.nextRv();
    delete o.metadata.deletionTimestamp;
    this.bucket(KindTable.storageKey(kind)).set(Store.id(o.metadata.namespace, o.metadata.name), o);
    this.emit(kind, 'ADDED', o);
    return o;
  }

  // Replaces a stored object; bumps generation when anything but metadata and status changed.
  // A seed may give the creationTimestamp the object keeps (tests of ages).
  replace(kind, obj, { emitType = 'MODIFIED', creationTimestamp } = {}) {
    const key = KindTable.storageKey(kind);
    const id = Store.id(kind.namespaced ? obj.metadata.namespace : '', obj.metadata.name);
    const old = this.bucket(key).get(id);
    const o = clone(obj);
    o.apiVersion = kind.apiVersion;
    o.kind = kind.kind;
    o.metadata.uid = old.metadata.uid;
    o.metadata.creationTimestamp = creationTimestamp || old.metadata.creationTimestamp;
    const specOf = (x) => JSON.stringify(Object.fromEntries(Object.entries(x).filter(([k]) => !['metadata', 'status', 'apiVersion', 'kind'].includes(k))));
    o.metadata.generation = (old.metadata.generation || 1) + (specOf(old) !== specOf(o) ? 1 : 0);
    if (old.metadata.deletionTimestamp) o.metadata.deletionTimestamp = old.metadata.deletionTimestamp;
    const same = JSON.stringify({ ...old, metadata: { ...old.metadata, resourceVersion: '' } }) ===
      JSON.stringify({ ...o, metadata: { ...o.metadata, resourceVersion: '' } });
    if (same) return old; // a no-op write keeps the resourceVersion, as a real server does
    o.metadata.resourceVersion = this.nextRv();
    this.bucket(key).set(id, o);
    this.emit(kind, emitType, o, old);
    return o;
  }

  remove(kind, ns, name) {
    const key = KindTable.storageKey(kind);
    const id = Store.id(kind.namespaced ? ns : '', name);
    const old = this.bucket(key).get(id);
    if (!old) return null;
    this.bucket(key).delete(id);
    const o = clone(old);
    o.metadata.resourceVersion = this.nextRv();
    this.emit(kind, 'DELETED', o);
    return o;
  }

  // prev: the object before a MODIFIED change (watches use it to apply their selectors).
  emit(kind, type, obj, prev) {
    const key = KindTable.storageKey(kind);
    const ev = { rv: Number(obj.metadata.resourceVersion), key, type, object: obj, prev };
    this.events.push(ev);
    if (this.events.length > this.window) {
      const dropped = this.events.splice(0, this.events.length - this.window);
      this.compactedRv = Math.max(this.compactedRv, dropped[dropped.length - 1].rv);
    }
    for (const w of [...this.watchers]) if (w.key === key) w.deliver(type, obj, prev);
    for (const l of this.listeners) l(kind, type, obj);
  }

  // Events after rv for a storage key, or null when that history was compacted away.
  since(key, rv) {
    if (rv < this.compactedRv) return null;
    return this.events.filter((e) => e.key === key && e.rv > rv);
  }

  compact() {
    this.compactedRv = this.rv;
    this.events = [];
  }

  onChange(fn) {
    this.listeners.push(fn);
  }
}
