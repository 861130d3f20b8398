// Links that open a new window go to the system's browser.
(function () {
  const api = window.__ZX__;
  if (!api || !api.core) return;
  api.shell = {
    open: (path, openWith) => api.core.invoke('plugin:shell|open', { path, with: openWith }),
  };
  document.addEventListener('click', (e) => {
    if (e.defaultPrevented || e.button !== 0 || !e.target || !e.target.closest) return;
    const a = e.target.closest('a');
    if (!a || a.target !== '_blank' || !a.href) return;
    const href = a.href;
    if (!/^(https?:\/\/|mailto:|tel:)/i.test(href)) return;
    e.preventDefault();
    api.shell.open(href).catch(() => {});
  });
})();
