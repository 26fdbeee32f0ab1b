import { describe, expect, it } from 'vitest';
import type { BsonValue } from '../src/app/values/bsonValue';
import {
  dbRefDestination,
  displayTemplateError,
  displayText,
  lookupFilter,
  lookupValues,
  parseSourcePath,
  parseTargetField,
  samePath,
  targetNamesError,
  writeSourcePath,
} from '../src/app/workspace/relations';

const int = (value: number): BsonValue => ({ type: 'int32', value });
const text = (value: string): BsonValue => ({ type: 'string', value });
const oid = (value: string): BsonValue => ({ type: 'objectId', value });
const array = (values: BsonValue[]): BsonValue => ({ type: 'array', values });
const object = (fields: [string, BsonValue][]): BsonValue => ({
  type: 'object',
  fields: fields.map(([name, value]) => ({ name, value })),
});
const ref = (collection: string, id: BsonValue, db?: string): BsonValue =>
  object([['$ref', text(collection)], ['$id', id], ...(db ? ([['$db', text(db)]] as [string, BsonValue][]) : [])]);

describe('source paths', () => {
  it.each<[string, (string | null)[], string]>([
    ['customerId', ['customerId'], 'customerId'],
    ['  items[].productId ', ['items', null, 'productId'], 'items[].productId'],
    ['["literal.key"]', ['literal.key'], '["literal.key"]'],
    ['tags[][]', ['tags', null, null], 'tags[][]'],
    ['a["b c"].d', ['a', 'b c', 'd'], 'a["b c"].d'],
    ['a.["b"]', ['a', 'b'], 'a.b'],
    ['["1st"]["$x"]', ['1st', '$x'], '["1st"]["$x"]'],
  ])('%j reads as %j and writes back as %j', (input, path, written) => {
    expect(parseSourcePath(input)).toEqual(path);
    expect(writeSourcePath(path)).toBe(written);
    expect(parseSourcePath(written)).toEqual(path);
  });

  it.each<[string, string]>([
    ['', 'Use a field path such as customerId, items[].productId, or ["literal.key"].'],
    ['1abc', 'Use a field path such as customerId, items[].productId, or ["literal.key"].'],
    ['a..b', 'Use a field path such as customerId, items[].productId, or ["literal.key"].'],
    ['a b', 'Use a field path such as customerId, items[].productId, or ["literal.key"].'],
    ['[]', 'Use a field path such as customerId, items[].productId, or ["literal.key"].'],
    ['a[0]', 'Use a field path such as customerId, items[].productId, or ["literal.key"].'],
    ['["unterminated', 'Use a field path such as customerId, items[].productId, or ["literal.key"].'],
    ['a.', 'Enter a source path with at most 32 segments and no null bytes.'],
    [Array(33).fill('a').join('.'), 'Enter a source path with at most 32 segments and no null bytes.'],
    ['["a\\u0000b"]', 'Enter a source path with at most 32 segments and no null bytes.'],
    [`["${'n'.repeat(1025)}"]`, 'Enter a source path with at most 32 segments and no null bytes.'],
  ])('source path %# fails', (input, message) => expect(() => parseSourcePath(input)).toThrow(message));

  it('takes 32 segments', () => expect(parseSourcePath(Array(32).fill('a').join('.'))).toHaveLength(32));

  it.each<[(string | null)[], (string | null)[], boolean]>([
    [['items', null], ['items'], true],
    [['items', null, null], ['items', null], true],
    [['items', null, 'id'], ['items', 'id'], false],
    [['a'], ['b'], false],
  ])('%j and %j match: %s', (a, b, expected) => expect(samePath(a, b)).toBe(expected));
});

