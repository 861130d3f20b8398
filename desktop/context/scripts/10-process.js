(function () {
  const api = window.__ZX__;
  if (!api || !api.core) return;
  api.process = {
    exit: (code) => api.core.invoke('plugin:process|exit', { code: code || 0 }),
    relaunch: () => api.core.invoke('plugin:process|restart', {}),
  };
})();
