// Resource handlers: CRUD, patches, selectors, lists with paging, Table output and watches.
import YAML from 'yaml';
import { clone, now } from './store.js';
import { KindTable } from './kinds.js';
import { ApiError, notFound, alreadyExists, conflict, invalid, qualified } from './status.js';
import { parseLabelSelector, parseFieldSelector, matchLabels, matchFields, SelectorError } from './selectors.js';
import { mergePatch, strategicMerge, jsonPatch, PatchError } from './patch.js';
import { decodeProtobuf, ProtobufError } from './protobuf.js';
import { table, wantsTable, wantsPartial, partial } from './table.js';

const NAME_ALPHABET = 'bcdfghjklmnpqrstvwxz2456789';

export function randomSuffix(n = 5) {
  let s = '';
  for (let i = 0; i < n; i++) s += NAME_ALPHABET[Math.floor(Math.random() * NAME_ALPHABET.length)];
  return s;
}

// The object as served for a kind row (stored objects keep the version they were written in).
export function served(kind, obj) {
  const o = clone(obj);
  o.apiVersion = kind.apiVersion;
  o.kind = kind.kind;
  return o;
}

// A list item: built-in lists carry no kind/apiVersion; custom resources do.
function listItem(kind, obj) {
  const o = served(kind, obj);
  if (!kind.crd) {
    delete o.apiVersion;
    delete o.kind;
  }
  return o;
}

export function decodeBody(req, body, { patch = false } = {}) {
  const type = (req.headers['content-type'] || 'application/json').split(';')[0].trim();
  if (!body.length) return { type, value: null };
  try {
    if (type === 'application/vnd.kubernetes.protobuf') return { type, value: decodeProtobuf(body) };
    const text = body.toString('utf8');
    if (type === 'application/yaml' || type === 'application/apply-patch+yaml') return { type, value: YAML.parse(text) };
    if (type.endsWith('json') || type === '*/*' || type === 'text/plain') return { type, value: JSON.parse(text) };
  } catch (e) {
    if (e instanceof ProtobufError) throw new ApiError(415, e.message);
    throw new ApiError(400, `the body of the request was in an unknown format: ${e.message}`);
  }
  throw new ApiError(415, `the body of the request was in an unknown format - accepted media types include: application/json, application/yaml, application/vnd.kubernetes.protobuf${patch ? ', application/apply-patch+yaml' : ''}`);
}

function selectorFilters(q) {
  try {
    return { labels: parseLabelSelector(q.get('labelSelector') || ''), fields: parseFieldSelector(q.get('fieldSelector') || '') };
  } catch (e) {
    if (e instanceof SelectorError) throw new ApiError(400, e.message);
    throw e;
  }
}

function matcher(ns, name, filters) {
  return (obj) => (!ns || obj.metadata.namespace === ns || obj.metadata.namespace === undefined) &&
    (!name || obj.metadata.name === name) &&
    matchLabels(filters.labels, obj.metadata.labels) && matchFields(filters.fields, obj);
}

export class Api {
  constructor(fake) {
    this.fake = fake;
    this.store = fake.store;
    this.kinds = fake.kinds;
    this.policies = new Map(); // uid -> propagation policy of a pending (graceful) delete
    this.terminating = new Set(); // namespaces waiting for finalizers of their objects
  }

  kindOf(plural, group = '') {
    return this.kinds.kinds.find((k) => k.group === group && k.plural === plural && !k.metrics) || null;
  }

  requireNamespace(kind, ns) {
    if (!kind.namespaced) return;
    if (!ns) throw new ApiError(400, 'the namespace of the provided object does not match the namespace sent on the request');
    const nsKind = this.kindOf('namespaces');
    const n = this.store.get(nsKind, '', ns);
    if (!n) throw notFound(nsKind, ns);
    return n;
  }

