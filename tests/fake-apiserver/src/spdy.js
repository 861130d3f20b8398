// SPDY/3.1, the subset kubectl uses for exec (its fallback) and port-forward: control and data
// frames, header blocks (zlib with the SPDY/3 dictionary; one stream per direction), and
// PING. Outgoing header blocks are stored deflate blocks, each ending with a sync flush.
import zlib from 'node:zlib';

// The SPDY/3 header compression dictionary (1423 bytes, adler32 e3c6a7c2).
export const DICTIONARY = Buffer.from('AAAAB29wdGlvbnMAAAAEaGVhZAAAAARwb3N0AAAAA3B1dAAAAAZkZWxldGUAAAAFdHJhY2UAAAAGYWNjZXB0AAAADmFjY2VwdC1jaGFyc2V0AAAAD2FjY2VwdC1lbmNvZGluZwAAAA9hY2NlcHQtbGFuZ3VhZ2UAAAANYWNjZXB0LXJhbmdlcwAAAANhZ2UAAAAFYWxsb3cAAAANYXV0aG9yaXphdGlvbgAAAA1jYWNoZS1jb250cm9sAAAACmNvbm5lY3Rpb24AAAAMY29udGVudC1iYXNlAAAAEGNvbnRlbnQtZW5jb2RpbmcAAAAQY29udGVudC1sYW5ndWFnZQAAAA5jb250ZW50LWxlbmd0aAAAABBjb250ZW50LWxvY2F0aW9uAAAAC2NvbnRlbnQtbWQ1AAAADWNvbnRlbnQtcmFuZ2UAAAAMY29udGVudC10eXBlAAAABGRhdGUAAAAEZXRhZwAAAAZleHBlY3QAAAAHZXhwaXJlcwAAAARmcm9tAAAABGhvc3QAAAAIaWYtbWF0Y2gAAAARaWYtbW9kaWZpZWQtc2luY2UAAAANaWYtbm9uZS1tYXRjaAAAAAhpZi1yYW5nZQAAABNpZi11bm1vZGlmaWVkLXNpbmNlAAAADWxhc3QtbW9kaWZpZWQAAAAIbG9jYXRpb24AAAAMbWF4LWZvcndhcmRzAAAABnByYWdtYQAAABJwcm94eS1hdXRoZW50aWNhdGUAAAATcHJveHktYXV0aG9yaXphdGlvbgAAAAVyYW5nZQAAAAdyZWZlcmVyAAAAC3JldHJ5LWFmdGVyAAAABnNlcnZlcgAAAAJ0ZQAAAAd0cmFpbGVyAAAAEXRyYW5zZmVyLWVuY29kaW5nAAAAB3VwZ3JhZGUAAAAKdXNlci1hZ2VudAAAAAR2YXJ5AAAAA3ZpYQAAAAd3YXJuaW5nAAAAEHd3dy1hdXRoZW50aWNhdGUAAAAGbWV0aG9kAAAAA2dldAAAAAZzdGF0dXMAAAAGMjAwIE9LAAAAB3ZlcnNpb24AAAAISFRUUC8xLjEAAAADdXJsAAAABnB1YmxpYwAAAApzZXQtY29va2llAAAACmtlZXAtYWxpdmUAAAAGb3JpZ2luMTAwMTAxMjAxMjAyMjA1MjA2MzAwMzAyMzAzMzA0MzA1MzA2MzA3NDAyNDA1NDA2NDA3NDA4NDA5NDEwNDExNDEyNDEzNDE0NDE1NDE2NDE3NTAyNTA0NTA1MjAzIE5vbi1BdXRob3JpdGF0aXZlIEluZm9ybWF0aW9uMjA0IE5vIENvbnRlbnQzMDEgTW92ZWQgUGVybWFuZW50bHk0MDAgQmFkIFJlcXVlc3Q0MDEgVW5hdXRob3JpemVkNDAzIEZvcmJpZGRlbjQwNCBOb3QgRm91bmQ1MDAgSW50ZXJuYWwgU2VydmVyIEVycm9yNTAxIE5vdCBJbXBsZW1lbnRlZDUwMyBTZXJ2aWNlIFVuYXZhaWxhYmxlSmFuIEZlYiBNYXIgQXByIE1heSBKdW4gSnVsIEF1ZyBTZXB0IE9jdCBOb3YgRGVjIDAwOjAwOjAwIE1vbiwgVHVlLCBXZWQsIFRodSwgRnJpLCBTYXQsIFN1biwgR01UY2h1bmtlZCx0ZXh0L2h0bWwsaW1hZ2UvcG5nLGltYWdlL2pwZyxpbWFnZS9naWYsYXBwbGljYXRpb24veG1sLGFwcGxpY2F0aW9uL3hodG1sK3htbCx0ZXh0L3BsYWluLHRleHQvamF2YXNjcmlwdCxwdWJsaWNwcml2YXRlbWF4LWFnZT1nemlwLGRlZmxhdGUsc2RjaGNoYXJzZXQ9dXRmLThjaGFyc2V0PWlzby04ODU5LTEsdXRmLSwqLGVucT0wLg==', 'base64');

