/// <reference types="vitest/config" />
import { readFileSync } from 'node:fs';
import { defineConfig, type Plugin } from 'vite';
import solid from 'vite-plugin-solid';
import { buildConstants } from './buildConstants.ts';

// The licence notices travel as a separate module that the page imports only
// when the notices viewer needs it. The build (scripts/build.sh) collects them
// with scripts/notices.mjs and names the result in VELNOR_NOTICES; without it
// (tests, a bare `vite build`) the module holds an empty list.
const NOTICES_ID = 'virtual:velnor-notices';
function notices(): Plugin {
  const file = process.env.VELNOR_NOTICES;
  return {
    name: 'velnor-notices',
    resolveId(id) {
      return id === NOTICES_ID ? '\0' + NOTICES_ID : null;
    },
    load(id) {
      if (id !== '\0' + NOTICES_ID) return null;
      if (file) {
        this.addWatchFile(file);
        // The file is JSON, which is a valid script expression as it stands.
        return `export const notices = ${readFileSync(file, 'utf8').trim()};`;
      }
      const data = { schemaVersion: 1, scope: 'Velnor front end', inputs: {}, components: [], texts: {} };
      return `export const notices = ${JSON.stringify(data)};`;
    },
  };
}

export default defineConfig({
  plugins: [solid(), notices()],
  define: buildConstants,
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    modulePreload: false,
    target: 'es2022',
    assetsInlineLimit: 0,
  },
  test: {
    environment: 'jsdom',
    include: ['tests/**/*.test.ts', 'tests/**/*.test.tsx'],
    setupFiles: ['tests/jsdomLayout.ts'],
    // A ceiling, not a speed check: user-event tests on a loaded two-core
    // machine can pass the default five seconds.
    testTimeout: 30000,
  },
});