  // Applies server-side defaults to a new object.
  defaults(kind, o) {
    const key = KindTable.storageKey(kind);
    if (key === '/namespaces') o.status = { phase: 'Active', ...(o.status || {}) };
    if (key === '/pods') {
      o.status ||= {};
      o.status.phase ||= 'Pending';
      o.status.qosClass ||= 'BestEffort';
      o.spec ||= {};
      o.spec.restartPolicy ||= 'Always';
      o.spec.schedulerName ||= 'default-scheduler';
      o.spec.serviceAccountName ||= 'default';
      o.spec.terminationGracePeriodSeconds ??= 30;
      for (const c of o.spec.containers || []) c.imagePullPolicy ||= 'IfNotPresent';
    }
    if (key === '/services') {
      o.spec ||= {};
      o.spec.type ||= 'ClusterIP';
      if (!o.spec.clusterIP) o.spec.clusterIP = `10.96.${Math.floor(this.store.rv / 250) % 250}.${this.store.rv % 250 + 2}`;
      for (const p of o.spec.ports || []) { p.protocol ||= 'TCP'; p.targetPort ??= p.port; }
    }
    if (key === 'apps/deployments' || key === 'apps/replicasets' || key === 'apps/statefulsets') {
      o.spec ||= {};
      o.spec.replicas ??= 1;
    }
    if (key === 'apps/deployments') {
      o.spec.strategy ||= { type: 'RollingUpdate', rollingUpdate: { maxSurge: '25%', maxUnavailable: '25%' } };
      o.spec.revisionHistoryLimit ??= 10;
      o.spec.progressDeadlineSeconds ??= 600;
    }
    if (key === '/secrets') {
      o.type ||= 'Opaque';
      if (o.stringData) {
        o.data ||= {};
        for (const [k, v] of Object.entries(o.stringData)) o.data[k] = Buffer.from(String(v)).toString('base64');
        delete o.stringData;
      }
    }
    return o;
  }

  validate(kind, o, ns) {
    if (!o || typeof o !== 'object' || Array.isArray(o)) throw new ApiError(400, 'the body of the request was not an object');
    // The body's group must be the URL's, and its kind the URL's kind (a Scale only on /scale).
    if (o.kind !== 'Scale') {
      const groupOf = (apiVersion) => (apiVersion.includes('/') ? apiVersion.split('/')[0] : '');
      if (o.apiVersion !== undefined && (typeof o.apiVersion !== 'string' || groupOf(o.apiVersion) !== kind.group)) {
        throw new ApiError(400, `the API version in the data (${o.apiVersion}) does not match the expected API version (${kind.apiVersion})`);
      }
      if (o.kind !== undefined && o.kind !== kind.kind) {
        throw new ApiError(400, `the object provided is unrecognized (must be of type ${kind.kind}): ${o.kind} is not ${kind.kind}`);
      }
    }
    o.metadata ||= {};
    if (kind.namespaced) {
      if (o.metadata.namespace && ns && o.metadata.namespace !== ns) {
        throw new ApiError(400, 'the namespace of the provided object does not match the namespace sent on the request');
      }
      o.metadata.namespace = ns || o.metadata.namespace;
    }
    const name = o.metadata.name;
    // RBAC objects take any path-segment name ("system:metrics-server"); the rest DNS-1123.
    if (name !== undefined && kind.group === 'rbac.authorization.k8s.io') {
      if (name === '.' || name === '..' || /[/%]/.test(name) || name === '') {
        throw invalid(kind, name, `metadata.name: Invalid value: "${name}": may not contain '/' or '%', and may not be '.' or '..'`);
      }
    } else if (name !== undefined && !/^[a-z0-9]([-a-z0-9.]*[a-z0-9])?$/.test(name)) {
      throw invalid(kind, name, `metadata.name: Invalid value: "${name}": a lowercase RFC 1123 subdomain must consist of lower case alphanumeric characters, '-' or '.', and must start and end with an alphanumeric character`);
    }
    if (o.metadata.labels) {
      for (const [k, v] of Object.entries(o.metadata.labels)) {
        if (typeof v !== 'string') throw invalid(kind, name || '', `metadata.labels: Invalid value: "${k}": label values must be strings`);
      }
    }
  }

