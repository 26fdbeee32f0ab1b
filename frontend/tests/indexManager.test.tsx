// The index manager over a scripted bridge: the order of replies is what
// these cases are about (a load overtaken by a newer one, a change that ends
// after the dialog closed), and a real server cannot be made to answer in a
// chosen order. The commands themselves run against FerretDB in the window
// tests (e2e/tests/indexes.test.mjs).
import { createWorkspace } from './workspaceFixture';
import { cleanup, render, screen, waitFor, within } from '@solidjs/testing-library';
import userEvent from '@testing-library/user-event';
import { createSignal } from 'solid-js';
import { afterEach, describe, expect, it, vi } from 'vitest';
import type { IndexInfo } from '../src/app/commandTypes';
import { RegisteredDialogs } from '../src/app/dialogs/DialogRegistry';
import { registerIndexManager } from '../src/app/indexes/IndexManagerDialog';
import { createIndexManager, indexApi, indexChangeNotice, type IndexApi } from '../src/app/indexes/indexManager';
import type { BsonValue } from '../src/app/values/bsonValue';
import { createQueryApi } from '../src/app/workspace/queryApi';
import { scriptedBridge, settle } from './scriptedBridge';

afterEach(cleanup);

const int = (value: number): BsonValue => ({ type: 'int32', value });
const obj = (fields: Record<string, BsonValue>): BsonValue => ({
  type: 'object',
  fields: Object.entries(fields).map(([name, value]) => ({ name, value })),
});
const info = (name: string, key: Record<string, BsonValue>, extra: Record<string, BsonValue> = {}): IndexInfo => ({
  name,
  spec: obj({ v: int(2), key: obj(key), name: { type: 'string', value: name }, ...extra }),
  building: false,
  size: 4096,
  accesses: null,
  accessesSince: null,
});
const ID = info('_id_', { _id: int(1) });
const A = info('a_1', { a: int(1) });

function setUp(target = { id: 'c1', database: 'shop', collection: 'orders' }) {
  const bridge = scriptedBridge();
  const [revision, setRevision] = createSignal(0);
  const model = createWorkspace(undefined, () => setRevision((value) => value + 1), createQueryApi(bridge.client), bridge.client);
  const reports: unknown[] = [];
  registerIndexManager(
    model,
    (id) => (id === 'c1' ? 'Main' : id),
    indexApi(bridge.client),
    (change) => reports.push(change),
  );
  model.connected(target.id);
  render(() => <RegisteredDialogs registry={model.dialogs} watch={revision} />);
  void model.dialogs.open('indexes', target);
  return { bridge, model, reports };
}

const dialog = () => screen.getByRole('dialog', { name: 'Indexes: shop.orders' });

