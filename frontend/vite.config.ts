/// <reference types="vitest/config" />
import { defineConfig, type Plugin } from 'vite';
import solid from 'vite-plugin-solid';
import { buildConstants } from './buildConstants.ts';

// The licence notices travel as a separate module that the page imports only
// when the notices viewer needs it.
const NOTICES_ID = 'virtual:velnor-notices';
function notices(): Plugin {
  return {
    name: 'velnor-notices',
    resolveId(id) {
      return id === NOTICES_ID ? '\0' + NOTICES_ID : null;
    },
    load(id) {
      if (id !== '\0' + NOTICES_ID) return null;
      const data = { schemaVersion: 1, scope: 'Velnor front end', inputs: [], components: [], texts: {} };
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
