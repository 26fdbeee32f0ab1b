// Shortcuts from an aggregation tab's results to a new stage: a clicked value
// or property becomes a filter, a grouping, a summary, an unwind, a sort or a
// projection, written as source and inserted where the shown documents came
// from. Only a property that a dotted aggregation path can name gets them.
import type { MenuAction } from '../kit/ContextMenu';
import { formatDocumentSource } from '../values/bsonSource';
import type { BsonField, BsonValue } from '../values/bsonValue';
import type { StageRecord } from './stageCatalog';

export type ShortcutAction = 'filter' | 'exclude' | 'group' | 'summarize' | 'unwind' | 'sortAsc' | 'sortDesc' | 'project';
export type SummaryOperator = 'count' | '$sum' | '$avg' | '$min' | '$max';
export type ValueType = BsonValue['type'];

export const stageShortcutLabels: Readonly<Record<ShortcutAction, string>> = {
  filter: 'Keep matching documents',
  exclude: 'Exclude matching documents',
  group: 'Group by this property',
  summarize: 'Summarize this property',
  unwind: 'Unwind this array',
  sortAsc: 'Sort ascending',
  sortDesc: 'Sort descending',
  project: 'Keep selected properties',
};

export const NOT_DOTTED_TEXT = 'This property cannot be represented by a dotted aggregation path.';
export const CHOOSE_VALUE_TEXT = 'Choose a cell containing a value.';
export const GROUPING_TEXT = 'Choose a valid grouping property.';
export const SUMMARY_NAMES_TEXT = 'Summary names must be unique, non-empty field names other than _id.';
export const SUMMARY_PROPERTY_TEXT = 'Choose a property for each summary.';
export const KEEP_ONE_TEXT = 'Choose at least one property to keep.';
export const KEEP_VALID_TEXT = 'Choose valid properties to keep.';
export const STALE_PREVIEW_TEXT = 'The preview stages no longer match this pipeline.';

export const SHORTCUT_DOCUMENTS = 100;
export const SHORTCUT_PATHS = 200;
export const SHORTCUT_DEPTH = 8;

const numericTypes: ReadonlySet<ValueType> = new Set(['int32', 'long', 'double', 'decimal128']);

/** Field names a dotted aggregation path can spell: none empty, none with ".", a leading "$" or a control character. */
export function isPlainFieldPath(path: readonly string[]): boolean {
  return (
    path.length > 0 &&
    path.every((name) => name !== '' && !name.includes('.') && !name.startsWith('$') && !/[\u0000-\u001f]/.test(name))
  );
}

export interface ShortcutField {
  path: string[];
  types: ValueType[];
}

/** The properties of the shown documents and the types seen at each, bounded in every direction. */
export function collectShortcutFields(documents: readonly BsonValue[]): ShortcutField[] {
  const fields = new Map<string, ShortcutField>();
  const walk = (entries: readonly BsonField[], prefix: string[], depth: number) => {
    for (const entry of entries) {
      const path = [...prefix, entry.name];
      if (!isPlainFieldPath(path)) continue;
      const key = path.join('.');
      let field = fields.get(key);
      if (!field) {
        if (fields.size >= SHORTCUT_PATHS) continue;
        field = { path, types: [] };
        fields.set(key, field);
      }
      if (!field.types.includes(entry.value.type)) field.types.push(entry.value.type);
      if (entry.value.type === 'object' && depth < SHORTCUT_DEPTH) walk(entry.value.fields, path, depth + 1);
    }
  };
  for (const document of documents.slice(0, SHORTCUT_DOCUMENTS)) if (document.type === 'object') walk(document.fields, [], 0);
  return [...fields.values()];
}

export type ShortcutRun = (action: ShortcutAction, path: string[], value: BsonValue | undefined) => void;

/** The menu items for a value, a property or (with `column`) a grid column. */
export function cellShortcutActions(
  path: readonly string[],
  value: BsonValue | undefined,
  column: boolean,
  catalogue: readonly ShortcutField[],
  run: ShortcutRun,
): MenuAction[] {
  if (!isPlainFieldPath(path)) return [];
  const key = path.join('.');
  const types: ValueType[] = column
    ? (catalogue.find((field) => field.path.join('.') === key)?.types ?? [])
    : value
      ? [value.type]
      : [];
  const actions: ShortcutAction[] = [];
  if (value !== undefined) actions.push('filter', 'exclude');
  actions.push('group');
  if (types.some((type) => numericTypes.has(type))) actions.push('summarize');
  if (types.includes('array')) actions.push('unwind');
  actions.push('sortAsc', 'sortDesc', 'project');
  return actions.map((action) => ({
    label: `${stageShortcutLabels[action]}…`,
    run: () => run(action, [...path], value),
  }));
}

