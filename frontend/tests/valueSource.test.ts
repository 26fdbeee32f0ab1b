import { afterEach, describe, expect, it } from 'vitest';
import {
  documentIdSource,
  formatBsonSource,
  formatDocumentSource,
  renamePropertyAt,
  setValueAtPath,
  valueAtPath,
} from '../src/app/values/bsonSource';
import type { BsonObject, BsonValue } from '../src/app/values/bsonValue';
import { bsonTypeLabels, bsonTypeNames, bsonValueColor, pickerBsonTypes } from '../src/app/values/bsonTypes';
import { themeColor } from '../src/app/editor/sourceEditorTheme';
import {
  activeLegacyUuidRepresentation,
  legacyBase64ToUuid,
  parseLegacyUuidInput,
  rewriteLegacyUuidCalls,
  setActiveLegacyUuidRepresentation,
  uuidToLegacyBase64,
  type LegacyUuidRepresentation,
} from '../src/app/values/legacyUuid';

const UUID = '00112233-4455-6677-8899-aabbccddeeff';
const hexOf = (base64: string) => Array.from(atob(base64), (c) => c.charCodeAt(0).toString(16).padStart(2, '0')).join(' ');
const str = (value: string): BsonValue => ({ type: 'string', value });
const obj = (...fields: [string, BsonValue][]): BsonObject => ({
  type: 'object',
  fields: fields.map(([name, value]) => ({ name, value })),
});
const arr = (...values: BsonValue[]): BsonValue => ({ type: 'array', values });

afterEach(() => setActiveLegacyUuidRepresentation(undefined));

describe('legacy UUID byte orders', () => {
  it.each<[LegacyUuidRepresentation, string]>([
    ['csharp', '33 22 11 00 55 44 77 66 88 99 aa bb cc dd ee ff'],
    ['java', '77 66 55 44 33 22 11 00 ff ee dd cc bb aa 99 88'],
    ['python', '00 11 22 33 44 55 66 77 88 99 aa bb cc dd ee ff'],
  ])('stores %s bytes and reads them back', (representation, stored) => {
    const base64 = uuidToLegacyBase64(UUID.toUpperCase(), representation);
    expect(hexOf(base64)).toBe(stored);
    expect(legacyBase64ToUuid(base64, representation)).toBe(UUID);
    expect(uuidToLegacyBase64(UUID.replace(/-/g, ''), representation)).toBe(base64);
  });

  it.each(['0011223-34455-6677-8899-aabbccddeeff', '00112233-4455-6677-8899-aabbccddeef', 'g0112233445566778899aabbccddeeff', ''])(
    'refuses the UUID text %j',
    (text) => {
      expect(() => uuidToLegacyBase64(text, 'csharp')).toThrow('Enter a valid UUID (32 hexadecimal digits, optionally hyphenated).');
    },
  );

  it('refuses stored values that are not 16 bytes', () => {
    expect(() => legacyBase64ToUuid(btoa('short'), 'csharp')).toThrow('Legacy UUID values must contain exactly 16 bytes.');
  });

  it.each<[string, LegacyUuidRepresentation]>([
    [`JUUID('${UUID}')`, 'java'],
    [`  csuuid ( "${UUID}" )  `, 'csharp'],
    [`PyUuid(${UUID})`, 'python'],
    [`luuid("${UUID}")`, 'python'],
    [`LUUID( '${UUID}' )`, 'python'],
    [UUID, 'python'],
  ])('reads the input %j in the %s order (the active one is python)', (input, order) => {
    setActiveLegacyUuidRepresentation('python');
    expect(parseLegacyUuidInput(input)).toEqual({ type: 'legacyUuid', base64: uuidToLegacyBase64(UUID, order) });
  });

  it('follows the active representation, csharp when the setting is absent', () => {
    expect(activeLegacyUuidRepresentation()).toBe('csharp');
    setActiveLegacyUuidRepresentation('java');
    expect(activeLegacyUuidRepresentation()).toBe('java');
    setActiveLegacyUuidRepresentation(undefined);
    expect(activeLegacyUuidRepresentation()).toBe('csharp');
  });
});

