(function () {
  const api = window.__ZX__;
  if (!api || !api.core) return;
  api.websocket = {
    // onMessage receives {type: "Text"|"Binary"|"Close"|"Error", data}.
    async connect(url, onMessage, options) {
      const id = await api.core.invoke('plugin:websocket|connect', { url, headers: (options && options.headers) || [] });
      const unlisten = await api.event.listen('websocket://' + id, (e) => onMessage(e.payload));
      return {
        id,
        send: (message) => api.core.invoke('plugin:websocket|send', { id, message }),
        disconnect: () => { unlisten(); return api.core.invoke('plugin:websocket|send', { id, message: { type: 'Close' } }); },
      };
    },
  };
})();