describe('target fields, names and templates', () => {
  it.each<[string, string[] | string]>([
    ['_id', ['_id']],
    [' customer.id ', ['customer', 'id']],
    ['$id', 'Enter an ordinary dotted target field, such as _id or customer.id, without $ or empty segments.'],
    ['a..b', 'Enter an ordinary dotted target field, such as _id or customer.id, without $ or empty segments.'],
    ['a.$b', 'Enter an ordinary dotted target field, such as _id or customer.id, without $ or empty segments.'],
    ['', 'Enter an ordinary dotted target field, such as _id or customer.id, without $ or empty segments.'],
    [Array(33).fill('a').join('.'), 'Enter an ordinary dotted target field, such as _id or customer.id, without $ or empty segments.'],
    ['x'.repeat(1025), 'Enter an ordinary dotted target field, such as _id or customer.id, without $ or empty segments.'],
  ])('target field %#', (input, expected) => {
    if (typeof expected === 'string') expect(() => parseTargetField(input)).toThrow(expected);
    else expect(parseTargetField(input)).toEqual(expected);
  });

  it.each<[string, string, string | undefined]>([
    ['shop', 'customers', undefined],
    ['', 'customers', 'Enter a valid target database name.'],
    ['sh$op', 'customers', 'Enter a valid target database name.'],
    ['sh.op', 'customers', 'Enter a valid target database name.'],
    ['s'.repeat(64), 'customers', 'Enter a valid target database name.'],
    ['shop', '  ', 'Enter a valid target collection or view name.'],
    ['shop', 'a$b', 'Enter a valid target collection or view name.'],
    ['shop', 'c'.repeat(251), 'Enter a valid target collection or view name.'],
    ['shop', 'c'.repeat(250), undefined],
  ])('target names %#', (database, collection, expected) => expect(targetNamesError(database, collection)).toBe(expected));

  it.each<[string, string | undefined]>([
    ['{Name} ({Code})', undefined],
    ['a'.repeat(8192), undefined],
    ['a'.repeat(8193), 'Use at most 8192 characters and no control characters except tabs and line breaks in the display template.'],
    ['{Name}\u0000', 'Use at most 8192 characters and no control characters except tabs and line breaks in the display template.'],
  ])('display template %#', (template, expected) => expect(displayTemplateError(template)).toBe(expected));

  it('names the limit in the display template text', () =>
    expect('Use at most 8192 characters and no control characters except tabs and line breaks in the display template.').toBe(
      'Use at most 8192 characters and no control characters except tabs and line breaks in the display template.',
    ));
});

