// The fake API server: transports, authentication, the recorder, fault injection, control
// endpoints and routing. createFake(options) returns a handle; main.js is the command line.
import http from 'node:http';
import https from 'node:https';
import { URL } from 'node:url';
import { WebSocketServer } from 'ws';
import { KindTable } from './kinds.js';
import { Store } from './store.js';
import { Api, decodeBody } from './api.js';
import { Controllers } from './controllers.js';
import * as discovery from './discovery.js';
import { ApiError, failure, success, reasonFor, notFound } from './status.js';
import { Streams } from './streams.js';
import { metricsList, metricsGet } from './metrics.js';
import { checkAccess, describePolicy, normalisePolicy } from './access.js';

export const DEFAULTS = {
  host: '127.0.0.1',
  port: 0,
  controlPort: 0,           // a second, plain-HTTP listener for the control endpoints; -1 for none
  tls: null,                // {key, cert, ca} PEM texts
  requestClientCert: false,
  requireClientCert: false,
  token: '',
  basicUser: '',
  basicPassword: '',
  minor: '32',
  controllers: true,
  controllerDelayMs: 20,
  watchList: 'on',
  bookmarkIntervalMs: 5000,
  maxWatchMs: 600000,
  lifetimeMs: 0,            // 0: no lifetime bound (the command line sets one)
  maxBodyBytes: 16 << 20,
  maxConnections: 512,
  maxStreamsPerConnection: 64,
  // How long a keep-alive connection may sit idle between requests before the server closes it,
  // as API servers and the load balancers in front of them do after their own idle time.
  idleTimeoutMs: 30000,
  historyWindow: 1000,
  recorderLimit: 10000,
  nodeName: 'fake-node-1',
  seedDefaults: true,
  log: () => {},
};

const BEARER_PROTOCOL = 'base64url.bearer.authorization.k8s.io.';
export const TUNNEL_PROTOCOL = 'SPDY/3.1+portforward.k8s.io';
const TUNNEL_ALIAS = 'zx-spdy-portforward-tunnel';

function sleep(ms) {
  return new Promise((r) => setTimeout(r, ms));
}

function redactProtocols(list) {
  return list.map((p) => (p.startsWith(BEARER_PROTOCOL) ? `${BEARER_PROTOCOL}***` : p));
}

function redactHeaders(h) {
  const out = { ...h };
  if (out.authorization) out.authorization = `${out.authorization.split(' ')[0]} ***`;
  if (out['sec-websocket-protocol']) out['sec-websocket-protocol'] = redactProtocols(out['sec-websocket-protocol'].split(',').map((s) => s.trim())).join(', ');
  return out;
}

export class Fake {
  constructor(options = {}) {
    this.options = { ...DEFAULTS, ...options };
    this.kinds = new KindTable();
    this.store = new Store({ window: this.options.historyWindow });
    this.switches = {
      discovery: 'on', openapi: true, metrics: true, watchlist: this.options.watchList, table: true,
      controllers: this.options.controllers, minor: this.options.minor, exec: true, portforward: true, spdy: true,
      // Each fake controller on its own (all need "controllers" on as well).
      podController: true, workloadController: true, crdController: true, endpointsController: true,
      // The older group versions (batch/v1beta1 CronJob and the like), and the group versions
      // taken out of service (comma-separated, "batch/v1"; core "v1" included): 404 and gone from discovery.
      fallbackVersions: false, disabledGroupVersions: '',
    };
    this.api = new Api(this);
    this.controllers = new Controllers(this);
    this.streams = new Streams(this);
    this.watches = new Set();
    this.wsWatches = new Set();  // {path, ws} of the WebSocket watches
    this.requests = [];
    this.seq = 0;
    this.faults = [];
    this.access = null;  // per-namespace rights (access.js); null: everything allowed
    this.sockets = new Set();
    this.idleClosed = 0; // idle keep-alive connections the server closed
    this.httpSockets = new Set();  // the main listener's connections (see makeServer)
    this.timers = new Set();
    this.openapiHash = 'fake';
    this.wss = new WebSocketServer({ noServer: true, maxPayload: 4 << 20, handleProtocols: (offered, req) => req.zxProtocol || false });
    // The port-forward tunnel's sub-protocol holds '/', which the WebSocket library refuses as a
    // token; it is swapped for an alias before the handshake and restored in the reply.
    this.wss.on('headers', (headers, req) => {
      if (!req.zxTunnel) return;
      const i = headers.findIndex((h) => h.startsWith('Sec-WebSocket-Protocol:'));
      if (i >= 0) headers[i] = `Sec-WebSocket-Protocol: ${TUNNEL_PROTOCOL}`;
    });
    if (this.options.seedDefaults) this.seedDefaults();
  }