describe('the index manager', () => {
  it('lists the indexes with their rows and blocks the _id index', async () => {
    const { bridge } = setUp();
    expect(await screen.findByText('Loading indexes…')).toBeTruthy();
    expect(screen.getByRole('button', { name: 'Create index' }).hasAttribute('disabled')).toBe(true);
    await bridge.answer('list_indexes', [ID, { ...A, accesses: 3, accessesSince: '2026-03-01T10:00:00Z' }]);
    const table = within(dialog()).getByRole('table', { name: 'Indexes' });
    const rows = within(table).getAllByRole('row');
    expect(rows[2].textContent).toContain('a: 1');
    expect(rows[2].textContent).toContain('4.0 KB');
    expect(within(rows[2]).getByText('3 times').getAttribute('title')).toMatch(/^Since /);
    for (const label of ['Edit _id_', 'Hide _id_', 'Drop _id_']) {
      const button = screen.getByRole('button', { name: label });
      expect(button.hasAttribute('disabled')).toBe(true);
      expect(button.getAttribute('title')).toBe('The _id index cannot be changed or dropped.');
    }
    expect(screen.getByRole('button', { name: 'Hide a_1' }).getAttribute('title')).toBe(
      'Keep the index up to date but stop queries from using it, to test the effect of dropping it.',
    );
    expect(dialog().querySelector('.index-target')?.textContent).toBe('Main / shop.orders');
    // The definition is written out once its row is opened.
    expect(screen.queryByLabelText('a_1 definition')).toBeNull();
    rows[2].querySelector('details')!.open = true;
    await waitFor(() => expect(screen.getByLabelText('a_1 definition').textContent).toContain('"key": {\n    "a": 1\n  }'));
  });

  it('disables every action in admin with the sentence while the list still loads', async () => {
    const bridge = scriptedBridge();
    const [revision, setRevision] = createSignal(0);
    const model = createWorkspace(undefined, () => setRevision((value) => value + 1), createQueryApi(bridge.client), bridge.client);
    registerIndexManager(model, (id) => id, indexApi(bridge.client));
    model.connected('c1');
    render(() => <RegisteredDialogs registry={model.dialogs} watch={revision} />);
    void model.dialogs.open('indexes', { id: 'c1', database: 'Admin', collection: 'things' });
    const sentence = 'Indexes cannot be changed in the admin, local or config databases or on system collections.';
    expect(await screen.findByText(`${sentence} You can still view them.`)).toBeTruthy();
    expect(screen.getByText('Loading indexes…')).toBeTruthy();
    expect(screen.getByRole('button', { name: 'Create index' }).getAttribute('title')).toBe(sentence);
    await bridge.answer('list_indexes', [A]);
    for (const label of ['Edit a_1', 'Hide a_1', 'Drop a_1']) {
      expect(screen.getByRole('button', { name: label }).hasAttribute('disabled')).toBe(true);
      expect(screen.getByRole('button', { name: label }).getAttribute('title')).toBe(sentence);
    }
  });

  it('disables Edit with the editor reason for a key it cannot read, while Hide and Drop still work', async () => {
    const { bridge } = setUp();
    await bridge.answer('list_indexes', [info('a_0', { a: int(0) })]);
    const edit = screen.getByRole('button', { name: 'Edit a_0' });
    expect(edit.hasAttribute('disabled')).toBe(true);
    expect(edit.getAttribute('title')).toBe('The editor does not support 0 keys. Use the shell to change this index.');
    expect(screen.getByRole('button', { name: 'Hide a_0' }).hasAttribute('disabled')).toBe(false);
    expect(screen.getByRole('button', { name: 'Drop a_0' }).hasAttribute('disabled')).toBe(false);
  });

  it.each([
    [
      'an identical index',
      { status: 'rejected', message: 'An identical index already exists.' },
      'An identical index already exists.',
    ],
    [
      'a refusal by the server',
      { status: 'rejected', code: 13, codeName: 'Unauthorized', message: 'not authorized on shop' },
      'MongoDB refused the index change (code 13 Unauthorized): not authorized on shop',
    ],
    [
      'a change refused before sending',
      { status: 'not_sent', message: 'connection is not connected' },
      'Index change not sent: nothing reached MongoDB. Connection is not connected.',
    ],
  ])('shows %s as an alert, keeps the editor and does not reload', async (_, reply, text) => {
    const { bridge } = setUp();
    const user = userEvent.setup();
    await bridge.answer('list_indexes', [ID]);
    await user.click(screen.getByRole('button', { name: 'Create index' }));
    await bridge.answer('query_documents', {
      documents: [obj({ _id: int(1), city: { type: 'string', value: 'Oslo' } })],
      hasMore: false,
    });
    await user.click(screen.getByRole('button', { name: 'Add city' }));
    await user.click(within(dialog()).getAllByRole('button', { name: 'Create index' }).at(-1)!);
    expect(screen.getByRole('status').textContent).toContain('Creating the index…');
    expect(bridge.sent('create_index')[0]).toMatchObject({ definition: { keys: [{ field: 'city', kind: 'asc' }] } });
    await bridge.answer('create_index', reply);
    expect(screen.getByRole('alert').textContent).toBe(text);
    expect(screen.getByRole('region', { name: 'Index keys' }).textContent).toContain('city');
    expect(bridge.sent('list_indexes')).toHaveLength(1);
  });

  it('tells a failed call as an outcome that may have committed and loads the list again', async () => {
    const { bridge } = setUp();
    const user = userEvent.setup();
    await bridge.answer('list_indexes', [ID, A]);
    await user.click(screen.getByRole('button', { name: 'Drop a_1' }));
    await user.click(within(screen.getByRole('dialog', { name: 'Drop index?' })).getByRole('button', { name: 'Drop index' }));
    // The call fails after it left the page: the drop may have run.
    await bridge.refuse('drop_index', 'internal error: reply lost');
    expect(screen.getByRole('alert').textContent).toBe(
      'The request failed (internal error: reply lost); the index change may have committed. No retry was sent. Refresh the list to check.',
    );
    expect(bridge.sent('list_indexes')).toHaveLength(2);
  });

  it('closes the editor after an applied change and loads the list again', async () => {
    const { bridge } = setUp();
    const user = userEvent.setup();
    await bridge.answer('list_indexes', [ID, A]);
    await user.click(screen.getByRole('button', { name: 'Edit a_1' }));
    await bridge.answer('query_documents', { documents: [], hasMore: false });
    await user.click(screen.getByRole('checkbox', { name: 'Hidden' }));
    expect(screen.getByText('Saved in place; the index is not rebuilt.')).toBeTruthy();
    await user.click(screen.getByRole('button', { name: 'Save changes' }));
    expect(bridge.sent('modify_index')[0]).toEqual({
      id: 'c1',
      database: 'shop',
      collection: 'orders',
      name: 'a_1',
      hidden: true,
      expireAfterSeconds: null,
    });
    await bridge.answer('modify_index', { status: 'applied', message: 'Index a_1: hidden.' });
    expect(screen.getByRole('status').textContent).toBe('Index a_1: hidden.');
    expect(screen.queryByRole('region', { name: 'Index keys' })).toBeNull();
    expect(bridge.sent('list_indexes')).toHaveLength(2);
  });

  it('reports a change that ends after the dialog closed', async () => {
    const { bridge, model, reports } = setUp();
    const user = userEvent.setup();
    await bridge.answer('list_indexes', [ID, A]);
    await user.click(screen.getByRole('button', { name: 'Drop a_1' }));
    const question = screen.getByRole('dialog', { name: 'Drop index?' });
    expect(within(question).getByRole('alert').textContent).toBe(
      'Drop index a_1? Queries that use it will slow down. You can create it again, but rebuilding takes time on a large collection. Hiding it first shows the effect without dropping it.',
    );
    await user.click(within(question).getByRole('button', { name: 'Drop index' }));
    await user.keyboard('{Escape}');
    expect(model.dialogs.isOpen('indexes')).toBe(false);
    await bridge.answer('drop_index', { status: 'applied', message: 'Dropped index a_1.' });
    expect(reports).toEqual([{ id: 'c1', database: 'shop', collection: 'orders', status: 'applied', message: 'Dropped index a_1.' }]);
    expect(bridge.sent('list_indexes')).toHaveLength(1);
  });

  it('sends nothing from a list read before a reconnect, says so and reads again on Reload', async () => {
    const { bridge, model } = setUp();
    const user = userEvent.setup();
    const changed =
      'The connection target changed or disconnected. The indexes shown were read from the previous target; reload them before another change.';
    await bridge.answer('list_indexes', [ID, A]);
    await user.click(screen.getByRole('button', { name: 'Drop a_1' }));
    const question = screen.getByRole('dialog', { name: 'Drop index?' });
    // What the connection manager does on Reconnect (and on an edit of the saved connection).
    model.invalidate('c1');
    model.connected('c1');
    await user.click(within(question).getByRole('button', { name: 'Drop index' }));
    expect(screen.queryByRole('dialog', { name: 'Drop index?' })).toBeNull();
    const alert = within(dialog()).getByRole('alert');
    expect(alert.textContent).toBe(`${changed} Reload`);
    for (const label of ['Edit a_1', 'Hide a_1', 'Drop a_1', 'Create index', 'Refresh'])
      expect(screen.getByRole('button', { name: label }).hasAttribute('disabled')).toBe(true);
    expect(screen.getByRole('button', { name: 'Drop a_1' }).getAttribute('title')).toBe(changed);
    expect(bridge.commands().filter((command) => command !== 'list_indexes')).toEqual([]);

    await user.click(within(alert).getByRole('button', { name: 'Reload' }));
    expect(within(dialog()).queryByRole('alert')).toBeNull();
    await bridge.answer('list_indexes', [ID]);
    expect(bridge.sent('list_indexes')).toHaveLength(2);
    expect(screen.queryByRole('button', { name: 'Drop a_1' })).toBeNull();
    expect(screen.getByRole('button', { name: 'Create index' }).hasAttribute('disabled')).toBe(false);
  });

  it("keeps an open editor's save from the old list after a disconnect", async () => {
    const { bridge, model } = setUp();
    const user = userEvent.setup();
    await bridge.answer('list_indexes', [ID, A]);
    await user.click(screen.getByRole('button', { name: 'Create index' }));
    await user.type(screen.getByRole('textbox', { name: 'Property path' }), 'b{Enter}');
    const save = screen.getByRole('button', { name: 'Create index' });
    expect(save.hasAttribute('disabled')).toBe(false);
    model.invalidate('c1');
    await waitFor(() => expect(save.hasAttribute('disabled')).toBe(true));
    expect(within(dialog()).getByRole('alert').textContent).toContain('The connection target changed or disconnected.');
    // Not connected: there is nothing to read again yet.
    expect(screen.getByRole('button', { name: 'Reload' }).hasAttribute('disabled')).toBe(true);
    expect(bridge.sent('create_index')).toEqual([]);
  });

  it("keeps the fields of a sample answered after a reconnect out of the connection's field names", async () => {
    const { bridge, model } = setUp();
    const user = userEvent.setup();
    await bridge.answer('list_indexes', [ID, A]);
    await user.click(screen.getByRole('button', { name: 'Create index' }));
    expect(bridge.sent('query_documents')).toHaveLength(1);
    model.invalidate('c1');
    model.connected('c1');
    await bridge.answer('query_documents', { documents: [obj({ _id: int(1), previousTarget: int(2) })] });
    await settle();
    expect(model.queryFields('c1', 'shop', 'orders').map((field) => field.path.join('.'))).not.toContain('previousTarget');
    expect(screen.queryByText('previousTarget')).toBeNull();
    expect(screen.queryByText('Reading documents to list their properties…')).toBeNull();
  });

  it('asks before dropping an edited form, and returns to the list on Discard', async () => {
    const { bridge } = setUp();
    const user = userEvent.setup();
    await bridge.answer('list_indexes', [ID]);
    await user.click(screen.getByRole('button', { name: 'Create index' }));
    await user.type(screen.getByRole('textbox', { name: 'Property path' }), 'a{Enter}');
    await user.keyboard('{Escape}');
    const question = screen.getByRole('dialog', { name: 'Discard index changes?' });
    expect(question.textContent).toContain('You have unsaved changes to this index. Discard them?');
    await user.click(within(question).getByRole('button', { name: 'Keep editing' }));
    expect(screen.getByRole('region', { name: 'Index keys' }).textContent).toContain('a');
    await user.keyboard('{Escape}');
    await user.click(screen.getByRole('button', { name: 'Discard changes' }));
    await waitFor(() => expect(document.activeElement?.textContent).toBe('Close'));
    expect(screen.getByRole('table', { name: 'Indexes' })).toBeTruthy();
  });

  it('keeps the focus on a moved key and on the remove button at a removed key', async () => {
    const { bridge } = setUp();
    const user = userEvent.setup();
    await bridge.answer('list_indexes', [ID]);
    await user.click(screen.getByRole('button', { name: 'Create index' }));
    expect(document.activeElement).toBe(screen.getByRole('searchbox', { name: 'Filter properties' }));
    for (const path of ['a', 'b', 'c']) await user.type(screen.getByRole('textbox', { name: 'Property path' }), `${path}{Enter}`);
    screen.getByRole('button', { name: 'Move c up' }).focus();
    await user.keyboard('{Enter}');
    expect(document.activeElement).toBe(screen.getByRole('button', { name: 'Move c up' }));
    await user.keyboard('{Enter}');
    // c is first now: its up arrow is disabled, so the focus goes to its down arrow.
    expect(document.activeElement).toBe(screen.getByRole('button', { name: 'Move c down' }));
    expect(screen.getByRole('region', { name: 'Index keys' }).textContent).toMatch(/c.*a.*b/);
    expect(screen.getByLabelText('Command preview').textContent).toContain('{ c: 1, a: 1, b: 1 }');
    screen.getByRole('button', { name: 'Remove b' }).focus();
    await user.keyboard('{Enter}');
    expect(document.activeElement).toBe(screen.getByRole('button', { name: 'Remove a' }));
    await user.keyboard('{Enter}');
    await user.keyboard('{Enter}');
    expect(document.activeElement).toBe(screen.getByRole('searchbox', { name: 'Filter properties' }));
  });
});