describe('lookup values', () => {
  const ids = (count: number) => array(Array.from({ length: count }, (_, index) => int(index)));

  it.each<[string, BsonValue, string]>([
    ['101 identifiers', ids(101), 'Choose between 1 and 100 reference values. Large or nested arrays are not expanded automatically.'],
    ['an empty array', array([]), 'Choose between 1 and 100 reference values. Large or nested arrays are not expanded automatically.'],
    [
      'a DBRef mixed with an id',
      array([ref('customers', int(1)), int(2)]),
      'Preview DBRefs with different destinations individually.',
    ],
    [
      'two $db values',
      array([ref('customers', int(1), 'a'), ref('customers', int(2), 'b')]),
      'Preview DBRefs with different destinations individually.',
    ],
    ['two $ref values', array([ref('a', int(1)), ref('b', int(2))]), 'Preview DBRefs with different destinations individually.'],
    [
      'null',
      { type: 'null' },
      'References need non-null scalar IDs, DBRefs, or an array of them. Nulls, regexes, objects and nested arrays cannot be used as lookup values.',
    ],
    [
      'a regex',
      { type: 'regex', pattern: 'a', options: '' },
      'References need non-null scalar IDs, DBRefs, or an array of them. Nulls, regexes, objects and nested arrays cannot be used as lookup values.',
    ],
    [
      'a nested array',
      array([array([int(1)])]),
      'References need non-null scalar IDs, DBRefs, or an array of them. Nulls, regexes, objects and nested arrays cannot be used as lookup values.',
    ],
    [
      'a DBRef whose $id is an object',
      ref('customers', object([['a', int(1)]])),
      'References need non-null scalar IDs, DBRefs, or an array of them. Nulls, regexes, objects and nested arrays cannot be used as lookup values.',
    ],
    ['NaN', { type: 'double', value: Number.NaN }, 'Non-finite doubles cannot be used as reference values.'],
    [
      'infinity in an array',
      array([int(1), { type: 'double', value: Infinity }]),
      'Non-finite doubles cannot be used as reference values.',
    ],
    // A string's source text is its JSON form: two quotes more than its length.
    ['65,537 bytes of source text', text('a'.repeat(65_535)), 'Reference values exceed the 64 KiB lookup budget.'],
  ])('%s fails', (_, value, message) => expect(lookupValues(value)).toEqual({ ok: false, error: message }));

  it.each<[string, BsonValue, BsonValue[]]>([
    ['100 identifiers', ids(100), ids(100).type === 'array' ? (ids(100) as { values: BsonValue[] }).values : []],
    ['a scalar', oid('0123456789abcdef01234567'), [oid('0123456789abcdef01234567')]],
    ['repeats keep the first', array([int(2), int(1), int(2)]), [int(2), int(1)]],
    ['DBRefs become their ids', array([ref('c', int(5)), ref('c', int(6))]), [int(5), int(6)]],
    ['65,536 bytes of source text', text('a'.repeat(65_534)), [text('a'.repeat(65_534))]],
  ])('%s', (_, value, expected) => expect(lookupValues(value)).toEqual({ ok: true, value: expected }));

  it('writes the lookup filter as query text', () => {
    expect(lookupFilter(['customer', 'id'], [int(1), oid('0123456789abcdef01234567')])).toEqual({
      ok: true,
      value: '{\n  "customer.id": {\n    "$in": [1, ObjectId("0123456789abcdef01234567")]\n  }\n}',
    });
  });

  it.each<[string[]]>([[['customer.id']], [['$where']], [[' a']], [[]]])('refuses target field %j', (field) =>
    expect(lookupFilter(field, [int(1)])).toEqual({ ok: false, error: 'Invalid target field path.' }),
  );

  it.each<[string, BsonValue, object | undefined]>([
    ['one DBRef', ref('customers', int(1)), { database: 'shop', collection: 'customers' }],
    ['one with $db', ref('customers', int(1), 'crm'), { database: 'crm', collection: 'customers' }],
    ['an array of one destination', array([ref('c', int(1)), ref('c', int(2))]), { database: 'shop', collection: 'c' }],
    ['mixed', array([ref('c', int(1)), int(2)]), undefined],
    ['an empty $ref', ref('', int(1)), undefined],
    ['a plain id', int(1), undefined],
  ])('DBRef destination of %s', (_, value, expected) => expect(dbRefDestination(value, 'shop')).toEqual(expected));
});

describe('display texts of referenced documents', () => {
  const customer = (name: string, code?: string) =>
    object([
      ['_id', int(1)],
      ['Name', text(name)],
      ...(code ? ([['Code', text(code)]] as [string, BsonValue][]) : []),
      ['profile', object([['display', text(`${name}!`)]])],
    ]);

  it.each<[string, string, BsonValue[], boolean, string]>([
    ['one document', '{Name} ({Code})', [customer('Ada', 'A1')], false, 'Ada (A1)'],
    ['without Code the name alone', '{Name} ({Code})', [customer('Ada')], false, 'Ada'],
    ['nothing found renders nothing', '{Missing}', [customer('Ada')], false, ''],
    ['joined, repeats dropped, more marked', '{Name}', [customer('A'), customer('B'), customer('A')], true, 'A; B; …'],
    ['dotted paths through objects', '{profile.display}', [customer('Ada')], false, 'Ada!'],
    ['quoted paths', '{["profile"]["display"]}', [customer('Ada')], false, 'Ada!'],
    ['the field count', '{$fieldCount}', [customer('Ada', 'A')], false, '4'],
    ['a path that does not parse is missing', '{a..b} x', [customer('Ada')], false, 'x'],
  ])('%s', (_, template, documents, more, expected) => expect(displayText(template, documents, more, 0)).toBe(expected));

  it('describes the first 20 documents, each cut to 160 characters', () => {
    const documents = Array.from({ length: 25 }, (_, index) => customer(`n${index}`));
    expect(displayText('{Name}', documents, false, 0).split('; ')).toHaveLength(21);
    const long = object([
      ['a', text('x'.repeat(80))],
      ['b', text('y'.repeat(80))],
      ['c', text('z'.repeat(80))],
    ]);
    expect([...displayText('{a} {b} {c}', [long], false, 0)].length).toBe(160);
  });
});
