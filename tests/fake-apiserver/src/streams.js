// Streaming subresources: pod logs (with follow), exec and attach over the WebSocket channel
// protocols, kubelet-style WebSocket port-forward, WebSocket watch and the service proxy.
import http from 'node:http';
import net from 'node:net';
import { ApiError, failure, notFound } from './status.js';
import { checkAccess } from './access.js';
import { run } from './shell.js';
import { SpdyConnection } from './spdy.js';

const EXEC_PROTOCOLS = ['v5.channel.k8s.io', 'v4.channel.k8s.io', 'v4.base64.channel.k8s.io'];
const PF_PROTOCOLS = ['v4.channel.k8s.io', 'v4.base64.channel.k8s.io'];
const BEARER_PROTOCOL = 'base64url.bearer.authorization.k8s.io.';

// Keeps the first frames of a SPDY session on its request log entry.
function tracer(entry) {
  if (!entry) return () => {};
  entry.spdyFrames = [];
  return (line) => { if (entry.spdyFrames.length < 200) entry.spdyFrames.push(line); };
}

// "sinceTime" as the API server reads it (RFC 3339, a fraction allowed) and hands it on to the
// kubelet: in whole seconds, so a line stamped within that second is still sent.
const RFC3339 = /^(\d{4})-(\d{2})-(\d{2})[Tt](\d{2}):(\d{2}):(\d{2})(\.\d+)?([Zz]|[+-]\d{2}:\d{2})$/;
function sinceTimeFrom(text) {
  const m = RFC3339.exec(text);
  const t = m ? Date.parse(`${m[1]}-${m[2]}-${m[3]}T${m[4]}:${m[5]}:${m[6]}${m[8].toUpperCase()}`) : NaN;
  if (Number.isNaN(t)) throw new ApiError(400, `parsing time "${text}" as "2006-01-02T15:04:05Z07:00": cannot parse "${text}" as "2006"`);
  return t;
}

const stamp = () => new Date().toISOString().replace('Z', '000000Z').replace(/\.(\d{3})000000Z$/, '.$1000000Z');

export class Streams {
  constructor(fake) {
    this.fake = fake;
    this.logs = new Map(); // "ns/pod/container" -> {lines: [{t, text}], ended, followers: Set}
    this.open = new Set(); // closers of live streams
    this.writers = new Map(); // "ns/pod/container" -> the fast log writer
  }

  pods() {
    return this.fake.api.kindOf('pods');
  }

  // The log of a container, or of its previous (terminated) instance.
  entry(ns, pod, container, previous = false) {
    const key = `${ns}/${pod}/${container}${previous ? '/previous' : ''}`;
    if (!this.logs.has(key)) this.logs.set(key, { lines: [], ended: false, followers: new Set() });
    return this.logs.get(key);
  }

  // {namespace, pod, container, text, end, at, previous, closeFollows, restart}: appends lines
  // (and ends follow streams). "at" stamps the lines with that time (ISO text) instead of now;
  // "previous" writes the previous instance's log. "closeFollows" ends the follow streams open
  // now while the container runs on, as the server's own limit or a dropped proxy does;
  // "restart" makes the log so far the previous instance's and ends its follow streams, as a
  // container restart does; the lines of the same call go to the new instance.
  appendLog({ namespace = 'default', pod, container, text = '', end = false, at, previous = false, closeFollows = false, restart = false }) {
    const p = this.fake.store.get(this.pods(), namespace, pod);
    const c = container || p?.spec?.containers?.[0]?.name || '';
    if (restart && !previous) {
      const old = this.entry(namespace, pod, c);
      this.logs.set(`${namespace}/${pod}/${c}/previous`, { lines: old.lines, ended: true, followers: new Set(), seeded: true });
      this.logs.set(`${namespace}/${pod}/${c}`, { lines: [], ended: false, followers: new Set(), seeded: true });
      for (const f of [...old.followers]) f.end();
    } else if (closeFollows) {
      for (const f of [...this.entry(namespace, pod, c, previous).followers]) f.end();
    }
    const e = this.entry(namespace, pod, c, previous);
    const lines = text === '' ? [] : text.replace(/\n$/, '').split('\n');
    const t = at ? new Date(at).toISOString().replace(/\.(\d{3})Z$/, '.$1000000Z') : undefined;
    for (const l of lines) {
      const line = { t: t ?? stamp(), text: l };
      e.lines.push(line);
      for (const f of e.followers) f.line(line);
    }
    if (end) {
      e.ended = true;
      for (const f of [...e.followers]) f.end();
    }
  }

