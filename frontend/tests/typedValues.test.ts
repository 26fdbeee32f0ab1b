import { afterEach, describe, expect, it, vi } from 'vitest';
import type { BsonValue } from '../src/app/values/bsonValue';
import { setActiveLegacyUuidRepresentation, uuidToLegacyBase64 } from '../src/app/values/legacyUuid';
import {
  base64ToBytes,
  bytesToBase64,
  changeValueType,
  convertValue,
  dateFromEpochMillis,
  defaultValueFor,
  describeInvisibleCharacters,
  formatDateValue,
  formatStringValue,
  integerText,
  md5ToBase64,
  needsVisibleQuotes,
  parseTypedValue,
  refusalText,
  typedTextToSource,
  valueEditText,
} from '../src/app/values/typedValues';

afterEach(() => {
  setActiveLegacyUuidRepresentation('csharp');
  vi.useRealTimers();
});

const UUID = '00112233-4455-6677-8899-aabbccddeeff';
const messageOf = (run: () => unknown) => {
  try {
    run();
  } catch (error) {
    return (error as Error).message;
  }
  return 'no error';
};

describe('invisible characters', () => {
  it.each([
    ['', 'Empty string'],
    ['plain words', ''],
    ['   ', 'Only 3 × space'],
    ['a\u200bb', 'Contains zero-width space'],
    ['a\u200bb\u200bc', 'Contains 2 × zero-width space'],
    ['  x\t', 'Leading 2 × space · Trailing tab'],
    ['a b', ''],
    ['\r\n', 'Only carriage return · Only line break'],
    ['\u00a0x\u2060', 'Leading non-breaking space · Trailing invisible character (U+2060)'],
    ['x\u{E0001}y', 'Contains invisible character (U+E0001)'],
  ])('%j reads %j', (text, expected) => {
    expect(describeInvisibleCharacters(text)).toBe(expected);
  });

  it.each([
    ['auto', '', '""'],
    ['auto', 'word', 'word'],
    ['auto', ' word', '" word"'],
    ['auto', 'say "hi"\n', '"say \\"hi\\"\\n"'],
    ['always', '', '""'],
    ['always', 'word', '"word"'],
    ['never', '', ''],
    ['never', 'word', 'word'],
    ['never', 'a\ud800b', 'a\\ud800b'],
    ['never', 'tab\there\u0001', 'tab\\there\\u0001'],
  ] as const)('quoting %s of %j shows %j', (mode, text, shown) => {
    expect(formatStringValue(text, mode)).toBe(shown);
    expect(needsVisibleQuotes(text, mode)).toBe(shown.startsWith('"'));
  });
});

describe('dates as text', () => {
  const NOW = Date.parse('2026-09-21T14:30:00.000Z');
  it.each([
    ['2026-09-21T14:30:00.000Z', { dateFormat: 'utc' }, '2026-09-21 14:30:00Z'],
    ['2026-09-21T14:30:00.250Z', { dateFormat: 'utc' }, '2026-09-21 14:30:00.250Z'],
    ['2026-09-21T14:30:00.000Z', { dateFormat: 'iso' }, '2026-09-21T14:30:00.000Z'],
    ['2026-09-21T14:30:00.000Z', { valueQuotes: 'always' }, '"2026-09-21T14:30:00.000Z"'],
    ['not a date', {}, 'not a date'],
    ['', {}, '""'],
    ['2026-09-21T14:30:02.000Z', { showRelativeTime: true }, '2026-09-21T14:30:02.000Z (just now)'],
    ['2026-09-20T14:30:00.000Z', { showRelativeTime: true }, '2026-09-20T14:30:00.000Z (yesterday)'],
    ['2026-09-21T17:59:00.000Z', { showRelativeTime: true }, '2026-09-21T17:59:00.000Z (in 3 hours)'],
    ['2026-08-20T00:00:00.000Z', { showRelativeTime: true }, '2026-08-20T00:00:00.000Z (last month)'],
    ['2026-06-21T00:00:00.000Z', { showRelativeTime: true }, '2026-06-21T00:00:00.000Z (3 months ago)'],
    ['2026-09-21T14:29:50.000Z', { showRelativeTime: true }, '2026-09-21T14:29:50.000Z (10 seconds ago)'],
  ] as const)('%s with %j reads %s', (text, settings, shown) => {
    expect(formatDateValue(text, settings, NOW)).toBe(shown);
  });

  it('leaves relative time out without a finite clock', () => {
    expect(formatDateValue('2026-09-21T14:30:00.000Z', { showRelativeTime: true }, Number.NaN)).toBe('2026-09-21T14:30:00.000Z');
  });

  it('writes local time with its offset, and six-digit years outside 0–9999', () => {
    const local = formatDateValue('2026-09-21T14:30:00.000Z', { dateFormat: 'local' });
    expect(local).toMatch(/^2026-09-2\d \d\d:\d\d:00[+-]\d\d:\d\d$/);
    expect(formatDateValue('2026-09-21T14:30:00.007Z', { dateFormat: 'local' })).toMatch(/:00\.007[+-]\d\d:\d\d$/);
    expect(formatDateValue('+012345-06-01T00:00:00.000Z', { dateFormat: 'local' })).toMatch(/^\+012345-/);
  });
});

