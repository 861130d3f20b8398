import { fileURLToPath, URL } from 'node:url';
import { defineConfig, type Plugin } from 'vite';

// The splash page is one self-contained document: its script is inlined and it
// loads nothing but its background picture.
function inlineScripts(): Plugin {
  return {
    name: 'zx-inline-splash-script',
    enforce: 'post',
    generateBundle(_options, bundle) {
      for (const html of Object.values(bundle)) {
        if (html.type !== 'asset' || !html.fileName.endsWith('.html')) continue;
        let text = String(html.source);
        for (const [name, chunk] of Object.entries(bundle)) {
          if (chunk.type !== 'chunk') continue;
          const tag = new RegExp(`<script[^>]*src="[^"]*/${chunk.fileName.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')}"[^>]*></script>`);
          if (!tag.test(text)) continue;
          const code = chunk.code.replace(/<\/script/gi, '<\\/script');
          text = text.replace(tag, () => `<script type="module">\n${code}</script>`);
          delete bundle[name];
        }
        html.source = text;
      }
    },
  };
}

export default defineConfig({
  plugins: [inlineScripts()],
  base: './',
  cacheDir: process.env.ZX_VITE_CACHE ?? 'node_modules/.vite',
  publicDir: 'public',
  resolve: { alias: { '@': fileURLToPath(new URL('./src', import.meta.url)) } },
  build: {
    outDir: '../dist',
    emptyOutDir: false,
    copyPublicDir: false,
    modulePreload: false,
    assetsInlineLimit: 0,
    rolldownOptions: {
      input: { splashscreen: fileURLToPath(new URL('./splashscreen.html', import.meta.url)) },
      output: { entryFileNames: 'assets/[name].js', assetFileNames: 'assets/[name][extname]' },
    },
  },
});