  podGone(pod) {
    for (const [key, e] of this.logs) {
      if (!key.startsWith(`${pod.metadata.namespace}/${pod.metadata.name}/`)) continue;
      for (const f of [...e.followers]) f.end();
      this.logs.delete(key);
    }
  }

  containerOf(pod, name, { running = true } = {}) {
    const cs = pod.spec?.containers || [];
    let c = name;
    if (!c) {
      if (cs.length === 1) c = cs[0].name;
      else throw new ApiError(400, `a container name must be specified for pod ${pod.metadata.name}, choose one of: [${cs.map((x) => x.name).join(' ')}]`);
    }
    if (!cs.some((x) => x.name === c) && !(pod.spec?.initContainers || []).some((x) => x.name === c)) {
      throw new ApiError(400, `container ${c} is not valid for pod ${pod.metadata.name}`);
    }
    if (running && pod.status?.phase !== 'Running') {
      throw new ApiError(400, `container "${c}" in pod "${pod.metadata.name}" is waiting to start: ContainerCreating`);
    }
    return c;
  }

  log(req, res, ns, name, q) {
    const pod = this.fake.store.get(this.pods(), ns, name);
    if (!pod) throw notFound(this.pods(), name);
    const container = this.containerOf(pod, q.get('container'));
    const previous = q.get('previous') === 'true';
    if (previous && !this.logs.has(`${ns}/${name}/${container}/previous`)) {
      throw new ApiError(400, `previous terminated container "${container}" in pod "${name}" not found`);
    }
    const e = this.entry(ns, name, container, previous);
    const ann = pod.metadata.annotations?.['fake.zx/log'];
    if (ann !== undefined && !e.seeded && !previous) {
      e.seeded = true;
      e.lines.unshift(...ann.replace(/\n$/, '').split('\n').map((text) => ({ t: pod.status?.startTime || stamp(), text })));
    }
    const timestamps = q.get('timestamps') === 'true';
    const fmt = (l) => `${timestamps ? `${l.t} ` : ''}${l.text}\n`;
    let lines = e.lines;
    const since = q.get('sinceSeconds');
    const sinceTime = q.get('sinceTime');
    if (since !== null && since !== '' && sinceTime !== null && sinceTime !== '') {
      throw new ApiError(422, `PodLogOptions "${name}" is invalid: []: Forbidden: at most one of \`sinceTime\` or \`sinceSeconds\` may be specified`, 'Invalid');
    }
    let from = null;
    if (since !== null && since !== '') {
      if (!/^\d+$/.test(since) || Number(since) < 1) throw new ApiError(400, 'sinceSeconds: Invalid value: must be greater than 0');
      from = Date.now() - Number(since) * 1000;
    }
    if (sinceTime !== null && sinceTime !== '') from = sinceTimeFrom(sinceTime);
    if (from !== null) lines = lines.filter((l) => Date.parse(l.t) >= from);
    const tail = q.get('tailLines');
    if (tail !== null && tail !== '' && Number(tail) >= 0) lines = lines.slice(Math.max(0, lines.length - Number(tail)));
    res.writeHead(200, { 'Content-Type': 'text/plain', 'Cache-Control': 'no-cache, private', 'Transfer-Encoding': 'chunked' });
    res.flushHeaders();
    for (const l of lines) res.write(fmt(l));
    if (q.get('follow') !== 'true' || e.ended) return res.end();
    const follower = {
      line: (l) => res.write(fmt(l)),
      end: () => { close(); res.end(); },
    };
    const timer = setTimeout(() => follower.end(), this.fake.options.maxWatchMs);
    const close = () => { clearTimeout(timer); e.followers.delete(follower); this.open.delete(follower.end); };
    e.followers.add(follower);
    this.open.add(follower.end);
    res.on('close', close);
  }

