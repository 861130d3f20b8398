(function () {
  const api = window.__ZX__;
  if (!api || !api.core) return;
  const log = (level) => (message, options) =>
    api.core.invoke('plugin:log|log', Object.assign({ level, message: String(message) }, options || {}));
  api.log = { trace: log(1), debug: log(2), info: log(3), warn: log(4), error: log(5) };
})();
