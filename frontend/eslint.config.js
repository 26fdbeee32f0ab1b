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
      // Solid's reactivity checks cannot tell a prop read once on purpose from
      // a forgotten dependency, nor a callback handed to a non-Solid API from
      // one that needed a tracked scope. Their 159 findings were of those
      // kinds: a dialog keeps the target, model and text it was opened on (a
      // new target opens a new dialog), a cell or value part is replaced, not
      // updated, when its value changes, a component without its context
      // provider renders nothing for its whole life, and CodeMirror listeners,
      // promise handlers and the callbacks of child components' props run
      // outside any tracked scope by design. What a component shows is held
      // to its state by the component tests instead.
      'solid/reactivity': 'off',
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