describe('parseTypedValue', () => {
  it.each<[string, string, BsonValue]>([
    ['int32', ' 42 ', { type: 'int32', value: 42 }],
    ['int32', '-2147483648', { type: 'int32', value: -2147483648 }],
    ['long', '+007', { type: 'long', value: '7' }],
    ['long', '-9223372036854775808', { type: 'long', value: '-9223372036854775808' }],
    ['double', '0', { type: 'double', value: 0 }],
    ['double', '0.0e5', { type: 'double', value: 0 }],
    ['double', '-1.5e3', { type: 'double', value: -1500 }],
    ['double', '.5', { type: 'double', value: 0.5 }],
    ['decimal128', ' -Infinity ', { type: 'decimal128', value: '-Infinity' }],
    ['decimal128', 'nan', { type: 'decimal128', value: 'nan' }],
    ['decimal128', '1.10E-3', { type: 'decimal128', value: '1.10E-3' }],
    ['boolean', ' true', { type: 'boolean', value: true }],
    ['string', '  kept  ', { type: 'string', value: '  kept  ' }],
    ['uuid', '00112233445566778899AABBCCDDEEFF', { type: 'uuid', value: UUID }],
    ['objectId', '65A1B2C3D4E5F60718293A4B', { type: 'objectId', value: '65a1b2c3d4e5f60718293a4b' }],
    ['md5', 'MD5("D41D8CD98F00B204E9800998ECF8427E")', { type: 'md5', value: 'd41d8cd98f00b204e9800998ecf8427e' }],
    ['md5', "md5('d41d8cd98f00b204e9800998ecf8427e')", { type: 'md5', value: 'd41d8cd98f00b204e9800998ecf8427e' }],
    ['date', '2024-02-29T00:00:00Z', { type: 'date', iso: '2024-02-29T00:00:00.000Z' }],
    ['date', '2026-09-21T14:30:00+02:00', { type: 'date', iso: '2026-09-21T12:30:00.000Z' }],
    ['date', '2026-09-21T14:30:05.7Z', { type: 'date', iso: '2026-09-21T14:30:05.700Z' }],
    ['date', '0000-01-01T00:00:00Z', { type: 'date', iso: '0000-01-01T00:00:00.000Z' }],
    ['date', '0099-03-01T00:00:00.000-01:30', { type: 'date', iso: '0099-03-01T01:30:00.000Z' }],
    ['date', '2000-02-29T23:59:59.999Z', { type: 'date', iso: '2000-02-29T23:59:59.999Z' }],
    ['date', '9999-12-31T23:59:59.999-00:01', { type: 'date', milliseconds: '253402300859999' }],
    ['date', '0', { type: 'date', iso: '1970-01-01T00:00:00.000Z' }],
    ['date', '253402300799999', { type: 'date', iso: '9999-12-31T23:59:59.999Z' }],
    ['date', '253402300800000', { type: 'date', milliseconds: '253402300800000' }],
    ['date', '-62167219200000', { type: 'date', iso: '0000-01-01T00:00:00.000Z' }],
    ['date', '-62167219200001', { type: 'date', milliseconds: '-62167219200001' }],
    ['date', '+0009223372036854775807', { type: 'date', milliseconds: '9223372036854775807' }],
  ])('%s %j gives its canonical value', (type, text, value) => {
    expect(parseTypedValue(type as never, text)).toEqual(value);
  });

  it.each([
    ['boolean', 'True', 'Choose true or false.'],
    ['int32', '42.0', 'Enter a whole number between -2147483648 and 2147483647.'],
    ['int32', '2147483648', 'Enter a whole number between -2147483648 and 2147483647.'],
    ['long', '1e3', 'Enter a signed 64-bit whole number.'],
    ['long', '9223372036854775808', 'Number is outside the signed 64-bit range.'],
    ['double', '-0', 'Negative zero cannot be saved through JSON transport.'],
    ['double', '-0.0e3', 'Negative zero cannot be saved through JSON transport.'],
    ['double', '1e-400', 'Enter a finite number within the Double range.'],
    ['double', '-1e-400', 'Enter a finite number within the Double range.'],
    ['double', '1e400', 'Enter a finite number within the Double range.'],
    ['double', 'Infinity', 'Enter a finite number within the Double range.'],
    ['double', 'NaN', 'Enter a finite number within the Double range.'],
    ['double', '0x10', 'Enter a finite number within the Double range.'],
    ['decimal128', '1.2.3', 'Enter a Decimal128 number.'],
    ['uuid', '0011223344', 'Enter a valid UUID (32 hexadecimal digits, optionally hyphenated).'],
    ['legacyUuid', 'JUUID("nope")', 'Enter a valid UUID (32 hexadecimal digits, optionally hyphenated).'],
    ['objectId', '65a1b2c3', 'Enter a 24-digit hexadecimal ObjectId.'],
    ['md5', 'MD5("hello")', 'Enter an MD5 digest as exactly 32 hexadecimal digits. MD5() encodes a digest; it does not hash text.'],
    ['date', '2023-02-29T00:00:00Z', 'Enter a valid calendar date and time.'],
    ['date', '2026-13-01T00:00:00Z', 'Enter a valid calendar date and time.'],
    ['date', '2026-09-21T24:00:00Z', 'Enter a valid calendar date and time.'],
    ['date', '2026-09-21T10:00:00+24:00', 'Enter a valid calendar date and time.'],
    ['date', '1900-02-29T00:00:00Z', 'Enter a valid calendar date and time.'],
    ['date', '2026-09-21t14:30:00Z', 'Use an ISO date/time with timezone, e.g. 2026-09-21T14:30:00.000Z.'],
    ['date', '2026-09-21T14:30:00z', 'Use an ISO date/time with timezone, e.g. 2026-09-21T14:30:00.000Z.'],
    ['date', '2026-09-21T14:30:00.1234Z', 'Use an ISO date/time with timezone, e.g. 2026-09-21T14:30:00.000Z.'],
    ['date', '2026-09-21T14:30:00', 'Use an ISO date/time with timezone, e.g. 2026-09-21T14:30:00.000Z.'],
    ['date', '9223372036854775808', 'Date is outside the signed 64-bit millisecond range.'],
    ['regex', '/a/', 'Use the source editor for this value type.'],
  ])('%s %j is refused with %j', (type, text, message) => {
    expect(messageOf(() => parseTypedValue(type as never, text))).toBe(message);
  });

  it('gives a refusal as the bare message, however it was raised', () => {
    const thrown = (() => {
      try {
        parseTypedValue('int32', 'x');
      } catch (error) {
        return error;
      }
    })();
    expect(refusalText(thrown)).toBe('Enter a whole number between -2147483648 and 2147483647.');
    expect(refusalText(String(thrown))).toBe('Enter a whole number between -2147483648 and 2147483647.');
    expect(refusalText(new Error('Error: twice'))).toBe('twice');
  });

  it('reads epoch milliseconds only as a signed run of digits', () => {
    expect(messageOf(() => dateFromEpochMillis('12.5'))).toBe('Enter signed 64-bit epoch milliseconds.');
    expect(dateFromEpochMillis('-0001')).toEqual({ type: 'date', iso: '1969-12-31T23:59:59.999Z' });
  });

  it('reads legacy UUIDs by their constructor, else in the active order; csUuid text comes back as legacyUuid', () => {
    setActiveLegacyUuidRepresentation('java');
    expect(parseTypedValue('legacyUuid', `PYUUID("${UUID}")`)).toEqual({
      type: 'legacyUuid',
      base64: uuidToLegacyBase64(UUID, 'python'),
    });
    expect(parseTypedValue('legacyUuid', UUID)).toEqual({ type: 'legacyUuid', base64: uuidToLegacyBase64(UUID, 'java') });
    const csUuid: BsonValue = { type: 'csUuid', value: UUID };
    const edited = parseTypedValue('csUuid', valueEditText(csUuid));
    expect(edited).toEqual({ type: 'legacyUuid', base64: uuidToLegacyBase64(UUID, 'csharp') });
  });
});

