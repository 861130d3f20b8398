import { fileURLToPath, URL } from 'node:url';
import react from '@vitejs/plugin-react';
import { defineConfig } from 'vite';

// The desktop application embeds dist/ under fixed names, so the build writes
// no content hashes into file names.
export default defineConfig(({ mode }) => ({
  plugins: [react()],
  base: '/',
  cacheDir: process.env.ZX_VITE_CACHE ?? 'node_modules/.vite',
  resolve: {
    alias: [
      // Browser tests swap the desktop module for its stand-in.
      ...(mode === 'browser-test'
        ? [{ find: /^@\/desktop$/, replacement: fileURLToPath(new URL('./src/desktop/standin.ts', import.meta.url)) }]
        : []),
      { find: '@', replacement: fileURLToPath(new URL('./src', import.meta.url)) },
    ],
  },
  server: { port: 5422, strictPort: true },
  preview: { port: 5422, strictPort: true },
  // The code editor's worker keeps a fixed name too.
  worker: {
    rolldownOptions: { output: { entryFileNames: 'assets/[name].js', chunkFileNames: 'assets/[name].js', assetFileNames: 'assets/[name][extname]' } },
  },
  build: {
    outDir: '../dist',
    emptyOutDir: true,
    assetsInlineLimit: 0,
    rolldownOptions: {
      input: { index: fileURLToPath(new URL('./index.html', import.meta.url)) },
      output: {
        entryFileNames: 'assets/[name].js',
        chunkFileNames: 'assets/[name].js',
        assetFileNames: 'assets/[name][extname]',
      },
    },
  },
}));
