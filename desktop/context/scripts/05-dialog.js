(function () {
  const api = window.__ZX__;
  if (!api || !api.core) return;
  const invoke = (cmd, args) => api.core.invoke('plugin:dialog|' + cmd, args || {});
  api.dialog = {
    open: (options) => invoke('open', { options: options || {} }),
    save: (options) => invoke('save', { options: options || {} }),
    message: (message, options) => invoke('message', Object.assign({ message }, options || {})),
    ask: (message, options) => invoke('ask', Object.assign({ message }, options || {})),
    confirm: (message, options) => invoke('confirm', Object.assign({ message }, options || {})),
  };
})();