describe('rewriting LUUID( calls', () => {
  const call = `LUUID("${UUID}")`;
  it.each([
    [`{ _id: ${call} }`, `{ _id: JUUID("${UUID}") }`],
    [`{ a: luuid  ('${UUID}'), b: [LUUID\n(1)] }`, `{ a: JUUID  ('${UUID}'), b: [JUUID\n(1)] }`],
    [`{ s: "a \\" ${call}", t: '${call}' }`, null],
    [`/* ${call} */ // ${call}\n{}`, null],
    [`{ r: /${call}/i }`, null],
    [`a / ${call} / b`, null],
    [`{ a: Luuid("x"), b: x.LUUID("x"), c: LUUID, d: $LUUID(1), e: LUUID2(1) }`, null],
    [`{ r: /[/]${call}/ }`, null],
    [`{ "LUUID(": LUUID("x") }`, `{ "LUUID(": JUUID("x") }`],
    [`x = 1 / 2; ${call}`, `x = 1 / 2; JUUID("${UUID}")`],
  ])('%s', (source, expected) => {
    expect(rewriteLegacyUuidCalls(source, 'java')).toBe(expected ?? source);
  });

  it('uses the active representation by default', () => {
    setActiveLegacyUuidRepresentation('python');
    expect(rewriteLegacyUuidCalls('LUUID("x")')).toBe('PYUUID("x")');
  });
});

describe('formatBsonSource', () => {
  it.each<[BsonValue, string]>([
    [{ type: 'null' }, 'null'],
    [{ type: 'boolean', value: false }, 'false'],
    [str('a"b'), '"a\\"b"'],
    [{ type: 'int32', value: -7 }, '-7'],
    [{ type: 'double', value: 5 }, 'Double("5")'],
    [{ type: 'double', value: -0 }, 'Double("-0")'],
    [{ type: 'double', value: 1e21 }, 'Double("1e+21")'],
    [{ type: 'double', value: 1e-7 }, 'Double("1e-7")'],
    [{ type: 'double', value: 0.1 }, 'Double("0.1")'],
    [{ type: 'long', value: '9007199254740993' }, 'Long("9007199254740993")'],
    [{ type: 'decimal128', value: '1.50' }, 'Decimal128("1.50")'],
    [{ type: 'uuid', value: UUID }, `UUID("${UUID}")`],
    [{ type: 'md5', value: '0'.repeat(32) }, `MD5("${'0'.repeat(32)}")`],
    [{ type: 'date', iso: '2024-01-01T00:00:00Z' }, 'ISODate("2024-01-01T00:00:00Z")'],
    [{ type: 'date', milliseconds: '-1' }, 'DateMillis("-1")'],
    [{ type: 'binary', subtype: 128, base64: 'AAE=' }, 'BinData(128, "AAE=")'],
    [{ type: 'timestamp', time: 1, increment: 2 }, 'Timestamp(1, 2)'],
    [{ type: 'regex', pattern: 'a\\d', options: 'i' }, 'RegExp("a\\\\d", "i")'],
    [{ type: 'minKey' }, 'MinKey()'],
    [{ type: 'maxKey' }, 'MaxKey()'],
    [arr(), '[]'],
    [obj(), '{}'],
    [{ type: 'csUuid', value: UUID }, `CSUUID("${UUID}")`],
  ])('%j renders as %s', (value, source) => {
    expect(formatBsonSource(value, 0, false, 'csharp')).toBe(source);
  });

  it('writes legacy UUIDs with the constructor and text of the representation', () => {
    const legacy: BsonValue = { type: 'legacyUuid', base64: uuidToLegacyBase64(UUID, 'csharp') };
    expect(formatBsonSource(legacy, 0, false, 'csharp')).toBe(`CSUUID("${UUID}")`);
    // The same stored bytes read in the Java order.
    const javaText = legacyBase64ToUuid(legacy.base64, 'java');
    expect(formatBsonSource(legacy, 0, false, 'java')).toBe(`JUUID("${javaText}")`);
    expect(formatBsonSource({ type: 'csUuid', value: UUID }, 0, false, 'java')).toBe(`JUUID("${javaText}")`);
    expect(() => formatBsonSource({ type: 'csUuid', value: 'nope' }, 0, false, 'python')).toThrow('Enter a valid UUID');
    expect(formatBsonSource({ type: 'csUuid', value: 'nope' }, 0, false, 'csharp')).toBe('CSUUID("nope")');
  });

  it('writes the seven-line example', () => {
    const document = obj(['_id', { type: 'objectId', value: '65a1b2c3d4e5f60718293a4b' }], ['tags', arr(str('a'), str('b'))]);
    expect(formatDocumentSource(document).split('\n')).toEqual([
      '{',
      '  "_id": ObjectId("65a1b2c3d4e5f60718293a4b"),',
      '  "tags": [',
      '    "a",',
      '    "b"',
      '  ]',
      '}',
    ]);
  });

  it('keeps inline arrays inline but spreads an object element over lines for its depth', () => {
    const value = obj(['a', arr(arr({ type: 'int32', value: 1 }), obj(['b', str('c')]))]);
    expect(formatBsonSource(value)).toBe('{\n  "a": [[1], {\n      "b": "c"\n    }]\n}');
  });
});

