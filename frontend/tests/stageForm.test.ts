import { describe, expect, it } from 'vitest';
import {
  changeAccumulator,
  formToStageSource,
  stageToForm,
  validateStageForm,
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
    ['two operators', obj(['$limit', int(1)], ['$skip', int(1)]), 'A stage must contain exactly one operator.'],
    ['no operator', obj(), 'A stage must contain exactly one operator.'],
    ['$lookup', obj(['$lookup', obj(['from', str('c')])]), 'This stage does not have a visual form. Continue in Source.'],
    ['$match on a string', obj(['$match', str('x')]), 'This stage needs an object body. Continue in Source.'],
    ['$match with a repeated field', obj(['$match', obj(['a', int(1)], ['a', int(2)])]), 'Duplicate fields must be edited in Source.'],
    ['$limit as a double', obj(['$limit', { type: 'double', value: 5 }]), 'Use Source for this numeric expression.'],
    ['$skip as an expression', obj(['$skip', obj(['$add', int(1)])]), 'Use Source for this numeric expression.'],
    [
      '$unwind with an unknown option',
      obj(['$unwind', obj(['path', str('$a')], ['x', int(1)])]),
      'Unrecognized unwind options are retained in Source.',
    ],
    ['$unwind with a numeric path', obj(['$unwind', obj(['path', int(1)])]), 'Use Source for these unwind option types.'],
    [
      '$unwind with a string flag',
      obj(['$unwind', obj(['path', str('$a')], ['preserveNullAndEmptyArrays', str('yes')])]),
      'Use Source for these unwind option types.',
    ],
    ['$unwind on a number', obj(['$unwind', int(1)]), 'This stage needs an object body. Continue in Source.'],
    [
      '$sort by an expression',
      obj(['$sort', obj(['a', obj(['$meta', str('textScore')])])]),
      'This sort uses a source-only direction or expression. Continue in Source.',
    ],
    [
      '$sort by Long 1',
      obj(['$sort', obj(['a', long('1')])]),
      'This sort uses a source-only direction or expression. Continue in Source.',
    ],
    ['$sort by 2', obj(['$sort', obj(['a', int(2)])]), 'This sort uses a source-only direction or expression. Continue in Source.'],
    ['$group without _id', obj(['$group', obj(['n', obj(['$sum', int(1)])])]), 'Add a group _id in Source first.'],
    ['$project on an array', obj(['$project', { type: 'array', values: [] }]), 'This stage needs an object body. Continue in Source.'],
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
      obj(['$group', obj(['_id', str('$city')], ['n', obj(['$sum', int(1)])], ['both', obj(['$sum', int(1)], ['$avg', int(2)])])]),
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
    [{ operator: '$limit', amount: '0' }, 'Limit must be between 1 and 9223372036854775807.'],
    [{ operator: '$limit', amount: '9223372036854775808' }, 'Limit must be between 1 and 9223372036854775807.'],
    [{ operator: '$limit', amount: '9223372036854775807' }, ''],
    [{ operator: '$skip', amount: '0' }, ''],
    [{ operator: '$skip', amount: '9223372036854775808' }, 'Skip must be between 0 and 9223372036854775807.'],
    [{ operator: '$skip', amount: '-1' }, 'Enter a whole number.'],
    [{ operator: '$limit', amount: '' }, 'Enter a whole number.'],
    [{ operator: '$unwind', path: 'items' }, 'Choose an array field path beginning with $.'],
    [{ operator: '$unwind', path: '$' }, 'Choose an array field path beginning with $.'],
    [{ operator: '$unwind', path: '$$ROOT' }, 'Choose an array field path beginning with $.'],
    [{ operator: '$unwind', path: '$items', index: '$i' }, 'The array index output name cannot start with $.'],
    [{ operator: '$unwind', path: '$items', index: 'i' }, ''],
    [
      {
        operator: '$set',
        rows: [
          { name: 'a', value: '' },
          { name: 'a', value: '' },
        ],
      },
      'Output field names must be unique.',
    ],
    [{ operator: '$set', rows: [{ name: '', value: '1' }] }, 'Complete each field name and BSON expression.'],
    [{ operator: '$set', rows: [{ name: 'a', value: '  ' }] }, 'Complete each field name and BSON expression.'],
    [{ operator: '$set', rows: [] }, ''],
    [{ operator: '$project', rows: [] }, 'Add at least one field.'],
    [{ operator: '$sort', rows: [] }, 'Add at least one field.'],
  ])('%j gives %j', (form, message) => {
    expect(validateStageForm(form)).toBe(message);
  });
});
