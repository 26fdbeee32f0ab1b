// The index editor's rules as tables: forms read from listed definitions,
// the kind of change an edit makes, the form rules, the shell preview, the
// typed-path rule and the texts of the manager's rows.
import { describe, expect, it } from 'vitest';
import type { IndexInfo } from '../src/app/commandTypes';
import {
  changeKind,
  commandPreview,
  emptyForm,
  formFromIndex,
  formProblem,
  indexBadges,
  keysText,
  propertyEntries,
  saveRequest,
  sizeText,
  ttlDurationText,
  typedPathProblem,
  usedText,
  type IndexForm,
} from '../src/app/indexes/indexForm';
import type { BsonValue } from '../src/app/values/bsonValue';

/** Plain values as tagged ones: whole numbers become int32, `{ $double: n }` a double. */
function bson(value: unknown): BsonValue {
  if (value === null) return { type: 'null' };
  if (typeof value === 'string') return { type: 'string', value };
  if (typeof value === 'boolean') return { type: 'boolean', value };
  if (typeof value === 'number') return Number.isInteger(value) ? { type: 'int32', value } : { type: 'double', value };
  if (Array.isArray(value)) return { type: 'array', values: value.map(bson) };
  const record = value as Record<string, unknown>;
  if ('$double' in record) return { type: 'double', value: record.$double as number };
  if ('$long' in record) return { type: 'long', value: record.$long as string };
  return { type: 'object', fields: Object.entries(record).map(([name, inner]) => ({ name, value: bson(inner) })) };
}

const listed = (spec: Record<string, unknown>, extra: Partial<IndexInfo> = {}): IndexInfo => ({
  name: typeof spec.name === 'string' ? spec.name : '',
  spec: bson({ v: 2, ...spec }),
  building: false,
  size: null,
  accesses: null,
  accessesSince: null,
  ...extra,
});

const formOf = (info: IndexInfo): IndexForm => {
  const made = formFromIndex(info);
  if (!('form' in made)) throw new Error(made.reason);
  return made.form;
};

const ttlDay = listed({ key: { createdAt: 1 }, name: 'createdAt_1', expireAfterSeconds: 86400 });

describe('the form of a listed index', () => {
  it('reads a text index as one text key per weight and drops the defaults from Other options', () => {
    const form = formOf(
      listed({
        key: { _fts: 'text', _ftsx: 1 },
        name: 'title_text_body_text',
        weights: { title: 1, body: 1 },
        default_language: 'english',
        language_override: 'language',
        textIndexVersion: 3,
      }),
    );
    expect(form.keys).toEqual([
      { field: 'title', kind: 'text' },
      { field: 'body', kind: 'text' },
    ]);
    expect(form.options).toBe('');
  });

  it('keeps what is not a default in Other options, in order', () => {
    const form = formOf(
      listed({
        key: { _fts: 'text', _ftsx: 1 },
        name: 't',
        weights: { title: 10 },
        default_language: 'french',
        textIndexVersion: 3,
      }),
    );
    expect(form.options).toBe('{\n  "weights": {\n    "title": 10\n  },\n  "default_language": "french"\n}');
  });

  it.each([
    ['numbers above and below zero', { a: 1, b: { $double: -1 }, c: { $long: '5' } }, 'a: 1, b: -1, c: 1'],
    ['kind words', { loc: '2dsphere', h: 'hashed', p: '2d' }, 'loc: 2dsphere, h: hashed, p: 2d'],
    ['a wildcard', { '$**': 1 }, '$**: 1'],
  ])('reads %s as keys', (_, key, text) => {
    expect(keysText(listed({ key, name: 'x' }).spec)).toBe(text);
    expect('form' in formFromIndex(listed({ key, name: 'x' }))).toBe(true);
  });

  it.each([
    ['the _id index', listed({ key: { _id: 1 }, name: '_id_' }), 'The _id index cannot be changed.'],
    ['a clustered index', listed({ key: { _id: 1 }, name: 'c', clustered: true }), 'A clustered index cannot be changed.'],
    ['a clustered flag as a number', listed({ key: { _id: 1 }, name: 'c', clustered: 1 }), 'A clustered index cannot be changed.'],
    ['a building index', listed({ key: { a: 1 }, name: 'a_1' }, { building: true }), 'This index is still building.'],
    ['a missing key document', listed({ name: 'k' }), 'This index has no key document.'],
    ['a key that is not a document', listed({ key: 'a', name: 'k' }), 'This index has no key document.'],
    ['a text index without weights', listed({ key: { _fts: 'text', _ftsx: 1 }, name: 't' }), 'This text index lists no weights.'],
    [
      'a key value 0',
      listed({ key: { a: 0 }, name: 'a_0' }),
      'The editor does not support 0 keys. Use the shell to change this index.',
    ],
    [
      'a key value that is an object',
      listed({ key: { a: { b: 1 } }, name: 'a' }),
      'The editor does not support {\n  "b": 1\n} keys. Use the shell to change this index.',
    ],
    [
      'an unknown kind word',
      listed({ key: { a: 'geoHaystack' }, name: 'a' }),
      'The editor does not support "geoHaystack" keys. Use the shell to change this index.',
    ],
  ])('refuses %s', (_, info, reason) => {
    expect(formFromIndex(info)).toEqual({ reason });
  });

  it('reads the options, flags as numbers and the TTL in its largest exact unit', () => {
    const form = formOf(
      listed({
        key: { a: 1 },
        name: 'a_1',
        unique: 1,
        sparse: false,
        hidden: true,
        expireAfterSeconds: 5400,
        partialFilterExpression: { a: { $gt: 1 } },
        collation: { locale: 'en', strength: 2 },
      }),
    );
    expect(form).toMatchObject({ unique: true, sparse: false, hidden: true, ttl: true, ttlValue: '90', ttlUnit: 'minutes' });
    expect(form.partialFilter).toBe('{\n  "a": {\n    "$gt": 1\n  }\n}');
    expect(form.collation).toBe('{\n  "locale": "en",\n  "strength": 2\n}');
  });

  it.each([
    [0, '0', 'seconds'],
    [90, '90', 'seconds'],
    [3600, '1', 'hours'],
    [86400 * 3, '3', 'days'],
  ])('opens a TTL of %i seconds as %s %s', (seconds, value, unit) => {
    expect(formOf(listed({ key: { t: 1 }, name: 't_1', expireAfterSeconds: seconds }))).toMatchObject({
      ttl: true,
      ttlValue: value,
      ttlUnit: unit,
    });
  });
});

