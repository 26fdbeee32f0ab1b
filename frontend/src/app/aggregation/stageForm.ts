// The form behind the visual stage editor: which stages it can show exactly,
// the source it writes back, and what it finds wrong with a draft. A stage the
// form cannot represent without loss is refused, never rewritten.
import { formatBsonSource } from '../values/bsonSource';
import type { BsonField, BsonValue } from '../values/bsonValue';

export const visualStageOperators = ['$match', '$project', '$set', '$group', '$sort', '$unwind', '$skip', '$limit'] as const;
export type VisualStageOperator = (typeof visualStageOperators)[number];

export const groupAccumulators = ['$sum', '$avg', '$min', '$max', '$first', '$last', '$push', '$addToSet'] as const;
export type GroupAccumulator = (typeof groupAccumulators)[number];
export const FULL_EXPRESSION = 'expression';

export const ONE_OPERATOR_TEXT = 'A stage must contain exactly one operator.';
export const NO_FORM_TEXT = 'This stage does not have a visual form. Continue in Source.';
export const OBJECT_BODY_TEXT = 'This stage needs an object body. Continue in Source.';
export const DUPLICATE_FIELDS_TEXT = 'Duplicate fields must be edited in Source.';
export const NUMERIC_EXPRESSION_TEXT = 'Use Source for this numeric expression.';
export const UNWIND_OPTIONS_TEXT = 'Unrecognized unwind options are retained in Source.';
export const UNWIND_TYPES_TEXT = 'Use Source for these unwind option types.';
export const SORT_SOURCE_ONLY_TEXT = 'This sort uses a source-only direction or expression. Continue in Source.';
export const GROUP_ID_TEXT = 'Add a group _id in Source first.';

export const WHOLE_NUMBER_TEXT = 'Enter a whole number.';
export const LIMIT_RANGE_TEXT = 'Limit must be between 1 and 9223372036854775807.';
export const SKIP_RANGE_TEXT = 'Skip must be between 0 and 9223372036854775807.';
export const UNWIND_PATH_TEXT = 'Choose an array field path beginning with $.';
export const UNWIND_INDEX_TEXT = 'The array index output name cannot start with $.';
export const UNIQUE_NAMES_TEXT = 'Output field names must be unique.';
export const COMPLETE_ROWS_TEXT = 'Complete each field name and BSON expression.';
export const ADD_FIELD_TEXT = 'Add at least one field.';

export interface StageFormRow {
  name: string;
  value: string;
  operator?: GroupAccumulator | typeof FULL_EXPRESSION;
  fixedName?: boolean;
}

export interface StageForm {
  operator: VisualStageOperator;
  match?: string;
  amount?: string;
  path?: string;
  index?: string;
  preserve?: boolean;
  unwindObject?: boolean;
  hasPreserve?: boolean;
  hasIndex?: boolean;
  rows?: StageFormRow[];
}

export type StageFormResult = { form: StageForm } | { error: string };

const source = (value: BsonValue) => formatBsonSource(value);
const MAX_LONG = 9223372036854775807n;

function objectFields(body: BsonValue): BsonField[] | string {
  if (body.type !== 'object') return OBJECT_BODY_TEXT;
  const names = new Set<string>();
  for (const field of body.fields) {
    if (names.has(field.name)) return DUPLICATE_FIELDS_TEXT;
    names.add(field.name);
  }
  return body.fields;
}

const isAccumulator = (name: string): name is GroupAccumulator => (groupAccumulators as readonly string[]).includes(name);

/** The form for one parsed stage, or why it has none. The first failure wins. */
export function stageToForm(stage: BsonValue): StageFormResult {
  if (stage.type !== 'object' || stage.fields.length !== 1) return { error: ONE_OPERATOR_TEXT };
  const [{ name, value: body }] = stage.fields;
  if (!(visualStageOperators as readonly string[]).includes(name)) return { error: NO_FORM_TEXT };
  const operator = name as VisualStageOperator;
  switch (operator) {
    case '$match': {
      const fields = objectFields(body);
      if (typeof fields === 'string') return { error: fields };
      return { form: { operator, match: source(body) } };
    }
    case '$skip':
    case '$limit':
      if (body.type === 'int32') return { form: { operator, amount: String(body.value) } };
      if (body.type === 'long') return { form: { operator, amount: body.value } };
      return { error: NUMERIC_EXPRESSION_TEXT };
    case '$unwind': {
      if (body.type === 'string') return { form: { operator, path: body.value, index: '', preserve: false } };
      const fields = objectFields(body);
      if (typeof fields === 'string') return { error: fields };
      const known = ['path', 'includeArrayIndex', 'preserveNullAndEmptyArrays'];
      if (fields.some((field) => !known.includes(field.name))) return { error: UNWIND_OPTIONS_TEXT };
      const find = (key: string) => fields.find((field) => field.name === key)?.value;
      const path = find('path');
      const index = find('includeArrayIndex');
      const preserve = find('preserveNullAndEmptyArrays');
      if (
        path?.type !== 'string' ||
        (index !== undefined && index.type !== 'string') ||
        (preserve !== undefined && preserve.type !== 'boolean')
      ) {
        return { error: UNWIND_TYPES_TEXT };
      }
      return {
        form: {
          operator,
          path: path.value,
          index: index?.type === 'string' ? index.value : '',
          preserve: preserve?.type === 'boolean' ? preserve.value : false,
          unwindObject: true,
          hasPreserve: preserve !== undefined,
          hasIndex: index !== undefined,
        },
      };
    }
    default: {
      const fields = objectFields(body);
      if (typeof fields === 'string') return { error: fields };
      if (operator === '$sort') {
        const direction = (value: BsonValue) => value.type === 'int32' && (value.value === 1 || value.value === -1);
        if (!fields.every((field) => direction(field.value))) return { error: SORT_SOURCE_ONLY_TEXT };
      }
      if (operator === '$group') {
        if (!fields.some((field) => field.name === '_id')) return { error: GROUP_ID_TEXT };
        const rows = fields.map((field): StageFormRow => {
          if (field.name === '_id') return { name: '_id', value: source(field.value), fixedName: true };
          const inner = field.value;
          if (inner.type === 'object' && inner.fields.length === 1 && isAccumulator(inner.fields[0].name)) {
            return { name: field.name, value: source(inner.fields[0].value), operator: inner.fields[0].name };
          }
          return { name: field.name, value: source(inner), operator: FULL_EXPRESSION };
        });
        return { form: { operator, rows } };
      }
      return { form: { operator, rows: fields.map((field) => ({ name: field.name, value: source(field.value) })) } };
    }
  }
}