  log(line) {
    this.options.log(line);
  }

  seedDefaults() {
    const ns = this.api.kindOf('namespaces');
    for (const n of ['default', 'kube-system', 'kube-public', 'kube-node-lease']) this.api.create(ns, '', { metadata: { name: n, labels: { 'kubernetes.io/metadata.name': n } } });
    const node = this.api.kindOf('nodes');
    const t = new Date().toISOString().replace(/\.\d{3}Z$/, 'Z');
    const n = this.api.create(node, '', {
      metadata: { name: this.options.nodeName, labels: { 'kubernetes.io/hostname': this.options.nodeName, 'kubernetes.io/os': 'linux', 'kubernetes.io/arch': 'amd64' } },
      spec: { podCIDR: '10.244.0.0/24' },
    });
    this.store.replace(node, { ...this.store.get(node, '', n.metadata.name), status: {
      capacity: { cpu: '8', memory: '16374584Ki', pods: '110', 'ephemeral-storage': '102626232Ki' },
      allocatable: { cpu: '8', memory: '16272184Ki', pods: '110', 'ephemeral-storage': '94580335255' },
      conditions: [{ type: 'Ready', status: 'True', reason: 'KubeletReady', message: 'kubelet is posting ready status', lastHeartbeatTime: t, lastTransitionTime: t }],
      addresses: [{ type: 'InternalIP', address: '192.168.49.2' }, { type: 'Hostname', address: this.options.nodeName }],
      nodeInfo: { kubeletVersion: `v1.${this.options.minor}.4`, containerRuntimeVersion: 'containerd://1.7.0', osImage: 'Fake Linux', kernelVersion: '6.1.0', operatingSystem: 'linux', architecture: 'amd64' },
    } });
    const sa = this.api.kindOf('serviceaccounts');
    for (const n of ['default', 'kube-system']) this.api.create(sa, n, { metadata: { name: 'default', namespace: n } });
    this.api.create(this.api.kindOf('services'), 'default', {
      metadata: { name: 'kubernetes', namespace: 'default', labels: { component: 'apiserver', provider: 'kubernetes' } },
      spec: { clusterIP: '10.96.0.1', ports: [{ name: 'https', port: 443, protocol: 'TCP', targetPort: 6443 }], type: 'ClusterIP' },
    });
  }

  // After a write: CRD rows, controllers and stream bookkeeping.
  afterWrite(kind, type, obj) {
    if (KindTable.storageKey(kind) === 'apiextensions.k8s.io/customresourcedefinitions') {
      if (type === 'DELETED') {
        const rows = this.kinds.kinds.filter((k) => k.crd === obj.metadata.name);
        for (const k of rows.slice(0, 1)) for (const o of this.store.list(k)) this.store.remove(k, o.metadata.namespace, o.metadata.name);
        this.kinds.removeCrd(obj.metadata.name);
      } else this.kinds.addCrd(obj);
      this.openapiHash = `fake${this.store.rv}`;
    }
    if (type === 'DELETED' && KindTable.storageKey(kind) === '/pods') this.streams.podGone(obj);
    if (type === 'DELETED' && this.api.terminating.has(obj.metadata.namespace)) {
      const ns = obj.metadata.namespace;
      this.schedule(() => this.api.finishNamespace(ns));
    }
    this.controllers.kick();
  }

  // Runs fn after the controller delay (graceful deletes, namespace finalisation).
  schedule(fn) {
    const t = setTimeout(() => {
      this.timers.delete(t);
      try { fn(); } catch (e) { this.log(`scheduled step failed: ${e.stack || e}`); }
    }, this.options.controllerDelayMs);
    this.timers.add(t);
  }

  // ----- recorder -----
  record(req, extra = {}) {
    const url = new URL(req.url, 'http://fake');
    const offered = (req.headers['sec-websocket-protocol'] || '').split(',').map((s) => s.trim()).filter(Boolean);
    const entry = {
      seq: ++this.seq, time: new Date().toISOString(), method: req.method, path: url.pathname, query: url.search.slice(1),
      headers: redactHeaders(req.headers), bodySize: 0, offeredProtocols: redactProtocols(offered), chosenProtocol: '',
      clientCN: req.zxClientCN || '', user: '', status: 0, ...extra,
    };
    this.requests.push(entry);
    if (this.requests.length > this.options.recorderLimit) this.requests.splice(0, this.requests.length - this.options.recorderLimit);
    return entry;
  }

