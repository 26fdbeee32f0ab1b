// Every colour role the style sheet and the code editor read. Below the value
// colours and the themes, which both name them.
export const colorRoles = [
  'background', 'surface', 'panel', 'editorPanel', 'input', 'output', 'elevated', 'text',
  'textStrong', 'textSecondary', 'textMuted', 'textSubtle', 'border', 'borderControl',
  'borderStrong', 'button', 'buttonHover', 'buttonHoverBorder', 'hover', 'accent', 'accentHover',
  'accentText', 'onAccent', 'accentSurface', 'accentSurfaceHover', 'accentBorder', 'focus', 'info',
  'infoSurface', 'warning', 'warningSurface', 'error', 'errorBorder', 'errorSurface', 'viewIcon',
  'switchTrack', 'switchThumb', 'shadow', 'backdrop', 'editorBackground', 'editorText',
  'editorGutter', 'editorSelection', 'editorActiveLine', 'syntaxKeyword', 'syntaxName',
  'syntaxProperty', 'syntaxString', 'syntaxNumber', 'syntaxType', 'syntaxFunction',
  'syntaxComment', 'syntaxOperator',
] as const;

export type ColorRole = (typeof colorRoles)[number];