describe('edit texts and source', () => {
  it.each<[BsonValue, string]>([
    [{ type: 'double', value: -0 }, '-0'],
    [{ type: 'double', value: 1.5 }, '1.5'],
    [{ type: 'date', milliseconds: '253402300800000' }, '253402300800000'],
    [{ type: 'date', iso: '2026-09-21T14:30:00.000Z' }, '2026-09-21T14:30:00.000Z'],
    [{ type: 'legacyUuid', base64: uuidToLegacyBase64(UUID, 'csharp') }, UUID],
    [{ type: 'boolean', value: false }, 'false'],
    [{ type: 'regex', pattern: 'a', options: '' }, ''],
    [{ type: 'null' }, ''],
  ])('%j is edited as %j', (value, text) => {
    expect(valueEditText(value)).toBe(text);
  });

  it.each([
    ['date', ' -5 ', 'DateMillis("-5")'],
    ['date', '2026-09-21T14:30:00Z', 'ISODate("2026-09-21T14:30:00Z")'],
    ['md5', 'md5(D41D8CD98F00B204E9800998ECF8427E)', 'MD5("d41d8cd98f00b204e9800998ecf8427e")'],
    ['md5', 'hello', 'MD5("hello")'],
    ['legacyUuid', `JUUID("${UUID}")`, 'CSUUID("44556677-2233-0011-ffee-ddccbbaa9988")'],
    ['csUuid', 'bad', 'CSUUID("bad")'],
    ['string', ' a"b ', '" a\\"b "'],
    ['long', '42', 'Long("42")'],
    ['objectId', 'x', 'ObjectId("x")'],
    ['int32', '42', '42'],
    ['boolean', 'true', 'true'],
  ])('%s %j is sent as %s', (type, text, source) => {
    expect(typedTextToSource(type as never, text)).toBe(source);
  });
});