describe('the kind of a change', () => {
  const edit = (info: IndexInfo, change: (form: IndexForm) => void) => {
    const original = formOf(info);
    const form = structuredClone(original);
    change(form);
    return { original, form, request: saveRequest(form, { name: info.name, form: original }) };
  };

  it('saves only the hidden flag in place, with no expiry sent', () => {
    const { original, form, request } = edit(ttlDay, (form) => (form.hidden = true));
    expect(changeKind(original, form)).toEqual({ kind: 'modify', hidden: true, expireAfterSeconds: null });
    expect(request).toEqual({ kind: 'modify', name: 'createdAt_1', hidden: true, expireAfterSeconds: null });
  });

  it('saves a new value of an existing TTL in place', () => {
    const { request } = edit(ttlDay, (form) => (form.ttlValue = '2'));
    expect(request).toEqual({ kind: 'modify', name: 'createdAt_1', hidden: null, expireAfterSeconds: 172800 });
  });

  it('sees the same expiry in another unit as no change', () => {
    const { original, form } = edit(ttlDay, (form) => Object.assign(form, { ttlValue: '24', ttlUnit: 'hours' }));
    expect(formProblem(form, original)).toBe('No changes to save.');
  });

  it.each([
    ['switching the TTL off', ttlDay, (form: IndexForm) => (form.ttl = false)],
    [
      'switching a TTL on',
      listed({ key: { a: 1 }, name: 'a_1' }),
      (form: IndexForm) => Object.assign(form, { ttl: true, ttlValue: '60' }),
    ],
    ['reordering the keys', listed({ key: { a: 1, b: 1 }, name: 'ab' }), (form: IndexForm) => form.keys.reverse()],
    ['changing a kind', listed({ key: { a: 1 }, name: 'a_1' }), (form: IndexForm) => (form.keys[0].kind = 'desc')],
    ['adding unique', listed({ key: { a: 1 }, name: 'a_1' }), (form: IndexForm) => (form.unique = true)],
    ['a partial filter', listed({ key: { a: 1 }, name: 'a_1' }), (form: IndexForm) => (form.partialFilter = '{ a: 1 }')],
    ['other options', listed({ key: { a: 1 }, name: 'a_1' }), (form: IndexForm) => (form.options = '{ bits: 26 }')],
  ])('rebuilds under the same name for %s', (_, info, change) => {
    const { original, form } = edit(info, change);
    expect(changeKind(original, form)).toEqual({ kind: 'rebuild', renaming: false });
  });

  it('sees the default name typed into the name box as no change', () => {
    const info = listed({ key: { a: 1, b: -1 }, name: 'a_1_b_-1' });
    const original = formOf(info);
    original.name = '';
    const form = { ...structuredClone(original), name: 'a_1_b_-1' };
    expect(changeKind(original, form)).toEqual({ kind: 'none' });
    expect(formProblem(form, original)).toBe('No changes to save.');
  });

  it('rebuilds under a new name as a renaming, with its busy label', () => {
    const { request } = edit(ttlDay, (form) => (form.name = 'by_created'));
    expect(request).toMatchObject({ kind: 'rebuild', name: 'createdAt_1', renaming: true });
    expect(request?.kind === 'rebuild' && request.definition.name).toBe('by_created');
  });

  it('changes the keys with the default name as a renaming rebuild', () => {
    const info = listed({ key: { a: 1 }, name: 'a_1' });
    const original = { ...formOf(info), name: '' };
    const form = { ...structuredClone(original), keys: [{ field: 'a', kind: 'desc' as const }] };
    expect(changeKind(original, form)).toEqual({ kind: 'rebuild', renaming: true });
  });

  it('compares the three texts trimmed', () => {
    const info = listed({ key: { a: 1 }, name: 'a_1' });
    const original = formOf(info);
    expect(changeKind(original, { ...structuredClone(original), collation: '   ' })).toEqual({ kind: 'none' });
  });

  it('creates a new index from the form with the texts trimmed and the expiry in seconds', () => {
    const form: IndexForm = {
      ...emptyForm(),
      keys: [{ field: 'at', kind: 'asc' }],
      ttl: true,
      ttlValue: ' 2 ',
      ttlUnit: 'hours',
      partialFilter: ' { a: 1 } ',
    };
    expect(saveRequest(form)).toEqual({
      kind: 'create',
      definition: {
        name: '',
        keys: [{ field: 'at', kind: 'asc' }],
        unique: false,
        sparse: false,
        hidden: false,
        background: false,
        expireAfterSeconds: 7200,
        partialFilter: '{ a: 1 }',
        collation: '',
        options: '',
      },
    });
  });
});

