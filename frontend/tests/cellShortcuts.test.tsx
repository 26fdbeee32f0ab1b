import { cleanup, fireEvent, render, screen } from '@solidjs/testing-library';
import { createSignal } from 'solid-js';
import { afterEach, describe, expect, it, vi } from 'vitest';
import {
  buildShortcutStage,
  cellShortcutActions,
  collectShortcutFields,
  isPlainFieldPath,
  shortcutInsertionPosition,
  type ShortcutField,
} from '../src/app/aggregation/cellShortcuts';
import { nextCountName, StageShortcutDialog, type ShortcutDraft } from '../src/app/aggregation/StageShortcutDialog';
import type { BsonValue } from '../src/app/values/bsonValue';

afterEach(cleanup);

const int = (value: number): BsonValue => ({ type: 'int32', value });
const str = (value: string): BsonValue => ({ type: 'string', value });
const doc = (fields: Record<string, BsonValue>): BsonValue => ({
  type: 'object',
  fields: Object.entries(fields).map(([name, value]) => ({ name, value })),
});

describe('isPlainFieldPath', () => {
  it.each([
    [['a', 'b'], true],
    [[], false],
    [['a.b'], false],
    [['$x'], false],
    [[''], false],
    [['a\u0001'], false],
    [['a$'], true],
  ])('%j → %s', (path, plain) => expect(isPlainFieldPath(path)).toBe(plain));
});

describe('cellShortcutActions', () => {
  const labels = (path: string[], value: BsonValue | undefined, column: boolean, catalogue: ShortcutField[] = []) =>
    cellShortcutActions(path, value, column, catalogue, () => {}).map((item) => item.label);

  it('gives a.b and $x no items', () => {
    expect(labels(['a.b'], int(1), false)).toEqual([]);
    expect(labels(['$x'], int(1), false)).toEqual([]);
  });

  it('offers a column of int32 and string values everything but filter, exclude and unwind', () => {
    expect(labels(['n'], undefined, true, [{ path: ['n'], types: ['int32', 'string'] }])).toEqual([
      'Group by this property…',
      'Summarize this property…',
      'Sort ascending…',
      'Sort descending…',
      'Keep selected properties…',
    ]);
  });

  it('offers filter and exclude with a value, unwind only for an array, summarize only for numbers', () => {
    expect(labels(['tags'], { type: 'array', values: [] }, false)).toEqual([
      'Keep matching documents…',
      'Exclude matching documents…',
      'Group by this property…',
      'Unwind this array…',
      'Sort ascending…',
      'Sort descending…',
      'Keep selected properties…',
    ]);
    expect(labels(['name'], str('x'), false)).not.toContain('Summarize this property…');
  });

  it('runs with the action, the path and the value', () => {
    const run = vi.fn();
    cellShortcutActions(['a', 'b'], int(2), false, [], run)[1].run();
    expect(run).toHaveBeenCalledWith('exclude', ['a', 'b'], int(2));
  });
});