  create(kind, ns, body, q) {
    const o = clone(body);
    this.validate(kind, o, ns);
    if (!o.metadata.name) {
      if (!o.metadata.generateName) throw invalid(kind, '', 'metadata.name: Required value: name or generateName is required');
      do o.metadata.name = o.metadata.generateName + randomSuffix(); while (this.store.get(kind, o.metadata.namespace, o.metadata.name));
    }
    this.requireNamespace(kind, o.metadata.namespace);
    const nsObj = kind.namespaced ? this.store.get(this.kindOf('namespaces'), '', o.metadata.namespace) : null;
    if (nsObj?.metadata.deletionTimestamp) {
      throw new ApiError(403, `${kind.plural} "${o.metadata.name}" is forbidden: unable to create new content in namespace ${o.metadata.namespace} because it is being terminated`, 'Forbidden');
    }
    if (this.store.get(kind, o.metadata.namespace, o.metadata.name)) throw alreadyExists(kind, o.metadata.name);
    if (o.metadata.resourceVersion) throw invalid(kind, o.metadata.name, 'metadata.resourceVersion: Invalid value: must be empty on create');
    // With a status subresource, status is the controllers' to write, not the creator's.
    if (kind.subresources.includes('status')) delete o.status;
    this.defaults(kind, o);
    if (q?.get('dryRun') === 'All') return served(kind, { ...o, metadata: { ...o.metadata, uid: 'dry-run', creationTimestamp: now() } });
    const stored = this.store.insert(kind, o);
    this.fake.afterWrite(kind, 'ADDED', stored);
    return served(kind, stored);
  }

  // Writes a full object over the stored one (PUT, and the end of every patch).
  update(kind, ns, name, body, { sub = '', q, checkRv = true } = {}) {
    const old = this.store.get(kind, ns, name);
    if (!old) throw notFound(kind, name);
    const o = clone(body);
    this.validate(kind, o, ns);
    // A replacement names its object, as the URL does: a body without a name is refused, not filled in.
    if (o.metadata.name !== name) throw new ApiError(400, `the name of the object (${o.metadata.name ?? ''}) does not match the name on the URL (${name})`);
    if (checkRv && o.metadata.resourceVersion && o.metadata.resourceVersion !== old.metadata.resourceVersion) throw conflict(kind, name);
    if (o.metadata.uid && o.metadata.uid !== old.metadata.uid) {
      throw new ApiError(409, `Precondition failed: UID in precondition: ${o.metadata.uid}, UID in object meta: ${old.metadata.uid}`, 'Conflict');
    }
    let next;
    if (sub === 'status') {
      next = clone(old);
      next.status = o.status;
    } else {
      next = o;
      if (kind.subresources.includes('status') && KindTable.storageKey(kind) !== '/namespaces') next.status = clone(old.status);
      if (KindTable.storageKey(kind) === '/secrets' && next.stringData) this.defaults(kind, next);
    }
    if (q?.get('dryRun') === 'All') return served(kind, next);
    const stored = this.store.replace(kind, next);
    this.fake.afterWrite(kind, 'MODIFIED', stored);
    // An object being deleted goes once its last finalizer is removed.
    if (stored.metadata.deletionTimestamp && !(stored.metadata.finalizers || []).length && (old.metadata.finalizers || []).length) {
      this.finalRemove(kind, stored);
    }
    return served(kind, stored);
  }

  patch(kind, ns, name, req, body, q, sub = '') {
    const { type, value } = decodeBody(req, body, { patch: true });
    if (value === null) throw new ApiError(400, 'the body of the request was empty');
    let old = this.store.get(kind, ns, name);
    if (!old) {
      if (type !== 'application/apply-patch+yaml' || sub) throw notFound(kind, name);
      if (q.get('dryRun') === 'All') return { code: 201, body: served(kind, value) };
      return { code: 201, body: this.create(kind, ns, { ...value, metadata: { ...(value.metadata || {}), name } }, q) };
    }
    let current = served(kind, old);
    if (sub === 'scale') current = this.scaleOf(kind, old);
    let next;
    try {
      switch (type) {
        case 'application/merge-patch+json': next = mergePatch(current, value); break;
        case 'application/strategic-merge-patch+json':
          if (kind.crd) throw new ApiError(415, 'strategic merge patch is not supported for custom resources');
          next = strategicMerge(current, value); break;
        case 'application/json-patch+json': next = jsonPatch(current, value); break;
        case 'application/apply-patch+yaml': next = strategicMerge(current, value); break;
        default: throw new ApiError(415, `the body of the request was in an unknown format - accepted media types include: application/json-patch+json, application/merge-patch+json, application/apply-patch+yaml, application/strategic-merge-patch+json`);
      }
    } catch (e) {
      if (e instanceof PatchError) throw new ApiError(e.code, e.message);
      throw e;
    }
    if (sub === 'scale') return { code: 200, body: this.writeScale(kind, old, next, q) };
    return { code: 200, body: this.update(kind, ns, name, next, { sub, q }) };
  }

