// The filter editor's modes, tree edits, add action and drops in jsdom. The
// back end's parser cannot run here, so `parse` is a table of the texts these
// cases send; the end-to-end suite drives the same flows through the real one.
import { cleanup, fireEvent, render, screen, waitFor } from '@solidjs/testing-library';
import { createSignal, Show } from 'solid-js';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { forgetFilterState, QueryBuilder, type FilterActions } from '../src/app/query/QueryBuilder';

import type { BsonValue } from '../src/app/values/bsonValue';
import type { FilterMode } from '../src/app/values/displayOptions';

afterEach(cleanup);

const obj = (...fields: [string, BsonValue][]): BsonValue => ({
  type: 'object',
  fields: fields.map(([name, value]) => ({ name, value })),
});
const int = (value: number): BsonValue => ({ type: 'int32', value });
const str = (value: string): BsonValue => ({ type: 'string', value });

const parsed: Record<string, BsonValue> = {
  '{}': obj(),
  '{ "age": { $gte: 18 }, "name": "Ann" }': obj(['age', obj(['$gte', int(18)])], ['name', str('Ann')]),
  '{ $or: [{ a: 1 }, { b: 2 }] }': obj(['$or', { type: 'array', values: [obj(['a', int(1)]), obj(['b', int(2)])] }]),
  '{ value: "Bo" }': obj(['value', str('Bo')]),
  '{ "name": { $eq: "Bo" } }': obj(['name', obj(['$eq', str('Bo')])]),
};

let keys = 0;

function mount(options: {
  text: string;
  enabled?: FilterMode[];
  defaultMode?: FilterMode;
  parse?: (text: string) => Promise<BsonValue>;
}) {
  const [text, setText] = createSignal(options.text);
  const [enabled, setEnabled] = createSignal<FilterMode[]>(options.enabled ?? ['source', 'visual', 'chips']);
  const valid: boolean[] = [];
  const sent: string[] = [];
  let actions: FilterActions | undefined;
  const parse =
    options.parse ??
    ((source: string) => {
      sent.push(source);
      const document = parsed[source];
      return document ? Promise.resolve(document) : Promise.reject(new Error('invalid BSON document edit'));
    });
  const key = `k${keys++}`;
  render(() => (
    <QueryBuilder
      stateKey={key}
      text={text()}
      catalogue={[{ path: ['age'], types: ['int32'] }]}
      enabledModes={enabled()}
      defaultMode={options.defaultMode ?? 'source'}
      parse={parse}
      onChange={setText}
      onValid={(value) => valid.push(value)}
      onRun={() => undefined}
      actions={(given) => (actions = given)}
    />
  ));
  return { text, setText, setEnabled, valid, sent, actions: () => actions! };
}

const tab = (name: string) => screen.getByRole('tab', { name });

