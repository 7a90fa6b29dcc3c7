import { readFileSync } from 'node:fs';
import { resolve } from 'node:path';

import type { Plugin } from 'vite';
import { defineConfig } from 'vitest/config';

import { bound } from './test/bounds';

// index.html is written by hand and goes into the build unchanged, so the archive's start page is the file in the
// source tree. The bundle's names are fixed for it; this plugin checks that what the page loads was built.
function startPage(): Plugin {
  return {
    name: 'tessor-start-page',
    apply: 'build',
    enforce: 'post',
    generateBundle(_options, bundle) {
      const html = readFileSync(resolve(__dirname, 'index.html'), 'utf8');
      for (const [, ref] of html.matchAll(/(?:src|href)="\/(assets\/[^"]+)"/g)) {
        if (!(ref in bundle)) this.error(`index.html loads /${ref}, which the build did not make`);
      }
      this.emitFile({ type: 'asset', fileName: 'index.html', source: html });
    },
  };
}

export default defineConfig({
  root: __dirname,
  publicDir: 'public',
  esbuild: { jsx: 'automatic' },
  build: {
    target: 'chrome78',
    outDir: process.env.WEBUI_OUT_DIR || 'dist',
    emptyOutDir: true,
    modulePreload: false,
    sourcemap: true,
    cssCodeSplit: false,
    reportCompressedSize: false,
    rollupOptions: {
      input: resolve(__dirname, 'src/main.tsx'),
      output: {
        entryFileNames: 'assets/app.js',
        chunkFileNames: 'assets/[name].js',
        assetFileNames: (info) =>
          (info.names || []).some((n) => n.endsWith('.css')) ? 'assets/app.css' : 'assets/[name][extname]',
      },
    },
  },
  plugins: [startPage()],
  test: {
    environment: 'node',
    include: ['src/**/*.test.ts', 'test/**/*.test.ts'],
    // Safety nets, scaled by the suite's factor; expect.poll's own default of 1 s is far shorter than a real
    // Chromium's answer may take on a busy machine.
    testTimeout: bound(60000),
    hookTimeout: bound(60000),
    expect: { poll: { timeout: bound(30000) } },
  },
});
