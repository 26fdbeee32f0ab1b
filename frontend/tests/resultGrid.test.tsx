// The query tab's pager texts, page-size rule, column choice and the grid's
// drawn rows. jsdom lays nothing out, so the grid's heights here are the
// estimates; the real window measures them (see the e2e and bench runs).
import { cleanup, fireEvent, render, screen, waitFor } from '@solidjs/testing-library';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { createSignal } from 'solid-js';
import { ResultGrid, droppedOrder, type ResultGridProps } from '../src/app/results/ResultGrid';
import type { UserSettings } from '../src/app/settings/UserSettings';
import { QUERY_CONDITION_DRAG_TYPE } from '../src/app/values/queryConditionDrag';
import { ValueDisplayProvider } from '../src/app/values/ValueDisplay';
import { orderedColumns, rowNumberWidth, shownColumns, visibleRows } from '../src/app/results/gridLayout';
import {
  cutShort,
  cutShortText,
  firstRow,
  positionText,
  shortPage,
  shortPageText,
  showsSortNote,
  type PagerRun,
} from '../src/app/results/pager';
import { pageSize } from '../src/app/results/QueryTab';
import type { BsonValue } from '../src/app/values/bsonValue';
import { fieldColumn } from '../src/app/workspace/storedWorkspace';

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
    ['count failed', { ...run(25, { fromEnd: false, skip: 25 }, null), countFailure: 'could not count' }, '26–50', 26],
    ['from the end, total known', run(10, { fromEnd: true, skip: 0 }, 60), '51–60 of 60', 51],
    ['from the end, unknown total', run(25, { fromEnd: true, skip: 0 }, null), 'Last 25 documents', undefined],
    ['from the end, skipped, unknown', run(25, { fromEnd: true, skip: 25 }, null), '25 documents, 25 before the end', undefined],
    ['nothing on a later page', run(0, { fromEnd: false, skip: 25 }, 25), 'No more documents.', 26],
    ['nothing from the end', run(0, { fromEnd: true, skip: 0 }, null), 'No more documents.', undefined],
    ['nothing on the first page', run(0, { fromEnd: false, skip: 0 }, 0), 'No documents match.', 1],
    ['loading', run(3, { fromEnd: false, skip: 0 }, undefined, true), 'Loading… 3 of up to 25 documents (128 MB max)', 1],
  ])('%s', (_, given, text, first) => {
    expect(positionText(given)).toBe(text);
    expect(firstRow(given)).toBe(first);
  });

  // A page the server ended before the count says it should have: never "No documents match.".
  const ended = (shown: number, skip: number, total: number | null, at: number, status?: PagerRun['status']): PagerRun => ({
    ...run(shown, { fromEnd: false, skip }, total),
    serverEndedAt: at,
    status,
  });
  it.each([
    ['nothing, while 3 match', ended(0, 0, 3, 0), '0 of 3', { shown: 0, expected: 3 }],
    ['10 of a page of 25, while 60 match', ended(10, 0, 60, 10), '1–10 of 60', { shown: 10, expected: 25 }],
    ['a second page short of the total', ended(5, 25, 40, 5), '26–30 of 40', { shown: 5, expected: 15 }],
    ['a whole last page', ended(10, 50, 60, 10), '51–60 of 60', undefined],
    ['a whole page, one row deleted since', ended(24, 0, 60, 25), '1–24 of 60', undefined],
    ['nothing, and nothing matches', ended(0, 0, 0, 0), 'No documents match.', undefined],
    ['nothing, count out of time', ended(0, 0, null, 0), 'No documents match.', undefined],
    ['stopped by the byte budget', ended(3, 0, 60, 3, 'byte-limit'), '1–3 of 60', undefined],
    ['a page not ended by the server', run(0, { fromEnd: false, skip: 0 }, 3), 'No documents match.', undefined],
  ])('a page the server ended: %s', (_, given, text, cut) => {
    expect(positionText(given)).toBe(text);
    expect(cutShort(given)).toEqual(cut);
  });

  // A page that ended short of a total counted before it is counted again;
  // the count made after the page tells a shrunk collection from a cut read.
  const recounted = (shown: number, skip: number, total: number | null | undefined, from: number): PagerRun => ({
    ...ended(shown, skip, null, shown),
    total,
    recountedFrom: from,
  });
  it.each([
    [
      'the last page, five deleted',
      recounted(20, 275, 295, 300),
      '276–295 of 295',
      { kind: 'changed', shown: 20, expected: 25, counted: 300, total: 295 },
    ],
    [
      'past the end, thirty deleted',
      recounted(0, 275, 265, 295),
      'No more documents.',
      { kind: 'changed', shown: 0, expected: 20, counted: 295, total: 265 },
    ],
    [
      'the count after it still says more: cut',
      recounted(20, 275, 300, 300),
      '276–295 of 300',
      { kind: 'cut', shown: 20, expected: 25, total: 300 },
    ],
    ['counting again', recounted(20, 275, undefined, 300), '276–295 of …', undefined],
    ['counted again out of time', recounted(20, 275, null, 300), '276–295 of many', undefined],
    ['never counted again: cut', ended(20, 275, 300, 20), '276–295 of 300', { kind: 'cut', shown: 20, expected: 25, total: 300 }],
  ])('a page short of an earlier count: %s', (_, given, text, short) => {
    expect(positionText(given)).toBe(text);
    expect(shortPage(given)).toEqual(short);
  });

  it('says a short page may come from a changed collection, not from the server', () => {
    expect(shortPageText({ kind: 'changed', shown: 20, expected: 25, counted: 30000, total: 29995 })).toBe(
      'This page ended after 20 of the 25 documents that the count of 30,000 expected: the collection may have changed since it was counted. Counted again, 29,995 match the filter.',
    );
    expect(shortPageText({ kind: 'cut', shown: 0, expected: 25, total: 948 })).toBe(cutShortText(0, 25, 948));
  });

  it('says why a cut page is short', () => {
    expect(cutShortText(0, 25, 948)).toBe(
      'The server ended this page after 0 of 25 documents, although 948 match the filter: it may have stopped the query at its 5-second time limit. Next continues after the last document shown; narrow the filter or sort by an indexed field to read whole pages.',
    );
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

  it('takes candidates from the first 100 documents only', () => {
    const page = [...Array.from({ length: 100 }, () => doc('_id', 'a')), doc('_id', 'late')];
    expect(shownColumns(page, [])).toEqual(['a']);
    expect(shownColumns([doc('_id', 'a', 'a', 'b')], [fieldColumn('b')])).toEqual(['b', 'a']);
  });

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
    // Rows of an estimated 30 px fill the first view before any is measured.
    [101, 25],
    [10_000, 25],
  ])('%i documents draw %i rows', (count, rows) => {
    const { container } = grid(docs(count));
    expect(drawn(container)).toBe(rows);
  });

  it('shows markup as text and absent fields as absent', () => {
    const { container } = grid([...docs(1), doc('_id')]);
    // A cell's tooltip is worked out when it takes the focus (or the pointer).
    const cells = [...container.querySelectorAll<HTMLElement>('.result-cell')].map((cell) => {
      cell.focus();
      return [cell.textContent, cell.getAttribute('title')];
    });
    expect(cells).toEqual([
      ['int32 0', 'int32: 0'],
      ['string <b>n0</b>', 'string: <b>n0</b>'],
      ['int32 0', 'int32: 0'],
      ['missing (absent)', 'missing'],
    ]);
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
    // Without editing the row has no menu of its own; its cells do.
    fireEvent.keyDown(row(2), { key: 'F10', shiftKey: true });
    expect(document.querySelector('[role="menu"]')).toBeNull();
    const cell = row(2).querySelector<HTMLElement>('.result-cell')!;
    fireEvent.click(cell);
    expect(document.activeElement).toBe(cell);
    fireEvent.keyDown(cell, { key: 'F10', shiftKey: true });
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
    fireEvent.keyDown(container.querySelector('[aria-label="Resize name"]')!, { key });
    expect(resized).toEqual(reports);
  });
});

