// Every colour role the style sheet and the code editor read, and the custom
// property each is written to. Below the value colours, the source editor and
// the themes, which all name them.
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

/** The custom property of a colour role: `editorPanel` becomes `--theme-editor-panel`. */
export function themeVariableName(role: ColorRole): string {
  return `--theme-${role.replace(/[A-Z]/g, (letter) => `-${letter.toLowerCase()}`)}`;
}