describe('the manager store', () => {
  const api = () => {
    const pending: { resolve: (value: IndexInfo[]) => void }[] = [];
    const fake: IndexApi = {
      list: () => new Promise((resolve) => pending.push({ resolve })),
      sample: () => Promise.resolve([]),
      create: () => Promise.reject(new Error('unused')),
      drop: () => Promise.reject(new Error('unused')),
      modify: () => Promise.reject(new Error('unused')),
      rebuild: () => Promise.reject(new Error('unused')),
    };
    return { fake, pending };
  };

  it('drops the answer of a load overtaken by a newer one', async () => {
    const { fake, pending } = api();
    const session = { connected: true, generation: 1 };
    const sessions = { session: () => session, changes: { read: () => {} } };
    const manager = createIndexManager({ id: 'c1', database: 'd', collection: 'c' }, fake, vi.fn(), sessions);
    void manager.load();
    void manager.load();
    pending[1].resolve([A]);
    await settle();
    pending[0].resolve([ID]);
    await settle();
    expect(manager.list()).toEqual([A]);
    expect(manager.loading()).toBe(false);
  });
});

describe('the notice of a late change', () => {
  const name = (id: string) => (id === 'c1' ? 'Main' : id);
  it.each([
    ['applied', 'Rebuilt index a_1.', 'Rebuilt index a_1.', 'Main / shop.orders'],
    ['rejected', 'Boom.', 'The index change was rejected.', 'Main / shop.orders · Boom.'],
    ['unknown', 'Maybe.', 'The index change needs checking.', 'Main / shop.orders · Maybe.'],
    ['partial', 'Half.', 'The index change needs checking.', 'Main / shop.orders · Half.'],
  ] as const)('%s', (status, message, shown, detail) => {
    expect(indexChangeNotice({ id: 'c1', database: 'shop', collection: 'orders', status, message }, name)).toEqual({
      key: 'index:c1:shop.orders',
      message: shown,
      detail,
    });
  });
});
