// The result grid's edit hooks: inline edits that survive model changes, the
// draft markers, a new draft opening its document, Enter on a row, and the
// refused actions shown with their reasons. The hooks are stubs here; the
// model behind them has its own tests and the window tests join both.
import { cleanup, fireEvent, render, screen } from '@solidjs/testing-library';
import { createSignal } from 'solid-js';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { ResultGrid, type GridEditing } from '../src/app/results/ResultGrid';
import type { BsonObject, BsonValue } from '../src/app/values/bsonValue';
import type { DocumentDraft } from '../src/app/editing/documentEditTexts';

afterEach(() => {
  cleanup();
  document.body.innerHTML = '';
});

const doc = (qty: number): BsonObject => ({
  type: 'object',
  fields: [
    { name: '_id', value: { type: 'int32', value: 1 } },
    { name: 'qty', value: { type: 'int32', value: qty } },
  ],
});
const ROW_KEY = '{"type":"int32","value":1}';

function setup(reason = '', open = false) {
  // Every read follows the revision, as the query tab's do, so that a model
  // change reaches the grid the way it does in the program.
  const [revision, setRevision] = createSignal(0);
  const documents: BsonValue[] = [doc(1)];
  let draft: DocumentDraft | undefined;
  const handle = { active: () => true, updateSource: vi.fn(), cancel: vi.fn(), detach: vi.fn(), submit: vi.fn() };
  const editing: GridEditing = {
    draft: () => (revision(), draft),
    reason: () => (revision(), reason),
    open: vi.fn(),
    inline: vi.fn(() => {
      queueMicrotask(() => setRevision((value) => value + 1));
      return handle;
    }),
    remove: vi.fn(),
    removeReason: () => (revision(), reason),
    duplicate: vi.fn(),
    duplicateReason: () => '',
    save: vi.fn(),
    discard: vi.fn(),
    connected: () => true,
    immediate: () => true,
    setImmediate: vi.fn(),
  };
  const expansion = new Map<string, boolean>(open ? [[ROW_KEY, true]] : []);
  const view = render(() => (
    <ResultGrid
      documents={(revision(), documents)}
      firstRow={(revision(), 1)}
      columns={['qty']}
      widths={() => undefined}
      expansion={expansion}
      heights={new Map()}
      onResize={() => {}}
      editing={editing}
    />
  ));
  const setDraft = (next: DocumentDraft | undefined) => {
    draft = next;
    setRevision((value) => value + 1);
  };
  return { view, editing, expansion, setDraft, handle };
}

const draftOf = (status: DocumentDraft['status']): DocumentDraft => ({
  key: 'k',
  id: 'c1',
  database: 'shop',
  collection: 'orders',
  targetRevision: 0,
  original: doc(1),
  replacement: doc(5),
  status,
});

describe('grid editing', () => {
  it('keeps an inline editor open while the model changes', async () => {
    const again = setup('', true);
    const cells = document.querySelectorAll('.result-tree-row .bson-value-cell');
    fireEvent.dblClick(cells[1]);
    expect(again.editing.inline).toHaveBeenCalledWith(expect.anything(), [1]);
    await Promise.resolve();
    await Promise.resolve();
    expect(document.querySelector('.bson-inline-input')).not.toBeNull();
  });

  it('marks a draft, opens its document, marks the changed value and shows the draft controls', async () => {
    const s = setup();
    expect(document.querySelector('.result-pending')).toBeNull();
    s.setDraft(draftOf('draft'));
    expect(document.querySelector('.result-pending')?.textContent).toBe('Unsaved');
    expect(s.expansion.get(ROW_KEY)).toBe(true);
    const changed = document.querySelectorAll<HTMLElement>('[data-row-index="0"] .result-cell')[1];
    fireEvent.mouseOver(changed);
    expect(changed.title).toBe('int32: 5');
    expect(document.querySelectorAll('.bson-tree-changed')).toHaveLength(1);
    fireEvent.click(screen.getByRole('button', { name: 'Save Changes' }));
    expect(s.editing.save).toHaveBeenCalled();
    // A draft changes in place, as the model's do.
    s.editing.draft(doc(1))!.status = 'saving';
    s.setDraft(s.editing.draft(doc(1)));
    expect(document.querySelector('.result-pending')?.textContent).toBe('Saving…');
    expect(screen.getByRole('button', { name: 'Save Changes' })).toHaveProperty('disabled', true);
    expect(screen.getByRole('button', { name: 'Discard Changes' })).toHaveProperty('disabled', true);
    expect(screen.getByRole('switch')).toHaveProperty('disabled', true);
  });

  it('keeps a cell whole while its document becomes editable and back', () => {
    const [reason, setReason] = createSignal('');
    const base = setup().editing;
    cleanup();
    render(() => (
      <ResultGrid
        documents={[doc(1)]}
        firstRow={1}
        columns={['qty']}
        widths={() => undefined}
        expansion={new Map()}
        heights={new Map()}
        onResize={() => {}}
        editing={{ ...base, reason: () => reason() }}
      />
    ));
    const cell = () => document.querySelectorAll('[data-row-index="0"] .result-cell')[1];
    // An edit open when the document stops being editable goes with it.
    for (const next of ['Another edit is open.', '', 'Another edit is open.', '']) {
      setReason(next);
      expect(cell().textContent).toBe('int32 1');
      const before = vi.mocked(base.inline).mock.calls.length;
      fireEvent.dblClick(cell().querySelector('.bson-value')!);
      expect(vi.mocked(base.inline).mock.calls.length - before).toBe(next === '' ? 1 : 0);
      expect(cell().querySelector('.bson-inline-input') !== null).toBe(next === '');
    }
  });

  it('edits a cell in place with Enter on the cell', () => {
    const s = setup();
    const cells = document.querySelectorAll<HTMLElement>('[data-row-index="0"] .result-cell');
    cells[1].focus();
    fireEvent.keyDown(cells[1], { key: 'Enter' });
    expect(s.editing.inline).toHaveBeenCalledWith(expect.anything(), [1]);
    expect(s.editing.open).not.toHaveBeenCalled();
    // The _id cell is not edited; Enter there does nothing.
    fireEvent.keyDown(cells[0], { key: 'Enter' });
    expect(s.editing.inline).toHaveBeenCalledTimes(1);
  });

  it('opens the editor with Enter on a row, and shows a reason as disabled entries', () => {
    const allowed = setup();
    fireEvent.keyDown(document.querySelector('[data-row-index="0"]')!, { key: 'Enter' });
    expect(allowed.editing.open).toHaveBeenCalledWith(expect.anything());
    cleanup();

    const refused = setup('Rerun the query to load a document snapshot.');
    const row = document.querySelector<HTMLElement>('[data-row-index="0"]')!;
    // Without editing, Enter opens the document instead.
    fireEvent.keyDown(row, { key: 'Enter' });
    expect(refused.editing.open).not.toHaveBeenCalled();
    expect(row.getAttribute('aria-expanded')).toBe('true');
    fireEvent.keyDown(row, { key: 'F10', shiftKey: true });
    const entries = [...document.querySelectorAll('[role="menuitem"]')].map((entry) => [
      entry.textContent,
      (entry as HTMLButtonElement).disabled,
    ]);
    expect(entries).toEqual([
      ['Edit document', true],
      ['Duplicate document…', false],
      ['Delete document', true],
      ['Rerun the query to load a document snapshot.', true],
    ]);
  });
});
