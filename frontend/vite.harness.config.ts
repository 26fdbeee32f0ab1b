// The test-only component harness: one self-contained script (its styles
// inlined) that end-to-end helpers inject into the running program's page.
import { defineConfig } from 'vite';
import solid from 'vite-plugin-solid';
import { buildConstants } from './buildConstants.ts';

export default defineConfig({
  plugins: [solid()],
  define: buildConstants,
  build: {
    outDir: 'dist-harness',
    emptyOutDir: true,
    target: 'es2022',
    minify: false,
    copyPublicDir: false,
    cssCodeSplit: false,
    lib: {
      entry: 'harness/main.tsx',
      formats: ['iife'],
      name: 'VelnorHarness',
      fileName: () => 'harness.js',
      cssFileName: 'harness',
    },
  },
});
