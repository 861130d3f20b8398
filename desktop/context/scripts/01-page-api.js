// The members of the page API object beyond core and event: thin wrappers over the framework's
// command groups.
(function () {
  const api = window.__ZX__;
  if (!api || !api.core) return;
  const invoke = (cmd, args) => api.core.invoke(cmd, args || {});
  const group = (name, commands) => {
    const out = {};
    for (const c of commands) out[c] = (args) => invoke('plugin:' + name + '|' + c, args);
    return out;
  };
  api.app = group('app', ['version', 'name', 'identifier', 'bundle_type', 'framework_version']);
  api.path = group('path', ['resolve_directory', 'resolve', 'normalize', 'join', 'dirname', 'extname',
    'basename', 'is_absolute']);
  api.window = group('window', ['close', 'start_dragging', 'toggle_maximize', 'internal_toggle_maximize',
    'is_maximized', 'minimize', 'title', 'is_visible', 'is_focused', 'scale_factor', 'inner_size', 'outer_size']);
  api.webview = group('webview', ['get_all_webviews', 'webview_position', 'webview_size']);
  api.webviewWindow = {};
  api.dpi = {};
  api.image = group('image', ['new', 'from_bytes', 'from_path', 'rgba', 'size']);
  api.menu = group('menu', ['new', 'append', 'popup']);
  api.tray = group('tray', ['new', 'get_by_id', 'remove_by_id']);
  api.mocks = {};
})();
