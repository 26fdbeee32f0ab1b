// The lists that open under a text field (the stage picker, the database
// field, the query fields' suggestions) lie above the page at the field's
// place. A scroll that moves the field closes them; a scroll elsewhere in the
// window (another group's tab strip settling, a grid filling in) must leave
// the list open under the user's typing, or the Enter that follows is lost.
import { cleanup, fireEvent, render, screen } from '@solidjs/testing-library';
import type { JSX } from 'solid-js';
import { afterEach, describe, expect, it } from 'vitest';
import { StagePicker } from '../src/app/aggregation/StagePicker';
import { CompletionField } from '../src/app/results/CompletionField';
import { DatabaseField } from '../src/app/workspace/DatabaseField';

afterEach(cleanup);

const fields: { label: string; field: () => JSX.Element; open: (field: HTMLElement) => void }[] = [
  {
    label: 'stage picker',
    field: () => <StagePicker version="7.0.0" onAdd={() => {}} />,
    open: (field) => fireEvent.keyDown(field, { key: 'ArrowDown' }),
  },
  {
    label: 'database field',
    field: () => <DatabaseField value="" choices={['admin', 'sales']} label="Database" onChange={() => {}} />,
    open: (field) => fireEvent.keyDown(field, { key: 'ArrowDown' }),
  },
  {
    label: 'query suggestions',
    field: () => (
      <CompletionField kind="sort" label="Server sort" value="" fields={[{ path: ['alpha'], types: ['int32'] }]} onChange={() => {}} />
    ),
    open: (field) => fireEvent.keyDown(field, { key: ' ', code: 'Space', ctrlKey: true }),
  },
];

describe.each(fields)('the $label', ({ field, open }) => {
  function mount() {
    render(() => (
      <div>
        <div class="other-strip" />
        <div class="holder">{field()}</div>
      </div>
    ));
    const input = screen.getByRole('combobox');
    input.focus();
    open(input);
    const list = () => document.querySelector('[role="listbox"]');
    expect(list()).not.toBeNull();
    return { list };
  }

  it('stays open when something beside it scrolls, or its own list', () => {
    const { list } = mount();
    fireEvent.scroll(document.querySelector('.other-strip')!);
    expect(list()).not.toBeNull();
    fireEvent.scroll(list()!);
    expect(list()).not.toBeNull();
  });

  it.each([
    ['a box holding the field', () => document.querySelector('.holder')!],
    ['the document', () => document],
  ])('closes when %s scrolls', (_, scrolled) => {
    const { list } = mount();
    fireEvent.scroll(scrolled());
    expect(list()).toBeNull();
  });
});
