(function () {
  const api = window.__ZX__;
  if (!api || !api.core) return;
  api.deepLink = {
    getCurrent: () => api.core.invoke('plugin:deep-link|get_current', {}),
    onOpenUrl: (cb) => api.event.listen('deep-link://new-url', (e) => cb(e.payload)),
  };
})();
