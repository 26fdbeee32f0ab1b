import { describe, expect, it } from 'vitest';
import { queryCompletions, type QueryCompletionOption, type QueryInputKind } from '../src/app/query/completion';
import { collectFieldPaths, type FieldCatalogue } from '../src/app/workspace/fieldCatalogue';
import { quoteQueryString, tokenizeQueryText, unescapeQueryString, usesDateShortcut } from '../src/app/query/tokenizer';
import type { BsonValue } from '../src/app/values/bsonValue';

const catalogue: FieldCatalogue = [
  { path: ['_id'], types: ['objectId'] },
  { path: ['address'], types: ['object'] },
  { path: ['address', 'city'], types: ['string'] },
  { path: ['age'], types: ['int32', 'double'] },
  { path: ['name'], types: ['string'] },
  { path: ['status'], types: ['date'] },
  { path: ['stock'], types: ['long'] },
];

/** Completion with the caret at "|" in the text. */
function complete(marked: string, kind: QueryInputKind = 'filter', explicit = true, fields = catalogue) {
  const caret = marked.indexOf('|');
  const text = marked.slice(0, caret) + marked.slice(caret + 1);
  return queryCompletions(text, caret, kind, fields, explicit);
}

const labels = (marked: string, kind: QueryInputKind = 'filter', explicit = true, fields = catalogue) =>
  complete(marked, kind, explicit, fields)?.options.map((option) => option.label);

/** The text and selection after applying the option with this label, caret and selection marked by | and ^. */
function apply(marked: string, label: string, kind: QueryInputKind = 'filter', fields = catalogue): string {
  const caret = marked.indexOf('|');
  const text = marked.slice(0, caret) + marked.slice(caret + 1);
  const result = queryCompletions(text, caret, kind, fields, true);
  const option = result?.options.find((item) => item.label === label);
  if (!result || !option) throw new Error(`no option ${label} in ${JSON.stringify(result?.options.map((o) => o.label))}`);
  const next = text.slice(0, result.from) + option.insert + text.slice(result.to);
  const anchor = result.from + (option.cursor ?? option.insert.length);
  const head = result.from + (option.selectionEnd ?? option.cursor ?? option.insert.length);
  return head === anchor
    ? next.slice(0, anchor) + '|' + next.slice(anchor)
    : next.slice(0, anchor) + '|' + next.slice(anchor, head) + '^' + next.slice(head);
}

describe('tokenizeQueryText', () => {
  it.each([
    ['{a: 1}', ['punct {', 'word a', 'punct :', 'word 1', 'punct }']],
    ['"a\\"b" \'c', ['string a"b closed', 'string c open']],
    ['x // note\ny', ['word x', 'comment', 'word y']],
    ['/* a */ b /* open', ['comment', 'word b', 'comment']],
    ['/a[/]\\/b/gi, c', ['regex', 'punct ,', 'word c']],
    ['ObjectId("x")', ['word ObjectId', 'punct (', 'string x closed', 'punct )']],
    ['#today\u00a0a\u2028b', ['word #today', 'word a', 'word b']],
    ['a"b', ['word a', 'string b open']],
  ])('%j', (text, expected) => {
    const shown = tokenizeQueryText(text).map((token) =>
      token.kind === 'string'
        ? `string ${token.text} ${token.closed ? 'closed' : 'open'}`
        : token.kind === 'comment' || token.kind === 'regex'
          ? token.kind
          : `${token.kind} ${token.text}`,
    );
    expect(shown).toEqual(expected);
  });

  it('keeps offsets of every token and stops after 10,000 tokens', () => {
    const tokens = tokenizeQueryText('{ "ab": /x/i }');
    expect(tokens.map((token) => [token.from, token.to])).toEqual([
      [0, 1],
      [2, 6],
      [6, 7],
      [8, 12],
      [13, 14],
    ]);
    expect(tokenizeQueryText('a,'.repeat(6000))).toHaveLength(10_000);
  });

  it.each([
    ['a\\nb\\tc', 'a\nb\tc'],
    ['\\\\u0041', '\\u0041'],
    ['\\u0041\\x', '\\u0041\\x'],
    ['\\\'\\"', '\'"'],
  ])('unescapes %j', (raw, expected) => expect(unescapeQueryString(raw)).toBe(expected));

  it.each([
    ['a"b', '"', '"a\\"b"'],
    ['a\'b"', "'", "'a\\'b\"'"],
    ['\\\n\r\t\b\f', '"', '"\\\\\\n\\r\\t\\b\\f"'],
  ] as const)('quotes %j in %s', (text, quote, expected) => expect(quoteQueryString(text, quote)).toBe(expected));

  it.each([
    ['{ d: #today }', true],
    ['{ d: { $gte: #Last7Days } }', true],
    ['{ d: "#today" }', false],
    ['{ d: 1 } // #today', false],
    ['{ tag: /#today/ }', false],
  ])('date shortcut in %j: %s', (text, expected) => expect(usesDateShortcut(text)).toBe(expected));
});

