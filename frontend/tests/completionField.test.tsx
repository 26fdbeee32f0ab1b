// The query tab's text field with suggestions: when its list opens, what the
// keys do to it, and where it is placed near the window's edges. jsdom lays
// nothing out, so the placement is checked as the function the field calls;
// the window test sees the list in the real web view.
import { cleanup, fireEvent, render, screen } from '@solidjs/testing-library';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { COMPLETION_DELAY_MS, CompletionField, completionPlacement, measuredLine } from '../src/app/results/CompletionField';
import type { FieldCatalogue } from '../src/app/workspace/fieldCatalogue';

const fields: FieldCatalogue = [
  { path: ['alpha'], types: ['int32'] },
  { path: ['beta'], types: ['string'] },
  { path: ['bravo'], types: ['date'] },
];

describe('placement', () => {
  const view = { width: 1280, height: 800 };
  const caret = (x: number, lineTop: number) => ({ x, lineTop, lineBottom: lineTop + 18 });
  it.each([
    ['below the caret line', caret(100, 100), 3, view, { left: 100, top: 118, width: 380, height: 122, above: false }],
    ['height capped at 280', caret(100, 100), 40, view, { left: 100, top: 118, width: 380, height: 280, above: false }],
    ['right edge: kept inside', caret(1200, 100), 3, view, { left: 892, top: 118, width: 380, height: 122, above: false }],
    ['left edge: 8 px inside', caret(-40, 100), 1, view, { left: 8, top: 118, width: 380, height: 62, above: false }],
    ['bottom edge: above the line', caret(100, 700), 10, view, { left: 100, top: 420, width: 380, height: 280, above: true }],
    ['exactly fits below', caret(100, 690), 2, view, { left: 100, top: 708, width: 380, height: 92, above: false }],
    ['narrow window', caret(50, 10), 1, { width: 300, height: 800 }, { left: 8, top: 28, width: 284, height: 62, above: false }],
    [
      'narrower than the minimum',
      caret(50, 10),
      1,
      { width: 100, height: 800 },
      { left: 8, top: 28, width: 160, height: 62, above: false },
    ],
  ])('%s', (_, at, options, window, expected) => expect(completionPlacement(at, options, window)).toEqual(expected));

  it.each([
    ['{ a: 1,\n  b', 12, '  b'],
    ['{ a', 3, '{ a'],
    ['x'.repeat(6000), 6000, 'x'.repeat(5000)],
    ['a\n', 2, ''],
  ])('measures the caret line of %j', (text, caret, line) => expect(measuredLine(text, caret)).toBe(line));
});