describe('new values', () => {
  it('gives every type its new value', () => {
    vi.useFakeTimers({ now: Date.parse('2026-09-21T14:30:00.000Z') });
    const seconds = Math.floor(Date.now() / 1000);
    const objectId = defaultValueFor('objectId') as { value: string };
    expect(objectId.value).toMatch(new RegExp(`^${seconds.toString(16)}[0-9a-f]{16}$`));
    expect((defaultValueFor('objectId') as { value: string }).value).not.toBe(objectId.value);
    expect((defaultValueFor('uuid') as { value: string }).value).toMatch(
      /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/,
    );
    expect(defaultValueFor('date')).toEqual({ type: 'date', iso: '2026-09-21T14:30:00.000Z' });
    expect(defaultValueFor('timestamp')).toEqual({ type: 'timestamp', time: seconds, increment: 1 });
    expect(defaultValueFor('md5')).toEqual({ type: 'md5', value: '0'.repeat(32) });
    expect(defaultValueFor('long')).toEqual({ type: 'long', value: '0' });
    expect(defaultValueFor('binary')).toEqual({ type: 'binary', subtype: 0, base64: '' });
    expect(base64ToBytes((defaultValueFor('legacyUuid') as { base64: string }).base64)).toHaveLength(16);
  });

  it('turns large byte arrays into base64 and back', () => {
    const bytes = new Uint8Array(100_000).map((_, index) => (index * 7) & 0xff);
    const base64 = bytesToBase64(bytes);
    expect(base64ToBytes(base64)).toEqual(bytes);
    expect(md5ToBase64('D41D8CD98F00B204E9800998ECF8427E')).toBe('1B2M2Y8AsgTpgAmY7PhCfg==');
  });
});