describe('the form rules', () => {
  const withKeys = (change: Partial<IndexForm>): IndexForm => ({ ...emptyForm(), keys: [{ field: 'a', kind: 'asc' }], ...change });

  it.each([
    ['no keys', { keys: [] }, 'Add at least one property to the index.'],
    ['a unique hashed index', { unique: true, keys: [{ field: 'a', kind: 'hashed' as const }] }, 'Hashed indexes cannot be unique.'],
    [
      'a sparse partial index',
      { sparse: true, partialFilter: '{ a: 1 }' },
      'An index cannot be both sparse and partial. Clear one of them.',
    ],
    ['1.5 hours', { ttl: true, ttlValue: '1.5', ttlUnit: 'hours' as const }, 'Enter a whole number of hours up to 596,523.'],
    ['25,000 days', { ttl: true, ttlValue: '25000', ttlUnit: 'days' as const }, 'Enter a whole number of days up to 24,855.'],
    ['an empty TTL', { ttl: true, ttlValue: '' }, 'Enter a whole number of seconds up to 2,147,483,647.'],
    [
      'too many minutes',
      { ttl: true, ttlValue: '35791395', ttlUnit: 'minutes' as const },
      'Enter a whole number of minutes up to 35,791,394.',
    ],
    ['a negative TTL', { ttl: true, ttlValue: '-1' }, 'Enter a whole number of seconds up to 2,147,483,647.'],
  ])('refuses %s', (_, change, text) => {
    expect(formProblem(withKeys(change))).toBe(text);
  });

  it.each([
    ['the largest whole days', { ttl: true, ttlValue: '24855', ttlUnit: 'days' as const }],
    ['a unique plain index', { unique: true }],
    ['a sparse index with a blank partial filter', { sparse: true, partialFilter: '  ' }],
  ])('accepts %s', (_, change) => {
    expect(formProblem(withKeys(change))).toBeUndefined();
  });
});