describe('keys', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => {
    cleanup();
    vi.useRealTimers();
    document.body.innerHTML = '';
  });

  function mount(kind: 'sort' | 'projection' | 'filter' = 'sort') {
    const changes: string[] = [];
    const run = vi.fn();
    render(() => (
      <CompletionField kind={kind} label="Server sort" value="" fields={fields} onChange={(text) => changes.push(text)} onRun={run} />
    ));
    const field = screen.getByRole('combobox') as HTMLInputElement;
    field.focus();
    const type = (text: string) => {
      field.value = text;
      field.setSelectionRange(text.length, text.length);
      fireEvent.input(field);
    };
    return { field, changes, run, type };
  }
  const labels = () => [...document.querySelectorAll('[role="option"] .query-completion-label')].map((option) => option.textContent);
  const selected = () => document.querySelector('[role="option"][aria-selected="true"] .query-completion-label')?.textContent;
  const space = (field: HTMLElement) => fireEvent.keyDown(field, { key: ' ', code: 'Space', ctrlKey: true });

  it('opens 120 ms after the last input, and at once while open', () => {
    const { field, type, changes } = mount();
    type('{ b');
    vi.advanceTimersByTime(COMPLETION_DELAY_MS - 1);
    type('{ br');
    vi.advanceTimersByTime(COMPLETION_DELAY_MS - 1);
    expect(labels()).toEqual([]);
    vi.advanceTimersByTime(1);
    expect(labels()).toEqual(['bravo']);
    expect(changes).toEqual(['{ b', '{ br']);
    // Open: recomputed on each input without waiting.
    type('{ b');
    expect(labels()).toEqual(['beta', 'bravo']);
    expect(field.getAttribute('aria-expanded')).toBe('true');
    expect(screen.getByRole('listbox').getAttribute('aria-label')).toBe('Server sort suggestions');
    expect(document.querySelector('.completion-footer')?.textContent).toBe('Tab to accept · ↑↓ to choose · Esc to dismiss');
  });

  it('opens on Ctrl+Space with no prefix; keeps the highlighted option by label', () => {
    const { field, type } = mount();
    type('{ ');
    vi.advanceTimersByTime(COMPLETION_DELAY_MS);
    expect(labels()).toEqual([]);
    space(field);
    const all = labels();
    expect(all).toEqual(expect.arrayContaining(['_id', 'alpha', 'beta', 'bravo']));
    // Cyclic: up from the first is the last.
    fireEvent.keyDown(field, { key: 'ArrowUp' });
    expect(selected()).toBe(all.at(-1));
    fireEvent.keyDown(field, { key: 'ArrowDown' });
    expect(selected()).toBe(all[0]);
    while (selected() !== 'bravo') fireEvent.keyDown(field, { key: 'ArrowDown' });
    type('{ b');
    expect(labels()).toEqual(['beta', 'bravo']);
    expect(selected()).toBe('bravo');
  });

  it('inserts with Tab and places the caret; directions follow a field name', () => {
    const { field, type, changes } = mount();
    type('{ br');
    space(field);
    fireEvent.keyDown(field, { key: 'Tab' });
    expect(field.value).toBe('{ bravo: ');
    expect(changes.at(-1)).toBe('{ bravo: ');
    expect([field.selectionStart, field.selectionEnd]).toEqual([9, 9]);
    expect(labels()).toEqual([]);
    space(field);
    expect(labels()).toEqual(['1', '-1']);
    fireEvent.keyDown(field, { key: 'ArrowDown' });
    fireEvent.keyDown(field, { key: 'Tab' });
    expect(field.value).toBe('{ bravo: -1');
  });

  it.each([
    ['Escape', {}],
    ['ArrowLeft', {}],
    ['ArrowRight', {}],
    ['Home', {}],
    ['End', {}],
    ['PageUp', {}],
    ['PageDown', {}],
    ['Enter', {}],
    ['Tab', { shiftKey: true }],
    ['a', { ctrlKey: true }],
    ['a', { altKey: true }],
    ['a', { metaKey: true }],
  ])('%s %j closes the list', (key, modifiers) => {
    const { field, type } = mount();
    type('{ b');
    space(field);
    expect(labels()).not.toEqual([]);
    fireEvent.keyDown(field, { key, ...modifiers });
    expect(labels()).toEqual([]);
    expect(field.value).toBe('{ b');
  });

  it('runs on Ctrl+Enter, closing the list, but not on key repeat', () => {
    const { field, type, run } = mount();
    type('{ b');
    space(field);
    fireEvent.keyDown(field, { key: 'Enter', ctrlKey: true, repeat: true });
    expect(run).not.toHaveBeenCalled();
    expect(labels()).toEqual([]);
    fireEvent.keyDown(field, { key: 'Enter', metaKey: true });
    expect(run).toHaveBeenCalledTimes(1);
  });

  it('offers nothing while composing, unfocused or selecting', () => {
    const { field, type } = mount();
    type('{ b');
    fireEvent.compositionStart(field);
    space(field);
    vi.advanceTimersByTime(COMPLETION_DELAY_MS);
    expect(labels()).toEqual([]);
    fireEvent.compositionEnd(field);
    field.setSelectionRange(1, 3);
    space(field);
    expect(labels()).toEqual([]);
    field.setSelectionRange(3, 3);
    type('{ be');
    field.blur();
    vi.advanceTimersByTime(COMPLETION_DELAY_MS);
    expect(labels()).toEqual([]);
    // Blur closes an open list.
    field.focus();
    space(field);
    expect(labels()).toEqual(['beta']);
    field.blur();
    expect(labels()).toEqual([]);
  });

  it('is a required text area without wrapping for filters, and chooses by pointer', () => {
    const { field, type } = mount('filter');
    expect([field.tagName, field.getAttribute('rows'), field.getAttribute('wrap'), field.required]).toEqual([
      'TEXTAREA',
      '1',
      'off',
      true,
    ]);
    expect(field.getAttribute('spellcheck')).toBe('false');
    expect(field.getAttribute('aria-keyshortcuts')).toBe('Control+Enter Meta+Enter');
    type('{ al }');
    field.setSelectionRange(4, 4);
    space(field);
    fireEvent.mouseDown(screen.getByRole('option', { name: /alpha/ }));
    expect(field.value).toBe('{ alpha:  }');
    expect(document.activeElement).toBe(field);
  });

  it('grows a line at a time as the filter gets lines, up to ten, and shrinks again', () => {
    const { field, type } = mount('filter');
    const rows = () => field.getAttribute('rows');
    const steps: [string, string][] = [
      ['{ a: 1 }', '1'],
      ['{\n  a: 1\n}', '3'],
      [`{${'\n'.repeat(9)}}`, '10'],
      [`{${'\n'.repeat(40)}}`, '10'],
      ['{}', '1'],
    ];
    for (const [text, expected] of steps) {
      type(text);
      expect([text, rows()]).toEqual([text, expected]);
    }
  });
});