  // A SPDY/3.1 upgrade of exec, attach or port-forward: answers 101 and runs the session.
  spdyUpgrade(req, socket, head, url, entry) {
    const m = /^\/api\/v1\/namespaces\/([^/]+)\/pods\/([^/]+)\/(exec|attach|portforward)$/.exec(url.pathname);
    if (!m) throw new ApiError(400, 'only exec, attach and portforward can be upgraded to SPDY');
    const [ns, name, what] = [decodeURIComponent(m[1]), decodeURIComponent(m[2]), m[3]];
    const pod = this.fake.store.get(this.pods(), ns, name);
    if (!pod) throw notFound(this.pods(), name);
    const offered = (req.headers['x-stream-protocol-version'] || '').split(',').map((x) => x.trim());
    const q = url.searchParams;
    let protocol;
    let container;
    if (what === 'portforward') {
      protocol = 'portforward.k8s.io';
      if (pod.status?.phase !== 'Running') throw new ApiError(400, `pod ${name} is not running`);
    } else {
      protocol = 'v4.channel.k8s.io';
      container = this.containerOf(pod, q.get('container'));
      if (what === 'exec' && !q.getAll('command').length) throw new ApiError(400, 'you must specify at least 1 command');
    }
    if (!offered.includes(protocol)) throw new ApiError(403, `unable to upgrade: unable to negotiate protocol: client supports [${offered.join(' ')}], server supports [${protocol}]`, 'Forbidden');
    socket.write(`HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: SPDY/3.1\r\nX-Stream-Protocol-Version: ${protocol}\r\n\r\n`);
    socket.setNoDelay(true);
    const conn = new SpdyConnection(socket, { onStream: () => {} }, { log: (l) => this.fake.log(l), trace: tracer(entry) });
    const closer = () => conn.close();
    this.open.add(closer);
    const bound = setTimeout(closer, this.fake.options.maxWatchMs);
    const prevClose = () => { clearTimeout(bound); this.open.delete(closer); };
    if (what === 'portforward') this.spdyPortForward(conn, pod);
    else this.spdyExec(conn, pod, container, what === 'exec' ? q.getAll('command') : ['sh'], q);
    const onClose = conn.handlers.onClose;
    conn.handlers.onClose = () => { prevClose(); onClose?.(); };
    if (head?.length) conn.onData(head);
    return protocol;
  }

  // The pod of a port-forward tunnel request, or an ApiError.
  tunnelCheck(url) {
    const m = /^\/api\/v1\/namespaces\/([^/]+)\/pods\/([^/]+)\/portforward$/.exec(url.pathname);
    if (!m) throw new ApiError(404);
    const pod = this.fake.store.get(this.pods(), decodeURIComponent(m[1]), decodeURIComponent(m[2]));
    if (!pod) throw notFound(this.pods(), decodeURIComponent(m[2]));
    if (pod.status?.phase !== 'Running') throw new ApiError(400, `pod ${pod.metadata.name} is not running`);
    return pod;
  }

