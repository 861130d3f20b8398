(function () {
  const api = window.__ZX__;
  if (!api || !api.core) return;
  const invoke = (cmd) => api.core.invoke('plugin:os|' + cmd, {});
  api.os = {
    platform: () => invoke('platform'), arch: () => invoke('arch'), family: () => invoke('family'),
    type: () => invoke('os_type'), version: () => invoke('version'), locale: () => invoke('locale'),
    exeExtension: () => invoke('exe_extension'),
  };
})();
