import { describe, expect, it } from 'vitest';
import { mergeThemeFiles, parseCustomTheme } from '../src/app/theme/customThemes';
import { themePalette } from '../src/app/theme/themePalette';

const base = { version: 1, id: 'sea', name: 'Sea', scheme: 'light', colors: {} };
const text = (change: Record<string, unknown> = {}) => JSON.stringify({ ...base, ...change });
const failure = (content: string) => {
  try {
    parseCustomTheme(content);
  } catch (error) {
    return (error as Error).message;
  }
  return 'accepted';
};

describe('parseCustomTheme', () => {
  it('checks the text in order and names the first failure', () => {
    const cases: Array<[string, string]> = [
      [text(), 'accepted'],
      [text({ extra: 1 }), 'Invalid theme metadata (expected version 1, id, name and dark/light scheme).'],
      [JSON.stringify([base]), 'Invalid theme metadata (expected version 1, id, name and dark/light scheme).'],
      ['null', 'Invalid theme metadata (expected version 1, id, name and dark/light scheme).'],
      [text({ version: 2 }), 'Invalid theme metadata (expected version 1, id, name and dark/light scheme).'],
      [text({ version: '1' }), 'Invalid theme metadata (expected version 1, id, name and dark/light scheme).'],
      [text({ id: 'Sea' }), 'Invalid theme metadata (expected version 1, id, name and dark/light scheme).'],
      [text({ id: '-sea' }), 'Invalid theme metadata (expected version 1, id, name and dark/light scheme).'],
      [text({ id: 'a'.repeat(65) }), 'Invalid theme metadata (expected version 1, id, name and dark/light scheme).'],
      [text({ id: 'a'.repeat(64) }), 'accepted'],
      [text({ id: 'sea-2' }), 'accepted'],
      [text({ id: '' }), 'Invalid theme metadata (expected version 1, id, name and dark/light scheme).'],
      [text({ name: '   ' }), 'Invalid theme metadata (expected version 1, id, name and dark/light scheme).'],
      [text({ name: 'x'.repeat(81) }), 'Invalid theme metadata (expected version 1, id, name and dark/light scheme).'],
      [text({ name: 'é'.repeat(80) }), 'accepted'],
      [text({ name: 'tab\there' }), 'Invalid theme metadata (expected version 1, id, name and dark/light scheme).'],
      [text({ name: 'del\u007f' }), 'Invalid theme metadata (expected version 1, id, name and dark/light scheme).'],
      [text({ scheme: 'Dark' }), 'Invalid theme metadata (expected version 1, id, name and dark/light scheme).'],
      // The metadata is checked before the colours.
      [
        text({ scheme: 'grey', colors: { nope: '#000000' } }),
        'Invalid theme metadata (expected version 1, id, name and dark/light scheme).',
      ],
      [text({ colors: undefined }), 'Unknown colour role or invalid colour; use #RRGGBB or #RRGGBBAA.'],
      [text({ colors: [] }), 'Unknown colour role or invalid colour; use #RRGGBB or #RRGGBBAA.'],
      [text({ colors: { background: '#12345' } }), 'Unknown colour role or invalid colour; use #RRGGBB or #RRGGBBAA.'],
      [text({ colors: { unknownRole: '#123456' } }), 'Unknown colour role or invalid colour; use #RRGGBB or #RRGGBBAA.'],
      [text({ colors: { toString: '#123456' } }), 'Unknown colour role or invalid colour; use #RRGGBB or #RRGGBBAA.'],
      [text({ colors: { background: '#AbCdEf80' } }), 'accepted'],
      // The colours are checked before the value colours.
      [
        text({ colors: { background: 'red' }, valueColors: { nope: 1 } }),
        'Unknown colour role or invalid colour; use #RRGGBB or #RRGGBBAA.',
      ],
      [text({ valueColors: { string: '#12345678' } }), 'Invalid BSON value colours; use #RRGGBB.'],
      [text({ valueColors: { csUuid: '#123456' } }), 'Invalid BSON value colours; use #RRGGBB.'],
      [text({ valueColors: null }), 'Invalid BSON value colours; use #RRGGBB.'],
      [text({ valueColors: { legacyUuid: '#123456', string: '#ABCDEF' } }), 'accepted'],
    ];
    for (const [content, expected] of cases) expect(failure(content), content).toBe(expected);
    // A syntax error keeps the reader's own message.
    expect(failure('{"version": 1,')).not.toBe('accepted');
    expect(failure('{"version": 1,')).not.toBe('Invalid theme metadata (expected version 1, id, name and dark/light scheme).');
  });

  it('lays the file over the built-in theme of its scheme', () => {
    const light = parseCustomTheme(text({ name: '  Sea  ', colors: { background: '#fafafa' } }));
    const lightBase = themePalette[1];
    expect(light.id).toBe('custom:sea');
    expect(light.name).toBe('Sea');
    expect(light.scheme).toBe('light');
    expect(light.custom).toBe(true);
    expect(light.colors).toEqual({ ...lightBase.colors, background: '#fafafa' });
    expect(Object.keys(light.colors)).toEqual(Object.keys(lightBase.colors));
    expect(light.valueColors).toEqual(lightBase.valueColors);

    const dark = parseCustomTheme(JSON.stringify({ ...base, scheme: 'dark', valueColors: { string: '#010203' } }));
    expect(dark.scheme).toBe('dark');
    expect(dark.colors).toEqual(themePalette[0].colors);
    expect(dark.valueColors).toEqual({ ...themePalette[0].valueColors, string: '#010203' });
  });
});