const allDigits = (text: string) => /^\d+$/.test(text);

function unwindBody(form: StageForm): string {
  const parts = [`path: ${JSON.stringify(form.path ?? '')}`];
  if (form.preserve || form.hasPreserve) parts.push(`preserveNullAndEmptyArrays: ${form.preserve ? 'true' : 'false'}`);
  if ((form.index ?? '') !== '' || form.hasIndex) parts.push(`includeArrayIndex: ${JSON.stringify(form.index ?? '')}`);
  if (!form.unwindObject && parts.length === 1) return JSON.stringify(form.path ?? '');
  return `{ ${parts.join(', ')} }`;
}

function rowLine(row: StageFormRow): string {
  const value = row.operator && row.operator !== FULL_EXPRESSION ? `{ ${row.operator}: ${row.value} }` : row.value;
  return `  ${JSON.stringify(row.name)}: ${value}`;
}

/** The stage's source as the form describes it. */
export function formToStageSource(form: StageForm): string {
  let body: string;
  switch (form.operator) {
    case '$match':
      body = form.match ?? '{}';
      break;
    case '$skip':
    case '$limit': {
      const amount = form.amount ?? '';
      body = allDigits(amount) ? `Long(${JSON.stringify(amount)})` : amount;
      break;
    }
    case '$unwind':
      body = unwindBody(form);
      break;
    default:
      body = `{\n${(form.rows ?? []).map(rowLine).join(',\n')}\n}`;
  }
  return `{ ${form.operator}: ${body} }`;
}

/** The first problem of the form as text, or empty text. */
export function validateStageForm(form: StageForm): string {
  if (form.operator === '$skip' || form.operator === '$limit') {
    const amount = form.amount ?? '';
    if (!allDigits(amount)) return WHOLE_NUMBER_TEXT;
    const count = BigInt(amount);
    if (form.operator === '$limit' && (count < 1n || count > MAX_LONG)) return LIMIT_RANGE_TEXT;
    if (form.operator === '$skip' && count > MAX_LONG) return SKIP_RANGE_TEXT;
    return '';
  }
  if (form.operator === '$unwind') {
    const path = form.path ?? '';
    if (!path.startsWith('$') || path === '$' || path.startsWith('$$')) return UNWIND_PATH_TEXT;
    if ((form.index ?? '').startsWith('$')) return UNWIND_INDEX_TEXT;
  }
  const rows = form.rows ?? [];
  const names = rows.map((row) => row.name);
  if (new Set(names).size !== names.length) return UNIQUE_NAMES_TEXT;
  if (rows.some((row) => row.name === '' || row.value.trim() === '')) return COMPLETE_ROWS_TEXT;
  if ((form.operator === '$project' || form.operator === '$sort') && rows.length === 0) return ADD_FIELD_TEXT;
  return '';
}

/** A new row as "Add stage field" appends it. */
export function newFormRow(operator: VisualStageOperator): StageFormRow {
  if (operator === '$set') return { name: '', value: JSON.stringify('$field') };
  if (operator === '$group') return { name: '', value: '1', operator: '$sum' };
  return { name: '', value: '1' };
}

/** Switching a group row's accumulator; "Full expression" keeps the accumulator in the value. */
export function changeAccumulator(row: StageFormRow, operator: StageFormRow['operator']): StageFormRow {
  if (operator === FULL_EXPRESSION && row.operator && row.operator !== FULL_EXPRESSION) {
    return { ...row, operator, value: `{ ${row.operator}: ${row.value} }` };
  }
  return { ...row, operator };
}
