// The fetch bridge: the page's http and https requests are performed by the desktop
// application (plugin:cors-fetch|cors_request). Bodies cross the bridge as base64 text.
(function () {
  if (window.hookedFetch) return;

  function toBase64(bytes) {
    let s = '';
    for (let i = 0; i < bytes.length; i += 0x8000) s += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
    return btoa(s);
  }
  function fromWire(body) {
    if (body == null) return null;
    let bytes;
    if (typeof body === 'string') {
      const raw = atob(body);
      bytes = new Uint8Array(raw.length);
      for (let i = 0; i < raw.length; i++) bytes[i] = raw.charCodeAt(i);
    } else if (body instanceof ArrayBuffer) {
      bytes = new Uint8Array(body);
    } else if (ArrayBuffer.isView(body)) {
      bytes = new Uint8Array(body.buffer, body.byteOffset, body.byteLength);
    } else if (Array.isArray(body)) {
      bytes = Uint8Array.from(body);
    } else {
      return null;
    }
    return bytes.length > 0 ? bytes : null;
  }
  function headerList(headers) {
    if (!headers) return [];
    if (typeof Headers !== 'undefined' && headers instanceof Headers) return Array.from(headers.entries());
    if (Array.isArray(headers)) return headers.map((pair) => [String(pair[0]), String(pair[1])]);
    return Object.entries(headers).map(([name, value]) => [name, String(value)]);
  }

  class CORSFetch {
    constructor() {
      this._requestId = 1;
      window.originalFetch = window.fetch.bind(window);
      window.hookedFetch = this.fetch.bind(this);
      window.enableCORSFetch = (enable) => {
        window.fetch = enable ? window.hookedFetch : window.originalFetch;
      };
      window.enableCORSFetch(true);
    }

    fetch(input, init) {
      const urlText = typeof Request !== 'undefined' && input instanceof Request ? input.url : String(input);
      const lower = urlText.toLowerCase();
      const bridged = (lower.startsWith('http://') || lower.startsWith('https://')) &&
        !lower.startsWith('ipc://localhost/') && !lower.startsWith('http://ipc.localhost/');
      if (!bridged) return window.originalFetch(input, init);
      return this._bridge(input, init);
    }

    async _bridge(input, init) {
      const requestId = this._requestId++;
      const options = Object.assign({}, init || {});
      const extra = {};
      for (const key of ['maxRedirections', 'connectTimeout', 'proxy']) {
        if (key in options) extra[key] = options[key];
        delete options[key];
      }
      const signal = options.signal;
      const request = new Request(input, options);
      const buffer = new Uint8Array(await request.arrayBuffer());
      const record = {
        requestId,
        method: request.method,
        url: request.url,
        headers: headerList(options.headers),
        data: buffer.length > 0 ? toBase64(buffer) : null,
      };
      for (const key of Object.keys(extra)) record[key] = extra[key];
      const api = window.__ZX__;
      if (!api || !api.core) throw new TypeError('Failed to fetch: the desktop application is not available');

      return new Promise((resolve, reject) => {
        let settled = false;
        const onAbort = () => {
          if (settled) return;
          settled = true;
          api.core.invoke('plugin:cors-fetch|cancel_cors_request', { requestId }).catch(() => {});
          reject(signal.reason !== undefined ? signal.reason : new DOMException('The operation was aborted.', 'AbortError'));
        };
        if (signal) {
          if (signal.aborted) return onAbort();
          signal.addEventListener('abort', onAbort, { once: true });
        }
        api.core.invoke('plugin:cors-fetch|cors_request', { request: record }).then((answer) => {
          if (settled) return;
          settled = true;
          if (signal) signal.removeEventListener('abort', onAbort);
          try {
            const response = new Response(fromWire(answer.body), {
              status: answer.status,
              statusText: answer.statusText || '',
              headers: answer.headers || [],
            });
            Object.defineProperty(response, 'url', { value: answer.url });
            resolve(response);
          } catch (e) {
            reject(e);
          }
        }, (error) => {
          if (settled) return;
          settled = true;
          if (signal) signal.removeEventListener('abort', onAbort);
          reject(typeof error === 'string' ? new TypeError(error) : error);
        });
      });
    }
  }

  new CORSFetch();
})();
