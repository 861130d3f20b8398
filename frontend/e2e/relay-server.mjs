// Serves a built page and relays its requests: "/__relay?url=<address>"
// forwards the request to the address (or to the stand-in that `targets`
// maps its origin to), without the page's Origin, Referer or cookies, and
// streams the answer back.
//
// It can also be the browser's HTTP proxy: the page is then served under
// any origin the browser asks for, and a CONNECT to a "host:port" that
// `tunnels` maps is carried byte for byte to its target, so that a socket
// reaches the service with the browser's own headers. The head of the first
// request in each tunnel and the status line of its answer are kept in
// `tunnelled`, for the test to read.
import { readFile } from 'node:fs/promises';
import { createServer, request as httpRequest } from 'node:http';
import { connect } from 'node:net';
import { extname, join, normalize } from 'node:path';

const TYPES = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.png': 'image/png',
  '.svg': 'image/svg+xml',
  '.woff2': 'font/woff2',
  '.ttf': 'font/ttf',
};

const DROPPED = new Set(['host', 'origin', 'referer', 'cookie', 'connection', 'x-zx-relay-road', 'sec-fetch-site', 'sec-fetch-mode', 'sec-fetch-dest']);

export async function startRelayServer({ root, targets = {}, tunnels = {}, port = 0, host = '127.0.0.1' }) {
  const relayed = [];
  const tunnelled = [];
  const tunnelSockets = new Set();
  const server = createServer(async (req, res) => {
    const url = new URL(req.url ?? '/', 'http://relay');
    if (url.pathname === '/__relay') {
      const target = url.searchParams.get('url') ?? '';
      let dest;
      try {
        dest = new URL(target);
      } catch {
        res.writeHead(400).end('bad url');
        return;
      }
      const mapped = targets[dest.origin] ? new URL(dest.pathname + dest.search, targets[dest.origin]) : dest;
      if (mapped.protocol !== 'http:') {
        res.writeHead(502).end('the relay forwards http only');
        return;
      }
      relayed.push({ road: req.headers['x-zx-relay-road'] ?? 'bridge', method: req.method, url: target });
      const headers = Object.fromEntries(Object.entries(req.headers).filter(([k]) => !DROPPED.has(k)));
      const out = httpRequest(mapped, { method: req.method, headers }, (answer) => {
        res.writeHead(answer.statusCode ?? 502, answer.statusMessage, answer.headers);
        // The head goes on at once, as the desktop hands it on, even before a body byte.
        res.flushHeaders();
        answer.pipe(res);
        // A reply cut short upstream is cut short here too, never passed off as whole.
        answer.on('close', () => {
          if (!answer.complete) res.destroy();
        });
      });
      out.on('error', (error) => {
        if (!res.headersSent) res.writeHead(502, 'Bad Gateway').end(String(error.message));
        else res.destroy();
      });
      res.on('close', () => out.destroy());
      req.pipe(out);
      return;
    }
    const path = normalize(decodeURIComponent(url.pathname)).replace(/^(\.\.[/\\])+/, '');
    const file = join(root, path === '/' ? 'index.html' : path);
    try {
      const body = await readFile(file);
      res.writeHead(200, { 'Content-Type': TYPES[extname(file)] ?? 'application/octet-stream' });
      res.end(body);
    } catch {
      res.writeHead(404).end();
    }
  });
  server.on('connect', (req, client, head) => {
    // The server has taken its own error handler off a socket it hands over;
    // without one, a browser resetting a refused tunnel (its background
    // requests to hosts outside `tunnels`) would end the test process.
    client.on('error', () => client.destroy());
    const target = tunnels[req.url ?? ''];
    if (!target) {
      client.end('HTTP/1.1 403 Forbidden\r\n\r\n');
      return;
    }
    const { hostname, port: targetPort } = new URL(`tcp://${target}`);
    const upstream = connect(Number(targetPort), hostname, () => {
      client.write('HTTP/1.1 200 Connection Established\r\n\r\n');
      const record = { target: req.url, head: '', status: '' };
      tunnelled.push(record);
      // Reads the first bytes of one direction, without changing them.
      const peek = (from, done) => {
        let seen = '';
        const onData = (chunk) => {
          seen += chunk.toString('latin1');
          const end = seen.indexOf('\r\n\r\n');
          if (end < 0 && seen.length < 65536) return;
          from.off('data', onData);
          done(seen.slice(0, end < 0 ? seen.length : end));
        };
        from.on('data', onData);
        return onData;
      };
      const onClientData = peek(client, (text) => (record.head = text));
      peek(upstream, (text) => (record.status = text.split('\r\n')[0]));
      if (head.length) {
        onClientData(head);
        upstream.write(head);
      }
      client.pipe(upstream);
      upstream.pipe(client);
    });
    for (const socket of [client, upstream]) {
      tunnelSockets.add(socket);
      socket.on('close', () => tunnelSockets.delete(socket));
    }
    const end = () => {
      client.destroy();
      upstream.destroy();
    };
    client.on('error', end).on('close', end);
    upstream.on('error', end).on('close', end);
  });
  await new Promise((resolve) => server.listen(port, host, resolve));
  const address = server.address();
  return {
    url: `http://${host === '127.0.0.1' ? 'localhost' : host}:${address.port}`,
    proxy: `http://${host}:${address.port}`,
    relayed,
    tunnelled,
    close: () => {
      server.closeAllConnections?.();
      for (const socket of tunnelSockets) socket.destroy();
      return new Promise((resolve) => server.close(resolve));
    },
  };
}
