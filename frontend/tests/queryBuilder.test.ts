import { describe, expect, it } from 'vitest';
import {
  builderToSource,
  describeRule,
  newGroup,
  newRule,
  resolveFilterMode,
  sourceToBuilder,
  validateBuilder,
  type BuilderGroup,
  type BuilderRule,
} from '../src/app/query/builder';
import type { BsonValue } from '../src/app/values/bsonValue';
import { setActiveLegacyUuidRepresentation } from '../src/app/values/legacyUuid';

const obj = (...fields: [string, BsonValue][]): BsonValue => ({
  type: 'object',
  fields: fields.map(([name, value]) => ({ name, value })),
});
const int = (value: number): BsonValue => ({ type: 'int32', value });
const str = (value: string): BsonValue => ({ type: 'string', value });
const arr = (...values: BsonValue[]): BsonValue => ({ type: 'array', values });
const rule = (patch: Partial<BuilderRule>): BuilderRule => ({ ...newRule('a'), filled: true, ...patch });

describe('reading a parsed filter into the tree and writing it back', () => {
  it('reads members as rules and writes the tree as one $and', () => {
    // { "age": { $gte: 18 }, "name": "Ann" }
    const root = sourceToBuilder(obj(['age', obj(['$gte', int(18)])], ['name', str('Ann')]));
    expect(root.match).toBe('$and');
    expect(root.children).toEqual([
      { kind: 'rule', field: 'age', operator: '$gte', type: 'int32', text: '18', filled: true },
      { kind: 'rule', field: 'name', operator: '$eq', type: 'string', text: 'Ann', filled: true },
    ]);
    expect(builderToSource(root)).toBe('{ $and: [{ "age": { $gte: 18 } }, { "name": { $eq: "Ann" } }] }');
  });

  it('opens a lone $or as the group itself, nesting elements of several members as groups', () => {
    const root = sourceToBuilder(obj(['$or', arr(obj(['a', int(1)]), obj(['b', int(2)], ['c', int(3)]), obj())]));
    expect(root.match).toBe('$or');
    expect(root.children.map((child) => child.kind)).toEqual(['rule', 'group', 'source']);
    expect(builderToSource(root)).toBe('{ $or: [{ "a": { $eq: 1 } }, { $and: [{ "b": { $eq: 2 } }, { "c": { $eq: 3 } }] }, {}] }');
  });

  it.each([
    ['a regular expression', obj(['name', { type: 'regex', pattern: '^A', options: '' }]), '{ "name": RegExp("^A", "") }'],
    ['two operators on one field', obj(['a', obj(['$gt', int(1)], ['$lt', int(5)])]), '{ "a": {\n  "$gt": 1,\n  "$lt": 5\n} }'],
    ['a name with a $ segment', obj(['a.$b', int(1)]), '{ "a.$b": 1 }'],
    ['$exists with a number', obj(['x', obj(['$exists', int(1)])]), '{ "x": {\n  "$exists": 1\n} }'],
  ])('keeps %s as a source-only condition written back unchanged', (_, document, source) => {
    const root = sourceToBuilder(document);
    expect(root.children).toEqual([{ kind: 'source', source }]);
    expect(builderToSource(root)).toBe(source);
  });

  it('reads operators, missing, arrays and plain objects', () => {
    const root = sourceToBuilder(
      obj(
        ['a', obj(['$exists', { type: 'boolean', value: false }])],
        ['b', obj(['$in', arr(int(1), str('x'))])],
        ['c', obj(['k', int(1)])],
        ['d', { type: 'null' }],
        ['e', { type: 'double', value: -0 }],
      ),
    );
    expect(root.children.map((child) => (child.kind === 'rule' ? [child.operator, child.type, child.text] : child))).toEqual([
      ['missing', 'boolean', 'false'],
      ['$in', 'source', '[1, "x"]'],
      ['$eq', 'source', '{\n  "k": 1\n}'],
      ['$eq', 'null', ''],
      ['$eq', 'source', 'Double("-0")'],
    ]);
  });

  it('stops reading nested groups at depth 12', () => {
    let filter: BsonValue = obj(['x', int(1)]);
    for (let level = 0; level < 14; level++) filter = obj(['$and', arr(filter, obj(['y', int(level)]))]);
    let node: BuilderGroup = sourceToBuilder(filter);
    let groups = 1;
    while (node.children[0].kind === 'group') {
      node = node.children[0];
      groups++;
    }
    expect(groups).toBe(12);
    expect(node.children[0].kind).toBe('source');
  });

  it('writes empty groups, lone conditions and every rule operator', () => {
    expect(builderToSource(newGroup())).toBe('{}');
    expect(builderToSource({ ...newGroup('$or'), children: [newGroup()] })).toBe('{ $and: [] }');
    expect(builderToSource({ ...newGroup(), children: [rule({ text: 'x' })] })).toBe('{ "a": { $eq: "x" } }');
    const cases: [Partial<BuilderRule>, string][] = [
      [{ operator: 'contains', text: 'a.b' }, '{ "a": { $regex: "a\\\\.b" } }'],
      [{ operator: 'starts', text: '(x)*' }, '{ "a": { $regex: "^\\\\(x\\\\)\\\\*" } }'],
      [{ operator: '$exists' }, '{ "a": { $exists: true } }'],
      [{ operator: 'missing' }, '{ "a": { $exists: false } }'],
      [{ operator: '$in', type: 'source', text: '[1, 2]' }, '{ "a": { $in: [1, 2] } }'],
      [{ operator: '$lt', type: 'date', text: '2026-01-01T00:00:00Z' }, '{ "a": { $lt: ISODate("2026-01-01T00:00:00Z") } }'],
      [{ operator: '$ne', type: 'null' }, '{ "a": { $ne: null } }'],
      [{ field: 'say "hi"', type: 'long', text: '7' }, '{ "say \\"hi\\"": { $eq: Long("7") } }'],
    ];
    for (const [patch, source] of cases) expect(builderToSource(rule(patch))).toBe(source);
  });
});