describe('the command preview', () => {
  it('writes plain identifiers bare, other paths and kind words as JSON strings, and the default name', () => {
    const form: IndexForm = {
      ...emptyForm(),
      keys: [
        { field: 'address.city', kind: 'asc' },
        { field: 'loc', kind: '2dsphere' },
      ],
    };
    expect(commandPreview('places', form)).toBe(
      [
        'db.getCollection("places").createIndex(',
        '  { "address.city": 1, loc: "2dsphere" },',
        '  { name: "address.city_1_loc_2dsphere" }',
        ')',
      ].join('\n'),
    );
  });

  it('lists the options in order and spreads Other options without their braces', () => {
    const form: IndexForm = {
      ...emptyForm(),
      name: 'by_at',
      keys: [{ field: 'at', kind: 'desc' }],
      unique: true,
      background: true,
      ttl: true,
      ttlValue: '1',
      ttlUnit: 'days',
      partialFilter: '{ done: false }',
      collation: '{ locale: "en" }',
      options: ' { bits: 26 } ',
    };
    expect(commandPreview('a "b"', form).split('\n').slice(0, 3)).toEqual([
      'db.getCollection("a \\"b\\"").createIndex(',
      '  { at: -1 },',
      '  { name: "by_at", unique: true, background: true, expireAfterSeconds: 86400, partialFilterExpression: { done: false }, collation: { locale: "en" }, bits: 26 }',
    ]);
  });

  it('leaves out an invalid TTL and keeps Other options without braces as typed', () => {
    const form: IndexForm = { ...emptyForm(), keys: [{ field: 'a', kind: 'text' }], ttl: true, ttlValue: 'x', options: 'bits: 3' };
    expect(commandPreview('c', form).split('\n')[2]).toBe('  { name: "a_text", bits: 3 }');
  });
});

describe('typed paths', () => {
  const keys = [{ field: 'a.b', kind: 'asc' as const }];
  it.each([
    ['$**', undefined],
    ['a.$**', undefined],
    ['  address.city  ', undefined],
    ['a.$b', undefined],
    ['a.b', 'a.b is already in the index.'],
    ['', 'Enter a dotted property path, such as address.city, or $** for a wildcard index.'],
    ['$a', 'Enter a dotted property path, such as address.city, or $** for a wildcard index.'],
    ['a..b', 'Enter a dotted property path, such as address.city, or $** for a wildcard index.'],
    ['.a', 'Enter a dotted property path, such as address.city, or $** for a wildcard index.'],
    ['a.', 'Enter a dotted property path, such as address.city, or $** for a wildcard index.'],
    ['a.$**.b', 'Enter a dotted property path, such as address.city, or $** for a wildcard index.'],
    ['.$**', 'Enter a dotted property path, such as address.city, or $** for a wildcard index.'],
  ])('%j', (path, problem) => {
    expect(typedPathProblem(path, keys)).toBe(problem);
  });
});

describe('the rows of the list', () => {
  it.each([
    [null, '—'],
    [0, '0 B'],
    [1023, '1023 B'],
    [1024, '1.0 KB'],
    [1572864, '1.5 MB'],
    [5 * 1024 ** 3, '5.0 GB'],
    [3 * 1024 ** 4, '3.0 TB'],
  ])('shows %s bytes as %s', (bytes, text) => {
    expect(sizeText(bytes)).toBe(text);
  });

  it.each([
    [null, '—'],
    [0, '0 times'],
    [1, '1 time'],
    [1234, '1,234 times'],
  ])('shows %s uses as %s', (count, text) => {
    expect(usedText(count)).toBe(text);
  });

  it.each([
    [86400, '1 day'],
    [7200, '2 hours'],
    [90, '90 seconds'],
    [0, '0 seconds'],
    [60, '1 minute'],
    [86400 * 1500, '1,500 days'],
  ])('shows a TTL of %i seconds as %s', (seconds, text) => {
    expect(ttlDurationText(seconds)).toBe(text);
  });

  it('puts the badges in their order', () => {
    const info = listed(
      {
        key: { _fts: 'text', _ftsx: 1, loc: '2dsphere', 'meta.$**': 1 },
        name: 'all',
        weights: { title: 1 },
        clustered: true,
        unique: true,
        sparse: true,
        hidden: true,
        expireAfterSeconds: 3600,
        partialFilterExpression: { a: 1 },
        collation: { locale: 'fr' },
      },
      { building: true },
    );
    expect(indexBadges(info)).toEqual([
      'building',
      'clustered',
      'unique',
      'sparse',
      'hidden',
      'TTL 1 hour',
      'partial',
      'collation fr',
      'text',
      '2dsphere',
      'wildcard',
    ]);
  });

  it('shows an unreadable key document in source form', () => {
    expect(keysText(listed({ key: { a: 0 }, name: 'a' }).spec)).toBe('{\n  "a": 0\n}');
  });

  it('offers _id, the readable index keys and the remembered fields, once each and sorted', () => {
    const entries = propertyEntries(
      [
        { path: ['name'], types: ['string'] },
        { path: ['address', 'city'], types: ['string', 'null'] },
      ],
      [listed({ key: { name: 1, zip: 1 }, name: 'nz' }), listed({ key: { bad: 0 }, name: 'bad' })],
    );
    expect(entries).toEqual([
      { path: '_id', types: [] },
      { path: 'address.city', types: ['string', 'null'] },
      { path: 'name', types: ['string'] },
      { path: 'zip', types: [] },
    ]);
  });
});