  // ----- authentication -----
  authenticate(req, protocols) {
    const o = this.options;
    let user = '';
    const cert = req.socket.getPeerCertificate?.();
    if (cert && cert.subject && req.socket.authorized) user = cert.subject.CN || '';
    const auth = req.headers.authorization || '';
    let bearer = '';
    if (/^bearer /i.test(auth)) bearer = auth.slice(7).trim();
    const proto = protocols.find((p) => p.startsWith(BEARER_PROTOCOL));
    if (!bearer && proto) bearer = Buffer.from(proto.slice(BEARER_PROTOCOL.length), 'base64url').toString('utf8');
    const required = !!(o.token || o.basicUser || o.requireClientCert);
    if (bearer) {
      if (o.token && bearer === o.token) return { ok: true, user: 'token-user' };
      return { ok: false };
    }
    if (/^basic /i.test(auth)) {
      const [u, ...rest] = Buffer.from(auth.slice(6).trim(), 'base64').toString('utf8').split(':');
      if (o.basicUser && u === o.basicUser && rest.join(':') === o.basicPassword) return { ok: true, user: u };
      return { ok: false };
    }
    if (user) return { ok: true, user };
    return { ok: !required, user: '' };
  }

  // ----- faults -----
  matchFault(req) {
    const target = req.url;
    for (const f of this.faults) {
      if (f.times === 0) continue;
      if (f.method !== '*' && f.method.toUpperCase() !== req.method) continue;
      if (!f.re.test(target)) continue;
      if (f.times > 0) f.times -= 1;
      return f;
    }
    return null;
  }

  addFault(spec) {
    const f = { method: spec.method || '*', path: spec.path || '.*', status: spec.status || 0, reason: spec.reason || '', retryAfter: spec.retryAfter || spec.retry_after || '',
      delayMs: spec.delayMs ?? spec.delay_ms ?? 0, hang: !!spec.hang, reset: !!spec.reset, resetAfterBytes: spec.resetAfterBytes ?? spec.reset_after_bytes ?? 0, times: spec.times ?? -1 };
    f.re = new RegExp(f.path);
    this.faults.push(f);
    return f;
  }

  // ----- HTTP -----
  async onRequest(req, res, { control }) {
    const url = new URL(req.url, 'http://fake');
    if (url.pathname.startsWith('/__fake/')) return this.control(req, res, url);
    const protocols = [];
    const entry = control ? null : this.record(req);
    res.on('finish', () => { if (entry) entry.status = res.statusCode; });
    res.on('close', () => { if (entry && !entry.status) entry.status = res.statusCode; });
    const send = (code, body, headers = {}) => {
      if (res.headersSent) { res.destroy(); return; }
      const text = typeof body === 'string' ? body : JSON.stringify(body);
      res.writeHead(code, { 'Content-Type': 'application/json', 'Cache-Control': 'no-cache, private', ...headers });
      res.end(text);
    };
    try {
      if (!control) {
        const who = this.authenticate(req, protocols);
        if (!who.ok) return send(401, failure(401, 'Unauthorized', 'Unauthorized'));
        entry.user = who.user;
        req.zxUser = who.user;
        const fault = this.matchFault(req);
        if (fault && (await this.applyFault(fault, req, res, send)) === 'done') return;
      }
      const body = await this.readBody(req, entry);
      req.zxControl = control;
      await this.route(req, res, url, body, send);
    } catch (e) {
      if (e instanceof ApiError) return send(e.code, e.body());
      this.log(`request failed: ${req.method} ${req.url}: ${e.stack || e}`);
      return send(500, failure(500, `Internal error occurred: ${e.message}`));
    }
  }

  async applyFault(f, req, res, send) {
    if (f.delayMs) await sleep(f.delayMs);
    if (f.hang) return 'done';
    if (f.reset) {
      if (!f.resetAfterBytes) { req.socket.destroy(); return 'done'; }
      let sent = 0;
      const write = res.write.bind(res);
      const end = res.end.bind(res);
      const cut = (chunk) => {
        const b = Buffer.from(chunk || '');
        const room = f.resetAfterBytes - sent;
        if (b.length >= room) { write(b.subarray(0, room)); sent = f.resetAfterBytes; setImmediate(() => req.socket.destroy()); return true; }
        sent += b.length;
        return false;
      };
      res.write = (chunk, ...rest) => (cut(chunk) ? true : write(chunk, ...rest));
      res.end = (chunk, ...rest) => { if (chunk && cut(chunk)) return res; return end(chunk, ...rest); };
      return 'go';
    }
    if (f.status) {
      const headers = f.retryAfter ? { 'Retry-After': String(f.retryAfter) } : {};
      send(f.status, failure(f.status, undefined, f.reason || reasonFor(f.status)), headers);
      return 'done';
    }
    return 'go';
  }

  readBody(req, entry) {
    return new Promise((resolve, reject) => {
      const chunks = [];
      let size = 0;
      req.on('data', (c) => {
        size += c.length;
        if (size > this.options.maxBodyBytes) { reject(new ApiError(413, 'Request entity too large')); req.destroy(); return; }
        chunks.push(c);
      });
      req.on('end', () => { if (entry) entry.bodySize = size; resolve(Buffer.concat(chunks)); });
      req.on('error', reject);
    });
  }

