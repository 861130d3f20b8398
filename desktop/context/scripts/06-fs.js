(function () {
  const api = window.__ZX__;
  if (!api || !api.core) return;
  const invoke = (cmd, args) => api.core.invoke('plugin:fs|' + cmd, args);
  api.fs = {
    readTextFile: (path, options) => invoke('read_text_file', { path, options: options || {} }),
    writeTextFile: (path, data, options) => invoke('write_text_file', { path, data, options: options || {} }),
    readFile: (path, options) => invoke('read_file', { path, options: options || {} }),
    writeFile: (path, data, options) => invoke('write_file', { path, data: Array.from(data), options: options || {} }),
    exists: (path, options) => invoke('exists', { path, options: options || {} }),
    mkdir: (path, options) => invoke('mkdir', { path, options: options || {} }),
    readDir: (path, options) => invoke('read_dir', { path, options: options || {} }),
    remove: (path, options) => invoke('remove', { path, options: options || {} }),
    rename: (oldPath, newPath, options) => invoke('rename', { oldPath, newPath, options: options || {} }),
    copyFile: (fromPath, toPath, options) => invoke('copy_file', { fromPath, toPath, options: options || {} }),
    stat: (path, options) => invoke('stat', { path, options: options || {} }),
  };
})();
