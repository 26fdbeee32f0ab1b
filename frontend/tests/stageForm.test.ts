import { describe, expect, it } from 'vitest';
import {
  ADD_FIELD_TEXT,
  changeAccumulator,
  COMPLETE_ROWS_TEXT,
  DUPLICATE_FIELDS_TEXT,
  formToStageSource,
  GROUP_ID_TEXT,
  LIMIT_RANGE_TEXT,
  NO_FORM_TEXT,
  NUMERIC_EXPRESSION_TEXT,
  OBJECT_BODY_TEXT,
  ONE_OPERATOR_TEXT,
  SKIP_RANGE_TEXT,
  SORT_SOURCE_ONLY_TEXT,
  stageToForm,
  UNIQUE_NAMES_TEXT,
  UNWIND_INDEX_TEXT,
  UNWIND_OPTIONS_TEXT,
  UNWIND_PATH_TEXT,
  UNWIND_TYPES_TEXT,
  validateStageForm,
  WHOLE_NUMBER_TEXT,
  type StageForm,
} from '../src/app/aggregation/stageForm';
import type { BsonValue } from '../src/app/values/bsonValue';

const int = (value: number): BsonValue => ({ type: 'int32', value });
const long = (value: string): BsonValue => ({ type: 'long', value });
const str = (value: string): BsonValue => ({ type: 'string', value });
const obj = (...fields: [string, BsonValue][]): BsonValue => ({
  type: 'object',
  fields: fields.map(([name, value]) => ({ name, value })),
});
const formOf = (stage: BsonValue): StageForm => {
  const result = stageToForm(stage);
  if ('error' in result) throw new Error(result.error);
  return result.form;
};

describe('stageToForm refusals', () => {
  it.each<[string, BsonValue, string]>([
    ['two operators', obj(['$limit', int(1)], ['$skip', int(1)]), ONE_OPERATOR_TEXT],
    ['no operator', obj(), ONE_OPERATOR_TEXT],
    ['$lookup', obj(['$lookup', obj(['from', str('c')])]), NO_FORM_TEXT],
    ['$match on a string', obj(['$match', str('x')]), OBJECT_BODY_TEXT],
    ['$match with a repeated field', obj(['$match', obj(['a', int(1)], ['a', int(2)])]), DUPLICATE_FIELDS_TEXT],
    ['$limit as a double', obj(['$limit', { type: 'double', value: 5 }]), NUMERIC_EXPRESSION_TEXT],
    ['$skip as an expression', obj(['$skip', obj(['$add', int(1)])]), NUMERIC_EXPRESSION_TEXT],
    ['$unwind with an unknown option', obj(['$unwind', obj(['path', str('$a')], ['x', int(1)])]), UNWIND_OPTIONS_TEXT],
    ['$unwind with a numeric path', obj(['$unwind', obj(['path', int(1)])]), UNWIND_TYPES_TEXT],
    [
      '$unwind with a string flag',
      obj(['$unwind', obj(['path', str('$a')], ['preserveNullAndEmptyArrays', str('yes')])]),
      UNWIND_TYPES_TEXT,
    ],
    ['$unwind on a number', obj(['$unwind', int(1)]), OBJECT_BODY_TEXT],
    ['$sort by an expression', obj(['$sort', obj(['a', obj(['$meta', str('textScore')])])]), SORT_SOURCE_ONLY_TEXT],
    ['$sort by Long 1', obj(['$sort', obj(['a', long('1')])]), SORT_SOURCE_ONLY_TEXT],
    ['$sort by 2', obj(['$sort', obj(['a', int(2)])]), SORT_SOURCE_ONLY_TEXT],
    ['$group without _id', obj(['$group', obj(['n', obj(['$sum', int(1)])])]), GROUP_ID_TEXT],
    ['$project on an array', obj(['$project', { type: 'array', values: [] }]), OBJECT_BODY_TEXT],
  ])('%s', (_, stage, message) => {
    expect(stageToForm(stage)).toEqual({ error: message });
  });
});

