(function () {
  const api = window.__ZX__;
  if (!api || !api.core) return;
  const invoke = (cmd, args) => api.core.invoke('plugin:updater|' + cmd, args || {});
  api.updater = {
    check: (options) => invoke('check', options),
    download: (rid) => invoke('download', { rid }),
    install: (rid) => invoke('install', { rid }),
    downloadAndInstall: (rid) => invoke('download_and_install', { rid }),
  };
})();