describe('headers and cells', () => {
  const str = (value: string): BsonValue => ({ type: 'string', value });
  const object = (...fields: [string, BsonValue][]): BsonValue => ({
    type: 'object',
    fields: fields.map(([name, value]) => ({ name, value })),
  });
  const row = object(
    ['_id', { type: 'int32', value: 1 }],
    ['a', str('first')],
    ['a', str('second')],
    ['when', { type: 'date', iso: '2024-01-02T03:04:05Z' }],
    ['maker', object(['Name', str('Blue')], ['_id', { type: 'int32', value: 7 }])],
    ['customerId', { type: 'int32', value: 7 }],
  );

  function mount(props: Partial<ResultGridProps> = {}, settings: Partial<UserSettings> = {}) {
    const [current] = createSignal(settings as UserSettings);
    const layouts: string[][] = [];
    const view = render(() => (
      <ValueDisplayProvider settings={current} onJsonFormatChange={() => {}}>
        <ResultGrid
          documents={[row]}
          firstRow={1}
          columns={['a', 'when', 'maker', 'customerId']}
          widths={() => undefined}
          expansion={new Map()}
          heights={new Map()}
          onResize={() => {}}
          onLayout={(order) => layouts.push(order)}
          {...props}
        />
      </ValueDisplayProvider>
    ));
    return { ...view, layouts };
  }
  const header = (name: string) => document.querySelector<HTMLElement>(`th[data-column="field:${name}"]`)!;
  const cell = (name: string) => {
    const index = [...document.querySelectorAll('th[data-column]')].indexOf(header(name));
    return document.querySelectorAll<HTMLElement>('.result-row td')[index + 1];
  };
  const menuEntries = () =>
    [...document.querySelectorAll('[role="menu"] [role="menuitem"], [role="menu"] [role="separator"]')].map((entry) =>
      entry.getAttribute('role') === 'separator' ? '—' : entry.textContent,
    );

  it('shows the first field of a name, with tooltips in the summary rules', () => {
    mount({}, { objectSummaryTemplate: '{Name} #{_id}', dateFormat: 'iso' } as Partial<UserSettings>);
    expect(cell('a').textContent).toBe('string first');
    for (const name of ['a', 'maker', 'when']) fireEvent.mouseOver(cell(name));
    expect(cell('a').title).toBe('string: first');
    // Objects follow the user's summary template, other types the defaults.
    expect(cell('maker').title).toBe('object: Blue #7');
    expect(cell('when').title).toMatch(/^date: /);
    expect(header('a').title).toBe('a: drag to reorder or add a query condition; context menu for keyboard actions');
  });

  it.each([
    ['a', { 'text/plain': 'field:a', [QUERY_CONDITION_DRAG_TYPE]: '{"field":"a"}' }, 'copyMove'],
    ['a.b', { 'text/plain': 'field:a.b' }, 'move'],
    ['$x', { 'text/plain': 'field:$x' }, 'move'],
  ])('a heading drag of %s carries the column id and, for plain names, a condition', (name, payload, effect) => {
    mount({ columns: [name] });
    const data: Record<string, string> = {};
    const transfer = { setData: (type: string, text: string) => (data[type] = text), effectAllowed: 'none' };
    fireEvent.dragStart(header(name), { dataTransfer: transfer });
    expect([data, transfer.effectAllowed]).toEqual([payload, effect]);
  });

  it.each([
    ['a onto customerId (right)', 'field:a', 'customerId', ['when', 'maker', 'customerId', 'a']],
    ['customerId onto a (left)', 'field:customerId', 'a', ['customerId', 'a', 'when', 'maker']],
    ['when onto maker', 'field:when', 'maker', ['a', 'maker', 'when', 'customerId']],
    ['onto itself', 'field:a', 'a', undefined],
    ['an unknown id', 'field:zz', 'a', undefined],
    ['not a column id', 'zz', 'a', undefined],
  ])('dropping %s', (_, id, target, order) => {
    const { layouts } = mount();
    const transfer = { types: ['text/plain'], getData: () => id, dropEffect: 'none' };
    fireEvent.dragOver(header(target), { dataTransfer: transfer });
    expect(transfer.dropEffect).toBe('move');
    fireEvent.drop(header(target), { dataTransfer: transfer });
    expect(layouts).toEqual(order ? [order.map((name) => `field:${name}`)] : []);
  });

  it('keeps an order unchanged for targets outside the columns', () => {
    expect(droppedOrder(['a', 'b'], 'c', 0)).toBeUndefined();
    expect(droppedOrder(['a', 'b'], 'a', 2)).toBeUndefined();
  });

  it('moves a column from its heading menu, and offers unpinning a pinned column', () => {
    const toggled = vi.fn();
    const { layouts } = mount({ pinned: (name) => name === 'when', onToggleField: toggled });
    fireEvent.keyDown(header('a'), { key: 'F10', shiftKey: true });
    expect(document.querySelector('[role="menu"]')!.getAttribute('aria-label')).toBe('Reorder column');
    const [left, right] = document.querySelectorAll<HTMLButtonElement>('[role="menu"] [role="menuitem"]');
    expect([left.textContent, left.disabled, right.textContent, right.disabled]).toEqual(['Move left', true, 'Move right', false]);
    fireEvent.click(right);
    expect(layouts).toEqual([['field:when', 'field:a', 'field:maker', 'field:customerId']]);
    expect([...document.querySelectorAll('.result-column-unpin')].map((button) => button.getAttribute('aria-label'))).toEqual([
      'Unpin when',
    ]);
    fireEvent.click(document.querySelector('.result-column-unpin')!);
    expect(toggled).toHaveBeenCalledWith('when');
  });

  it('titles the heading menu "Column actions" with the owner\'s property actions', () => {
    mount({ columnActions: (name) => [{ label: `Group by ${name}`, run: () => {} }] });
    fireEvent.contextMenu(header('customerId'));
    expect(document.querySelector('[role="menu"]')!.getAttribute('aria-label')).toBe('Column actions');
    expect(menuEntries()).toEqual(['Move left', 'Move right', '—', 'Group by customerId']);
    expect(document.querySelectorAll<HTMLButtonElement>('[role="menu"] [role="menuitem"]')[1].disabled).toBe(true);
  });

  it("groups a cell's document actions, leaving out empty groups", () => {
    const editing = {
      draft: () => undefined,
      reason: () => '',
      open: vi.fn(),
      rename: vi.fn(),
      inline: () => undefined,
      remove: vi.fn(),
      removeReason: () => 'Deleting needs an _id.',
      duplicate: vi.fn(),
      duplicateReason: () => '',
      save: vi.fn(),
      discard: vi.fn(),
      connected: () => true,
      immediate: () => true,
      setImmediate: vi.fn(),
    };
    const onFilter = vi.fn();
    const references = {
      display: () => undefined,
      preview: () => undefined,
      actions: () => [{ label: 'Define relation…', run: () => {} }],
    };
    mount({ editing, onFilter, references });
    fireEvent.contextMenu(cell('a'));
    expect(menuEntries()).toEqual([
      'Edit value',
      'Rename property',
      '—',
      'Edit document',
      'Duplicate document…',
      '—',
      'Copy property name',
      'Copy property value',
      '—',
      'Filter by this value',
      'Exclude this value',
      'Add condition for this property…',
      '—',
      'Define relation…',
      '—',
      'Delete document',
      'Deleting needs an _id.',
    ]);
    fireEvent.click(screen.getByRole('menuitem', { name: 'Exclude this value' }));
    expect(onFilter).toHaveBeenCalledWith(['a'], str('first'), true);
    // The _id cell offers no value edit; a missing field no filter by value.
    fireEvent.contextMenu(cell('a').parentElement!.children[1]);
    expect(menuEntries().slice(0, 2)).toEqual(['Edit document', 'Duplicate document…']);
  });

  it('drags a cell value as a prefilled condition', () => {
    mount();
    const data: Record<string, string> = {};
    const transfer = { setData: (type: string, text: string) => (data[type] = text), effectAllowed: 'none' };
    fireEvent.dragStart(cell('a').querySelector('.bson-value')!, { dataTransfer: transfer });
    expect(data).toEqual({ [QUERY_CONDITION_DRAG_TYPE]: '{"field":"a","source":"\\"first\\""}' });
  });

  it('shows a reference display after the value and previews it', async () => {
    const preview = vi.fn();
    const load = vi.fn(async () => 'Blue (B1)');
    const references = {
      display: (path: (string | null)[]) => (path[0] === 'customerId' ? { key: 'k', load } : undefined),
      preview: (path: (string | null)[]) => (path[0] === 'customerId' ? preview : undefined),
      actions: () => [],
    };
    mount({ references });
    await waitFor(() => expect(cell('customerId').querySelector('.bson-reference')?.textContent).toBe('[Blue (B1)]'));
    expect(cell('customerId').querySelector('.bson-reference')!.getAttribute('title')).toBe('Blue (B1)');
    expect(cell('a').querySelector('.bson-reference')).toBeNull();
    fireEvent.click(screen.getByRole('button', { name: 'Preview reference for customerId' }));
    expect(preview).toHaveBeenCalledTimes(1);
    expect(load).toHaveBeenCalledTimes(1);
  });
});
