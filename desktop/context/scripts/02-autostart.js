(function () {
  const api = window.__ZX__;
  if (!api || !api.core) return;
  const invoke = (cmd) => api.core.invoke('plugin:autostart|' + cmd, {});
  api.autostart = { enable: () => invoke('enable'), disable: () => invoke('disable'), isEnabled: () => invoke('is_enabled') };
})();