  scaleOf(kind, obj) {
    const sel = obj.spec?.selector;
    const selector = sel?.matchLabels ? Object.entries(sel.matchLabels).map(([k, v]) => `${k}=${v}`).join(',')
      : (sel && typeof sel === 'object' ? Object.entries(sel).map(([k, v]) => `${k}=${v}`).join(',') : '');
    return {
      kind: 'Scale', apiVersion: 'autoscaling/v1',
      metadata: { name: obj.metadata.name, namespace: obj.metadata.namespace, uid: obj.metadata.uid, resourceVersion: obj.metadata.resourceVersion, creationTimestamp: obj.metadata.creationTimestamp },
      spec: { replicas: obj.spec?.replicas ?? 0 },
      status: { replicas: obj.status?.replicas ?? 0, selector },
    };
  }

  writeScale(kind, old, scale, q) {
    const replicas = scale?.spec?.replicas;
    if (!Number.isInteger(replicas) || replicas < 0) throw invalid(kind, old.metadata.name, 'spec.replicas: Invalid value: must be greater than or equal to 0');
    if (scale.metadata?.resourceVersion && scale.metadata.resourceVersion !== old.metadata.resourceVersion) throw conflict(kind, old.metadata.name);
    const next = clone(old);
    next.spec ||= {};
    next.spec.replicas = replicas;
    const stored = q?.get('dryRun') === 'All' ? next : this.store.replace(kind, next);
    if (stored !== next) this.fake.afterWrite(kind, 'MODIFIED', stored);
    return this.scaleOf(kind, stored);
  }

  // DELETE of one object. Pods go gracefully, objects with finalizers wait for them, and
  // namespaces are emptied first. Returns the object as it stands after the call.
  remove(kind, ns, name, opts = {}, q) {
    const old = this.store.get(kind, ns, name);
    if (!old) throw notFound(kind, name);
    if (opts.preconditions?.resourceVersion && opts.preconditions.resourceVersion !== old.metadata.resourceVersion) {
      throw new ApiError(409, `Operation cannot be fulfilled on ${qualified(kind)} "${name}": Precondition failed: ResourceVersion in precondition: ${opts.preconditions.resourceVersion}, ResourceVersion in object meta: ${old.metadata.resourceVersion}`, 'Conflict');
    }
    if (opts.preconditions?.uid && opts.preconditions.uid !== old.metadata.uid) {
      throw new ApiError(409, `Operation cannot be fulfilled on ${qualified(kind)} "${name}": Precondition failed: UID in precondition: ${opts.preconditions.uid}, UID in object meta: ${old.metadata.uid}`, 'Conflict');
    }
    if (q?.get('dryRun') === 'All' || (opts.dryRun || []).includes('All')) return served(kind, old);
    const policy = opts.propagationPolicy || (opts.orphanDependents ? 'Orphan' : 'Background');
    const key = KindTable.storageKey(kind);
    if (old.metadata.deletionTimestamp) {
      if (key === '/pods' && opts.gracePeriodSeconds === 0) return served(kind, this.finalRemove(kind, old, policy));
      return served(kind, old);
    }
    const grace = opts.gracePeriodSeconds ?? (key === '/pods' ? old.spec?.terminationGracePeriodSeconds ?? 30 : undefined);
    const finalizers = old.metadata.finalizers || [];
    if (key === '/namespaces') {
      const next = clone(old);
      next.metadata.deletionTimestamp = now();
      next.status = { ...(next.status || {}), phase: 'Terminating' };
      const stored = this.store.replace(kind, next);
      this.fake.schedule(() => this.finishNamespace(stored.metadata.name));
      return served(kind, stored);
    }
    if (finalizers.length || (key === '/pods' && grace > 0 && old.spec?.nodeName)) {
      const next = clone(old);
      next.metadata.deletionTimestamp = new Date(Date.now() + (grace || 0) * 1000).toISOString().replace(/\.\d{3}Z$/, 'Z');
      next.metadata.deletionGracePeriodSeconds = grace || 0;
      this.policies.set(old.metadata.uid, policy);
      const stored = this.store.replace(kind, next);
      if (!finalizers.length) this.fake.schedule(() => { const cur = this.store.get(kind, ns, name); if (cur && cur.metadata.uid === old.metadata.uid) this.finalRemove(kind, cur, policy); });
      return served(kind, stored);
    }
    return served(kind, this.finalRemove(kind, old, policy));
  }