describe('mergeThemeFiles', () => {
  it('keeps the built-in themes first, then the files in name order, the first file of an id winning', () => {
    const theme = (id: string, name = id) => JSON.stringify({ ...base, id, name });
    const merged = mergeThemeFiles({
      directory: '/themes',
      errors: ['huge.json: theme files must be at most 64 KiB.'],
      files: [
        { name: 'b.json', content: theme('same', 'Second') },
        { name: 'a.json', content: theme('same', 'First') },
        { name: 'Z.json', content: theme('upper') },
        { name: 'broken.json', content: '{' },
        { name: 'bad.json', content: text({ colors: { nope: '#000000' } }) },
        { name: 'ä.json', content: theme('umlaut') },
      ],
    });
    expect(merged.themes.map((t) => t.id)).toEqual([...themePalette.map((t) => t.id), 'custom:upper', 'custom:same', 'custom:umlaut']);
    expect(merged.themes.find((t) => t.id === 'custom:same')?.name).toBe('First');
    expect(merged.errors[0]).toBe('huge.json: theme files must be at most 64 KiB.');
    // "b.json" sorts before "bad.json": "." before "a".
    expect(merged.errors[1]).toBe('b.json: Duplicate theme id same.');
    expect(merged.errors[2]).toBe(`bad.json: Unknown colour role or invalid colour; use #RRGGBB or #RRGGBBAA.`);
    expect(merged.errors[3]).toMatch(/^broken\.json: ./);
    expect(merged.errors).toHaveLength(4);
  });

  it('orders names by UTF-16 code units', () => {
    // By code points U+FF21 comes first; by UTF-16 code units the emoji's
    // high surrogate (0xD83D) sorts before 0xFF21.
    const merged = mergeThemeFiles({
      directory: '',
      errors: [],
      files: [
        { name: '\uFF21.json', content: JSON.stringify({ ...base, id: 'dup', name: 'Wide' }) },
        { name: '\u{1F600}.json', content: JSON.stringify({ ...base, id: 'dup', name: 'Emoji' }) },
      ],
    });
    expect(merged.themes.at(-1)?.name).toBe('Emoji');
    expect(merged.errors).toEqual(['\uFF21.json: Duplicate theme id dup.']);
  });
});