describe('rules, chips and validation', () => {
  it('prefills a rule from a value in its own type', () => {
    setActiveLegacyUuidRepresentation('java');
    try {
      expect(newRule()).toEqual({ kind: 'rule', field: '', operator: '$eq', type: 'string', text: '', filled: false });
      const legacy = newRule('id', { type: 'legacyUuid', base64: 'ABEiM0RVZneImaq7zN3u/w==' });
      expect([legacy.type, legacy.text]).toEqual(['legacyUuid', 'JUUID("77665544-3322-1100-ffee-ddccbbaa9988")']);
      const date = newRule('d', { type: 'date', iso: '2026-01-02T03:04:05.000Z' });
      expect([date.type, date.text]).toEqual(['date', '2026-01-02T03:04:05.000Z']);
      const binary = newRule('b', { type: 'binary', subtype: 0, base64: 'AA==' });
      expect([binary.type, binary.text, binary.filled]).toEqual(['source', 'BinData(0, "AA==")', true]);
    } finally {
      setActiveLegacyUuidRepresentation('csharp');
    }
  });

  it.each([
    [{ operator: '$gte', type: 'int32', text: '18' } as const, 'a ≥ 18'],
    [{ operator: '$in', type: 'source', text: '[1]' } as const, 'a is one of [1]'],
    [{ operator: '$exists' } as const, 'a exists'],
    [{ operator: '$eq', type: 'null' } as const, 'a = null'],
    [{ field: '', filled: false } as const, 'Choose property = Choose value'],
    [{ operator: 'contains', text: 'x' } as const, 'a contains text "x"'],
  ])('describes %j as %j', (patch, text) => expect(describeRule(rule(patch))).toBe(text));

  it.each([
    ['a valid tree', { ...newGroup(), children: [rule({ text: 'x' }), { kind: 'source', source: '{ $x: 1 }' }] }, ''],
    [
      'an empty group below the root',
      { ...newGroup(), children: [rule({}), newGroup()] },
      'Add a condition to each group, or remove the empty group.',
    ],
    ['an empty root', newGroup(), ''],
    [
      'a field with a $ segment',
      rule({ field: 'a.$b' }),
      'Enter a property path (names containing dots or leading $ need Source mode).',
    ],
    ['an empty segment', rule({ field: 'a..b' }), 'Enter a property path (names containing dots or leading $ need Source mode).'],
    [
      'a rule without value',
      rule({ filled: false }),
      'Enter a value for each condition. An explicitly entered empty string is allowed.',
    ],
    ['an explicit empty string', rule({ text: '' }), ''],
    ['exists without value', rule({ operator: '$exists', filled: false }), ''],
    ['null without value', rule({ type: 'null', filled: false }), ''],
    ['a refused number', rule({ type: 'int32', text: '3.5' }), 'Error: Enter a whole number between -2147483648 and 2147483647.'],
  ] as const)('validates %s', (_, node, message) => expect(validateBuilder(node as never)).toBe(message));

  it('resolves the mode from the enabled ones', () => {
    expect(resolveFilterMode('chips', ['source', 'chips'])).toBe('chips');
    expect(resolveFilterMode('chips', ['visual', 'source'])).toBe('visual');
    expect(resolveFilterMode('visual', [])).toBe('source');
  });
});