describe('documentIdSource', () => {
  it('writes a legacy UUID _id in the C# order whatever the setting', () => {
    setActiveLegacyUuidRepresentation('python');
    const id: BsonValue = { type: 'legacyUuid', base64: uuidToLegacyBase64(UUID, 'csharp') };
    expect(documentIdSource(obj(['_id', id], ['a', str('x')]))).toBe(`CSUUID("${UUID}")`);
    expect(formatDocumentSource(obj(['_id', id]))).toContain('PYUUID(');
  });

  it.each([
    ['no _id', obj(['a', str('x')])],
    ['two _id fields', obj(['_id', str('x')], ['_id', str('y')])],
  ])('has no source with %s', (_, document) => {
    expect(documentIdSource(document)).toBeUndefined();
  });

  it('writes nested _id values on one line', () => {
    expect(documentIdSource(obj(['_id', arr(str('a'), arr())]))).toBe('["a", []]');
  });
});

describe('value paths', () => {
  const document = obj(['_id', str('k')], ['a', obj(['x', str('1')], ['y', str('2')])], ['list', arr(str('p'), str('q'))]);
  const frozen = JSON.stringify(document);

  it('reads values by position', () => {
    expect(valueAtPath(document, [1, 1])).toEqual(str('2'));
    expect(valueAtPath(document, [2, 0])).toEqual(str('p'));
    expect(valueAtPath(document, [])).toBe(document);
  });

  it.each<[string, () => unknown, string]>([
    ['a missing field', () => valueAtPath(document, [5]), 'The property no longer exists.'],
    ['a step into a scalar', () => valueAtPath(document, [0, 0]), 'The property no longer exists.'],
    ['an empty rename path', () => renamePropertyAt(document, [], 'z'), 'Choose a property to rename.'],
    ['renaming _id', () => renamePropertyAt(document, [0], 'z'), '_id and its descendants are read-only.'],
    ['renaming to _id', () => renamePropertyAt(document, [1], '_id'), 'A property cannot be renamed to _id.'],
    ['renaming an element', () => renamePropertyAt(document, [2, 0], 'z'), 'Array elements cannot be renamed.'],
    ['renaming a missing field', () => renamePropertyAt(document, [1, 4], 'z'), 'The property no longer exists.'],
    ['renaming into a taken name', () => renamePropertyAt(document, [1, 0], 'y'), 'A property named "y" already exists here.'],
    ['renaming below a missing element', () => renamePropertyAt(document, [2, 5, 0], 'z'), 'The property no longer exists.'],
    ['a document that is not an object', () => setValueAtPath(document, [], str('x')), 'Document must be an object.'],
    ['setting inside _id', () => setValueAtPath(document, [0], str('x')), '_id and its descendants are read-only.'],
    ['setting a missing element', () => setValueAtPath(document, [2, 2], str('x')), 'The property no longer exists.'],
    ['setting a missing field', () => setValueAtPath(document, [3], str('x')), 'The property no longer exists.'],
  ])('refuses %s', (_, run, message) => {
    expect(run).toThrow(message);
    expect(JSON.stringify(document)).toBe(frozen);
  });

  it('renames and replaces on a copy', () => {
    expect(valueAtPath(renamePropertyAt(document, [1, 0], 'z'), [1])).toEqual(obj(['z', str('1')], ['y', str('2')]));
    expect(renamePropertyAt(document, [1, 1], 'y')).toEqual(document);
    expect(valueAtPath(setValueAtPath(document, [2, 1], str('r')), [2])).toEqual(arr(str('p'), str('r')));
    const replacement = obj(['b', str('c')]);
    expect(setValueAtPath(document, [], replacement)).toBe(replacement);
    expect(JSON.stringify(document)).toBe(frozen);
  });
});

describe('type catalogue', () => {
  it('lists 20 types, 19 to pick, and colours C# legacy UUIDs as legacy UUIDs', () => {
    expect(bsonTypeNames).toHaveLength(20);
    expect(Object.keys(bsonTypeLabels)).toEqual([...bsonTypeNames]);
    expect(pickerBsonTypes).toHaveLength(19);
    expect(pickerBsonTypes).not.toContain('csUuid');
    expect(bsonValueColor('csUuid')).toBe('var(--bson-value-color-legacyUuid, #f2cc8f)');
    expect(bsonValueColor('legacyUuid')).toBe(bsonValueColor('csUuid'));
    expect(bsonValueColor('int32')).toBe('var(--bson-value-color-int32, #cfebff)');
    expect(themeColor('editorBackground')).toBe('var(--theme-editor-background, #282c34)');
  });
});