describe('stage forms and their sources', () => {
  it('keeps a $limit as read and writes retyped counts as Long', () => {
    const form = formOf(obj(['$limit', int(100)]));
    expect(form).toEqual({ operator: '$limit', amount: '100' });
    expect(formToStageSource(form)).toBe('{ $limit: Long("100") }');
    expect(formToStageSource({ operator: '$skip', amount: '2 + 3' })).toBe('{ $skip: 2 + 3 }');
    expect(formOf(obj(['$skip', long('9007199254740993')])).amount).toBe('9007199254740993');
  });

  it('keeps a plain $unwind path a string until an option is present or touched', () => {
    const form = formOf(obj(['$unwind', str('$items')]));
    expect(formToStageSource({ ...form, path: '$tags' })).toBe('{ $unwind: "$tags" }');
    const ticked = { ...form, preserve: true, hasPreserve: true };
    expect(formToStageSource(ticked)).toBe('{ $unwind: { path: "$items", preserveNullAndEmptyArrays: true } }');
    expect(formToStageSource({ ...ticked, preserve: false })).toBe(
      '{ $unwind: { path: "$items", preserveNullAndEmptyArrays: false } }',
    );
    const document = formOf(obj(['$unwind', obj(['path', str('$a')], ['includeArrayIndex', str('')])]));
    expect(document).toMatchObject({ unwindObject: true, hasIndex: true, hasPreserve: false });
    expect(formToStageSource(document)).toBe('{ $unwind: { path: "$a", includeArrayIndex: "" } }');
    expect(formToStageSource(formOf(obj(['$unwind', obj(['path', str('$a')])])))).toBe('{ $unwind: { path: "$a" } }');
  });

  it('reads $group accumulators and keeps other values whole', () => {
    const form = formOf(
      obj([
        '$group',
        obj(['_id', str('$city')], ['n', obj(['$sum', int(1)])], ['both', obj(['$sum', int(1)], ['$avg', int(2)])]),
      ]),
    );
    expect(form.rows?.[0]).toEqual({ name: '_id', value: '"$city"', fixedName: true });
    expect(form.rows?.[1]).toEqual({ name: 'n', value: '1', operator: '$sum' });
    expect(form.rows?.[2]?.operator).toBe('expression');
    expect(formToStageSource(form)).toBe(
      '{ $group: {\n  "_id": "$city",\n  "n": { $sum: 1 },\n  "both": {\n  "$sum": 1,\n  "$avg": 2\n}\n} }',
    );
    expect(changeAccumulator({ name: 'n', value: '1', operator: '$sum' }, 'expression')).toEqual({
      name: 'n',
      value: '{ $sum: 1 }',
      operator: 'expression',
    });
  });

  it('writes $sort rows one to a line', () => {
    const form = formOf(obj(['$sort', obj(['a', int(1)], ['b', int(-1)])]));
    expect(formToStageSource(form)).toBe('{ $sort: {\n  "a": 1,\n  "b": -1\n} }');
    expect(formToStageSource({ operator: '$match' })).toBe('{ $match: {} }');
  });
});

describe('validateStageForm', () => {
  it.each<[StageForm, string]>([
    [{ operator: '$limit', amount: '0' }, LIMIT_RANGE_TEXT],
    [{ operator: '$limit', amount: '9223372036854775808' }, LIMIT_RANGE_TEXT],
    [{ operator: '$limit', amount: '9223372036854775807' }, ''],
    [{ operator: '$skip', amount: '0' }, ''],
    [{ operator: '$skip', amount: '9223372036854775808' }, SKIP_RANGE_TEXT],
    [{ operator: '$skip', amount: '-1' }, WHOLE_NUMBER_TEXT],
    [{ operator: '$limit', amount: '' }, WHOLE_NUMBER_TEXT],
    [{ operator: '$unwind', path: 'items' }, UNWIND_PATH_TEXT],
    [{ operator: '$unwind', path: '$' }, UNWIND_PATH_TEXT],
    [{ operator: '$unwind', path: '$$ROOT' }, UNWIND_PATH_TEXT],
    [{ operator: '$unwind', path: '$items', index: '$i' }, UNWIND_INDEX_TEXT],
    [{ operator: '$unwind', path: '$items', index: 'i' }, ''],
    [{ operator: '$set', rows: [{ name: 'a', value: '' }, { name: 'a', value: '' }] }, UNIQUE_NAMES_TEXT],
    [{ operator: '$set', rows: [{ name: '', value: '1' }] }, COMPLETE_ROWS_TEXT],
    [{ operator: '$set', rows: [{ name: 'a', value: '  ' }] }, COMPLETE_ROWS_TEXT],
    [{ operator: '$set', rows: [] }, ''],
    [{ operator: '$project', rows: [] }, ADD_FIELD_TEXT],
    [{ operator: '$sort', rows: [] }, ADD_FIELD_TEXT],
  ])('%j gives %j', (form, message) => {
    expect(validateStageForm(form)).toBe(message);
  });
});