  // Removes the object now and collects its dependents by policy.
  finalRemove(kind, obj, policy = 'Background') {
    const gone = this.store.remove(kind, obj.metadata.namespace, obj.metadata.name);
    if (!gone) return obj;
    policy = this.policies.get(gone.metadata.uid) || policy;
    this.policies.delete(gone.metadata.uid);
    this.fake.afterWrite(kind, 'DELETED', gone);
    this.collectDependents(gone.metadata.uid, policy);
    return gone;
  }

  collectDependents(uid, policy) {
    for (const [key, obj] of [...this.store.all()]) {
      const refs = obj.metadata.ownerReferences || [];
      if (!refs.some((r) => r.uid === uid)) continue;
      const k = this.kindForKey(key);
      if (!k) continue;
      if (policy === 'Orphan') {
        const next = clone(obj);
        next.metadata.ownerReferences = refs.filter((r) => r.uid !== uid);
        if (!next.metadata.ownerReferences.length) delete next.metadata.ownerReferences;
        this.store.replace(k, next);
      } else if (refs.filter((r) => r.uid !== uid).length === 0) {
        try { this.remove(k, obj.metadata.namespace, obj.metadata.name, { propagationPolicy: 'Background' }); } catch { /* already gone */ }
      }
    }
  }

  kindForKey(key) {
    return this.kinds.kinds.find((k) => KindTable.storageKey(k) === key && !k.metrics) || null;
  }

  // Empties a Terminating namespace; objects held by finalizers keep it until they go.
  finishNamespace(name) {
    let held = false;
    for (const [key, obj] of [...this.store.all()]) {
      if (obj.metadata.namespace !== name) continue;
      const k = this.kindForKey(key);
      if (!k?.namespaced) continue;
      if ((obj.metadata.finalizers || []).length) {
        held = true;
        if (!obj.metadata.deletionTimestamp) this.remove(k, name, obj.metadata.name, {});
        continue;
      }
      const gone = this.store.remove(k, name, obj.metadata.name);
      if (gone) this.fake.afterWrite(k, 'DELETED', gone);
    }
    const nsKind = this.kindOf('namespaces');
    const ns = this.store.get(nsKind, '', name);
    if (!ns) return;
    if (held) { this.terminating.add(name); return; }
    this.terminating.delete(name);
    this.finalRemove(nsKind, ns);
  }

  deleteCollection(kind, ns, q, opts) {
    const filters = selectorFilters(q);
    const match = matcher(ns, '', filters);
    const items = [];
    for (const o of this.store.list(kind, ns)) {
      if (!match(o)) continue;
      try { items.push(listItem(kind, this.remove(kind, o.metadata.namespace, o.metadata.name, opts, q))); } catch { /* raced */ }
    }
    return { kind: kind.listKind, apiVersion: kind.apiVersion, metadata: { resourceVersion: String(this.store.rv) }, items };
  }

  list(kind, ns, q, accept) {
    const filters = selectorFilters(q);
    const match = matcher(ns, '', filters);
    let items = this.store.list(kind, ns).filter(match);
    const rvNow = String(this.store.rv);
    const limit = Number(q.get('limit') || 0);
    let start = 0;
    let rv = rvNow;
    const cont = q.get('continue');
    if (cont) {
      let token;
      try { token = JSON.parse(Buffer.from(cont, 'base64').toString('utf8')); } catch { throw new ApiError(400, 'continue key is not valid'); }
      if (Number(token.rv) < this.store.compactedRv) {
        throw new ApiError(410, 'The provided continue parameter is too old to display a consistent list result. You can start a new list without the continue parameter.', 'Expired');
      }
      start = items.findIndex((o) => `${o.metadata.namespace || ''}/${o.metadata.name}` > token.after);
      if (start < 0) start = items.length;
      rv = token.rv;
    }
    let next = '';
    let remaining;
    if (limit > 0 && items.length - start > limit) {
      const last = items[start + limit - 1];
      next = Buffer.from(JSON.stringify({ rv, after: `${last.metadata.namespace || ''}/${last.metadata.name}` })).toString('base64');
      remaining = items.length - start - limit;
      items = items.slice(start, start + limit);
    } else items = items.slice(start);
    if (this.fake.switches.table && wantsTable(accept)) {
      return table(kind, items.map((o) => served(kind, o)), { resourceVersion: rv, includeObject: q.get('includeObject') || 'Metadata', cont: next || undefined });
    }
    const metadata = { resourceVersion: rv };
    if (next) { metadata.continue = next; metadata.remainingItemCount = remaining; }
    if (wantsPartial(accept)) {
      return { kind: 'PartialObjectMetadataList', apiVersion: 'meta.k8s.io/v1', metadata, items: items.map((o) => partial({ metadata: clone(o.metadata) })) };
    }
    return { kind: kind.listKind, apiVersion: kind.apiVersion, metadata, items: items.map((o) => listItem(kind, o)) };
  }

