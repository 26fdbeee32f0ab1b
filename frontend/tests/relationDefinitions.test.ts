import { describe, expect, it } from 'vitest';
import { readRelationDefinitions } from '../src/app/values/relationDefinitions';

type Json = Record<string, unknown>;

const relation = (extra: Json = {}): Json => ({
  id: 'r1',
  name: 'Customer',
  sourceDatabase: 'shop',
  sourceCollection: 'orders',
  sourcePath: ['customerId'],
  targetDatabase: 'shop',
  targetCollection: 'customers',
  targetField: ['_id'],
  ...extra,
});

describe('reading relation definitions', () => {
  it.each<[string, unknown, string]>([
    ['not a list', {}, 'Invalid relation definitions'],
    ['501 entries', Array.from({ length: 501 }, (_, i) => relation({ id: `r${i}` })), 'Invalid relation definitions'],
    ['an entry that is a list', [[]], 'Invalid relation definition'],
    ['a name given as a number', [relation({ name: 1 })], 'Invalid relation text'],
    ['a missing target collection', [relation({ targetCollection: undefined })], 'Invalid relation text'],
    ['two entries with one id', [relation(), relation()], 'Invalid relation definition'],
    ['a name of spaces only', [relation({ name: '   ' })], 'Invalid relation definition'],
    ['a name of 101 characters', [relation({ name: 'n'.repeat(101) })], 'Invalid relation definition'],
    ['a source path starting with null', [relation({ sourcePath: [null, 'x'] })], 'Invalid relation definition'],
    ['a source path of 33 segments', [relation({ sourcePath: Array(33).fill('a') })], 'Invalid relation definition'],
    ['a source path segment with NUL', [relation({ sourcePath: ['a\0'] })], 'Invalid relation definition'],
    ['a database with a dot', [relation({ targetDatabase: 'a.b' })], 'Invalid relation definition'],
    ['a collection with "$"', [relation({ sourceCollection: 'a$' })], 'Invalid relation definition'],
    ['a target field that is text', [relation({ targetField: '_id' })], 'Invalid relation definition'],
    ['a target field segment holding a dot', [relation({ targetField: ['customer.id'] })], 'Invalid relation target path'],
    [
      'a target field "$id"',
      [relation({ targetField: ['$id'] })],
      'Enter an ordinary dotted target field, such as _id or customer.id, without $ or empty segments.',
    ],
    [
      'an empty target field',
      [relation({ targetField: [] })],
      'Enter an ordinary dotted target field, such as _id or customer.id, without $ or empty segments.',
    ],
    ['a display property that is text', [relation({ displayProperty: 'name' })], 'Invalid relation display property'],
    ['a display property with padding', [relation({ displayProperty: [' name'] })], 'Invalid relation display property'],
    [
      'a template of 8,193 characters',
      [relation({ displayTemplate: 't'.repeat(8193) })],
      'Invalid relation display template (maximum 8192 characters, without control characters)',
    ],
    [
      'a template with a bell character',
      [relation({ displayTemplate: 'a\u0007' })],
      'Invalid relation display template (maximum 8192 characters, without control characters)',
    ],
  ])('refuses %s', (_name, value, text) => {
    expect(() => readRelationDefinitions(value)).toThrow(new Error(text));
  });

  it('accepts 500 entries, array paths, nested target fields and templates with line breaks', () => {
    const many = Array.from({ length: 500 }, (_, i) => relation({ id: `r${i}` }));
    expect(readRelationDefinitions(many)).toHaveLength(500);
    const [read] = readRelationDefinitions([
      relation({
        name: '  Product  ',
        sourcePath: ['items', null, 'productId'],
        targetField: ['customer', 'id'],
        displayTemplate: '{name}\n{code}',
        extra: 'dropped',
      }),
    ]);
    expect(read).toEqual(
      relation({
        name: 'Product',
        sourcePath: ['items', null, 'productId'],
        targetField: ['customer', 'id'],
        displayTemplate: '{name}\n{code}',
      }),
    );
  });

  it('counts names and templates in characters, not UTF-16 units', () => {
    const [read] = readRelationDefinitions([relation({ name: '😀'.repeat(100), displayTemplate: '😀'.repeat(8192) })]);
    expect(read.name).toBe('😀'.repeat(100));
    expect(() => readRelationDefinitions([relation({ name: '😀'.repeat(101) })])).toThrow('Invalid relation definition');
  });

  it.each<[string, Json, string | undefined]>([
    ['a plain display property', { displayProperty: ['name'] }, '{name}'],
    ['a nested display property', { displayProperty: ['a', 'b'] }, '{a.b}'],
    ['a display property with brackets', { displayProperty: ['a[0]'] }, '{["a[0]"]}'],
    ['a display property with U+0085', { displayProperty: ['a\u0085'] }, '{["a\\u0085"]}'],
    ['both forms: the template wins', { displayProperty: ['name'], displayTemplate: '{code}' }, '{code}'],
    ['a blank template', { displayTemplate: '   ' }, undefined],
  ])('turns %s into its template', (_name, extra, template) => {
    const [read] = readRelationDefinitions([relation(extra)]);
    expect(read.displayTemplate).toBe(template);
    expect(Object.keys(read)).not.toContain('displayProperty');
  });
});