  async route(req, res, url, body, send) {
    const p = url.pathname;
    const q = url.searchParams;
    const accept = req.headers.accept || '';
    const sw = this.switches;
    if (p === '/version' || p === '/version/') {
      return send(200, { major: '1', minor: String(sw.minor), emulationMajor: '1', emulationMinor: String(sw.minor), gitVersion: `v1.${sw.minor}.4`,
        gitCommit: '0000000000000000000000000000000000000000', gitTreeState: 'clean', buildDate: '2025-04-22T16:00:00Z', goVersion: 'go1.23.6', compiler: 'gc', platform: 'linux/amd64' });
    }
    if (['/healthz', '/readyz', '/livez'].includes(p)) {
      res.writeHead(200, { 'Content-Type': 'text/plain; charset=utf-8' });
      return res.end('ok');
    }
    if (p === '/api' || p === '/apis') return this.discoveryRoot(p, accept, send);
    if (p.startsWith('/openapi/')) return this.openapi(p, send);
    let segs;
    try { segs = p.split('/').slice(1).map((s) => decodeURIComponent(s)); } catch { throw new ApiError(400, `malformed path: ${p}`); }
    if (segs[segs.length - 1] === '') segs.pop();
    let group;
    let version;
    let rest;
    if (segs[0] === 'api' && segs.length >= 2) { group = ''; version = segs[1]; rest = segs.slice(2); } else if (segs[0] === 'apis' && segs.length >= 2) {
      if (segs.length === 2) {
        if (sw.discovery === 'off') throw new ApiError(404);
        const g = discovery.apiGroup(this.kinds, sw, segs[1]);
        if (!g) throw new ApiError(404);
        return send(200, g);
      }
      group = segs[1]; version = segs[2]; rest = segs.slice(3);
    } else throw new ApiError(404);
    if (!rest.length) {
      if (sw.discovery === 'off') throw new ApiError(404);
      const list = discovery.apiResourceList(this.kinds, sw, group, version);
      if (!list) throw new ApiError(404);
      return send(200, list);
    }
    let watchPath = false;
    if (rest[0] === 'watch') { watchPath = true; rest = rest.slice(1); }
    let ns = '';
    let kind = null;
    let name;
    let sub = [];
    if (rest[0] === 'namespaces' && rest.length >= 3) {
      const k = this.kinds.find(group, version, rest[2], sw);
      if (k && k.namespaced) { kind = k; ns = rest[1]; name = rest[3]; sub = rest.slice(4); }
    }
    if (!kind) {
      kind = this.kinds.find(group, version, rest[0], sw);
      if (!kind) throw new ApiError(404);
      name = rest[1];
      sub = rest.slice(2);
    }
    if (kind.metrics) {
      if (req.method !== 'GET') throw new ApiError(405, 'the server does not allow this method on the requested resource');
      return send(200, name ? metricsGet(this, kind, ns, name) : metricsList(this, kind, ns, q));
    }
    const isWatch = watchPath || q.get('watch') === 'true' || q.get('watch') === '1';
    if (!req.zxControl) checkAccess(this.access, { method: req.method, kind, ns, name, isWatch, user: req.zxUser });
    return this.resource(req, res, { kind, ns, name, sub, q, accept, body, isWatch }, send);
  }

  discoveryRoot(p, accept, send) {
    const sw = this.switches;
    if (sw.discovery === 'off') throw new ApiError(404);
    const agg = discovery.wantsAggregated(accept);
    if (agg && sw.discovery !== 'legacy') {
      return send(200, discovery.aggregated(this.kinds, sw, p === '/api', agg), { 'Content-Type': agg, Vary: 'Accept' });
    }
    if (sw.discovery === 'aggregated') throw new ApiError(404);
    return send(200, p === '/api' ? discovery.apiVersions() : discovery.apiGroupList(this.kinds, sw), { Vary: 'Accept' });
  }

  openapi(p, send) {
    const sw = this.switches;
    if (!sw.openapi || p.startsWith('/openapi/v2')) throw new ApiError(404);
    if (p === '/openapi/v3' || p === '/openapi/v3/') return send(200, discovery.openapiRoot(this.kinds, sw, this.openapiHash));
    const m = /^\/openapi\/v3\/(?:api\/(v1)|apis\/([^/]+)\/([^/]+))$/.exec(p);
    if (!m) throw new ApiError(404);
    const doc = m[1] ? discovery.openapiGroupVersion(this.kinds, sw, '', m[1]) : discovery.openapiGroupVersion(this.kinds, sw, m[2], m[3]);
    if (!doc) throw new ApiError(404);
    return send(200, doc);
  }

