(function () {
  const api = window.__ZX__;
  if (!api || !api.core) return;
  const invoke = (cmd, args) => api.core.invoke('plugin:http|' + cmd, args);
  api.http = {
    fetch: (clientConfig) => invoke('fetch', { clientConfig }),
    send: (rid) => invoke('fetch_send', { rid }),
    readBody: (rid) => invoke('fetch_read_body', { rid }),
    cancel: (rid) => invoke('fetch_cancel', { rid }),
    cancelBody: (rid) => invoke('fetch_cancel_body', { rid }),
  };
})();
