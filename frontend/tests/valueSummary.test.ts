import { describe, expect, it } from 'vitest';
import type { BsonValue } from '../src/app/values/bsonValue';
import {
  clipText,
  defaultSummaryTemplate,
  isTemplateText,
  isValidSummaryTemplate,
  renderTemplate,
  summarizeObject,
  summarizeValue,
  templateFromPath,
  type TemplateLookup,
} from '../src/app/values/valueSummary';

const text = (value: string): BsonValue => ({ type: 'string', value });
const object = (fields: Record<string, BsonValue>): BsonValue => ({
  type: 'object',
  fields: Object.entries(fields).map(([name, value]) => ({ name, value })),
});
const lookupOf =
  (values: Record<string, BsonValue>): TemplateLookup =>
  (name) =>
    values[name];

describe('clipping text by characters', () => {
  it.each<[string, string, number, string]>([
    ['a short text', 'abc', 5, 'abc'],
    ['exactly the limit', 'abcde', 5, 'abcde'],
    ['one over', 'abcdef', 5, 'ab...'],
    ['astral characters count once', '😀😀😀😀😀', 5, '😀😀😀😀😀'],
    ['astral characters are never split', '😀😀😀😀😀😀', 5, '😀😀...'],
  ])('%s', (_, input, n, expected) => expect(clipText(input, n)).toBe(expected));
});

describe('one-line value summaries', () => {
  it.each<[string, BsonValue, string]>([
    ['negative zero', { type: 'double', value: -0 }, '-0'],
    ['binary of subtype 4', { type: 'binary', subtype: 4, base64: 'AAEC' }, 'subtype: 4 (0x04), base64: "AAEC"'],
    ['binary of subtype 128', { type: 'binary', subtype: 128, base64: 'AA==' }, 'subtype: 128 (0x80), base64: "AA=="'],
    ['timestamp', { type: 'timestamp', time: 5, increment: 2 }, 'time: 5, increment: 2'],
    ['regex', { type: 'regex', pattern: 'a.b', options: 'i' }, 'pattern: "a.b", options: "i"'],
    ['min key', { type: 'minKey' }, 'minKey'],
    ['array', { type: 'array', values: [{ type: 'null' }, { type: 'null' }] }, '2 items'],
  ])('%s', (_, value, expected) => expect(summarizeValue(value, { valueQuotes: 'always' }, 0)).toBe(expected));
});

describe('object summaries with the default template', () => {
  it.each<[string, BsonValue, string]>([
    ['a name and an id', object({ Name: text('Blue'), _id: { type: 'int32', value: 7 } }), '2 fields Blue (7)'],
    ['no id: the empty parentheses go', object({ Name: text('Blue') }), '1 fields Blue'],
    ['none of the named fields: the count alone', object({ a: text('x'), b: text('y'), c: text('z') }), '3 fields'],
    ['the first of two fields of one name', object({ Name: text('A'), Title: text('T'), Name2: text('B') }), '3 fields A T'],
  ])('%s', (_, value, expected) => expect(summarizeObject(value, {}, 0)).toBe(expected));

  it('falls back to the field count when the user template renders nothing', () => {
    expect(summarizeObject(object({ a: text('x') }), { objectSummaryTemplate: '({missing})' }, 0)).toBe('1 fields');
  });

  it('summarises anything other than an object as its value summary', () => {
    expect(summarizeObject({ type: 'int32', value: 3 }, {}, 0)).toBe('3');
  });

  it('keeps the default template the settings offer', () => {
    expect(defaultSummaryTemplate).toBe('{$fieldCount} fields {Name} {Title} {Description} ({_id})');
  });
});

describe('rendering display templates', () => {
  const render = (template: string, values: Record<string, BsonValue>, limit?: number) =>
    renderTemplate(template, lookupOf(values), {}, 0, limit);

  it.each<[string, string, Record<string, BsonValue>, string]>([
    ['both fields', '{Name} ({Code})', { Name: text('Blue'), Code: text('B1') }, 'Blue (B1)'],
    ['no Code: the name alone', '{Name} ({Code})', { Name: text('Blue') }, 'Blue'],
    ['neither: nothing', '{Name} ({Code})', {}, ''],
    ['a group with text stays', '{Name} (code {Code})', { Name: text('Blue') }, 'Blue (code )'],
    ['only text, white space collapsed', '  Order \t\n  total  ', {}, 'Order total'],
    ['a value of 100 characters', '{Note}', { Note: text('x'.repeat(100)) }, 'x'.repeat(77) + '...'],
    ['a line break as its escape', '{Note}', { Note: text('a\nb') }, 'a\\nb'],
    ['C1 controls as \\u escapes', '{Note}', { Note: text('a\u0085b\u007f') }, 'a\\u0085b\\u007f'],
    ['markup stays text', '<b>{Name}</b>', { Name: text('<i>x</i>') }, '<b><i>x</i></b>'],
    ['strings unquoted', '{Id}', { Id: { type: 'objectId', value: '0123456789abcdef01234567' } }, '0123456789abcdef01234567'],
    ['other values by their summary', '{Count}', { Count: { type: 'double', value: -0 } }, '-0'],
    ['quoted segments as one placeholder', '{["a}b"]["c"]}', { '["a}b"]["c"]': text('ok') }, 'ok'],
    ['a lone brace is text', 'a { b', {}, 'a { b'],
    ['an empty string is present, not missing', '({Name})', { Name: text('') }, '()'],
  ])('%s', (_, template, values, expected) => expect(render(template, values)).toBe(expected));

  it('clips to the limit, 300 unless told', () => {
    const long = Array.from({ length: 10 }, (_, index) => `{f${index}}`).join(' ');
    const values = Object.fromEntries(Array.from({ length: 10 }, (_, index) => [`f${index}`, text('y'.repeat(80))]));
    expect([...render(long, values)].length).toBe(300);
    expect(render(long, values, 20)).toBe('y'.repeat(17) + '...');
  });

  it('clips a binary payload before summarising it', () => {
    const binary: BsonValue = { type: 'binary', subtype: 0, base64: 'A'.repeat(200) };
    const rendered = render('{b}', { b: binary });
    expect([...rendered].length).toBe(80);
    expect(rendered.startsWith('subtype: 0 (0x00), base64: ')).toBe(true);
  });
});

describe('templates from paths and the template text check', () => {
  it.each<[string[], string]>([
    [['name'], '{name}'],
    [['profile', 'displayName'], '{profile.displayName}'],
    [['a[0]'], '{["a[0]"]}'],
    [['a', 'b"c'], '{["a"]["b\\"c"]}'],
    [['x\u0085'], '{["x\\u0085"]}'],
  ])('%j', (path, expected) => expect(templateFromPath(path)).toBe(expected));

  it.each<[string, unknown, number, boolean]>([
    ['512 characters', 'a'.repeat(512), 512, true],
    ['513 characters', 'a'.repeat(513), 512, false],
    ['512 astral characters', '😀'.repeat(512), 512, true],
    ['tabs and line breaks', 'a\tb\nc\r', 512, true],
    ['a bell', 'a\u0007', 512, false],
    ['a C1 control', 'a\u0090', 512, false],
    ['not text', 5, 512, false],
    ['8,192 characters as a display template', 'a'.repeat(8192), 8192, true],
  ])('%s', (_, value, maximum, expected) => expect(isTemplateText(value, maximum)).toBe(expected));

  it('checks the summary template with 512 characters', () => {
    expect(isValidSummaryTemplate('a'.repeat(513))).toBe(false);
  });
});