  async resource(req, res, r, send) {
    const { kind, ns, name, sub, q, accept, body, isWatch } = r;
    const api = this.api;
    const m = req.method;
    if (sub.length) {
      const s = sub[0];
      if (!kind.subresources.includes(s)) throw new ApiError(404);
      if (s === 'status') {
        if (m === 'GET') return send(200, api.get(kind, ns, name, q, ''));
        if (m === 'PUT') return send(200, api.update(kind, ns, name, this.bodyObject(req, body), { sub: 'status', q }));
        if (m === 'PATCH') { const out = api.patch(kind, ns, name, req, body, q, 'status'); return send(out.code, out.body); }
      }
      if (s === 'scale') {
        const o = this.store.get(kind, ns, name);
        if (!o) throw notFound(kind, name);
        if (m === 'GET') return send(200, api.scaleOf(kind, o));
        if (m === 'PUT') return send(200, api.writeScale(kind, o, this.bodyObject(req, body), q));
        if (m === 'PATCH') { const out = api.patch(kind, ns, name, req, body, q, 'scale'); return send(out.code, out.body); }
      }
      if (s === 'log' && m === 'GET') return this.streams.log(req, res, ns, name, q);
      if (s === 'proxy') return this.streams.proxy(req, res, kind, ns, name, sub.slice(1), body);
      if (['exec', 'attach', 'portforward'].includes(s)) {
        throw new ApiError(400, 'Upgrade request required');
      }
      if (s === 'eviction' && m === 'POST') {
        api.remove(kind, ns, name, this.bodyObject(req, body)?.deleteOptions || {}, q);
        return send(201, success());
      }
      throw new ApiError(405, 'the server does not allow this method on the requested resource');
    }
    if (!name) {
      if (m === 'GET' && isWatch) return this.httpWatch(req, res, kind, ns, '', q, accept);
      if (m === 'GET') return send(200, api.list(kind, ns, q, accept));
      if (m === 'POST') return send(201, api.create(kind, ns, this.bodyObject(req, body), q));
      if (m === 'DELETE') return send(200, api.deleteCollection(kind, ns, q, this.bodyObject(req, body, true) || {}));
      throw new ApiError(405, 'the server does not allow this method on the requested resource');
    }
    if (m === 'GET' && isWatch) return this.httpWatch(req, res, kind, ns, name, q, accept);
    if (m === 'GET') return send(200, api.get(kind, ns, name, q, accept));
    if (m === 'PUT') return send(200, api.update(kind, ns, name, this.bodyObject(req, body), { q }));
    if (m === 'PATCH') { const out = api.patch(kind, ns, name, req, body, q); return send(out.code, out.body); }
    if (m === 'DELETE') {
      const opts = this.bodyObject(req, body, true) || {};
      if (q.get('gracePeriodSeconds')) opts.gracePeriodSeconds = Number(q.get('gracePeriodSeconds'));
      if (q.get('propagationPolicy')) opts.propagationPolicy = q.get('propagationPolicy');
      const out = api.remove(kind, ns, name, opts, q);
      return send(200, out);
    }
    throw new ApiError(405, 'the server does not allow this method on the requested resource');
  }

  bodyObject(req, body, optional = false) {
    const { value } = (body.length || !optional) ? this.decode(req, body) : { value: null };
    if (value === null && !optional) throw new ApiError(400, 'the body of the request was empty');
    return value;
  }

  decode(req, body) {
    return decodeBody(req, body);
  }

  httpWatch(req, res, kind, ns, name, q, accept) {
    const perConn = (req.socket.zxStreams = (req.socket.zxStreams || 0) + 1);
    req.socket.once('close', () => { req.socket.zxStreams = 0; });
    if (perConn > this.options.maxStreamsPerConnection) throw new ApiError(429, 'too many watches on this connection', 'TooManyRequests');
    let started = false;
    const start = () => {
      if (started) return;
      started = true;
      res.writeHead(200, { 'Content-Type': 'application/json', 'Cache-Control': 'no-cache, private', 'Transfer-Encoding': 'chunked' });
      res.flushHeaders();
    };
    const sink = {
      send: (ev) => { start(); res.write(`${JSON.stringify(ev)}\n`); },
      end: () => { start(); res.end(); },
    };
    const stop = this.api.watch(kind, ns, name, q, accept, sink);
    start();
    res.on('close', () => { stop(); req.socket.zxStreams = Math.max(0, (req.socket.zxStreams || 1) - 1); });
  }

