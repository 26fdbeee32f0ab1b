// The query tab's pager texts, page-size rule, column choice and the grid's
// drawn rows. jsdom lays nothing out, so the grid's heights here are the
// estimates; the real window measures them (see the e2e and bench runs).
import { cleanup, fireEvent, render } from '@solidjs/testing-library';
import { afterEach, beforeAll, describe, expect, it } from 'vitest';
import { ResultGrid } from '../src/app/results/ResultGrid';
import { orderedColumns, rowNumberWidth, shownColumns, visibleRows } from '../src/app/results/gridLayout';
import { NO_MATCH_TEXT, NO_MORE_TEXT, firstRow, positionText, showsSortNote, type PagerRun } from '../src/app/results/pager';
import { pageSize } from '../src/app/results/QueryTab';
import type { BsonValue } from '../src/app/values/bsonValue';
import { fieldColumn } from '../src/app/workspace/storedWorkspace';

beforeAll(() => {
  Element.prototype.scrollIntoView ??= function scrollIntoView() {};
  globalThis.ResizeObserver ??= class {
    observe() {}
    unobserve() {}
    disconnect() {}
  } as unknown as typeof ResizeObserver;
});
afterEach(() => {
  cleanup();
  document.body.innerHTML = '';
});

const doc = (...names: string[]): BsonValue => ({
  type: 'object',
  fields: names.map((name, index) => ({ name, value: { type: 'int32', value: index } })),
});
const docs = (count: number): BsonValue[] =>
  Array.from({ length: count }, (_, index) => ({
    type: 'object',
    fields: [
      { name: '_id', value: { type: 'int32', value: index } },
      { name: 'name', value: { type: 'string', value: `<b>n${index}</b>` } },
    ],
  }));

const run = (shown: number, position: PagerRun['position'], total?: number | null, loading = false): PagerRun => ({
  limit: 25,
  budgetMib: 128,
  loading,
  position,
  total,
  result: { documents: Array.from({ length: shown }) },
});

describe('pager', () => {
  it.each([
    ['first page, counted', run(25, { fromEnd: false, skip: 0 }, 60), '1–25 of 60', 1],
    ['second page, counting', run(25, { fromEnd: false, skip: 25 }), '26–50 of …', 26],
    ['count ran out of time', run(25, { fromEnd: false, skip: 0 }, null), '1–25 of many', 1],
    ['from the end, total known', run(10, { fromEnd: true, skip: 0 }, 60), '51–60 of 60', 51],
    ['from the end, unknown total', run(25, { fromEnd: true, skip: 0 }, null), 'Last 25 documents', undefined],
    ['from the end, skipped, unknown', run(25, { fromEnd: true, skip: 25 }, null), '25 documents, 25 before the end', undefined],
    ['nothing on a later page', run(0, { fromEnd: false, skip: 25 }, 25), NO_MORE_TEXT, 26],
    ['nothing from the end', run(0, { fromEnd: true, skip: 0 }, null), NO_MORE_TEXT, undefined],
    ['nothing on the first page', run(0, { fromEnd: false, skip: 0 }, 0), NO_MATCH_TEXT, 1],
    ['loading', run(3, { fromEnd: false, skip: 0 }, undefined, true), 'Loading… 3 of up to 25 documents (128 MB max)', 1],
  ])('%s', (_, given, text, first) => {
    expect(positionText(given)).toBe(text);
    expect(firstRow(given)).toBe(first);
  });

  it.each([
    ['{ }', false],
    ['{}', false],
    ['{_id: -1}', false],
    ['{ a: 1, _id: 1 }', false],
    ['{"a": 1}', true],
    ['{ _idx: 1 }', true],
    [undefined, false],
  ])('sort note for %s', (sort, shown) => expect(showsSortNote(sort)).toBe(shown));

  it.each([
    ['0', undefined],
    ['10001', undefined],
    ['2.5', undefined],
    ['', undefined],
    ['-3', undefined],
    ['1', 1],
    ['10000', 10000],
  ])('page size %j stores %s', (text, stored) => expect(pageSize(text)).toBe(stored));
});

