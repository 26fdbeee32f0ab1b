// The colours the source editors are drawn in, read from the theme's custom
// properties so that a theme change recolours open editors without rebuilding
// them.
import { HighlightStyle, syntaxHighlighting } from '@codemirror/language';
import type { Extension } from '@codemirror/state';
import { EditorView } from '@codemirror/view';
import { tags } from '@lezer/highlight';
import { themeVariableName } from '../kit/colorRoles';

export type SourceEditorRole =
  | 'editorBackground'
  | 'editorText'
  | 'editorGutter'
  | 'editorSelection'
  | 'editorActiveLine'
  | 'syntaxKeyword'
  | 'syntaxName'
  | 'syntaxProperty'
  | 'syntaxString'
  | 'syntaxNumber'
  | 'syntaxType'
  | 'syntaxFunction'
  | 'syntaxComment'
  | 'syntaxOperator'
  | 'borderStrong'
  | 'border'
  | 'elevated'
  | 'text'
  | 'textMuted'
  | 'warning'
  | 'warningSurface'
  | 'error';

/** What the source editor falls back to where no theme has set its colours. */
export const sourceEditorFallbacks: Readonly<Record<SourceEditorRole, string>> = {
  editorBackground: '#282c34',
  editorText: '#abb2bf',
  editorGutter: '#7d8799',
  editorSelection: '#3e4451',
  editorActiveLine: '#2c313a',
  syntaxKeyword: '#c678dd',
  syntaxName: '#e06c75',
  syntaxProperty: '#d19a66',
  syntaxString: '#98c379',
  syntaxNumber: '#d19a66',
  syntaxType: '#e5c07b',
  syntaxFunction: '#61afef',
  syntaxComment: '#7d8799',
  syntaxOperator: '#56b6c2',
  borderStrong: '#4b5562',
  border: '#343a44',
  elevated: '#252a32',
  text: '#e8eaed',
  textMuted: '#98a1ae',
  warning: '#eec16e',
  warningSurface: '#3b3020',
  error: '#ffb1ad',
};

export function themeColor(role: SourceEditorRole): string {
  return `var(${themeVariableName(role)}, ${sourceEditorFallbacks[role]})`;
}

// Built by one call so that a bundle which never shows an editor leaves the
// editor library out.
function buildSourceEditorTheme(): Extension {
  const styles = EditorView.theme({
    '&': { color: themeColor('editorText'), backgroundColor: themeColor('editorBackground') },
    '.cm-content': { caretColor: themeColor('editorText') },
    '.cm-cursor, .cm-dropCursor': { borderLeftColor: themeColor('editorText') },
    '.cm-selectionBackground, &.cm-focused > .cm-scroller > .cm-selectionLayer .cm-selectionBackground, .cm-content ::selection': {
      backgroundColor: themeColor('editorSelection'),
    },
    '.cm-gutters': { backgroundColor: themeColor('editorBackground'), color: themeColor('editorGutter'), border: 'none' },
    '.cm-activeLineGutter, .cm-activeLine': { backgroundColor: themeColor('editorActiveLine') },
    '&.cm-focused .cm-matchingBracket': {
      backgroundColor: themeColor('editorSelection'),
      outline: `1px solid ${themeColor('borderStrong')}`,
    },
    '.cm-foldPlaceholder': {
      backgroundColor: themeColor('elevated'),
      color: themeColor('textMuted'),
      border: `1px solid ${themeColor('border')}`,
    },
    '.cm-panels, .cm-tooltip': {
      backgroundColor: themeColor('elevated'),
      color: themeColor('text'),
      borderColor: themeColor('border'),
    },
    '.cm-searchMatch': {
      backgroundColor: themeColor('warningSurface'),
      outline: `1px solid ${themeColor('warning')}`,
    },
    '.cm-searchMatch.cm-searchMatch-selected': { backgroundColor: themeColor('editorSelection') },
  });
  const highlighting = HighlightStyle.define([
    { tag: tags.keyword, color: themeColor('syntaxKeyword') },
    { tag: [tags.name, tags.deleted, tags.character, tags.macroName], color: themeColor('syntaxName') },
    { tag: [tags.propertyName, tags.attributeName], color: themeColor('syntaxProperty') },
    { tag: [tags.function(tags.variableName), tags.labelName], color: themeColor('syntaxFunction') },
    {
      tag: [tags.color, tags.constant(tags.name), tags.standard(tags.name), tags.number, tags.bool, tags.null],
      color: themeColor('syntaxNumber'),
    },
    { tag: [tags.definition(tags.name), tags.separator], color: themeColor('editorText') },
    {
      tag: [tags.typeName, tags.className, tags.changed, tags.annotation, tags.modifier, tags.self, tags.namespace],
      color: themeColor('syntaxType'),
    },
    {
      tag: [tags.operator, tags.operatorKeyword, tags.url, tags.escape, tags.regexp, tags.link, tags.special(tags.string)],
      color: themeColor('syntaxOperator'),
    },
    { tag: [tags.meta, tags.comment], color: themeColor('syntaxComment') },
    { tag: [tags.string, tags.inserted], color: themeColor('syntaxString') },
    { tag: tags.invalid, color: themeColor('error') },
  ]);
  return [styles, syntaxHighlighting(highlighting)];
}

/** The source editor's colours and highlighting, all through the theme's custom properties. */
export const sourceEditorTheme: Extension = /* @__PURE__ */ buildSourceEditorTheme();