  // ----- upgrades (WebSocket exec, attach, port-forward, watch) -----
  async onUpgrade(req, socket, head, { control }) {
    const url = new URL(req.url, 'http://fake');
    const protocols = (req.headers['sec-websocket-protocol'] || '').split(',').map((s) => s.trim()).filter(Boolean);
    const entry = control ? null : this.record(req);
    const refuse = (code, body) => {
      if (entry) entry.status = code;
      const text = JSON.stringify(body || failure(code));
      socket.end(`HTTP/1.1 ${code} ${http.STATUS_CODES[code]}\r\nContent-Type: application/json\r\nContent-Length: ${Buffer.byteLength(text)}\r\nConnection: close\r\n\r\n${text}`);
    };
    socket.on('error', () => {});
    try {
      if (!control) {
        const who = this.authenticate(req, protocols);
        if (!who.ok) return refuse(401, failure(401, 'Unauthorized', 'Unauthorized'));
        entry.user = who.user;
        req.zxUser = who.user;
        const fault = this.matchFault(req);
        if (fault) {
          if (fault.delayMs) await sleep(fault.delayMs);
          if (fault.hang) return;
          if (fault.reset) return socket.destroy();
          if (fault.status) return refuse(fault.status, failure(fault.status, undefined, fault.reason || reasonFor(fault.status)));
        }
      }
      const upgrade = (req.headers.upgrade || '').toLowerCase();
      if (upgrade === 'spdy/3.1' && this.switches.spdy) {
        const chosen = this.streams.spdyUpgrade(req, socket, head, url, entry);
        if (entry) { entry.status = 101; entry.chosenProtocol = chosen; }
        return;
      }
      if (upgrade !== 'websocket') {
        return refuse(400, failure(400, `unsupported upgrade protocol: ${req.headers.upgrade || ''}`));
      }
      if (protocols.includes(TUNNEL_PROTOCOL) && this.switches.spdy && this.switches.portforward && /\/portforward$/.test(url.pathname)) {
        this.streams.tunnelCheck(url);
        req.zxTunnel = true;
        req.zxProtocol = TUNNEL_ALIAS;
        req.headers['sec-websocket-protocol'] = TUNNEL_ALIAS;
        this.wss.handleUpgrade(req, socket, head, (ws) => {
          if (entry) { entry.status = 101; entry.chosenProtocol = TUNNEL_PROTOCOL; }
          try { this.streams.tunnel(ws, url, entry); } catch (e) { this.log(`tunnel failed: ${e.stack || e}`); ws.close(1011); }
        });
        return;
      }
      req.zxControl = control;
      const target = this.streams.upgradeTarget(url, protocols, req);
      if (target.error) return refuse(target.error.code, target.error.body());
      req.zxProtocol = target.protocol;
      this.wss.handleUpgrade(req, socket, head, (ws) => {
        if (entry) { entry.status = 101; entry.chosenProtocol = ws.protocol; }
        try { target.run(ws); } catch (e) { this.log(`stream failed: ${e.stack || e}`); ws.close(1011); }
      });
    } catch (e) {
      if (e instanceof ApiError) return refuse(e.code, e.body());
      this.log(`upgrade failed: ${e.stack || e}`);
      return refuse(500);
    }
  }