describe('conversion', () => {
  const uuidBinary = (subtype: number): BsonValue => ({
    type: 'binary',
    subtype,
    base64: uuidToLegacyBase64(UUID, 'python'),
  });

  it.each<[string, BsonValue, string, BsonValue | undefined]>([
    ['double to int32', { type: 'double', value: 42 }, 'int32', { type: 'int32', value: 42 }],
    ['fractional double to int32', { type: 'double', value: 42.5 }, 'int32', undefined],
    ['string 12.000 to long', { type: 'string', value: '12.000' }, 'long', { type: 'long', value: '12' }],
    ['string 1e3 to int32', { type: 'string', value: '1e3' }, 'int32', { type: 'int32', value: 1000 }],
    ['boolean to int32', { type: 'boolean', value: true }, 'int32', { type: 'int32', value: 1 }],
    ['date to long', { type: 'date', iso: '1970-01-01T00:00:01.000Z' }, 'long', { type: 'long', value: '1000' }],
    ['string to boolean', { type: 'string', value: ' TRUE ' }, 'boolean', { type: 'boolean', value: true }],
    ['word to boolean', { type: 'string', value: 'yes' }, 'boolean', undefined],
    ['long to boolean', { type: 'long', value: '0' }, 'boolean', { type: 'boolean', value: false }],
    ['decimal NaN to boolean', { type: 'decimal128', value: 'NaN' }, 'boolean', undefined],
    ['regex to string', { type: 'regex', pattern: 'a+', options: 'i' }, 'string', { type: 'string', value: 'a+' }],
    ['null to string', { type: 'null' }, 'string', { type: 'string', value: '' }],
    [
      'array to string',
      {
        type: 'array',
        values: [
          { type: 'int32', value: 1 },
          { type: 'long', value: '2' },
        ],
      },
      'string',
      { type: 'string', value: '[1, Long("2")]' },
    ],
    [
      'objectId to date',
      { type: 'objectId', value: '65a1b2c3d4e5f60718293a4b' },
      'date',
      { type: 'date', iso: new Date(0x65a1b2c3 * 1000).toISOString() },
    ],
    ['timestamp to date', { type: 'timestamp', time: 1, increment: 5 }, 'date', { type: 'date', iso: '1970-01-01T00:00:01.000Z' }],
    ['long to date', { type: 'long', value: '253402300800000' }, 'date', { type: 'date', milliseconds: '253402300800000' }],
    [
      'date to timestamp',
      { type: 'date', iso: '1970-01-01T00:00:01.999Z' },
      'timestamp',
      { type: 'timestamp', time: 1, increment: 1 },
    ],
    ['1969 date to timestamp', { type: 'date', iso: '1969-12-31T23:59:59.000Z' }, 'timestamp', undefined],
    [
      'csUuid to legacyUuid',
      { type: 'csUuid', value: UUID },
      'legacyUuid',
      { type: 'legacyUuid', base64: uuidToLegacyBase64(UUID, 'csharp') },
    ],
    ['binary 3 to legacyUuid', uuidBinary(3), 'legacyUuid', { type: 'legacyUuid', base64: uuidToLegacyBase64(UUID, 'python') }],
    ['binary 4 to legacyUuid', uuidBinary(4), 'legacyUuid', { type: 'legacyUuid', base64: uuidToLegacyBase64(UUID, 'csharp') }],
    ['binary 4 to uuid', uuidBinary(4), 'uuid', { type: 'uuid', value: UUID }],
    ['binary 0 to uuid', uuidBinary(0), 'uuid', undefined],
    ['binary to md5', uuidBinary(0), 'md5', { type: 'md5', value: UUID.replace(/-/g, '') }],
    ['uuid to binary', { type: 'uuid', value: UUID }, 'binary', uuidBinary(4)],
    [
      'csUuid to binary',
      { type: 'csUuid', value: UUID },
      'binary',
      { type: 'binary', subtype: 3, base64: uuidToLegacyBase64(UUID, 'csharp') },
    ],
    ['string to binary', { type: 'string', value: 'é' }, 'binary', { type: 'binary', subtype: 0, base64: 'w6k=' }],
    ['string to regex', { type: 'string', value: 'a.b' }, 'regex', { type: 'regex', pattern: 'a.b', options: '' }],
    ['null to array', { type: 'null' }, 'array', { type: 'array', values: [] }],
    ['int32 to array', { type: 'int32', value: 1 }, 'array', { type: 'array', values: [{ type: 'int32', value: 1 }] }],
    [
      'array to object',
      { type: 'array', values: [{ type: 'null' }, { type: 'int32', value: 1 }] },
      'object',
      {
        type: 'object',
        fields: [
          { name: '0', value: { type: 'null' } },
          { name: '1', value: { type: 'int32', value: 1 } },
        ],
      },
    ],
    ['anything to maxKey', { type: 'string', value: 'x' }, 'maxKey', { type: 'maxKey' }],
    ['regex to object', { type: 'regex', pattern: 'a', options: '' }, 'object', undefined],
  ])('%s', (_, value, target, expected) => {
    expect(convertValue(value, target as never)).toEqual(expected);
  });

  it('raises the typing message where the text does not parse', () => {
    expect(messageOf(() => convertValue({ type: 'string', value: 'abc' }, 'double'))).toBe(
      'Enter a finite number within the Double range.',
    );
  });

  it.each<[BsonValue, string, BsonValue, string | undefined]>([
    [
      { type: 'long', value: '9007199254740993' },
      'double',
      { type: 'double', value: 9007199254740992 },
      '64-bit integer 9007199254740993 cannot be stored exactly as a Double; it was rounded.',
    ],
    [{ type: 'long', value: '9007199254740992' }, 'double', { type: 'double', value: 9007199254740992 }, undefined],
    [
      { type: 'regex', pattern: 'a', options: 'i' },
      'object',
      { type: 'object', fields: [] },
      'This Regular expression value cannot be converted to Object, so it was replaced with {}. Edit it before saving.',
    ],
    [
      { type: 'string', value: 'abc' },
      'int32',
      { type: 'int32', value: 0 },
      'This String value cannot be converted to 32-bit integer, so it was replaced with 0. Edit it before saving.',
    ],
    [{ type: 'int32', value: 7 }, 'int32', { type: 'int32', value: 7 }, undefined],
  ])('changing %j to %s', (value, target, expected, note) => {
    expect(changeValueType(value, target as never)).toEqual(note ? { value: expected, note } : { value: expected });
  });

  it('reads integer texts', () => {
    expect([integerText('12'), integerText('12.000'), integerText('1e3'), integerText('1.5'), integerText('1e300')]).toEqual([
      '12',
      '12',
      '1000',
      undefined,
      undefined,
    ]);
  });
});