export interface Summary {
  name: string;
  operator: SummaryOperator;
  /** A dotted path; ignored for a count. */
  field: string;
}

export interface ShortcutOptions {
  /** A dotted path; empty groups all documents together. */
  groupBy?: string;
  summaries?: readonly Summary[];
  /** Dotted paths. */
  keep?: readonly string[];
  preserveEmpty?: boolean;
}

export type ShortcutStage = { source: string } | { error: string };

const text = (value: string): BsonValue => ({ type: 'string', value });
const int = (value: number): BsonValue => ({ type: 'int32', value });
const object = (...fields: [string, BsonValue][]): BsonValue => ({
  type: 'object',
  fields: fields.map(([name, value]) => ({ name, value })),
});
const plainDotted = (dotted: string) => isPlainFieldPath(dotted.split('.'));

/** The new stage's source, or the message that says why there is none. */
export function buildShortcutStage(
  action: ShortcutAction,
  path: readonly string[],
  value: BsonValue | undefined,
  options: ShortcutOptions = {},
): ShortcutStage {
  if (!isPlainFieldPath(path)) return { error: NOT_DOTTED_TEXT };
  const dotted = path.join('.');
  let stage: BsonValue;
  switch (action) {
    case 'filter':
    case 'exclude': {
      if (value === undefined) return { error: CHOOSE_VALUE_TEXT };
      const comparison = action === 'filter' ? '$eq' : '$ne';
      // $literal keeps a value such as "$price" from being read as a field path.
      const operands: BsonValue = { type: 'array', values: [text(`$${dotted}`), object(['$literal', value])] };
      stage = object(['$match', object(['$expr', object([comparison, operands])])]);
      break;
    }
    case 'group':
    case 'summarize': {
      const groupBy = options.groupBy ?? '';
      if (groupBy !== '' && !plainDotted(groupBy)) return { error: GROUPING_TEXT };
      const fields: [string, BsonValue][] = [['_id', groupBy === '' ? { type: 'null' } : text(`$${groupBy}`)]];
      const used = new Set(['_id']);
      for (const summary of options.summaries ?? []) {
        const name = summary.name;
        if (name.trim() === '' || !isPlainFieldPath([name]) || used.has(name)) return { error: SUMMARY_NAMES_TEXT };
        used.add(name);
        if (summary.operator === 'count') {
          fields.push([name, object(['$sum', int(1)])]);
          continue;
        }
        if (!plainDotted(summary.field)) return { error: SUMMARY_PROPERTY_TEXT };
        fields.push([name, object([summary.operator, text(`$${summary.field}`)])]);
      }
      stage = object(['$group', object(...fields)]);
      break;
    }
    case 'unwind':
      stage = object([
        '$unwind',
        object(
          ['path', text(`$${dotted}`)],
          ['preserveNullAndEmptyArrays', { type: 'boolean', value: options.preserveEmpty === true }],
        ),
      ]);
      break;
    case 'sortAsc':
    case 'sortDesc':
      stage = object(['$sort', object([dotted, int(action === 'sortAsc' ? 1 : -1)])]);
      break;
    case 'project': {
      const keep = [...new Set(options.keep ?? [])];
      if (keep.length === 0) return { error: KEEP_ONE_TEXT };
      if (!keep.every(plainDotted)) return { error: KEEP_VALID_TEXT };
      const kept = keep.filter((candidate) => !keep.some((parent) => parent !== candidate && candidate.startsWith(`${parent}.`)));
      const fields: [string, BsonValue][] = kept.map((name) => [name, int(1)]);
      if (!kept.some((name) => name === '_id' || name.startsWith('_id.'))) fields.unshift(['_id', int(0)]);
      stage = object(['$project', object(...fields)]);
      break;
    }
  }
  return { source: formatDocumentSource(stage) };
}

/**
 * Where a stage taken from results goes: after the stage the previewed
 * documents came from (counting enabled stages), at the beginning for the
 * collection's own documents, at the end when the results are no preview.
 */
export function shortcutInsertionPosition(stages: readonly Pick<StageRecord, 'enabled'>[], previewed: number | undefined): number {
  if (previewed === undefined) return stages.length;
  if (previewed === 0) return 0;
  let enabled = 0;
  for (let index = 0; index < stages.length; index++) {
    if (stages[index].enabled && ++enabled === previewed) return index + 1;
  }
  throw new Error(STALE_PREVIEW_TEXT);
}

/** The names the tab uses for the same helpers. */
export const stageShortcutActions = cellShortcutActions;
export const resultFieldCatalog = collectShortcutFields;
export const stageInsertionIndex = shortcutInsertionPosition;