  // ----- control endpoints -----
  async control(req, res, url) {
    const send = (code, body) => {
      res.writeHead(code, { 'Content-Type': 'application/json' });
      res.end(JSON.stringify(body));
    };
    try {
      const body = await this.readBody(req, null);
      const text = body.toString('utf8');
      const json = () => (text ? JSON.parse(text) : {});
      const p = url.pathname.replace(/^\/__fake/, '');
      const m = req.method;
      if (p === '/requests' && m === 'GET') return send(200, this.requests);
      if (p === '/requests' && m === 'DELETE') { this.requests = []; return send(200, {}); }
      if (p === '/seed' && m === 'POST') return send(200, { items: this.api.seed(text) });
      if (p === '/generate' && m === 'POST') return send(200, this.api.generate(json()));
      if (p === '/faults' && m === 'POST') { const f = this.addFault(json()); return send(200, { ...f, re: undefined }); }
      if (p === '/faults' && m === 'DELETE') { this.faults = []; return send(200, {}); }
      if (p === '/faults' && m === 'GET') return send(200, this.faults.map((f) => ({ ...f, re: undefined })));
      if (p === '/compact' && m === 'POST') { this.store.compact(); return send(200, { compactedResourceVersion: String(this.store.compactedRv) }); }
      if (p === '/advance' && m === 'POST') {
        // The writes a live cluster makes all the time (leases, events) move its resourceVersion
        // on: a cluster made anew soon passes the versions an old one had reached.
        const to = Number(json().resourceVersion);
        if (!Number.isInteger(to) || to < 0) throw new Error('resourceVersion must be a whole number');
        this.store.rv = Math.max(this.store.rv, to);
        return send(200, { resourceVersion: String(this.store.rv) });
      }
      if (p === '/close-watches' && m === 'POST') { const n = this.closeWatches(); return send(200, { closed: n }); }
      if (p === '/event' && m === 'POST') return send(200, { delivered: this.pushEvent(json()) });
      if (p === '/ws-frames' && m === 'POST') return send(200, { delivered: this.wsFrames(json()) });
      if (p === '/connections' && m === 'POST') { await this.refuseConnections(!!json().refuse); return send(200, { refusing: !!this.refusing }); }
      if (p === '/access' && (m === 'POST' || m === 'PUT')) { this.access = normalisePolicy(json()); return send(200, describePolicy(this.access)); }
      if (p === '/access' && m === 'DELETE') { this.access = null; return send(200, {}); }
      if (p === '/access' && m === 'GET') return send(200, describePolicy(this.access) ?? {});
      if (p === '/switches' && m === 'GET') return send(200, this.switches);
      if (p === '/switches' && (m === 'POST' || m === 'PUT')) { this.setSwitches(json()); return send(200, this.switches); }
      if (p === '/logs' && m === 'POST') { this.streams.appendLog(json()); return send(200, {}); }
      if (p === '/log-writer' && m === 'POST') return send(200, this.streams.logWriter(json()));
      if (p === '/state' && m === 'GET') return send(200, { resourceVersion: String(this.store.rv), compactedResourceVersion: String(this.store.compactedRv), watches: this.watches.size, ...this.connectionState() });
      if (p === '/shutdown' && m === 'POST') { send(200, {}); setImmediate(() => this.stop()); return; }
      return send(404, failure(404, `no control endpoint ${m} ${p}`));
    } catch (e) {
      if (e instanceof ApiError) return send(e.code, e.body());
      return send(400, failure(400, e.message));
    }
  }

  setSwitches(values) {
    for (const [k, v] of Object.entries(values)) {
      if (!(k in this.switches)) throw new ApiError(400, `unknown switch ${k}`);
      if (typeof this.switches[k] === 'boolean') this.switches[k] = v === true || v === 'on' || v === 'true';
      else this.switches[k] = Array.isArray(v) ? v.join(',') : String(v);
      if (k === 'controllers' && this.switches.controllers) this.controllers.kick();
      // A controller switched back on catches up at once, not at the next write.
      if (k.endsWith('Controller') && this.switches[k]) this.controllers.kick();
      if (k === 'metrics') this.controllers.kick();
      if (k === 'controllers' && !this.switches.controllers) { clearTimeout(this.controllers.pending); this.controllers.pending = null; }
    }
  }

  closeWatches() {
    const all = [...this.watches];
    for (const w of all) w.close();
    return all.length;
  }

  // {path, text | base64, binary, close, reason}: a raw frame to the WebSocket watches of a path
  // (exact), then, with "close", their close with that code.
  wsFrames({ path, text, base64, binary, close, reason }) {
    let n = 0;
    for (const { path: p, ws } of [...this.wsWatches]) {
      if (p !== path || ws.readyState !== 1) continue;
      if (text !== undefined || base64 !== undefined) {
        const data = base64 !== undefined ? Buffer.from(base64, 'base64') : Buffer.from(String(text));
        ws.send(data, { binary: !!binary });
      }
      if (close) ws.close(Number(close), reason || '');
      n += 1;
    }
    return n;
  }

  // Refusing: the main listener is closed (new connections are refused) and idle keep-alive
  // connections are dropped; upgraded streams and requests in flight stay. Off: it listens
  // again on the same port.
  async refuseConnections(refuse) {
    if (refuse && !this.refusing) {
      this.refusing = true;
      // close() alone would wait for the upgraded streams; they are meant to stay.
      this.server.close(() => {});
      this.server.closeIdleConnections();
    } else if (!refuse && this.refusing) {
      this.refusing = false;
      this.server = this.makeServer(false);
      await this.listen(this.server, this.port);
    }
  }

  // {path: collection path, event: {type, object}}
  pushEvent({ path, event }) {
    const segs = String(path || '').split('/').filter(Boolean);
    let group = ''; let version; let rest;
    if (segs[0] === 'api') { version = segs[1]; rest = segs.slice(2); } else { group = segs[1]; version = segs[2]; rest = segs.slice(3); }
    let plural = rest[0]; let ns = '';
    if (rest[0] === 'namespaces' && rest.length >= 3) { ns = rest[1]; plural = rest[2]; }
    const kind = this.kinds.find(group, version, plural, this.switches);
    if (!kind) throw new ApiError(404, `no resource at ${path}`);
    let n = 0;
    for (const w of [...this.store.watchers]) {
      if (w.key !== KindTable.storageKey(kind)) continue;
      w.raw?.(event, ns);
      n += 1;
    }
    return n;
  }

