// The query tab's export and import buttons: when they may be pressed and the
// selection they hand to the import/export dialog.
import { createClient } from '../src/app/bridge';
import { createWorkspace } from './workspaceFixture';
import { cleanup, fireEvent, render, screen } from '@solidjs/testing-library';
import { createSignal } from 'solid-js';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { ClientContext } from '../src/app/clientContext';
import { registerTransfer } from '../src/app/jobs/TransferDialog';
import { QueryTab } from '../src/app/results/QueryTab';
import type { BsonObject, BsonValue } from '../src/app/values/bsonValue';
import { createQueryApi } from '../src/app/workspace/queryApi';
import { scriptedBridge } from './scriptedBridge';

afterEach(() => {
  cleanup();
  localStorage.clear();
});

const object = (...fields: [string, BsonValue][]): BsonObject => ({
  type: 'object',
  fields: fields.map(([name, value]) => ({ name, value })),
});
const int = (value: number): BsonValue => ({ type: 'int32', value });
const order = (id: number) =>
  object(['_id', int(id)], ['customer', object(['name', { type: 'string', value: 'Ada' }])], ['qty', int(2)]);

function mount(collection = 'orders') {
  const bridge = scriptedBridge();
  const [, setRevision] = createSignal(0);
  const model = createWorkspace(localStorage, () => setRevision((n) => n + 1), createQueryApi(bridge.client), bridge.client);
  model.connected('c1');
  const tabId = model.tabs.open('c1', 'shop', collection, 'new');
  const tab = model.tabs.tab('c1', tabId)!;
  registerTransfer(model, (id) => id);
  render(() => (
    <ClientContext.Provider value={bridge.client}>
      <QueryTab model={model} owner="c1" tab={tab} />
    </ClientContext.Provider>
  ));
  const run = async (filter: string, sort: string) => {
    model.edit('c1', tab, { filter, sort });
    void model.run('c1', tabId);
    await bridge.answer('start_query', {
      queryId: model.tabs.queryRuntime('c1', tab)!.queryId,
      documents: [order(1), order(2)],
      hasMore: false,
    });
  };
  return { bridge, model, tab, run };
}

const button = (name: string) => screen.getByRole('button', { name }) as HTMLButtonElement;

describe('query tab toolbar', () => {
  it("exports the executed query, not the draft, with the loaded documents' top-level fields as columns", async () => {
    const { model, tab, run } = mount();
    expect(button('Export query results…').disabled).toBe(true);
    await run('{ qty: { $gt: 1 } }', '{ _id: -1 }');
    model.edit('c1', tab, { filter: '{ qty: 0 }' });
    expect(button('Export query results…').disabled).toBe(false);
    fireEvent.click(button('Export query results…'));
    expect(model.dialogs.state('transfer')).toEqual({
      id: 'c1',
      database: 'shop',
      collection: 'orders',
      direction: 'export',
      query: { filter: '{ qty: { $gt: 1 } }', sort: '{ _id: -1 }', projection: '{}' },
      columns: ['_id', 'customer', 'qty'],
      loadedFields: ['_id', 'customer', 'qty'],
    });
    // An insert forgets the collection's fields; the loaded documents still have theirs.
    model.dialogs.close('transfer');
    model.forgetQueryFields('c1', 'shop', 'orders');
    fireEvent.click(button('Export query results…'));
    expect(model.dialogs.state('transfer')).toMatchObject({ columns: ['_id', 'customer', 'qty'] });
  });

  it('imports into the tab collection, and not into a view', () => {
    const { model } = mount();
    fireEvent.click(button('Import documents…'));
    expect(model.dialogs.state('transfer')).toEqual({ id: 'c1', database: 'shop', collection: 'orders', direction: 'import' });
    cleanup();
    const view = mount('recent');
    view.model.connectionStore.setViewNames('c1', 'shop', ['recent']);
    view.model.changed(false);
    expect(button('Import documents…').disabled).toBe(true);
  });

  it('keeps its own copy of a selection', () => {
    const model = createWorkspace(undefined, vi.fn(), createQueryApi(scriptedBridge().client), createClient());
    const columns = ['a'];
    const query = { filter: '{}', sort: '{}', projection: '{}' };
    registerTransfer(model, (id) => id);
    void model.dialogs.open('transfer', { id: 'c1', database: 'd', collection: 'c', direction: 'export', query, columns });
    columns.push('b');
    query.filter = '{ a: 1 }';
    expect(model.dialogs.state('transfer')).toMatchObject({ query: { filter: '{}' }, columns: ['a'] });
  });
});
