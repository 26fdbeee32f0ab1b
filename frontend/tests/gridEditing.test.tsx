import { cleanup, fireEvent, render } from '@solidjs/testing-library';
import { createSignal } from 'solid-js';
import { afterEach, beforeAll, describe, expect, it, vi } from 'vitest';
import { ResultGrid, type GridEditing } from '../src/app/results/ResultGrid';
import type { BsonValue } from '../src/app/values/bsonValue';

beforeAll(() => {
  Element.prototype.scrollIntoView ??= function scrollIntoView() {};
  globalThis.ResizeObserver ??= class {
    observe() {}
    unobserve() {}
    disconnect() {}
  } as unknown as typeof ResizeObserver;
});
afterEach(cleanup);

describe('grid editing', () => {
  it('opens an inline editor', async () => {
    const doc: BsonValue = { type: 'object', fields: [{ name: '_id', value: { type: 'int32', value: 1 } }, { name: 'qty', value: { type: 'int32', value: 1 } }] };
    const [revision, setRevision] = createSignal(0);
    const handle = { active: () => true, updateSource: vi.fn(), cancel: vi.fn(), detach: vi.fn(), submit: vi.fn() };
    const editing: GridEditing = {
      draft: () => (revision(), undefined), reason: () => (revision(), ''), open: vi.fn(), inline: vi.fn(() => { queueMicrotask(() => setRevision(1)); return handle; }), remove: vi.fn(), removeReason: () => '',
      duplicate: vi.fn(), duplicateReason: () => '', save: vi.fn(), discard: vi.fn(), connected: () => true, immediate: () => true, setImmediate: vi.fn(),
    };
    const expansion = new Map([['{"type":"int32","value":1}', true]]);
    const view = render(() => (
      <ResultGrid documents={[doc]} firstRow={1} columns={['qty']} widths={() => undefined} expansion={expansion} heights={new Map()} onResize={() => {}} editing={editing} />
    ));
    const cells = view.container.querySelectorAll('.result-tree-row .bson-value-cell');
    expect(cells.length).toBe(2);
    fireEvent.dblClick(cells[1]);
    expect(editing.inline).toHaveBeenCalled();
    await Promise.resolve(); await Promise.resolve();
    expect(view.container.querySelector('.bson-inline-input')).not.toBeNull();
  });
});
