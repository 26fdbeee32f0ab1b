import { afterEach, describe, expect, it } from 'vitest';
import { formatBsonSource } from '../src/app/values/bsonSource';
import type { BsonValue } from '../src/app/values/bsonValue';
import { formatExtendedJson } from '../src/app/values/extendedJson';
import { setActiveLegacyUuidRepresentation, uuidToLegacyBase64 } from '../src/app/values/legacyUuid';

afterEach(() => setActiveLegacyUuidRepresentation('csharp'));

const UUID = '00112233-4455-6677-8899-aabbccddeeff';
const TEXT_ORDER_BASE64 = 'ABEiM0RVZneImaq7zN3u/w==';
const oneLine = (text: string) => JSON.stringify(JSON.parse(text));

describe('formatExtendedJson type objects', () => {
  it.each<[string, BsonValue, string, string]>([
    ['int32 5', { type: 'int32', value: 5 }, '5', '{"$numberInt":"5"}'],
    ['double 5', { type: 'double', value: 5 }, '5', '{"$numberDouble":"5.0"}'],
    ['double 0.1', { type: 'double', value: 0.1 }, '0.1', '{"$numberDouble":"0.1"}'],
    ['double 1e21', { type: 'double', value: 1e21 }, '1e+21', '{"$numberDouble":"1e+21"}'],
    ['double -0', { type: 'double', value: -0 }, '{"$numberDouble":"-0.0"}', '{"$numberDouble":"-0.0"}'],
    ['long 2^53-1', { type: 'long', value: '9007199254740991' }, '9007199254740991', '{"$numberLong":"9007199254740991"}'],
    ['long -(2^53-1)', { type: 'long', value: '-9007199254740991' }, '-9007199254740991', '{"$numberLong":"-9007199254740991"}'],
    [
      'long 2^53',
      { type: 'long', value: '9007199254740992' },
      '{"$numberLong":"9007199254740992"}',
      '{"$numberLong":"9007199254740992"}',
    ],
    [
      'date 2026',
      { type: 'date', iso: '2026-09-21T14:30:00.000Z' },
      '{"$date":"2026-09-21T14:30:00.000Z"}',
      '{"$date":{"$numberLong":"1790001000000"}}',
    ],
    [
      'date 1969',
      { type: 'date', iso: '1969-12-31T23:59:59.999Z' },
      '{"$date":{"$numberLong":"-1"}}',
      '{"$date":{"$numberLong":"-1"}}',
    ],
    [
      'date in year 10000',
      { type: 'date', milliseconds: '253402300800000' },
      '{"$date":{"$numberLong":"253402300800000"}}',
      '{"$date":{"$numberLong":"253402300800000"}}',
    ],
    ['decimal128', { type: 'decimal128', value: '1.10' }, '{"$numberDecimal":"1.10"}', '{"$numberDecimal":"1.10"}'],
    ['objectId', { type: 'objectId', value: '65a1b2c3d4e5f60718293a4b' }, '{"$oid":"65a1b2c3d4e5f60718293a4b"}', ''],
    ['uuid', { type: 'uuid', value: UUID }, `{"$binary":{"base64":"${TEXT_ORDER_BASE64}","subType":"04"}}`, ''],
    ['csUuid', { type: 'csUuid', value: UUID }, `{"$binary":{"base64":"${uuidToLegacyBase64(UUID, 'csharp')}","subType":"03"}}`, ''],
    ['legacyUuid', { type: 'legacyUuid', base64: 'AAEC' }, '{"$binary":{"base64":"AAEC","subType":"03"}}', ''],
    [
      'md5',
      { type: 'md5', value: 'D41D8CD98F00B204E9800998ECF8427E' },
      '{"$binary":{"base64":"1B2M2Y8AsgTpgAmY7PhCfg==","subType":"05"}}',
      '',
    ],
    ['binary 128', { type: 'binary', subtype: 128, base64: 'AQ==' }, '{"$binary":{"base64":"AQ==","subType":"80"}}', ''],
    ['binary 0', { type: 'binary', subtype: 0, base64: '' }, '{"$binary":{"base64":"","subType":"00"}}', ''],
    ['timestamp', { type: 'timestamp', time: 7, increment: 2 }, '{"$timestamp":{"t":7,"i":2}}', ''],
    ['regex xmi', { type: 'regex', pattern: 'a"b', options: 'xmi' }, '{"$regularExpression":{"pattern":"a\\"b","options":"imx"}}', ''],
    ['minKey', { type: 'minKey' }, '{"$minKey":1}', ''],
    ['maxKey', { type: 'maxKey' }, '{"$maxKey":1}', ''],
    ['null', { type: 'null' }, 'null', ''],
    ['string', { type: 'string', value: 'é\n' }, '"é\\n"', ''],
  ])('%s', (_, value, readable, canonical) => {
    expect(oneLine(formatExtendedJson(value, 'readable'))).toBe(readable);
    expect(oneLine(formatExtendedJson(value, 'canonical'))).toBe(canonical || readable);
  });

  it('refuses an md5 text that is not a digest', () => {
    expect(() => formatExtendedJson({ type: 'md5', value: 'abc' }, 'canonical')).toThrow(
      'Enter an MD5 digest as exactly 32 hexadecimal digits. MD5() encodes a digest; it does not hash text.',
    );
  });
});

describe('formatExtendedJson layout', () => {
  const document: BsonValue = {
    type: 'object',
    fields: [
      { name: 'a', value: { type: 'int32', value: 1 } },
      {
        name: 'a',
        value: {
          type: 'array',
          values: [
            { type: 'date', milliseconds: '-5' },
            { type: 'array', values: [] },
          ],
        },
      },
      { name: 'o', value: { type: 'object', fields: [{ name: 'r', value: { type: 'regex', pattern: '', options: '' } }] } },
    ],
  };

  it('nests type objects at the position of their value and writes repeated names each time', () => {
    expect(formatExtendedJson(document, 'canonical', 1)).toBe(
      [
        '{',
        '    "a": {',
        '      "$numberInt": "1"',
        '    },',
        '    "a": [',
        '      {',
        '        "$date": {',
        '          "$numberLong": "-5"',
        '        }',
        '      },',
        '      []',
        '    ],',
        '    "o": {',
        '      "r": {',
        '        "$regularExpression": {',
        '          "pattern": "",',
        '          "options": ""',
        '        }',
        '      }',
        '    }',
        '  }',
      ].join('\n'),
    );
  });

  it('lays a page of empty documents out one per line', () => {
    const page: BsonValue = {
      type: 'array',
      values: [
        { type: 'object', fields: [] },
        { type: 'object', fields: [] },
      ],
    };
    expect(formatExtendedJson(page, 'readable')).toBe('[\n  {},\n  {}\n]');
  });

  it('gives constructor source in the asked representation, and stored bytes in Extended JSON', () => {
    setActiveLegacyUuidRepresentation('java');
    const value: BsonValue = {
      type: 'object',
      fields: [{ name: 'u', value: { type: 'legacyUuid', base64: uuidToLegacyBase64(UUID, 'python') } }],
    };
    expect(formatExtendedJson(value, 'constructors', 0, 'python')).toBe(formatBsonSource(value, 0, true, 'python'));
    expect(formatExtendedJson(value, 'constructors')).toContain('JUUID(');
    expect(formatExtendedJson(value, 'readable', 0, 'python')).toBe(formatExtendedJson(value, 'readable', 0, 'csharp'));
    expect(formatExtendedJson(value, 'readable')).toContain(TEXT_ORDER_BASE64);
  });
});