  // Port-forward through a WebSocket that carries SPDY frames in binary messages.
  tunnel(ws, url, entry) {
    const pod = this.tunnelCheck(url);
    const listeners = { data: [], close: [], error: [] };
    const socket = {
      on: (ev, fn) => { listeners[ev]?.push(fn); return socket; },
      write: (buf) => { if (ws.readyState === 1) ws.send(buf); return true; },
      end: () => ws.close(1000),
      destroy: () => ws.terminate(),
      setNoDelay: () => {},
    };
    ws.on('message', (d) => { for (const fn of listeners.data) fn(Buffer.from(d)); });
    ws.on('close', () => { for (const fn of listeners.close) fn(); });
    ws.on('error', () => { for (const fn of listeners.error) fn(); });
    const conn = new SpdyConnection(socket, { onStream: () => {} }, { log: (l) => this.fake.log(l), trace: tracer(entry) });
    const closer = () => conn.close();
    this.open.add(closer);
    const bound = setTimeout(closer, this.fake.options.maxWatchMs);
    this.spdyPortForward(conn, pod);
    conn.handlers.onClose = () => { clearTimeout(bound); this.open.delete(closer); };
  }

  // Decides what an upgrade request is: {protocol, run(ws)} or {error}.
  upgradeTarget(url, protocols, req) {
    const segs = url.pathname.split('/').filter(Boolean).map(decodeURIComponent);
    const q = url.searchParams;
    const fake = this.fake;
    const plain = protocols.filter((p) => !p.startsWith(BEARER_PROTOCOL));
    const m = /^\/api\/v1\/namespaces\/([^/]+)\/pods\/([^/]+)\/(exec|attach|portforward)$/.exec(url.pathname);
    if (m) {
      const [, ns, name, what] = m.map((x) => (x ? decodeURIComponent(x) : x));
      if (what !== 'portforward' && !fake.switches.exec) return { error: new ApiError(400, 'exec over WebSocket is switched off') };
      if (what === 'portforward' && !fake.switches.portforward) return { error: new ApiError(400, 'port-forward over WebSocket is switched off') };
      const wanted = what === 'portforward' ? PF_PROTOCOLS : EXEC_PROTOCOLS;
      const protocol = wanted.find((p) => plain.includes(p));
      if (!protocol && (what !== 'portforward' || plain.length)) {
        return { error: new ApiError(400, `unable to upgrade: no supported protocol in [${plain.join(' ')}]`) };
      }
      const pod = fake.store.get(this.pods(), ns, name);
      if (!pod) return { error: notFound(this.pods(), name) };
      try {
        if (what === 'portforward') {
          // The API server's own parameter is "ports" (PodPortForwardOptions, as the Python
          // client sends it); "port" is the kubelet's, read when "ports" is absent.
          const given = q.getAll('ports').length ? q.getAll('ports') : q.getAll('port');
          const ports = given.flatMap((p) => p.split(',')).filter(Boolean).map(Number);
          if (!ports.length || ports.some((p) => !(p > 0 && p < 65536))) return { error: new ApiError(400, 'query parameter "port" is required') };
          if (pod.status?.phase !== 'Running') return { error: new ApiError(400, `pod ${name} is not running`) };
          return { protocol: protocol || false, run: (ws) => this.portForward(ws, pod, ports, protocol || '') };
        }
        const container = this.containerOf(pod, q.get('container'));
        const command = q.getAll('command');
        if (what === 'exec' && !command.length) return { error: new ApiError(400, 'you must specify at least 1 command') };
        return { protocol, run: (ws) => this.exec(ws, pod, container, what === 'exec' ? command : ['sh'], q, protocol) };
      } catch (e) {
        if (e instanceof ApiError) return { error: e };
        throw e;
      }
    }
    // Any other upgrade must be a watch.
    const origin = req.headers.origin;
    if (!origin) return { error: new ApiError(403, 'websocket: null origin', 'Forbidden') };
    try { new URL(origin); } catch { return { error: new ApiError(403, `websocket: invalid origin ${origin}`, 'Forbidden') }; }
    const watchQ = new URLSearchParams(q);
    watchQ.set('watch', 'true');
    const resolved = this.resolveCollection(segs);
    if (!resolved) return { error: new ApiError(404) };
    if (q.get('watch') !== 'true' && q.get('watch') !== '1' && !resolved.watchPath) return { error: new ApiError(400, 'only watch requests can be upgraded') };
    const { kind, ns, name } = resolved;
    if (!req.zxControl) {
      try { checkAccess(fake.access, { method: 'GET', kind, ns, name, isWatch: true, user: req.zxUser }); } catch (e) { return { error: e }; }
    }
    return {
      protocol: plain[0] || false,
      run: (ws) => {
        let stop = () => {};
        const entry = { path: url.pathname, ws };
        fake.wsWatches.add(entry);
        ws.on('close', () => fake.wsWatches.delete(entry));
        const sink = { send: (ev) => { if (ws.readyState === 1) ws.send(JSON.stringify(ev)); }, end: () => ws.close(1000) };
        try {
          stop = fake.api.watch(kind, ns, name, watchQ, '', sink);
        } catch (e) {
          if (e instanceof ApiError) { sink.send({ type: 'ERROR', object: e.body() }); ws.close(1000); return; }
          throw e;
        }
        ws.on('close', () => stop());
        ws.on('error', () => stop());
      },
    };
  }

