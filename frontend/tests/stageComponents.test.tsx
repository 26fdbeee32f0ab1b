import { cleanup, fireEvent, render, screen } from '@solidjs/testing-library';
import { createSignal } from 'solid-js';
import { afterEach, describe, expect, it } from 'vitest';
import { movedText, PipelineOutline } from '../src/app/aggregation/PipelineOutline';
import { placeStagePicker, StagePicker } from '../src/app/aggregation/StagePicker';
import { type StageRecord } from '../src/app/aggregation/stageCatalog';

afterEach(cleanup);

const stages: StageRecord[] = [
  { id: 'a', source: '{ $match: {} }', enabled: true },
  { id: 'b', source: '{ $limit: 5 }', enabled: false },
  { id: 'c', source: '{ "$myStage": {} }', enabled: true },
];

function renderOutline() {
  const [list, setList] = createSignal(stages);
  const reorders: [string[], string][] = [];
  render(() => (
    <PipelineOutline
      stages={list()}
      selected="a"
      onSelect={() => {}}
      onReorder={(next, id) => {
        reorders.push([next.map((s) => s.id), id]);
        setList(next);
      }}
    />
  ));
  const rows = () => Array.from(document.querySelectorAll<HTMLButtonElement>('.pipeline-outline-row'));
  const status = () => screen.getByRole('status').textContent;
  return { rows, status, reorders };
}

describe('PipelineOutline', () => {
  it('shows the counts, names, descriptions and the disabled mark', () => {
    const { rows } = renderOutline();
    expect(screen.getByText('3 stages · 2 enabled')).toBeTruthy();
    expect(rows().map((row) => row.getAttribute('aria-label'))).toEqual([
      '1. $match Filter documents { $match: {} }',
      '2. $limit Disabled Limit documents { $limit: 5 } · disabled',
      '3. $myStage Custom stage · edit BSON source { "$myStage": {} }',
    ]);
    expect(rows()[0].getAttribute('aria-pressed')).toBe('true');
  });

  it.each([
    ['Alt+ArrowDown on the first row', 0, { key: 'ArrowDown', altKey: true }, ['b', 'a', 'c'], movedText('$match', 2, 3)],
    ['Alt+ArrowUp on the last row', 2, { key: 'ArrowUp', altKey: true }, ['a', 'c', 'b'], movedText('$myStage', 2, 3)],
    ['Alt+ArrowUp on the first row', 0, { key: 'ArrowUp', altKey: true }, undefined, ''],
    ['Alt+ArrowDown on the last row', 2, { key: 'ArrowDown', altKey: true }, undefined, ''],
    ['Alt+Shift+ArrowUp', 1, { key: 'ArrowUp', altKey: true, shiftKey: true }, undefined, ''],
    ['Ctrl+Alt+ArrowUp', 1, { key: 'ArrowUp', altKey: true, ctrlKey: true }, undefined, ''],
    ['ArrowDown alone', 0, { key: 'ArrowDown' }, undefined, ''],
  ])('%s', async (_, row, key, order, announced) => {
    const { rows, status, reorders } = renderOutline();
    const id = rows()[row].dataset.stageId;
    rows()[row].focus();
    fireEvent.keyDown(rows()[row], key);
    await Promise.resolve();
    expect(reorders).toEqual(order ? [[order, id]] : []);
    expect(status()).toBe(announced);
    if (order) expect((document.activeElement as HTMLElement).dataset.stageId).toBe(id);
  });
});

