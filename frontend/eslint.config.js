// ESLint for the front end: the recommended JavaScript and TypeScript rules
// and Solid's rules for reactivity and JSX. A value that a component reads
// once on purpose (what a dialog was opened on, a starting value that an
// effect follows from then on, a callback that runs later) says why on its
// line: `// eslint-disable-next-line solid/reactivity -- reason`.
import js from '@eslint/js';
import solid from 'eslint-plugin-solid/configs/typescript';
import globals from 'globals';
import tseslint from 'typescript-eslint';

export default tseslint.config(
  // commandTable.ts is written by a back-end test, byte for byte.
  { ignores: ['dist/', 'dist-harness/', 'node_modules/', 'src/app/commandTable.ts'] },
  js.configs.recommended,
  ...tseslint.configs.recommended,
  {
    files: ['**/*.{ts,tsx}'],
    ...solid,
    languageOptions: {
      parser: tseslint.parser,
      globals: { ...globals.browser },
    },
  },
  {
    files: ['*.{ts,js,cjs}', 'tests/**'],
    languageOptions: { globals: { ...globals.node } },
  },
  {
    // A test builds its fixtures once and reads a signal at the moment it
    // checks it: what the reactivity check asks of components does not hold
    // there. The components under test are checked in src/.
    files: ['tests/**'],
    rules: { 'solid/reactivity': 'off' },
  },
  {
    rules: {
      // Names, documents and cells are checked for control characters on purpose.
      'no-control-regex': 'off',
      'solid/components-return-once': 'off',
      // A leading underscore marks a parameter or element kept for its position.
      '@typescript-eslint/no-unused-vars': [
        'error',
        { argsIgnorePattern: '^_', varsIgnorePattern: '^_', caughtErrorsIgnorePattern: '^_' },
      ],
    },
  },
  { linterOptions: { reportUnusedDisableDirectives: 'error' } },
);