  resolveCollection(segs) {
    const fake = this.fake;
    let group = '';
    let version;
    let rest;
    if (segs[0] === 'api') { version = segs[1]; rest = segs.slice(2); } else if (segs[0] === 'apis') { group = segs[1]; version = segs[2]; rest = segs.slice(3); } else return null;
    let watchPath = false;
    if (rest[0] === 'watch') { watchPath = true; rest = rest.slice(1); }
    if (rest[0] === 'namespaces' && rest.length >= 3) {
      const k = fake.kinds.find(group, version, rest[2], fake.switches);
      if (k && k.namespaced && rest.length <= 4) return { kind: k, ns: rest[1], name: rest[3] || '', watchPath };
    }
    const k = fake.kinds.find(group, version, rest[0], fake.switches);
    if (!k || k.metrics || rest.length > 2) return null;
    return { kind: k, ns: '', name: rest[1] || '', watchPath };
  }

  // Runs a command of the small shell for an exec session, `startDelayMs` after the call. out:
  // {stdout(text), stderr(text), done(status)}; returns {stdin(text), endStdin(), resize(size),
  // abort()}; stdin that comes before the start waits in the queue.
  startCommand(pod, container, command, { tty, wantStdin, startDelayMs = 0 }, out) {
    let size = { width: 80, height: 24 };
    const queue = [];
    let waiter = null;
    let stdinEnded = !wantStdin;
    let finished = false;
    const endStdin = () => { if (stdinEnded) return; stdinEnded = true; if (waiter) { const w = waiter; waiter = null; w(null); } };
    const env = { PATH: '/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin', HOSTNAME: pod.metadata.name };
    for (const c of pod.spec?.containers || []) if (c.name === container) for (const e of c.env || []) if (e.value !== undefined) env[e.name] = e.value;
    const text = (fn) => (t) => { if (!t || finished) return; fn(tty ? t.replace(/(?<!\r)\n/g, '\r\n') : t); };
    const io = {
      stdout: text(out.stdout), stderr: text(tty ? out.stdout : out.stderr), env, hostname: pod.metadata.name, tty, size: () => size,
      readStdin: () => {
        if (queue.length) return Promise.resolve(queue.shift());
        if (stdinEnded) return Promise.resolve(null);
        return new Promise((r) => { waiter = r; });
      },
    };
    const closer = () => abort();
    this.open.add(closer);
    const bound = setTimeout(() => abort(), this.fake.options.maxWatchMs);
    const finish = (code, message) => {
      clearTimeout(bound);
      this.open.delete(closer);
      if (finished) return;
      finished = true;
      out.done(code === 0 ? { metadata: {}, status: 'Success' } : {
        metadata: {}, status: 'Failure', message: message || `command terminated with non-zero exit code: error executing command [${command.join(' ')}], exit code ${code}`,
        reason: 'NonZeroExitCode', details: { causes: [{ reason: 'ExitCode', message: String(code) }] },
      });
    };
    const abort = () => { clearTimeout(bound); endStdin(); if (!finished) { finished = true; this.open.delete(closer); out.abort?.(); } };
    new Promise((started) => setTimeout(started, startDelayMs)).then(() => (finished ? 0 : run(command, io))).then((r) => {
      if (typeof r === 'object' && r.notFound) {
        const msg = `OCI runtime exec failed: exec failed: unable to start container process: exec: "${r.notFound}": executable file not found in $PATH: unknown`;
        io.stdout(`${msg}\r\n`);
        return finish(126, msg);
      }
      finish(typeof r === 'object' ? r.exit : r);
    }).catch((e) => { this.fake.log(`exec failed: ${e.stack || e}`); finish(1, String(e.message)); });
    return {
      stdin: (chunk) => { if (waiter) { const w = waiter; waiter = null; w(chunk); } else queue.push(chunk); },
      endStdin,
      resize: (s2) => { size = s2; },
      abort,
    };
  }

