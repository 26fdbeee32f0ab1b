// The import check over src/: any cycle, also through type-only imports,
// fails it, and so does an import against the layering of the kit, the source
// editor and the values, or a feature imported by the workspace.
/** @type {import('dependency-cruiser').IConfiguration} */
module.exports = {
  forbidden: [
    // The layers under the features: the kit, then the source editor, then
    // the values; each imports only the layers under it.
    {
      name: 'kit-imports-kit',
      severity: 'error',
      comment: 'The kit is the lowest layer: it imports no other module of the page.',
      from: { path: '^src/app/kit/' },
      to: { path: '^src/', pathNot: '^src/app/kit/' },
    },
    {
      name: 'editor-imports-kit',
      severity: 'error',
      comment: 'The source editor imports only the kit.',
      from: { path: '^src/app/editor/' },
      to: { path: '^src/', pathNot: '^src/app/(kit|editor)/' },
    },
    {
      name: 'values-import-no-feature',
      severity: 'error',
      comment: 'Values are shown by every feature and import none: only the kit and the source editor.',
      from: { path: '^src/app/values/' },
      to: { path: '^src/', pathNot: '^src/app/(kit|editor|values)/' },
    },
    // The workspace and its stores import no feature: each feature registers
    // its tab view, its explorer views, its document edit flows, the work it
    // runs and what keeps the application open with the workspace when the
    // application starts, so any new folder is a feature the workspace may not
    // reach into.
    {
      name: 'workspace-imports-no-feature',
      severity: 'error',
      comment:
        'The workspace imports only the kit, the source editor, the values, the dialog registry, write protection, diagnostics and the command layer (with the one shape of a change outcome); features register with it.',
      from: { path: '^src/app/workspace/' },
      to: {
        path: '^src/',
        pathNot: [
          '^src/app/(workspace|kit|editor|values|dialogs|protection|diagnostics)/',
          '^src/app/(bridge|commandTypes|changeOutcome|clientContext)[.]ts$',
        ],
      },
    },
    {
      name: 'no-circular',
      severity: 'error',
      comment: 'Modules import one way: a feature may import the kit, values and stores, never the reverse.',
      from: {},
      to: { circular: true },
    },
  ],
  options: {
    doNotFollow: { path: 'node_modules' },
    tsPreCompilationDeps: true,
    tsConfig: { fileName: 'tsconfig.json' },
    enhancedResolveOptions: { extensions: ['.ts', '.tsx', '.js', '.d.ts'] },
    exclude: { path: 'node_modules' },
  },
};
