// Serves a built page and relays its requests: "/__relay?url=<address>"
// forwards the request to the address (or to the stand-in that `targets`
// maps its origin to), without the page's Origin, Referer or cookies, and
// streams the answer back.
import { readFile } from 'node:fs/promises';
import { createServer, request as httpRequest } from 'node:http';
import { extname, join, normalize } from 'node:path';

const TYPES = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.png': 'image/png',
  '.svg': 'image/svg+xml',
  '.woff2': 'font/woff2',
};

const DROPPED = new Set(['host', 'origin', 'referer', 'cookie', 'connection', 'x-zx-relay-road', 'sec-fetch-site', 'sec-fetch-mode', 'sec-fetch-dest']);

export async function startRelayServer({ root, targets = {}, port = 0, host = '127.0.0.1' }) {
  const relayed = [];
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
        answer.pipe(res);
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
  await new Promise((resolve) => server.listen(port, host, resolve));
  const address = server.address();
  return {
    url: `http://${host === '127.0.0.1' ? 'localhost' : host}:${address.port}`,
    relayed,
    close: () => {
      server.closeAllConnections?.();
      return new Promise((resolve) => server.close(resolve));
    },
  };
}