  exec(ws, pod, container, command, q, protocol) {
    const base64 = protocol.includes('base64');
    const v5 = protocol === 'v5.channel.k8s.io';
    let done = false;
    const send = (stream, data) => {
      if (done || ws.readyState !== 1) return;
      const b = Buffer.isBuffer(data) ? data : Buffer.from(data);
      if (base64) ws.send(String.fromCharCode(48 + stream) + b.toString('base64'));
      else ws.send(Buffer.concat([Buffer.from([stream]), b]));
    };
    // kubectl makes its streams only once the upgrade has come back and drops what arrives
    // before ("Unknown stream id"): the command starts a moment later, as a runtime's would.
    const cmd = this.startCommand(pod, container, command, { tty: q.get('tty') === 'true', wantStdin: q.get('stdin') === 'true', startDelayMs: 100 }, {
      stdout: (t) => send(1, t),
      stderr: (t) => send(2, t),
      done: (status) => { send(3, JSON.stringify(status)); done = true; ws.close(1000); },
      abort: () => { done = true; ws.terminate(); },
    });
    ws.on('message', (data, isBinary) => {
      let b = Buffer.from(data);
      if (base64 && !isBinary) {
        const str = b.toString('utf8');
        b = Buffer.concat([Buffer.from([str.charCodeAt(0) - 48]), Buffer.from(str.slice(1), 'base64')]);
      }
      if (!b.length) return;
      const stream = b[0];
      const payload = b.subarray(1);
      if (stream === 0) { if (payload.length) cmd.stdin(payload.toString('utf8')); } else if (stream === 4) {
        try { const r = JSON.parse(payload.toString('utf8')); cmd.resize({ width: r.Width, height: r.Height }); } catch { /* ignore a bad resize */ }
      } else if (stream === 255 && v5 && payload[0] === 0) cmd.endStdin();
    });
    ws.on('close', () => { done = true; cmd.abort(); });
    ws.on('error', () => { done = true; cmd.abort(); });
  }

  // Exec and attach over SPDY (kubectl's fallback), protocol v4.channel.k8s.io: the client
  // opens one stream per channel, named by its "streamtype" header; the Status goes on "error".
  spdyExec(conn, pod, container, command, q) {
    const tty = q.get('tty') === 'true';
    const wanted = ['error'];
    if (q.get('stdin') === 'true') wanted.push('stdin');
    if (q.get('stdout') === 'true') wanted.push('stdout');
    if (q.get('stderr') === 'true' && !tty) wanted.push('stderr');
    if (tty) wanted.push('resize');
    const streams = {};
    let cmd = null;
    const pending = [];
    conn.handlers.onStream = (s) => {
      const type = s.headers.streamtype;
      streams[type] = s;
      if (type === 'stdin') {
        s.onData = (d) => (cmd ? cmd.stdin(d.toString('utf8')) : pending.push(d.toString('utf8')));
        s.onFin = () => (cmd ? cmd.endStdin() : pending.push(null));
      }
      if (type === 'resize') {
        s.onData = (d) => { for (const line of d.toString('utf8').split('\n').filter(Boolean)) { try { const r = JSON.parse(line); cmd?.resize({ width: r.Width, height: r.Height }); } catch { /* ignore */ } } };
      }
      if (cmd || !wanted.every((w) => streams[w])) return;
      cmd = this.startCommand(pod, container, command, { tty, wantStdin: !!streams.stdin }, {
        stdout: (t) => streams.stdout?.write(t),
        stderr: (t) => streams.stderr?.write(t),
        done: (status) => {
          streams.stdout?.end();
          streams.stderr?.end();
          streams.error.end(JSON.stringify(status));
        },
        abort: () => conn.socket.destroy(),
      });
      for (const p of pending.splice(0)) (p === null ? cmd.endStdin() : cmd.stdin(p));
    };
    conn.handlers.onClose = () => cmd?.abort();
  }