const TYPE = { SYN_STREAM: 1, SYN_REPLY: 2, RST_STREAM: 3, SETTINGS: 4, PING: 6, GOAWAY: 7, HEADERS: 8, WINDOW_UPDATE: 9 };
const FIN = 1;
const MAX_FRAME = 1 << 24;
const MAX_HEADER_BYTES = 1 << 20;
const MAX_STREAMS = 256; // per connection, over its whole life

function adler32(buf) {
  let a = 1;
  let b = 0;
  for (const x of buf) { a = (a + x) % 65521; b = (b + a) % 65521; }
  return ((b << 16) | a) >>> 0;
}

export class SpdyConnection {
  // handlers: {onStream(stream), onClose()}; stream: {id, headers, onData(buf), onFin(), write(buf), end()}
  // trace(line): a one-line summary of every frame ("in SYN_STREAM 1 {...}", "out DATA 3 5 FIN").
  constructor(socket, handlers, { log = () => {}, trace = () => {} } = {}) {
    this.trace = trace;
    this.socket = socket;
    this.handlers = handlers;
    this.log = log;
    this.buf = Buffer.alloc(0);
    this.inflated = Buffer.alloc(0);
    this.compressedIn = Buffer.alloc(0);
    this.wroteZlibHeader = false;
    this.streams = new Map();
    this.closed = false;
    socket.on('data', (d) => this.onData(d));
    socket.on('close', () => this.close());
    socket.on('error', () => this.close());
  }

  onData(d) {
    this.buf = Buffer.concat([this.buf, d]);
    if (this.buf.length > 2 * MAX_FRAME) { this.socket.destroy(); return; }
    while (this.buf.length >= 8) {
      const len = this.buf.readUIntBE(5, 3);
      if (this.buf.length < 8 + len) return;
      const frame = this.buf.subarray(0, 8 + len);
      this.buf = this.buf.subarray(8 + len);
      try { this.onFrame(frame); } catch (e) { this.log(`spdy frame failed: ${e.stack || e}`); this.socket.destroy(); return; }
    }
  }

  onFrame(f) {
    const flags = f[4];
    const body = f.subarray(8);
    if (!(f[0] & 0x80)) {
      const id = f.readUInt32BE(0) & 0x7fffffff;
      this.trace(`in DATA ${id} ${body.length}${flags & FIN ? ' FIN' : ''}`);
      const s = this.streams.get(id);
      if (!s) return;
      if (body.length) s.onData?.(Buffer.from(body));
      if (flags & FIN) { s.remoteClosed = true; s.onFin?.(); }
      return;
    }
    const type = f.readUInt16BE(2);
    const name = Object.keys(TYPE).find((k) => TYPE[k] === type) || `TYPE_${type}`;
    if (type !== TYPE.SYN_STREAM) this.trace(`in ${name}${body.length >= 4 ? ` ${body.readUInt32BE(0) & 0x7fffffff}` : ''}`);
    if (type === TYPE.SYN_STREAM) {
      const id = body.readUInt32BE(0) & 0x7fffffff;
      this.opened = (this.opened || 0) + 1;
      if (this.opened > MAX_STREAMS) throw new Error('too many streams on one connection');
      const headers = this.decodeHeaders(body.subarray(10));
      this.trace(`in SYN_STREAM ${id} ${JSON.stringify(headers)}${flags & FIN ? ' FIN' : ''}`);
      const stream = {
        id, headers, remoteClosed: !!(flags & FIN), localClosed: false,
        write: (data) => this.dataFrame(id, data, 0),
        end: (data) => { if (!stream.localClosed) { stream.localClosed = true; this.dataFrame(id, data || Buffer.alloc(0), FIN); } },
      };
      this.streams.set(id, stream);
      this.control(TYPE.SYN_REPLY, 0, Buffer.concat([u32(id), this.encodeHeaders({})]));
      this.handlers.onStream(stream);
    } else if (type === TYPE.PING) {
      this.control(TYPE.PING, 0, body);
    } else if (type === TYPE.RST_STREAM) {
      const id = body.readUInt32BE(0) & 0x7fffffff;
      const s = this.streams.get(id);
      if (s) { this.streams.delete(id); s.onReset?.(); }
    } else if (type === TYPE.GOAWAY) {
      this.socket.end();
    } else if (type === TYPE.HEADERS) {
      this.decodeHeaders(body.subarray(4)); // keeps the inflate stream in step
    }
  }

