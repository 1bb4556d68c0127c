import { resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { defineConfig } from 'vite';

const root = fileURLToPath(new URL('.', import.meta.url));

export default defineConfig({
  root,
  // Paths from the origin's root: the program answers an unknown path with the
  // main page, whose assets must then still resolve.
  base: '/',
  server: { host: 'localhost', port: 5173, strictPort: true },
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    target: 'es2022',
    assetsInlineLimit: 0,
    modulePreload: { polyfill: false },
    rolldownOptions: {
      // The main script is an entry of its own so that it keeps its exports,
      // through which later modules and the tests reach the bridge; the main
      // page loads it as its one script. Its name gives "assets/index-*.js".
      input: {
        page: resolve(root, 'index.html'),
        traffic: resolve(root, 'traffic.html'),
        index: resolve(root, 'src/main.js'),
      },
      preserveEntrySignatures: 'allow-extension',
    },
  },
});