  // Port-forward over SPDY (portforward.k8s.io): a data and an error stream per local
  // connection, with "port" and "requestid" headers.
  spdyPortForward(conn, pod) {
    conn.handlers.onStream = (s) => {
      if (s.headers.streamtype !== 'data') return;
      const port = Number(s.headers.port);
      const target = pod.metadata.annotations?.[`fake.zx/port-${port}`];
      if (!target) {
        s.onData = (d) => s.write(d);
        s.onFin = () => s.end();
        return;
      }
      const [host, p] = target.includes(':') ? target.split(':') : ['127.0.0.1', target];
      const sock = net.connect(Number(p), host);
      sock.on('data', (d) => s.write(d));
      sock.on('end', () => s.end());
      sock.on('error', () => s.end());
      s.onData = (d) => sock.write(d);
      s.onFin = () => sock.end();
      s.onReset = () => sock.destroy();
    };
  }

  // Kubelet-style port-forward: channel 2i is data and 2i+1 is error for port i; each opens
  // with the port number as two little-endian bytes. Data goes to the pod's target for that
  // port (annotation "fake.zx/port-<port>: host:port") or is echoed back.
  portForward(ws, pod, ports, protocol) {
    const base64 = protocol.includes('base64');
    const send = (ch, data) => {
      if (ws.readyState !== 1) return;
      const b = Buffer.concat([Buffer.from([ch]), Buffer.from(data)]);
      if (base64) ws.send(String.fromCharCode(48 + ch) + b.subarray(1).toString('base64'));
      else ws.send(b);
    };
    const conns = ports.map((port, i) => {
      send(2 * i, Buffer.from([port & 0xff, port >> 8]));
      send(2 * i + 1, Buffer.from([port & 0xff, port >> 8]));
      const target = pod.metadata.annotations?.[`fake.zx/port-${port}`];
      if (!target) return null;
      const [host, p] = target.includes(':') ? target.split(':') : ['127.0.0.1', target];
      const s = net.connect(Number(p), host);
      s.on('data', (d) => send(2 * i, d));
      s.on('error', (e) => { send(2 * i + 1, `error forwarding port ${port} to pod ${pod.metadata.name}: ${e.message}`); ws.close(1000); });
      s.on('end', () => ws.close(1000));
      return s;
    });
    const closer = () => ws.terminate();
    this.open.add(closer);
    const bound = setTimeout(closer, this.fake.options.maxWatchMs);
    ws.on('close', () => clearTimeout(bound));
    ws.on('message', (data, isBinary) => {
      let b = Buffer.from(data);
      if (base64 && !isBinary) {
        const s = b.toString('utf8');
        b = Buffer.concat([Buffer.from([s.charCodeAt(0) - 48]), Buffer.from(s.slice(1), 'base64')]);
      }
      if (!b.length) return;
      const ch = b[0];
      const i = ch >> 1;
      if (i >= ports.length || ch % 2 === 1) return;
      const payload = b.subarray(1);
      if (conns[i]) conns[i].write(payload);
      else send(ch, payload);
    });
    ws.on('close', () => { this.open.delete(closer); for (const c of conns) c?.destroy(); });
    ws.on('error', () => {});
  }

