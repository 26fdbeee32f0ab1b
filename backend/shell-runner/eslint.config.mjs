// The front end's ESLint rules, for the runner and its tests. The runner is
// a CommonJS file: the MongoDB Shell runs it inside a function of the
// bootstrap, and Node.js runs its tests.
import frontend from '../../frontend/eslint.config.js';

export default [...frontend, { ignores: ['node_modules/'] }, { files: ['runner.js'], languageOptions: { sourceType: 'commonjs' } }];