  // The main listener's connections: all those open, those with a request in flight (a hung
  // one, a watch), the keep-alive ones open with no request in flight, and those the idle
  // time-out closed so far.
  connectionState() {
    let idle = 0, open = 0, busy = 0;
    for (const s of this.httpSockets) {
      if (s.destroyed) continue;
      open += 1;
      if (s.zxBusy) busy += 1;
      else if (!s.zxUpgraded) idle += 1;
    }
    return { idleConnections: idle, idleClosed: this.idleClosed, openConnections: open, busyConnections: busy };
  }

  // ----- lifecycle -----
  listen(server, port) {
    return new Promise((resolve, reject) => {
      server.once('error', reject);
      server.listen(port, this.options.host, () => resolve(server.address().port));
    });
  }

  makeServer(control) {
    const o = this.options;
    const handler = (req, res) => { this.onRequest(req, res, { control }).catch((e) => { this.log(`unhandled: ${e.stack || e}`); try { res.destroy(); } catch { /* closed */ } }); };
    const server = !control && o.tls
      ? https.createServer({ key: o.tls.key, cert: o.tls.cert, ca: o.tls.ca, requestCert: o.requestClientCert || o.requireClientCert, rejectUnauthorized: false }, handler)
      : http.createServer(handler);
    server.maxConnections = o.maxConnections;
    server.keepAliveTimeout = o.idleTimeoutMs;
    server.headersTimeout = 30000;
    // An idle keep-alive socket past its time is closed with a FIN, as Node would close it
    // itself; listening here lets the fake count those closes for tests that wait for them.
    server.on('timeout', (socket) => {
      if (!control && !socket.zxBusy && !socket.zxUpgraded) this.idleClosed += 1;
      socket.destroy();
    });
    // The sockets that carry requests (the TLS sockets over HTTPS), each with the number of its
    // requests in flight: a socket with none is an idle keep-alive connection.
    const track = (s) => {
      s.zxBusy = 0;
      if (control) return;
      this.httpSockets.add(s);
      s.on('close', () => this.httpSockets.delete(s));
    };
    server.on(!control && o.tls ? 'secureConnection' : 'connection', track);
    server.prependListener('request', (req, res) => {
      const s = req.socket;
      s.zxBusy += 1;
      res.on('close', () => { s.zxBusy -= 1; });
    });
    server.requestTimeout = 0;
    server.on('connection', (s) => { s.setNoDelay(true); this.sockets.add(s); s.on('close', () => this.sockets.delete(s)); });
    server.on('secureConnection', (s) => {
      s.setNoDelay(true);
      this.sockets.add(s);
      s.on('close', () => this.sockets.delete(s));
    });
    server.on('upgrade', (req, socket, head) => {
      socket.zxUpgraded = true;
      this.noteClientCert(req);
      this.onUpgrade(req, socket, head, { control }).catch(() => socket.destroy());
    });
    server.prependListener('request', (req) => this.noteClientCert(req));
    server.on('clientError', (err, socket) => { try { socket.end('HTTP/1.1 400 Bad Request\r\nConnection: close\r\n\r\n'); } catch { /* gone */ } });
    return server;
  }

  noteClientCert(req) {
    const cert = req.socket.getPeerCertificate?.();
    if (cert && cert.subject) req.zxClientCN = cert.subject.CN || '';
  }

  async start() {
    this.server = this.makeServer(false);
    this.port = await this.listen(this.server, this.options.port);
    if (this.options.controlPort >= 0) {
      this.controlServer = this.makeServer(true);
      this.controlPort = await this.listen(this.controlServer, this.options.controlPort);
    }
    if (this.options.lifetimeMs > 0) {
      this.lifetime = setTimeout(() => { this.log('lifetime reached, stopping'); this.stop().then(() => this.options.onLifetimeEnd?.()); }, this.options.lifetimeMs);
      this.lifetime.unref();
    }
    return this;
  }

  get url() {
    return `${this.options.tls ? 'https' : 'http'}://${this.options.host}:${this.port}`;
  }

  async stop() {
    if (this.stopped) return;
    this.stopped = true;
    clearTimeout(this.lifetime);
    clearTimeout(this.controllers.pending);
    for (const t of this.timers) clearTimeout(t);
    this.closeWatches();
    this.streams.closeAll();
    for (const c of this.wss.clients) c.terminate();
    for (const s of this.sockets) s.destroy();
    await Promise.all([this.server, this.controlServer].filter(Boolean).map((s) => new Promise((r) => s.close(() => r()))));
  }
}

export async function createFake(options = {}) {
  const fake = new Fake(options);
  if (options.seed) fake.api.seed(options.seed);
  return fake.start();
}

