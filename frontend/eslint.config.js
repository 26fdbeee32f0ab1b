// ESLint for the front end: the recommended JavaScript and TypeScript rules
// and Solid's rules for reactivity and JSX.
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
    rules: {
      // Names, documents and cells are checked for control characters on purpose.
      'no-control-regex': 'off',
      // A leading underscore marks a parameter or element kept for its position.
      '@typescript-eslint/no-unused-vars': [
        'error',
        { argsIgnorePattern: '^_', varsIgnorePattern: '^_', caughtErrorsIgnorePattern: '^_' },
      ],
    },
  },
  { linterOptions: { reportUnusedDisableDirectives: 'error' } },
);
