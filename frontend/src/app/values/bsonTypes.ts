// The catalogue of the 20 value types in display order, with their labels and
// the Default theme's value colours; the colours every value and source
// editor is drawn in, read from the theme's custom properties so that a theme
// change recolours open views without rebuilding them.
import { HighlightStyle, syntaxHighlighting } from '@codemirror/language';
import type { Extension } from '@codemirror/state';
import { EditorView } from '@codemirror/view';
import { tags } from '@lezer/highlight';
import type { ColorRole } from '../theme/colorRoles';

export const bsonTypeNames = [
  'string', 'boolean', 'int32', 'long', 'double', 'decimal128', 'objectId', 'uuid', 'csUuid',
  'legacyUuid', 'md5', 'binary', 'date', 'timestamp', 'regex', 'null', 'minKey', 'maxKey',
  'object', 'array',
] as const;

export type BsonTypeName = (typeof bsonTypeNames)[number];
export type PickerBsonType = Exclude<BsonTypeName, 'csUuid'>;

export const bsonTypeLabels: Readonly<Record<BsonTypeName, string>> = {
  string: 'String',
  boolean: 'Boolean',
  int32: '32-bit integer',
  long: '64-bit integer',
  double: 'Double',
  decimal128: 'Decimal128',
  objectId: 'Object ID',
  uuid: 'UUID',
  csUuid: 'Legacy UUID (C# compatibility)',
  legacyUuid: 'Legacy UUID',
  md5: 'MD5 digest',
  binary: 'Binary',
  date: 'Date',
  timestamp: 'Timestamp',
  regex: 'Regular expression',
  null: 'Null',
  minKey: 'Min key',
  maxKey: 'Max key',
  object: 'Object',
  array: 'Array',
};

export const defaultValueColors: Readonly<Record<BsonTypeName, string>> = {
  string: '#ffb1ad',
  boolean: '#a6bce4',
  int32: '#cfebff',
  long: '#cfebff',
  double: '#c4a7e7',
  decimal128: '#c4a7e7',
  objectId: '#b7e9cf',
  uuid: '#f2cc8f',
  csUuid: '#f2cc8f',
  legacyUuid: '#f2cc8f',
  md5: '#f2cc8f',
  binary: '#b7e9cf',
  date: '#83d6dd',
  timestamp: '#83d6dd',
  regex: '#ffb1ad',
  null: '#8993a3',
  minKey: '#8993a3',
  maxKey: '#8993a3',
  object: '#8993a3',
  array: '#8993a3',
};

/**
 * The types a user can pick and colour: a C# legacy UUID is shown and named as
 * such, but chosen and coloured as a legacy UUID.
 */
export const pickerBsonTypes: readonly PickerBsonType[] = bsonTypeNames.filter(
  (type): type is PickerBsonType => type !== 'csUuid',
);

export function isBsonTypeName(value: string): value is BsonTypeName {
  return (bsonTypeNames as readonly string[]).includes(value);
}

export function bsonValueColor(type: BsonTypeName): string {
  const shown = type === 'csUuid' ? 'legacyUuid' : type;
  return `var(--bson-value-color-${shown}, ${defaultValueColors[shown]})`;
}

/** The custom property of a colour role: `editorPanel` becomes `--theme-editor-panel`. */
export function themeVariableName(role: ColorRole): string {
  return `--theme-${role.replace(/[A-Z]/g, (letter) => `-${letter.toLowerCase()}`)}`;
}

export type SourceEditorRole =
  | 'editorBackground' | 'editorText' | 'editorGutter' | 'editorSelection' | 'editorActiveLine'
  | 'syntaxKeyword' | 'syntaxName' | 'syntaxProperty' | 'syntaxString' | 'syntaxNumber'
  | 'syntaxType' | 'syntaxFunction' | 'syntaxComment' | 'syntaxOperator' | 'borderStrong'
  | 'border' | 'elevated' | 'text' | 'textMuted' | 'warning' | 'warningSurface' | 'error';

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
    '.cm-selectionBackground, &.cm-focused > .cm-scroller > .cm-selectionLayer .cm-selectionBackground, .cm-content ::selection':
      { backgroundColor: themeColor('editorSelection') },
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