describe('collectFieldPaths', () => {
  const doc = (fields: Record<string, BsonValue>): BsonValue => ({
    type: 'object',
    fields: Object.entries(fields).map(([name, value]) => ({ name, value })),
  });
  const str = (value: string): BsonValue => ({ type: 'string', value });
  const int = (value: number): BsonValue => ({ type: 'int32', value });

  it('merges paths with their types in first-seen order, sorted, skipping names a filter cannot address', () => {
    const first = collectFieldPaths([
      doc({ b: int(1), 'a.b': int(1), $x: int(1), 'c\u0001': int(1), ['n'.repeat(257)]: int(1), a: doc({ z: str('') }) }),
    ]);
    const merged = collectFieldPaths([doc({ b: str('x'), tags: { type: 'array', values: [str('a'), doc({ k: int(1) })] } })], first);
    expect(merged).toEqual([
      { path: ['a'], types: ['object'] },
      { path: ['a', 'z'], types: ['string'] },
      { path: ['b'], types: ['int32', 'string'] },
      { path: ['tags'], types: ['array'] },
      { path: ['tags', 'k'], types: ['int32'] },
    ]);
    expect(first).toHaveLength(3);
  });

  it('keeps at most 512 entries from 600 distinct paths', () => {
    const wide = doc(Object.fromEntries(Array.from({ length: 600 }, (_, i) => [`f${String(i).padStart(3, '0')}`, int(i)])));
    const result = collectFieldPaths([wide]);
    expect(result).toHaveLength(512);
    expect(collectFieldPaths([wide], result)).toHaveLength(512);
  });

  it('stops at depth 8, 20 array elements, 100 documents, 4,000 visits and 512-character paths', () => {
    let deep: BsonValue = int(1);
    for (let level = 12; level >= 1; level--) deep = doc({ [`l${level}`]: deep });
    expect(collectFieldPaths([deep]).map((entry) => entry.path.length)).toEqual([1, 2, 3, 4, 5, 6, 7, 8, 9]);

    const elements = Array.from({ length: 30 }, (_, i) => doc({ [`e${i}`]: int(i) }));
    expect(collectFieldPaths([doc({ list: { type: 'array', values: elements } })])).toHaveLength(21);

    const many = Array.from({ length: 150 }, (_, i) => doc({ [`d${i}`]: int(i) }));
    expect(collectFieldPaths(many)).toHaveLength(100);

    const heavy = Array.from({ length: 100 }, (_, i) =>
      doc(Object.fromEntries(Array.from({ length: 50 }, (_, j) => [j < 5 ? `k${i}_${j}` : `same${j}`, int(j)]))),
    );
    // 4,000 visits cover 80 documents of 50 members: five new names in each.
    expect(collectFieldPaths(heavy).filter((entry) => entry.path[0].startsWith('k'))).toHaveLength(400);

    const long = 'x'.repeat(255);
    expect(collectFieldPaths([doc({ [long]: doc({ [long]: int(1) }) })]).map((entry) => entry.path.length)).toEqual([1, 2]);
    const longer = collectFieldPaths([doc({ [long]: doc({ [long]: doc({ a: int(1) }) }) })]);
    expect(longer.map((entry) => entry.path.length)).toEqual([1, 2]);
  });
});