  // Service proxy: forwards to the service's "fake.zx/proxy-target" (an http URL), or echoes
  // the request as JSON. A service with "fake.zx/proxy-redirect" answers every request with
  // "302 Found" and that Location as written, as a workload's redirect comes through the API
  // server's proxy; with "fake.zx/proxy-redirect-only" only the request of that path (below the
  // proxy's, "/" for its root) does, and the others get the echo.
  async proxy(req, res, kind, ns, nameWithPort, rest, body) {
    if (kind.plural !== 'services') throw new ApiError(404);
    const parts = nameWithPort.split(':');
    const name = parts.length === 3 ? parts[1] : parts[0];
    const port = parts.length === 3 ? parts[2] : parts[1] || '';
    const svc = this.fake.store.get(kind, ns, name);
    if (!svc) throw notFound(kind, name);
    const url = new URL(req.url, 'http://fake');
    const path = `/${rest.map(encodeURIComponent).join('/')}${url.pathname.endsWith('/') && rest.length ? '/' : ''}`;
    const redirect = svc.metadata.annotations?.['fake.zx/proxy-redirect'];
    const only = svc.metadata.annotations?.['fake.zx/proxy-redirect-only'];
    if (redirect && (only === undefined || only === path)) {
      res.writeHead(302, { Location: redirect, 'Content-Type': 'text/html; charset=utf-8' });
      return res.end(`<a href="${redirect.replace(/[&<>"]/g, (c) => `&#${c.charCodeAt(0)};`)}">Found</a>.\n`);
    }
    const target = svc.metadata.annotations?.['fake.zx/proxy-target'];
    if (!target) {
      res.writeHead(200, { 'Content-Type': 'application/json' });
      return res.end(JSON.stringify({ service: name, namespace: ns, port, method: req.method, path, query: url.search.slice(1), body: body.toString('utf8') }));
    }
    const t = new URL(target);
    await new Promise((resolve) => {
      const headers = { ...req.headers, host: t.host };
      delete headers.authorization;
      const up = http.request({ host: t.hostname, port: t.port, method: req.method, path: `${t.pathname.replace(/\/$/, '')}${path}${url.search}`, headers }, (r) => {
        res.writeHead(r.statusCode, r.headers);
        r.pipe(res);
        r.on('end', resolve);
      });
      up.on('error', (e) => {
        res.writeHead(503, { 'Content-Type': 'application/json' });
        res.end(JSON.stringify(failure(503, `error trying to reach service: ${e.message}`)));
        resolve();
      });
      up.end(body);
    });
  }

  // {namespace, pod, container, rate, width, prefix, stop}: a writer that appends "<prefix>
  // <sequence number, six digits>" lines (padded with dots to `width` characters) at `rate`
  // lines a second until stopped; one writer per container. Answers {written} with the lines
  // that writer wrote, so far or in all.
  logWriter({ namespace = 'default', pod, container, rate = 500, width = 0, prefix = 'seq', stop = false }) {
    const key = `${namespace}/${pod}/${container || ''}`;
    const old = this.writers.get(key);
    if (old) {
      clearInterval(old.timer);
      this.writers.delete(key);
    }
    if (stop) return { written: old ? old.written : 0 };
    const w = { written: 0, started: Date.now(), timer: null };
    w.timer = setInterval(() => {
      const due = Math.floor(((Date.now() - w.started) * rate) / 1000);
      if (due <= w.written) return;
      let text = '';
      for (; w.written < due; w.written++) text += `${`${prefix} ${String(w.written).padStart(6, '0')} `.padEnd(width, '.')}\n`;
      this.appendLog({ namespace, pod, container, text });
    }, 10);
    this.writers.set(key, w);
    return { written: 0 };
  }

  closeAll() {
    for (const w of this.writers.values()) clearInterval(w.timer);
    this.writers.clear();
    for (const c of [...this.open]) c();
    this.open.clear();
  }
}
