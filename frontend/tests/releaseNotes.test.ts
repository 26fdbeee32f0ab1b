// The release-notes reader: headings, categories, highlights, paragraphs and
// continued list items; version order; and the embedded history itself.
import { describe, expect, it } from 'vitest';
import { compareVersions, parseChangelog, parseReleaseNotes, releaseCategoryKind } from '../src/app/updates/releaseNotes';
import { RELEASE_HISTORY } from '../src/app/updates/releaseHistory';
import { releaseHistory } from '../src/app/updates/VersionItem';

describe('parseReleaseNotes', () => {
  it('reads highlights, a later category and continued items', () => {
    const notes = parseReleaseNotes(
      '1.2.0',
      [
        'Faster imports and `$lookup` previews.',
        '',
        '### Highlights',
        '#### Faster imports',
        'Imports run in batches',
        'of a thousand.',
        '',
        'They can be stopped.',
        '- a list item inside highlights',
        '#### Previews',
        'See `$lookup` output.',
        '### Fixed',
        '- The grid no longer',
        '  jumps when scrolled.',
        '* Dates keep their zone.',
        'A closing remark.',
      ].join('\n'),
      '2026-03-01',
    );
    expect(notes).toEqual({
      version: '1.2.0',
      date: '2026-03-01',
      headline: 'Faster imports and `$lookup` previews.',
      highlights: [
        { title: 'Faster imports', body: 'Imports run in batches of a thousand.\n\nThey can be stopped.' },
        { title: 'Previews', body: 'See `$lookup` output.' },
      ],
      changes: [
        { category: 'Notes', text: 'a list item inside highlights' },
        { category: 'Fixed', text: 'The grid no longer jumps when scrolled.' },
        { category: 'Fixed', text: 'Dates keep their zone.' },
        { category: 'Fixed', text: 'A closing remark.' },
      ],
    });
  });

  const cases: Array<[string, string, { headline: string; changes: Array<{ category: string; text: string }> }]> = [
    ['empty text', '', { headline: '', changes: [] }],
    ['paragraph lines are joined', 'One\nline\r\nmore', { headline: 'One line more', changes: [] }],
    [
      'a second paragraph becomes a note',
      'First.\n\nSecond.',
      { headline: 'First.', changes: [{ category: 'Notes', text: 'Second.' }] },
    ],
    [
      'no headline after a change',
      '- Item\n\nLater text',
      {
        headline: '',
        changes: [
          { category: 'Notes', text: 'Item' },
          { category: 'Notes', text: 'Later text' },
        ],
      },
    ],
    ['no headline in another category', '### New\nA paragraph', { headline: '', changes: [{ category: 'New', text: 'A paragraph' }] }],
    [
      'an unindented line after an item is a paragraph of its own',
      '- Item\nplain',
      {
        headline: '',
        changes: [
          { category: 'Notes', text: 'Item' },
          { category: 'Notes', text: 'plain' },
        ],
      },
    ],
    [
      'an indented line while a paragraph is open joins the paragraph',
      '- Item\nplain\n  indented',
      {
        headline: '',
        changes: [
          { category: 'Notes', text: 'Item' },
          { category: 'Notes', text: 'plain indented' },
        ],
      },
    ],
    ['an article heading outside highlights is text', '#### Not an article', { headline: '#### Not an article', changes: [] }],
  ];
  it.each(cases)('%s', (_name, body, expected) => {
    const notes = parseReleaseNotes('1.0.0', body);
    expect({ headline: notes.headline, changes: notes.changes }).toEqual(expected);
    expect(notes.highlights).toEqual([]);
    expect('date' in notes).toBe(false);
  });
});

describe('parseChangelog', () => {
  it('splits at release headings only', () => {
    const releases = parseChangelog(
      [
        'Preamble that belongs to no release.',
        '## 2.0.0 — 2026-05-01   ',
        '- Two',
        '## 2.0 — 2026-04-01',
        '## 1.9.0 - 2026-03-01',
        '## 1.10.0 — 2026-04-15\r',
        '- Ten',
      ].join('\n'),
    );
    expect(releases.map((release) => [release.version, release.date, release.changes.map((c) => c.text)])).toEqual([
      // Headings without three numbers or without the em dash are body text.
      ['2.0.0', '2026-05-01', ['Two', '## 2.0 — 2026-04-01 ## 1.9.0 - 2026-03-01']],
      ['1.10.0', '2026-04-15', ['Ten']],
    ]);
  });

  it('reads the embedded history: every release has notes, newest first', () => {
    const headings = RELEASE_HISTORY.match(/^## /gm) ?? [];
    expect(releaseHistory.length).toBe(headings.length);
    expect(releaseHistory.length).toBeGreaterThan(0);
    for (const release of releaseHistory) {
      expect(release.headline !== '' || release.changes.length > 0).toBe(true);
      expect(release.date).toMatch(/^\d{4}-\d{2}-\d{2}$/);
    }
    const versions = releaseHistory.map((release) => release.version);
    expect([...versions].sort((a, b) => compareVersions(b, a))).toEqual(versions);
  });
});

describe('compareVersions', () => {
  const cases: Array<[string, string, number]> = [
    ['1.2.3', '1.2.3', 0],
    ['v1.2.3', '1.2.3', 0],
    ['vv1.2.3', '1.2.3', -1],
    ['1.2.3-rc1', '1.2.3', 0],
    ['1.10.0', '1.9.9', 1],
    ['1.9.9', '1.10.0', -1],
    ['1.x.5', '1.0.5', 0],
    ['1.2', '1.2.0', 0],
    ['2', '1.99.99', 1],
    ['0.7.0', '0.7.1', -1],
    ['1.2.3.9', '1.2.3', 0],
  ];
  it.each(cases)('%s against %s', (a, b, sign) => {
    expect(Math.sign(compareVersions(a, b))).toBe(sign);
  });
});

describe('releaseCategoryKind', () => {
  const cases: Array<[string, string]> = [
    ['New', 'new'],
    ['Added', 'new'],
    ['Improved', 'improved'],
    ['Fixes', 'fix'],
    ['Fixed', 'fix'],
    ['Security', 'security'],
    ['Notes', 'note'],
    ['fixed', 'note'],
    ['Highlights', 'note'],
  ];
  it.each(cases)('%s is %s', (category, kind) => {
    expect(releaseCategoryKind(category)).toBe(kind);
  });
});