describe('queryCompletions', () => {
  it('wraps key options for an empty filter in braces, with the caret before the closing brace', () => {
    const result = complete('|', 'filter', true, []);
    expect(result?.options.map((option) => option.label)).toEqual(['_id', '$and', '$or', '$nor', '$expr', '$text', '$comment']);
    expect(apply('|', '_id', 'filter', [])).toBe('{_id: |}');
    expect(apply('|', '$and', 'filter', [])).toBe('{$and: [{|}]}');
    expect(apply('|', '$text', 'filter', [])).toBe('{$text: { $search: "|" }}');
    expect(complete('|', 'filter', false)).toBeUndefined();
    expect(labels('st|', 'filter', false)).toEqual(['status', 'stock']);
    expect(apply('st|', 'status')).toBe('{status: |}');
  });

  it('offers the values that suit the types seen at the path first', () => {
    expect(labels('{status: |')?.slice(0, 5)).toEqual(['ISODate', 'Date', 'true', 'false', 'null']);
    expect(labels('{stock: |')?.slice(0, 2)).toEqual(['Long', 'true']);
    expect(labels('{ other: |')?.slice(0, 4)).toEqual(['true', 'false', 'null', 'ObjectId']);
    expect(labels('{status: |')).toHaveLength(40);
    expect(labels('{s: #last|')).toEqual([
      '#LastWeek',
      '#LastMonth',
      '#LastYear',
      '#Last1Hour',
      '#Last24Hours',
      '#Last7Days',
      '#Last30Days',
      '#Last90Days',
    ]);
    expect(complete('{s: #Last7|')?.options).toEqual([
      { label: '#Last7Days', detail: 'Ago: 7 days (rolling UTC offset)', insert: '#Last7Days' },
    ]);
    const details = (prefix: string) => complete(`{s: ${prefix}|`)?.options.map((option) => option.detail);
    expect(details('#LastW')).toEqual(['Start of last week (UTC, Monday)']);
    expect(details('#NextY')).toEqual(['Start of next year (UTC)']);
    expect(details('#Next1')).toEqual(['Ahead: 1 hour (rolling UTC offset)']);
    expect(labels('{s: #|')).toHaveLength(23);
  });

  it.each([
    ['{ObjectId: ', '{ a: Obj|', 'ObjectId', '{ a: ObjectId("|")'],
    ['Timestamp selects its first 0', '{ a: Tim|', 'Timestamp', '{ a: Timestamp(|0^, 0)'],
    ['MinKey ends after its parentheses', '{ a: Min|', 'MinKey', '{ a: MinKey()|'],
    ['before an existing (', '{ a: Obj| ("x") }', 'ObjectId', '{ a: ObjectId| ("x") }'],
    ['$exists selects its template', '{ a: {$ex|', '$exists', '{ a: {$exists: |true^'],
    ['GeoJSON type selects inside the quotes', '{ a: { $geometry: {t|', 'type', '{ a: { $geometry: {type: "|Point^"'],
    ['$box puts the caret in the first pair', '{ a: { $geoWithin: {$b|', '$box', '{ a: { $geoWithin: {$box: [[|], []]'],
    ['a colon already present', '{ na| : 1 }', 'name', '{ name : |1 }'],
    ['a dotted path is quoted', '{ add| }', 'address.city', '{ "address.city": | }'],
    ['a path relative to its object', '{ address: { c| } }', 'city', '{ address: { city: | } }'],
    ['a key in single quotes keeps its quote', "{ 'na|", 'name', "{ 'name': |"],
    ['a quoted field reference', "{$expr: {$eq: ['$a|", '$age', "{$expr: {$eq: ['$age'|"],
  ])('%s', (_, marked, label, expected) => expect(apply(marked, label)).toBe(expected));

  it.each([
    ['field operators after $', '{age: {$b|', ['$bitsAllSet', '$bitsAnySet', '$bitsAllClear', '$bitsAnyClear']],
    [
      'clause operators inside $and',
      '{$and: [{|',
      ['_id', 'address', 'address.city', 'age', 'name', 'status', 'stock', '$and', '$or', '$nor', '$expr', '$text', '$comment'],
    ],
    [
      'expression operators only inside $expr',
      '{$expr: {|',
      [
        '$eq',
        '$ne',
        '$gt',
        '$gte',
        '$lt',
        '$lte',
        '$and',
        '$or',
        '$not',
        '$in',
        '$add',
        '$subtract',
        '$multiply',
        '$divide',
        '$ifNull',
        '$cond',
        '$concat',
        '$size',
        '$toString',
        '$toDate',
        '$literal',
      ],
    ],
    [
      'clause then field operators inside $elemMatch',
      '{tags: {$elemMatch: {$n|',
      ['$nor', '$ne', '$nin', '$not', '$near', '$nearSphere'],
    ],
    ['the keys of $text', '{$text: {|', ['$search', '$language', '$caseSensitive', '$diacriticSensitive']],
    ['the keys of $near', '{a: {$near: {|', ['$geometry', '$minDistance', '$maxDistance']],
    [
      'field references with variables',
      "{$expr: {$eq: ['$|",
      ['$_id', '$address', '$address.city', '$age', '$name', '$status', '$stock', '$$ROOT', '$$CURRENT', '$$NOW'],
    ],
    ['flags for $exists', '{a: {$exists: |', ['true', 'false']],
    ['an array for $in', '{a: {$in: |', ['[]']],
    ['an array for an expression operator', '{$expr: {$add: |', ['[]']],
    ['nested conditions for $not', '{a: {$not: |', ['{}']],
    ['no member names in a nested $text', '{$text: {$s|', ['$search']],
  ])('%s', (_, marked, expected) => expect(labels(marked)).toEqual(expected));

  it.each([
    ['an unfinished string value', "{name: 'Jo|"],
    ['a closed string value', '{name: "Jo|"}'],
    ['a line comment', '{a: 1} // na|'],
    ['a block comment', '{ /* na| */ }'],
    ['a regular expression', '{ a: /x|y/ }'],
    ['a constructor argument', '{ a: ObjectId(|) }'],
    ['the outermost array', '[|'],
    ['text after a closed top level', '{} x|'],
    ['a typed string outside a reference', "{$expr: {$eq: ['a|"],
    ['nothing typed without asking', '{ a: |'],
  ])('offers nothing inside %s', (_, marked) => {
    const caret = marked.indexOf('|');
    const text = marked.slice(0, caret) + marked.slice(caret + 1);
    expect(queryCompletions(text, caret, 'filter', catalogue, !_.startsWith('nothing'))).toBeUndefined();
  });

  it('completes sort and projection values only directly inside the outer object', () => {
    const options = (marked: string, kind: QueryInputKind) =>
      complete(marked, kind)?.options.map((option: QueryCompletionOption) => `${option.label} ${option.detail}`);
    expect(options('{ age: |', 'sort')).toEqual(['1 Ascending', '-1 Descending']);
    expect(options('{ age: |', 'projection')).toEqual([
      '1 Include field',
      '0 Exclude field',
      'true Include field',
      'false Exclude field',
    ]);
    expect(labels('{ a|', 'sort')).toEqual(['address', 'address.city', 'age']);
    expect(apply('|', 'name', 'sort')).toBe('{name: |}');
    expect(complete('{ a: { b: |', 'sort')).toBeUndefined();
    expect(complete('{ a: [|', 'projection')).toBeUndefined();
  });

  it('gives up past 100,000 characters, outside the text and beyond 10,000 tokens', () => {
    const long = `{ a: "${'x'.repeat(100_000)}", |`;
    expect(complete(long)).toBeUndefined();
    expect(queryCompletions('{', 5, 'filter', catalogue, true)).toBeUndefined();
    const tokens = `{ ${'a: 1, '.repeat(2600)}|`;
    expect(complete(tokens)).toBeUndefined();
    expect(complete(`{ ${'a: 1, '.repeat(2400)}|`)?.options[0].label).toBe('_id');
  });

  it('offers every field operator after $ in a field condition', () => {
    const options = labels('{age: {$|');
    expect(options).toHaveLength(25);
    expect(options?.slice(0, 3)).toEqual(['$eq', '$ne', '$gt']);
  });

  it('keeps at most 40 options', () => {
    const wide = Array.from({ length: 60 }, (_, i) => ({ path: [`f${i}`], types: ['int32' as const] }));
    expect(complete('{|', 'filter', true, wide)?.options).toHaveLength(40);
  });
});