describe('StagePicker', () => {
  function renderPicker(version?: string) {
    const added: string[] = [];
    render(() => <StagePicker version={version} onAdd={(source) => added.push(source)} />);
    const field = screen.getByRole('combobox') as HTMLInputElement;
    const options = () => Array.from(document.querySelectorAll<HTMLElement>('[role="option"]'));
    const active = () => options().find((option) => option.getAttribute('aria-selected') === 'true')?.dataset.name;
    return { field, options, active, added };
  }

  it('offers the stages of 5.0.0 with writing stages disabled', async () => {
    const { field, options } = renderPicker('5.0.0');
    expect(screen.getByText('Suggestions for MongoDB 5.0.0')).toBeTruthy();
    fireEvent.focus(field);
    const names = options().map((option) => option.dataset.name);
    expect(names).not.toContain('$densify');
    const out = options().find((option) => option.dataset.name === '$out');
    expect(out?.getAttribute('aria-disabled')).toBe('true');
    expect(out?.textContent).toContain('Writes documents; not runnable in read-only aggregation tabs.');
    expect(names[names.length - 1]).toBe('custom');
  });

  it('lists all 49 stages and the custom entry without a version', () => {
    const { field, options } = renderPicker(undefined);
    expect(screen.getByText('Server version unknown — showing all known stages')).toBeTruthy();
    fireEvent.focus(field);
    expect(options()).toHaveLength(50);
    const vector = options().find((option) => option.dataset.name === '$vectorSearch');
    expect(vector?.querySelector('.stage-picker-since')?.textContent).toBe('6.0.11 / 7.0.2+');
    expect(options()[49].textContent).toContain('Custom stage: …');
  });

  it('moves cyclically, opens on the custom entry and adds by Enter, not on repeat nor when disabled', () => {
    const { field, options, active, added } = renderPicker('7.0.0');
    fireEvent.keyDown(field, { key: 'ArrowUp' });
    expect(active()).toBe('custom');
    fireEvent.keyDown(field, { key: 'ArrowDown' });
    expect(active()).toBe(options()[0].dataset.name);
    fireEvent.input(field, { target: { value: 'merge' } });
    expect(active()).toBe('$merge');
    fireEvent.keyDown(field, { key: 'Enter' });
    expect(added).toEqual([]);
    expect(options().length).toBeGreaterThan(0);
    fireEvent.keyDown(field, { key: 'ArrowDown' });
    expect(active()).toBe('custom');
    fireEvent.keyDown(field, { key: 'Enter', repeat: true });
    expect(added).toEqual([]);
    fireEvent.keyDown(field, { key: 'Enter' });
    expect(added).toEqual(['{ $merge: {} }']);
    expect(options()).toHaveLength(0);
    expect(field.value).toBe('');
  });

  it('closes the list on Escape', () => {
    const { field, options } = renderPicker('7.0.0');
    fireEvent.keyDown(field, { key: 'ArrowDown' });
    expect(options().length).toBeGreaterThan(0);
    fireEvent.keyDown(field, { key: 'Escape' });
    expect(options()).toHaveLength(0);
  });

  it.each([
    [
      'below with room',
      { left: 100, top: 40, bottom: 70 },
      { width: 800, height: 600 },
      { left: 100, top: 74, width: 460, height: 360, below: true },
    ],
    [
      'above near the bottom',
      { left: 100, top: 540, bottom: 570 },
      { width: 800, height: 600 },
      { left: 100, top: 176, width: 460, height: 360, below: false },
    ],
    [
      'clamped at the right edge',
      { left: 700, top: 40, bottom: 70 },
      { width: 800, height: 600 },
      { left: 332, top: 74, width: 460, height: 360, below: true },
    ],
    [
      'clamped at the left edge',
      { left: 2, top: 40, bottom: 70 },
      { width: 300, height: 600 },
      { left: 8, top: 74, width: 284, height: 360, below: true },
    ],
    [
      'below when both sides are short',
      { left: 10, top: 150, bottom: 180 },
      { width: 800, height: 400 },
      { left: 10, top: 184, width: 460, height: 208, below: true },
    ],
    [
      'above when it has more room',
      { left: 10, top: 250, bottom: 280 },
      { width: 800, height: 400 },
      { left: 10, top: 8, width: 460, height: 238, below: false },
    ],
  ])('places the list %s', (_, field, size, expected) => {
    expect(placeStagePicker(field, size)).toEqual(expected);
  });
});
