// A stand-in in front of the test registry (docker-registry): every /v2/ request needs the
// anonymous token that /token hands out without credentials, and repositories whose first part
// names a fault get it:
//   fault-401/...     401 without a challenge, token or not
//   fault-404/...     404 for everything
//   fault-digest/...  blob bodies come back with one byte flipped
//   fault-hang/...    blob requests are never answered
// Every request is logged as one JSON line to --log.
//
//   node registry_gate.mjs --port P --upstream 127.0.0.1:Q --cert C --key K --ca CA --log L
import fs from 'node:fs';
import https from 'node:https';

const args = {};
for (let i = 2; i < process.argv.length; i += 2) args[process.argv[i].slice(2)] = process.argv[i + 1];
const [upHost, upPort] = args.upstream.split(':');
const ca = fs.readFileSync(args.ca);
const token = 'anon-gate-token';
const realm = `https://127.0.0.1:${args.port}/token`;

function log(req) {
  fs.appendFileSync(args.log, JSON.stringify({
    method: req.method, url: req.url, authorization: req.headers.authorization || '',
  }) + '\n');
}

function send(res, status, headers, body = '') {
  res.writeHead(status, { 'Content-Length': Buffer.byteLength(body), ...headers });
  res.end(body);
}

const server = https.createServer({
  cert: fs.readFileSync(args.cert), key: fs.readFileSync(args.key),
}, (req, res) => {
  log(req);
  const url = new URL(req.url, 'https://gate');
  if (url.pathname === '/token') {
    if (req.headers.authorization) return send(res, 400, {}, 'no credentials wanted');
    return send(res, 200, { 'Content-Type': 'application/json' }, JSON.stringify({ token }));
  }
  if (!url.pathname.startsWith('/v2/')) return send(res, 404, {});
  const m = /^\/v2\/(.+?)\/(manifests|blobs)\//.exec(url.pathname);
  const repo = m ? m[1] : '';
  if (req.headers.authorization !== `Bearer ${token}`) {
    const scope = repo ? `,scope="repository:${repo}:pull"` : '';
    return send(res, 401, {
      'WWW-Authenticate': `Bearer realm="${realm}",service="zx-gate"${scope}`,
    }, '{"errors":[{"code":"UNAUTHORIZED"}]}');
  }
  const fault = repo.split('/')[0];
  const blob = m && m[2] === 'blobs';
  if (fault === 'fault-401') return send(res, 401, {}, '{"errors":[{"code":"DENIED"}]}');
  if (fault === 'fault-404') return send(res, 404, {}, '{"errors":[{"code":"NAME_UNKNOWN"}]}');
  if (fault === 'fault-hang' && blob) return;  // the socket stays open, nothing is said

  const headers = { ...req.headers, host: args.upstream };
  delete headers.authorization;
  const up = https.request({
    host: upHost, port: upPort, method: req.method, path: req.url, headers, ca,
  }, (upRes) => {
    if (fault === 'fault-digest' && blob && upRes.statusCode === 200) {
      const chunks = [];
      upRes.on('data', (c) => chunks.push(c));
      upRes.on('end', () => {
        const body = Buffer.concat(chunks);
        if (body.length) body[body.length >> 1] ^= 1;
        res.writeHead(200, { ...upRes.headers, 'content-length': body.length });
        res.end(body);
      });
      return;
    }
    res.writeHead(upRes.statusCode, upRes.headers);
    upRes.pipe(res);
  });
  up.on('error', (e) => send(res, 502, {}, String(e)));
  req.pipe(up);
});
server.listen(Number(args.port), '127.0.0.1');
process.on('SIGTERM', () => process.exit(0));