describe('buildShortcutStage', () => {
  const source = (...args: Parameters<typeof buildShortcutStage>) => {
    const stage = buildShortcutStage(...args);
    if ('error' in stage) throw new Error(stage.error);
    return stage.source;
  };

  it.each([
    [
      'filter',
      ['price'],
      str('$price'),
      {},
      '{\n  "$match": {\n    "$expr": {\n      "$eq": [\n        "$price",\n        {\n          "$literal": "$price"\n        }\n      ]\n    }\n  }\n}',
    ],
    [
      'exclude',
      ['a', 'b'],
      int(3),
      {},
      '{\n  "$match": {\n    "$expr": {\n      "$ne": [\n        "$a.b",\n        {\n          "$literal": 3\n        }\n      ]\n    }\n  }\n}',
    ],
    [
      'group',
      ['status'],
      undefined,
      { groupBy: '', summaries: [{ name: 'count', operator: 'count', field: '' }] },
      '{\n  "$group": {\n    "_id": null,\n    "count": {\n      "$sum": 1\n    }\n  }\n}',
    ],
    [
      'summarize',
      ['n'],
      undefined,
      { groupBy: 'a.b', summaries: [{ name: 'total', operator: '$avg', field: 'n' }] },
      '{\n  "$group": {\n    "_id": "$a.b",\n    "total": {\n      "$avg": "$n"\n    }\n  }\n}',
    ],
    ['unwind', ['items'], undefined, {}, '{\n  "$unwind": {\n    "path": "$items",\n    "preserveNullAndEmptyArrays": false\n  }\n}'],
    ['sortDesc', ['a', 'b'], undefined, {}, '{\n  "$sort": {\n    "a.b": -1\n  }\n}'],
    [
      'project',
      ['a'],
      undefined,
      { keep: ['a', 'a.b', 'c', 'a'] },
      '{\n  "$project": {\n    "_id": 0,\n    "a": 1,\n    "c": 1\n  }\n}',
    ],
    ['project', ['_id', 'x'], undefined, { keep: ['_id.x'] }, '{\n  "$project": {\n    "_id.x": 1\n  }\n}'],
  ] as const)('builds %s of %j', (action, path, value, options, expected) => {
    expect(source(action, [...path], value, options as never)).toBe(expected);
  });

  it.each([
    ['filter', ['a.b'], int(1), {}, 'This property cannot be represented by a dotted aggregation path.'],
    ['filter', ['a'], undefined, {}, 'Choose a cell containing a value.'],
    ['group', ['a'], undefined, { groupBy: 'a..b' }, 'Choose a valid grouping property.'],
    [
      'group',
      ['a'],
      undefined,
      {
        summaries: [
          { name: 'count', operator: 'count', field: '' },
          { name: 'count', operator: 'count', field: '' },
        ],
      },
      'Summary names must be unique, non-empty field names other than _id.',
    ],
    [
      'group',
      ['a'],
      undefined,
      { summaries: [{ name: '_id', operator: 'count', field: '' }] },
      'Summary names must be unique, non-empty field names other than _id.',
    ],
    [
      'group',
      ['a'],
      undefined,
      { summaries: [{ name: 'a.b', operator: 'count', field: '' }] },
      'Summary names must be unique, non-empty field names other than _id.',
    ],
    ['group', ['a'], undefined, { summaries: [{ name: 't', operator: '$sum', field: '$x' }] }, 'Choose a property for each summary.'],
    ['project', ['a'], undefined, { keep: [] }, 'Choose at least one property to keep.'],
    ['project', ['a'], undefined, { keep: ['a', '$b'] }, 'Choose valid properties to keep.'],
  ] as const)('refuses %s of %j with %j', (action, path, value, options, message) => {
    expect(buildShortcutStage(action, [...path], value, options as never)).toEqual({ error: message });
  });
});

describe('shortcutInsertionPosition', () => {
  const stages = [{ enabled: true }, { enabled: false }, { enabled: true }];
  it('goes after the k-th enabled stage, at the beginning for 0 and at the end without a preview', () => {
    expect(shortcutInsertionPosition(stages, 2)).toBe(3);
    expect(shortcutInsertionPosition(stages, 1)).toBe(1);
    expect(shortcutInsertionPosition(stages, 0)).toBe(0);
    expect(shortcutInsertionPosition(stages, undefined)).toBe(3);
    expect(() => shortcutInsertionPosition(stages, 3)).toThrow('The preview stages no longer match this pipeline.');
  });
});

describe('collectShortcutFields', () => {
  it('keeps 200 paths, still typing known ones, skips unplain names and arrays, and stops at depth 8', () => {
    const many = doc(Object.fromEntries(Array.from({ length: 201 }, (_, i) => [`f${i}`, int(i)])));
    const later = doc({ f0: str('x'), f200: int(1) });
    const fields = collectShortcutFields([many, later]);
    expect(fields).toHaveLength(200);
    expect(fields.find((field) => field.path[0] === 'f200')).toBeUndefined();
    expect(fields[0]).toEqual({ path: ['f0'], types: ['int32', 'string'] });

    let deep: BsonValue = int(1);
    for (let level = 9; level >= 0; level--) deep = doc({ [`l${level}`]: deep });
    const odd = doc({ 'a.b': doc({ c: int(1) }), $x: int(1), list: { type: 'array', values: [doc({ inner: int(1) })] } });
    const paths = collectShortcutFields([deep, odd]).map((field) => field.path.join('.'));
    expect(paths).toContain('l0.l1.l2.l3.l4.l5.l6.l7.l8');
    expect(paths).not.toContain('l0.l1.l2.l3.l4.l5.l6.l7.l8.l9');
    expect(paths).toContain('list');
    expect(paths.filter((path) => path.startsWith('list.') || path.startsWith('a') || path.startsWith('$'))).toEqual([]);
  });

  it('reads only the first 100 documents', () => {
    const documents = [...Array.from({ length: 100 }, () => doc({ a: int(1) })), doc({ b: int(1) })];
    expect(collectShortcutFields(documents).map((field) => field.path)).toEqual([['a']]);
  });
});