describe('columns', () => {
  const page = [doc('_id', 'a', 'b'), doc('_id', 'c', 'a', 'd', 'e', 'f')];
  it.each([
    ['first fields seen, up to four', [], ['a', 'b', 'c', 'd']],
    ['pinned first, then candidates', ['e'], ['e', 'a', 'b', 'c']],
    ['four pinned leave no candidate', ['f', 'e', 'd', 'c'], ['f', 'e', 'd', 'c']],
    ['a pinned _id is not a column', ['_id'], ['a', 'b', 'c', 'd']],
  ])('%s', (_, pinned, expected) => expect(shownColumns(page, pinned.map(fieldColumn))).toEqual(expected));

  it('keeps a stored order and ignores unknown ids', () => {
    expect(orderedColumns(['a', 'b', 'c'], ['field:c', 'field:zz', 'field:a'])).toEqual(['c', 'a', 'b']);
    expect(orderedColumns(['a', 'b'], undefined)).toEqual(['a', 'b']);
  });

  it.each([
    [25, 'max(64px, calc(2ch + 44px))'],
    [10000, 'max(64px, calc(5ch + 44px))'],
  ])('row-number width for %i rows', (last, width) => expect(rowNumberWidth(last)).toBe(width));
});

describe('visible rows', () => {
  const heights = Array.from({ length: 10_000 }, () => 36);
  it.each([
    ['top', 0, { start: 0, end: 22, before: 0 }],
    ['middle', 36 * 5000, { start: 4995, end: 5022, before: 36 * 4995 }],
    ['bottom', 36 * 10_000 - 600, { start: 9978, end: 10_000, before: 36 * 9978 }],
  ])('%s', (_, top, expected) => {
    const range = visibleRows(heights, top, 600);
    expect(range).toMatchObject(expected);
    expect(range.before + range.after + (range.end - range.start) * 36).toBe(36 * 10_000);
  });
});

describe('result grid', () => {
  const grid = (documents: BsonValue[], widths: Record<string, number> = {}) => {
    const resized: [string, number][] = [];
    const view = render(() => (
      <ResultGrid
        documents={documents}
        firstRow={1}
        columns={['name']}
        widths={(name) => widths[name]}
        expansion={new Map()}
        heights={new Map()}
        onResize={(name, width) => resized.push([name, width])}
      />
    ));
    return { ...view, resized };
  };
  const drawn = (container: HTMLElement) => container.querySelectorAll('[data-row-index]').length;

  it.each([
    [100, 100],
    [101, 22],
    [10_000, 22],
  ])('%i documents draw %i rows', (count, rows) => {
    const { container } = grid(docs(count));
    expect(drawn(container)).toBe(rows);
  });

  it('shows markup as text and absent fields as absent', () => {
    const { container } = grid([...docs(1), doc('_id')]);
    const cells = [...container.querySelectorAll('.result-cell')].map((cell) => cell.textContent);
    expect(cells).toEqual(['0', '<b>n0</b>', '0', '(absent)']);
    expect(container.querySelector('b')).toBeNull();
  });

  it('moves by keys, opens rows into the tree and closes them', async () => {
    const { container } = grid(docs(3));
    const row = (index: number) => container.querySelector<HTMLElement>(`[data-row-index="${index}"]`)!;
    row(0).focus();
    fireEvent.keyDown(row(0), { key: 'ArrowDown' });
    expect(document.activeElement).toBe(row(1));
    fireEvent.keyDown(row(1), { key: 'End' });
    expect(document.activeElement).toBe(row(2));
    fireEvent.keyDown(row(2), { key: 'ArrowRight' });
    expect(row(2).getAttribute('aria-expanded')).toBe('true');
    expect(container.querySelector('.result-tree-row [data-bson-row]')).not.toBeNull();
    fireEvent.keyDown(row(2), { key: 'ArrowLeft' });
    expect(row(2).getAttribute('aria-expanded')).toBe('false');
    fireEvent.keyDown(row(2), { key: 'F10', shiftKey: true });
    expect(document.querySelector('[role="menu"]')?.getAttribute('aria-label')).toBe('Document actions');
  });

  it.each([
    ['ArrowRight', 260, [['name', 270]]],
    ['ArrowLeft', 260, [['name', 250]]],
    ['Home', 260, [['name', 80]]],
    ['End', 260, [['name', 800]]],
    ['End', 800, []],
    ['ArrowLeft', 80, []],
  ])('resizes by %s from %i', (key, width, reports) => {
    const { container, resized } = grid(docs(1), { name: width });
    fireEvent.keyDown(container.querySelector('[role="separator"]')!, { key });
    expect(resized).toEqual(reports);
  });
});