  decodeHeaders(block) {
    this.compressedIn = Buffer.concat([this.compressedIn, block]);
    if (this.compressedIn.length > MAX_HEADER_BYTES) throw new Error('header blocks too large');
    // One zlib stream for the connection: inflate everything so far, take the new output.
    const all = zlib.inflateSync(this.compressedIn, { dictionary: DICTIONARY, finishFlush: zlib.constants.Z_SYNC_FLUSH });
    const out = all.subarray(this.inflated.length);
    this.inflated = all;
    const headers = {};
    let p = 4;
    const n = out.readUInt32BE(0);
    for (let i = 0; i < n; i++) {
      const nl = out.readUInt32BE(p); p += 4;
      const name = out.subarray(p, p + nl).toString('utf8'); p += nl;
      const vl = out.readUInt32BE(p); p += 4;
      headers[name] = out.subarray(p, p + vl).toString('utf8'); p += vl;
    }
    return headers;
  }

  encodeHeaders(h) {
    const parts = [u32(Object.keys(h).length)];
    for (const [k, v] of Object.entries(h)) {
      const kb = Buffer.from(k.toLowerCase());
      const vb = Buffer.from(String(v));
      parts.push(u32(kb.length), kb, u32(vb.length), vb);
    }
    const raw = Buffer.concat(parts);
    const out = [];
    if (!this.wroteZlibHeader) {
      this.wroteZlibHeader = true;
      out.push(Buffer.from([0x78, 0x20]), u32(adler32(DICTIONARY)));
    }
    for (let i = 0; i < raw.length; i += 65535) {
      const chunk = raw.subarray(i, i + 65535);
      const len = Buffer.alloc(5);
      len[0] = 0;
      len.writeUInt16LE(chunk.length, 1);
      len.writeUInt16LE(~chunk.length & 0xffff, 3);
      out.push(len, chunk);
    }
    out.push(Buffer.from([0, 0, 0, 0xff, 0xff]));
    return Buffer.concat(out);
  }

  control(type, flags, body) {
    if (this.closed) return;
    this.trace(`out ${Object.keys(TYPE).find((k) => TYPE[k] === type)}${body.length >= 4 ? ` ${body.readUInt32BE(0) & 0x7fffffff}` : ''}`);
    const h = Buffer.alloc(8);
    h.writeUInt16BE(0x8003, 0);
    h.writeUInt16BE(type, 2);
    h.writeUInt32BE(body.length, 4);
    h[4] = flags;
    this.socket.write(Buffer.concat([h, body]));
  }

  dataFrame(id, data, flags) {
    if (this.closed) return;
    const d = Buffer.from(data);
    this.trace(`out DATA ${id} ${d.length}${flags & FIN ? ' FIN' : ''}`);
    for (let i = 0; i === 0 || i < d.length; i += MAX_FRAME - 1) {
      const chunk = d.subarray(i, i + MAX_FRAME - 1);
      const last = i + MAX_FRAME - 1 >= d.length;
      const h = Buffer.alloc(8);
      h.writeUInt32BE(id & 0x7fffffff, 0);
      h.writeUInt32BE(chunk.length, 4);
      h[4] = last ? flags : 0;
      this.socket.write(Buffer.concat([h, chunk]));
    }
  }

  close() {
    if (this.closed) return;
    this.closed = true;
    for (const s of this.streams.values()) s.onReset?.();
    this.streams.clear();
    this.handlers.onClose?.();
    this.socket.destroy();
  }
}

function u32(n) {
  const b = Buffer.alloc(4);
  b.writeUInt32BE(n >>> 0, 0);
  return b;
}