describe('the filter editor', () => {
  it('opens the text as rules, writes edits back and checks them after a pause', async () => {
    const host = mount({ text: '{ "age": { $gte: 18 }, "name": "Ann" }' });
    fireEvent.click(tab('Visual'));
    await waitFor(() => expect(screen.getAllByLabelText('Property')).toHaveLength(2));
    expect(host.text()).toBe('{ "age": { $gte: 18 }, "name": "Ann" }');
    const values = screen.getAllByLabelText('Value') as HTMLInputElement[];
    fireEvent.input(values[1], { target: { value: 'Bo' } });
    expect(host.text()).toBe('{ $and: [{ "age": { $gte: 18 } }, { "name": { $eq: "Bo" } }] }');
    expect(host.valid.at(-1)).toBe(false);
    // The same input stays in the page while its value changes.
    expect(screen.getAllByLabelText('Value')[1]).toBe(values[1]);

    fireEvent.click(tab('Chips'));
    expect(screen.getByRole('button', { name: 'Edit condition: age ≥ 18' })).toBeTruthy();
    expect(screen.getByRole('button', { name: 'Edit condition: name = "Bo"' })).toBeTruthy();
    fireEvent.click(tab('Source'));
    expect(host.valid.at(-1)).toBe(true);
  });

  it('refuses to open text with a date shortcut and keeps the text on a failed parse', async () => {
    const host = mount({ text: '{ d: #today }' });
    fireEvent.click(tab('Visual'));
    expect(screen.getByRole('alert').textContent).toBe(
      'Keep relative date shortcuts in Source mode so they resolve when you run the query.',
    );
    expect(host.sent).toEqual([]);
    host.setText('{ a: ');
    fireEvent.click(tab('Chips'));
    await waitFor(() => expect(screen.getByRole('alert').textContent).toBe('Could not open Chips mode: invalid BSON document edit'));
    expect(tab('Source').getAttribute('aria-selected')).toBe('true');
    expect(host.text()).toBe('{ a: ');
  });

  it('shows Source while it must, with its note, when Source is not enabled', async () => {
    mount({ text: '{ a: ', enabled: ['visual', 'chips'], defaultMode: 'visual' });
    await waitFor(() =>
      expect(screen.getByText('Source is temporarily available to correct this filter before opening an enabled mode.')).toBeTruthy(),
    );
    expect(screen.getAllByRole('tab').map((element) => element.textContent)).toEqual(['Source', 'Visual', 'Chips']);
  });

  it('adds to an $or root by wrapping it into $and, and refuses while opening', async () => {
    let release!: (value: BsonValue) => void;
    const host = mount({
      text: '{ $or: [{ a: 1 }, { b: 2 }] }',
      enabled: ['visual', 'source'],
      parse: (source) =>
        source === '{ $or: [{ a: 1 }, { b: 2 }] }' ? new Promise((resolve) => (release = resolve)) : Promise.resolve(obj()),
    });
    fireEvent.click(tab('Visual'));
    expect(screen.getByRole('status').textContent).toBe('Opening…');
    host.actions().add(['name'], str('Ann'));
    expect(screen.getByRole('alert').textContent).toBe('The filter is opening. Try this action again when it is ready.');
    release(parsed['{ $or: [{ a: 1 }, { b: 2 }] }']);
    await waitFor(() => expect(screen.getAllByLabelText('Property')).toHaveLength(2));
    host.actions().add(['name'], str('Ann'), true);
    await waitFor(() =>
      expect(host.text()).toBe('{ $and: [{ $or: [{ "a": { $eq: 1 } }, { "b": { $eq: 2 } }] }, { "name": { $ne: "Ann" } }] }'),
    );
  });

  it('appends dropped conditions, ignores bad drag data and reports a refused value', async () => {
    const host = mount({ text: '', defaultMode: 'visual' });
    await waitFor(() => expect(tab('Visual').getAttribute('aria-selected')).toBe('true'));
    const group = document.querySelector('.query-group')!;
    const drop = (data: string) => {
      const transfer = { types: ['application/x-velnor-query-condition'], getData: () => data, dropEffect: 'none' };
      fireEvent.drop(group, { dataTransfer: transfer });
    };
    const over = { types: ['application/x-velnor-query-condition'], dropEffect: 'none' };
    fireEvent.dragOver(group, { dataTransfer: over });
    expect(over.dropEffect).toBe('copy');
    expect(group.classList.contains('drop-target')).toBe(true);
    drop(JSON.stringify({ field: 'f'.repeat(513) }));
    drop('not json');
    expect(screen.queryAllByLabelText('Property')).toHaveLength(0);
    drop(JSON.stringify({ field: 'name', source: '"Bo"' }));
    await waitFor(() => expect(host.text()).toBe('{ "name": { $eq: "Bo" } }'));
    // A refusal while the new tree is still being checked: the check does not clear it.
    drop(JSON.stringify({ field: 'x', source: 'Nope(' }));
    const refusal = 'Could not add the dragged value: invalid BSON document edit';
    await waitFor(() => expect(screen.getByRole('alert').textContent).toBe(refusal));
    await waitFor(() => expect(host.valid.at(-1)).toBe(true));
    expect(screen.getByRole('alert').textContent).toBe(refusal);
    drop(JSON.stringify({ field: 'age' }));
    expect(screen.getAllByLabelText('Property')).toHaveLength(2);
    expect(screen.getByRole('alert').textContent).toBe(
      'Enter a value for each condition. An explicitly entered empty string is allowed.',
    );
  });

  it('edits a condition in the chip dialog, checking it with the parser before it enters the filter', async () => {
    const host = mount({
      text: '',
      defaultMode: 'chips',
      parse: (source) => (source.includes('"bad"') ? Promise.reject(new Error('refused')) : Promise.resolve(obj())),
    });
    await waitFor(() => expect(tab('Chips').getAttribute('aria-selected')).toBe('true'));
    const addButton = screen.getByRole('button', { name: '+ Add condition' });
    fireEvent.click(addButton);
    const dialog = await screen.findByRole('dialog', { name: 'Edit filter condition' });
    fireEvent.click(screen.getByRole('button', { name: 'Apply' }));
    expect(dialog.querySelector('[role="alert"]')?.textContent).toBe(
      'Enter a property path (names containing dots or leading $ need Source mode).',
    );
    fireEvent.input(screen.getByLabelText('Property'), { target: { value: 'name' } });
    fireEvent.input(screen.getByLabelText('Value'), { target: { value: 'bad' } });
    fireEvent.keyDown(screen.getByLabelText('Value'), { key: 'Enter' });
    await waitFor(() => expect(dialog.querySelector('[role="alert"]')?.textContent).toBe('refused'));
    expect(host.text()).toBe('');
    fireEvent.input(screen.getByLabelText('Value'), { target: { value: 'Ann' } });
    fireEvent.click(screen.getByRole('button', { name: 'Apply' }));
    await waitFor(() => expect(screen.queryByRole('dialog')).toBeNull());
    expect(host.text()).toBe('{ "name": { $eq: "Ann" } }');
    expect(document.activeElement).toBe(addButton);

    const chip = screen.getByRole('button', { name: 'Edit condition: name = "Ann"' });
    fireEvent.click(chip);
    fireEvent.input(await screen.findByLabelText('Value'), { target: { value: 'Bo' } });
    fireEvent.keyDown(screen.getByRole('dialog'), { key: 'Escape' });
    expect(screen.queryByRole('dialog')).toBeNull();
    expect(document.activeElement).toBe(chip);
    expect(host.text()).toBe('{ "name": { $eq: "Ann" } }');
  });

  it('keeps its tree for the same text and key, and moves off a mode that is no longer enabled', async () => {
    const onValid = vi.fn();
    const [shown, setShown] = createSignal(true);
    const [enabled, setEnabled] = createSignal<FilterMode[]>(['source', 'visual', 'chips']);
    const [text, setText] = createSignal('{}');
    render(() => (
      <Show when={shown()}>
        <QueryBuilder
          stateKey="kept"
          text={text()}
          catalogue={[]}
          enabledModes={enabled()}
          defaultMode="chips"
          parse={(source) => Promise.resolve(parsed[source] ?? obj())}
          onChange={setText}
          onValid={onValid}
          onRun={() => undefined}
        />
      </Show>
    ));
    await waitFor(() => expect(tab('Chips').getAttribute('aria-selected')).toBe('true'));
    fireEvent.click(screen.getByRole('button', { name: '+ Add group' }));
    expect(text()).toBe('{ $and: [] }');
    setShown(false);
    setShown(true);
    expect(tab('Chips').getAttribute('aria-selected')).toBe('true');
    expect(document.querySelectorAll('.query-group')).toHaveLength(2);
    setEnabled(['source', 'visual']);
    expect(tab('Source').getAttribute('aria-selected')).toBe('true');

    // A forgotten key starts again from the text, in the default mode.
    setEnabled(['source', 'visual', 'chips']);
    fireEvent.click(tab('Chips'));
    await waitFor(() => expect(tab('Chips').getAttribute('aria-selected')).toBe('true'));
    setShown(false);
    forgetFilterState('kept');
    setShown(true);
    await waitFor(() => expect(tab('Chips').getAttribute('aria-selected')).toBe('true'));
    expect(document.querySelectorAll('.query-group')).toHaveLength(1);
  });
});