describe('StageShortcutDialog', () => {
  const stages = [
    { id: 'a', source: '{ $match: {} }', enabled: true },
    { id: 'b', source: '{ $limit: 5 }', enabled: false },
    { id: 'c', source: '{ $sort: { n: 1 } }', enabled: true },
  ];
  const fields: ShortcutField[] = [
    { path: ['n'], types: ['int32'] },
    { path: ['status'], types: ['string'] },
  ];

  function open(changes: Partial<ShortcutDraft> = {}) {
    const [fresh, setFresh] = createSignal(true);
    const applied: [string, number][] = [];
    const closed = vi.fn();
    render(() => (
      <StageShortcutDialog
        draft={{ action: 'group', path: ['status'], stages, fields, insertion: 3, resultsChanged: false, fresh, ...changes }}
        onClose={closed}
        onApply={(source, position) => applied.push([source, position])}
      />
    ));
    return { setFresh, applied, closed };
  }

  it('lists the insertion points, focuses the first control and names added summaries', () => {
    const { applied } = open();
    const select = screen.getByLabelText('Insert stage') as HTMLSelectElement;
    expect(Array.from(select.options, (option) => option.textContent)).toEqual([
      'At the beginning',
      'After stage 1: $match',
      'After stage 2: $limit (disabled)',
      'After stage 3: $sort — end of pipeline',
    ]);
    expect(select.value).toBe('3');
    expect(document.activeElement).toBe(select);
    fireEvent.click(screen.getByRole('button', { name: 'Add summary' }));
    fireEvent.click(screen.getByRole('button', { name: 'Add summary' }));
    expect(Array.from(document.querySelectorAll<HTMLInputElement>('.stage-shortcut-summary input'), (input) => input.value)).toEqual([
      'count',
      'count2',
      'count3',
    ]);
    fireEvent.change(select, { target: { value: '1' } });
    fireEvent.click(screen.getByRole('button', { name: 'Add stage' }));
    expect(applied).toHaveLength(1);
    expect(applied[0][1]).toBe(1);
    expect(applied[0][0]).toContain('"count3": {');
  });

  it('shows a build error without "Error: " and disables Add stage', () => {
    open();
    const name = document.querySelector<HTMLInputElement>('.stage-shortcut-summary input')!;
    fireEvent.input(name, { target: { value: '_id' } });
    expect(screen.getByRole('alert').textContent).toBe('Summary names must be unique, non-empty field names other than _id.');
    expect((screen.getByRole('button', { name: 'Add stage' }) as HTMLButtonElement).disabled).toBe(true);
  });

  it('disables Add stage once something changed, and closes on Escape', () => {
    const { setFresh, applied, closed } = open({ action: 'sortAsc', path: ['n'] });
    setFresh(false);
    expect(screen.getByText('The pipeline, results or connection changed. Cancel and reopen this shortcut.')).toBeTruthy();
    const add = screen.getByRole('button', { name: 'Add stage' }) as HTMLButtonElement;
    expect(add.disabled).toBe(true);
    fireEvent.submit(add.closest('form')!);
    expect(applied).toEqual([]);
    fireEvent.keyDown(screen.getByRole('dialog'), { key: 'Escape' });
    expect(closed).toHaveBeenCalled();
  });

  it('names the next free count', () => {
    expect(nextCountName([])).toBe('count');
    expect(nextCountName([{ name: 'count' }, { name: 'count3' }])).toBe('count2');
  });
});