  get(kind, ns, name, q, accept) {
    const o = this.store.get(kind, ns, name);
    if (!o) throw notFound(kind, name);
    if (this.fake.switches.table && wantsTable(accept)) {
      return table(kind, [served(kind, o)], { resourceVersion: o.metadata.resourceVersion, includeObject: q.get('includeObject') || 'Metadata' });
    }
    if (wantsPartial(accept)) return partial(clone(o));
    return served(kind, o);
  }

  // Opens a watch. sink: {send(event), end()}; returns a function that stops it.
  watch(kind, ns, name, q, accept, sink) {
    const filters = selectorFilters(q);
    const match = matcher(ns, name, filters);
    const asTable = this.fake.switches.table && wantsTable(accept);
    const asPartial = !asTable && wantsPartial(accept);
    const bookmarks = q.get('allowWatchBookmarks') === 'true';
    const rvParam = q.get('resourceVersion') || '';
    const initial = q.get('sendInitialEvents') === 'true';
    const mode = this.fake.switches.watchlist;
    if (initial && mode === '422') {
      throw new ApiError(422, 'Invalid value: "true": sendInitialEvents is forbidden for watch unless the WatchList feature gate is enabled', 'Invalid');
    }
    let first = true;
    const wrap = (type, obj) => {
      if (type === 'BOOKMARK' || type === 'ERROR') return { type, object: obj };
      if (asPartial) return { type, object: partial(clone(obj)) };
      const o = served(kind, obj);
      if (!asTable) return { type, object: o };
      const t = table(kind, [o], { resourceVersion: o.metadata.resourceVersion, includeObject: q.get('includeObject') || 'Metadata', withColumns: first });
      first = false;
      return { type, object: t };
    };
    const bookmark = (annotations) => wrap('BOOKMARK', {
      kind: kind.kind, apiVersion: kind.apiVersion,
      metadata: { resourceVersion: String(this.store.rv), ...(annotations ? { annotations } : {}) },
    });
    let open = true;
    const timers = [];
    // An object that stops matching the selectors is reported DELETED, and one that starts
    // matching ADDED, as the API server's watch cache does.
    const filtered = (type, obj, prev) => {
      const now = match(obj);
      if (type !== 'MODIFIED') return now ? type : null;
      const was = prev ? match(prev) : now;
      if (now) return was ? 'MODIFIED' : 'ADDED';
      return was ? 'DELETED' : null;
    };
    const watcher = {
      key: KindTable.storageKey(kind),
      deliver: (type, obj, prev) => {
        if (!open) return;
        const t = filtered(type, obj, prev);
        if (t) sink.send(wrap(t, obj));
      },
      raw: (event, evNs) => { if (open && (!ns || !evNs || ns === evNs)) sink.send(event); },
      close: () => stop(true),
    };
    const stop = (endSink) => {
      if (!open) return;
      open = false;
      for (const t of timers) clearTimeout(t), clearInterval(t);
      this.store.watchers.delete(watcher);
      this.fake.watches.delete(watcher);
      if (endSink) sink.end();
    };
    if (rvParam && rvParam !== '0' && !(initial && mode === 'on')) {
      const n = Number(rvParam);
      if (!Number.isFinite(n)) throw new ApiError(400, `invalid resource version: ${rvParam}`);
      // A version the server has not reached (a client of a cluster made anew under the same
      // name): the API server's watch cache gives up waiting for it with a 504.
      if (n > this.store.rv) {
        throw new ApiError(504, `Timeout: Too large resource version: ${n}, current: ${this.store.rv}`, 'Timeout',
          { causes: [{ reason: 'ResourceVersionTooLarge', message: 'Too large resource version' }], retryAfterSeconds: 1 });
      }
      const events = this.store.since(watcher.key, n);
      if (events === null) {
        sink.send({ type: 'ERROR', object: { kind: 'Status', apiVersion: 'v1', metadata: {}, status: 'Failure',
          message: `too old resource version: ${n} (${this.store.compactedRv})`, reason: 'Expired', code: 410 } });
        open = false;
        sink.end();
        return () => {};
      }
      for (const e of events) { const t = filtered(e.type, e.object, e.prev); if (t) sink.send(wrap(t, e.object)); }
    } else {
      for (const o of this.store.list(kind, ns)) if (match(o)) sink.send(wrap('ADDED', o));
      if (initial && mode === 'on') sink.send(bookmark({ 'k8s.io/initial-events-end': 'true' }));
    }
    this.store.watchers.add(watcher);
    this.fake.watches.add(watcher);
    if (bookmarks) timers.push(setInterval(() => sink.send(bookmark()), this.fake.options.bookmarkIntervalMs));
    const timeout = Math.min(Number(q.get('timeoutSeconds') || 0) * 1000 || Infinity, this.fake.options.maxWatchMs);
    if (Number.isFinite(timeout)) timers.push(setTimeout(() => stop(true), timeout));
    return () => stop(false);
  }

