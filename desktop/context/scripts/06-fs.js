(function () {
  const api = window.__ZX__;
  if (!api || !api.core) return;
  const invoke = (cmd, args) => api.core.invoke('plugin:fs|' + cmd, args);
  const fromBase64 = (text) => Uint8Array.from(atob(text), (c) => c.charCodeAt(0));
  // An open file: read and write move the file position; close releases the handle.
  const handle = (rid) => ({
    rid,
    read: async (len) => {
      const r = await invoke('read', { rid, len });
      return r.nread === 0 ? null : fromBase64(r.data);
    },
    write: (data) => invoke('write', { rid, data: Array.from(data) }),
    seek: (offset, whence) => invoke('seek', { rid, offset, whence }),
    stat: () => invoke('fstat', { rid }),
    truncate: (len) => invoke('ftruncate', { rid, len: len || 0 }),
    close: () => api.core.invoke('plugin:resources|close', { rid }),
  });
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
    lstat: (path, options) => invoke('lstat', { path, options: options || {} }),
    truncate: (path, len, options) => invoke('truncate', { path, len: len || 0, options: options || {} }),
    open: async (path, options) => handle(await invoke('open', { path, options: options || {} })),
    create: async (path, options) => handle(await invoke('create', { path, options: options || {} })),
    // An async iterator over the lines of a text file.
    readTextFileLines: async (path, options) => {
      const rid = await invoke('read_text_file_lines', { path, options: options || {} });
      return {
        [Symbol.asyncIterator]() { return this; },
        async next() {
          const r = await invoke('read_text_file_lines_next', { rid });
          return r.done ? { done: true, value: undefined } : { done: false, value: r.line };
        },
      };
    },
    // cb receives {type, paths}; the result stops the watch.
    watch: async (paths, cb, options) => {
      const rid = await invoke('watch', {
        paths: Array.isArray(paths) ? paths : [paths],
        options: Object.assign({ recursive: false, delayMs: 2000 }, options || {}),
      });
      const unlisten = await api.event.listen('fs://watch/' + rid, (e) => cb(e.payload));
      return () => { unlisten(); return invoke('unwatch', { rid }); };
    },
    watchImmediate: async (paths, cb, options) =>
      api.fs.watch(paths, cb, Object.assign({}, options || {}, { delayMs: 0 })),
  };
})();