  // Creates or replaces objects from a multi-document YAML (namespaces are made as needed).
  seed(text) {
    // A JSON document (an object, a List or an array) skips the YAML parser: large seeds load fast.
    const head = text.trimStart()[0];
    const docs = head === '{' || head === '['
      ? [JSON.parse(text)].flat().filter(Boolean)
      : YAML.parseAllDocuments(text).map((d) => d.toJSON()).filter(Boolean);
    const out = [];
    const items = docs.flatMap((d) => (d.kind === 'List' || d.kind?.endsWith('List')) && Array.isArray(d.items) ? d.items : [d]);
    for (const d of items) {
      const kind = this.kinds.byKind(d.apiVersion, d.kind);
      if (!kind) throw new ApiError(400, `no kind "${d.kind}" is registered for version "${d.apiVersion}"`);
      const ns = kind.namespaced ? d.metadata?.namespace || 'default' : '';
      if (kind.namespaced && !this.store.get(this.kindOf('namespaces'), '', ns)) {
        this.create(this.kindOf('namespaces'), '', { metadata: { name: ns } });
      }
      const body = clone(d);
      body.metadata ||= {};
      if (kind.namespaced) body.metadata.namespace = ns;
      const old = this.store.get(kind, ns, body.metadata.name);
      if (old) {
        delete body.metadata.resourceVersion;
        const next = { ...body, metadata: { ...old.metadata, ...body.metadata } };
        if (body.status === undefined) next.status = old.status;
        const stored = this.store.replace(kind, this.defaults(kind, next), { creationTimestamp: d.metadata?.creationTimestamp });
        this.fake.afterWrite(kind, 'MODIFIED', stored);
        out.push(served(kind, stored));
      } else {
        const status = body.status;
        const created = this.create(kind, ns, body);
        if (status !== undefined) {
          const o = this.store.get(kind, ns, created.metadata.name);
          out.push(served(kind, this.store.replace(kind, { ...o, status })));
        } else out.push(created);
      }
    }
    return out;
  }

  // Makes `count` objects of one kind spread over `namespaces` namespaces (gen-0, gen-1, ...),
  // named <prefix>-<n>, with labels {app: <prefix>-<n mod 50>, tier: <tier>} and the given
  // annotations: a large collection in seconds, without the YAML parser or replies per object.
  generate({ apiVersion = 'v1', kind: kindName = 'ConfigMap', count = 0, namespaces = 1, prefix = 'obj', tier = 'backend', annotations = {}, data } = {}) {
    const kind = this.kinds.byKind(apiVersion, kindName);
    if (!kind) throw new ApiError(400, `no kind "${kindName}" is registered for version "${apiVersion}"`);
    const nsKind = this.kindOf('namespaces');
    const names = [];
    for (let i = 0; i < (kind.namespaced ? namespaces : 0); i++) {
      const ns = `gen-${i}`;
      names.push(ns);
      if (!this.store.get(nsKind, '', ns)) this.create(nsKind, '', { metadata: { name: ns } });
    }
    for (let i = 0; i < count; i++) {
      const ns = kind.namespaced ? names[i % names.length] : '';
      const body = { metadata: { name: `${prefix}-${i}`, labels: { app: `${prefix}-${i % 50}`, tier }, annotations: { ...annotations } } };
      if (ns) body.metadata.namespace = ns;
      if (data) body.data = data;
      if (this.store.get(kind, ns, body.metadata.name)) continue;
      this.create(kind, ns, body);
    }
    return { created: count, namespaces: names };
  }
}

