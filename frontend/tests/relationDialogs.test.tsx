import { createWorkspace } from './workspaceFixture';
import { cleanup, render, screen, waitFor, within } from '@solidjs/testing-library';
import userEvent from '@testing-library/user-event';
import { createSignal } from 'solid-js';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { createClient } from '../src/app/bridge';
import { RelationsDialog } from '../src/app/relations/RelationsDialog';
import { ReferencedDocumentsDialog, shownText } from '../src/app/relations/ReferencedDocumentsDialog';
import type { BsonValue } from '../src/app/values/bsonValue';
import { type ReferenceRequest } from '../src/app/workspace/relationStore';
import { createQueryApi } from '../src/app/workspace/queryApi';

afterEach(cleanup);

const int = (value: number): BsonValue => ({ type: 'int32', value });

function setUp(answer: () => Promise<unknown> = () => Promise.resolve({ documents: [], hasMore: false })) {
  const calls: [string, unknown][] = [];
  const client = createClient((command, args) => {
    calls.push([command, args]);
    if (command === 'list_databases') return Promise.resolve(['shop', 'crm']);
    if (command === 'list_collections') return Promise.resolve(['customers', 'orders']);
    if (command === 'query_documents') return answer();
    return Promise.reject(new Error(`unexpected ${command}`));
  });
  const [revision, setRevision] = createSignal(0);
  const model = createWorkspace(undefined, () => setRevision((value) => value + 1), createQueryApi(client), client);
  model.drafts.workspaces.push({
    id: 'c1',
    groups: [{ tabs: [], active: null }],
    activeGroup: 0,
    ratio: 50,
    search: '',
    database: '',
    collection: '',
  });
  model.connected('c1');
  return { model, revision, client, calls };
}

describe('the relations dialog', () => {
  it('validates in order, saves, and lists the saved relation', async () => {
    const { model, client } = setUp();
    const onClose = vi.fn();
    render(() => (
      <RelationsDialog
        model={model}
        request={{ id: 'c1', database: 'shop', collection: 'orders' }}
        connectionName="Main"
        client={client}
        onClose={onClose}
      />
    ));
    expect(screen.getByText('No relations defined for this collection or view.')).toBeTruthy();
    const user = userEvent.setup();
    await user.click(screen.getByRole('button', { name: 'Create relation' }));
    const status = () => screen.getByRole('status').textContent;
    const save = screen.getByRole('button', { name: 'Save relation' }) as HTMLButtonElement;
    expect(status()).toBe('Enter a relation name (up to 100 characters).');
    expect(save.disabled).toBe(true);
    await user.type(screen.getByLabelText('Relation name'), 'Customer');
    expect(status()).toBe(`Error: ${'Use a field path such as customerId, items[].productId, or ["literal.key"].'}`);
    await user.type(screen.getByLabelText('Source field path'), 'customerId');
    expect(status()).toBe('Enter a valid target collection or view name.');
    await user.clear(screen.getByLabelText('Target database'));
    expect(status()).toBe('Enter a valid target database name.');
    await user.type(screen.getByLabelText('Target database'), 'shop');
    await user.type(screen.getByLabelText('Target collection or view'), 'customers');
    await user.type(screen.getByLabelText('Display template (optional)'), '{{Name}');
    expect(status()).toBe('');
    expect(model.relationStore.draft).toBe(true);
    await user.click(save);
    expect(model.relationStore.relations('c1', 'shop', 'orders')).toMatchObject([
      { name: 'Customer', sourcePath: ['customerId'], targetCollection: 'customers', targetField: ['_id'], displayTemplate: '{Name}' },
    ]);
    expect(model.relationStore.draft).toBe(false);
    const table = screen.getByRole('table', { name: 'Relations' });
    expect(within(table).getByText('shop.customers / _id')).toBeTruthy();
    await user.click(screen.getByRole('button', { name: 'Remove relation Customer' }));
    expect(model.relationStore.relations('c1', 'shop', 'orders')).toEqual([]);
  });

  it('opens on a path with a draft, asks before dropping edits, and refuses a changed connection', async () => {
    const { model, client, calls } = setUp();
    const onClose = vi.fn();
    render(() => (
      <RelationsDialog
        model={model}
        request={{ id: 'c1', database: 'shop', collection: 'orders', path: ['items', null, 'productId'] }}
        connectionName="Main"
        client={client}
        onClose={onClose}
      />
    ));
    expect((screen.getByLabelText('Source field path') as HTMLInputElement).value).toBe('items[].productId');
    expect((screen.getByLabelText('Target database') as HTMLInputElement).value).toBe('shop');
    expect((screen.getByLabelText('Target field') as HTMLInputElement).value).toBe('_id');
    await waitFor(() => expect(calls.map(([command]) => command)).toEqual(['list_databases', 'list_collections']));
    const user = userEvent.setup();
    await user.type(screen.getByLabelText('Relation name'), 'Product');
    await user.keyboard('{Escape}');
    expect(screen.getByRole('dialog', { name: 'Discard relation changes?' })).toBeTruthy();
    await user.click(screen.getByRole('button', { name: 'Keep editing' }));
    expect(onClose).not.toHaveBeenCalled();
    model.invalidate('c1');
    model.connected('c1');
    await waitFor(() =>
      expect(screen.getByRole('status').textContent).toBe(
        'The connection changed or disconnected. Reopen relations on the intended target.',
      ),
    );
    expect((screen.getByRole('button', { name: 'Save relation' }) as HTMLButtonElement).disabled).toBe(true);
    expect((screen.getByLabelText('Relation name') as HTMLInputElement).disabled).toBe(true);
    await user.click(screen.getByRole('button', { name: 'Cancel' }));
    await user.click(screen.getByRole('button', { name: 'Discard changes' }));
    expect(screen.getByRole('button', { name: 'Create relation' })).toBeTruthy();
    expect(model.relationStore.draft).toBe(false);
  });
});

describe('the referenced-documents dialog', () => {
  const request = (extra: Partial<ReferenceRequest> = {}): ReferenceRequest => ({
    id: 'c1',
    database: 'shop',
    collection: 'orders',
    owner: 'c1',
    path: ['customerId'],
    value: int(7),
    relation: {
      id: 'r1',
      name: 'Customer',
      sourceDatabase: 'shop',
      sourceCollection: 'orders',
      sourcePath: ['customerId'],
      targetDatabase: 'shop',
      targetCollection: 'customers',
      targetField: ['_id'],
    },
    ...extra,
  });
  const mount = (context: ReturnType<typeof setUp>, value: ReferenceRequest) =>
    render(() => <ReferencedDocumentsDialog model={context.model} request={value} connectionName="Main" onClose={() => {}} />);

  it.each<[number, boolean, string]>([
    [1, false, '1 referenced document shown.'],
    [3, true, '3 referenced documents shown; more matches are available in a query tab.'],
  ])('counts %i documents', (count, more, text) => expect(shownText(count, more)).toBe(text));

  it('loads the documents, one open section per document, with the opening buttons', async () => {
    const document: BsonValue = { type: 'object', fields: [{ name: 'Name', value: { type: 'string', value: 'Ada' } }] };
    const context = setUp(() => Promise.resolve({ documents: [document], hasMore: false }));
    mount(context, request());
    expect(screen.getByText('Loading referenced documents…')).toBeTruthy();
    expect((screen.getByRole('button', { name: 'Open to side' }) as HTMLButtonElement).disabled).toBe(true);
    await waitFor(() => expect(screen.getByText('1 referenced document shown.')).toBeTruthy());
    expect(context.calls).toEqual([
      [
        'query_documents',
        { id: 'c1', database: 'shop', collection: 'customers', filter: '{\n  "_id": {\n    "$in": [7]\n  }\n}', limit: 20 },
      ],
    ]);
    expect((screen.getByText('Document 1').closest('details') as HTMLDetailsElement).open).toBe(true);
    expect(screen.getByText('Source').nextElementSibling!.textContent).toBe('shop.orders / customerId');
    expect((screen.getByRole('button', { name: 'Open to side' }) as HTMLButtonElement).disabled).toBe(false);
  });

  it.each<[string, Partial<ReferenceRequest>, string]>([
    ['no relation and no DBRef', { relation: undefined }, 'Define a relation for this field before opening referenced documents.'],
    [
      '101 values',
      { value: { type: 'array', values: Array.from({ length: 101 }, (_, i) => int(i)) } },
      `Error: ${'Choose between 1 and 100 reference values. Large or nested arrays are not expanded automatically.'}`,
    ],
    ['a gone owner', { owner: 'gone' }, 'The connection or workspace changed. Close and reopen the reference on the intended target.'],
  ])('with %s shows its message and sends nothing', (_, extra, text) => {
    const context = setUp();
    mount(context, request(extra));
    expect(screen.getByRole('alert').textContent).toBe(text);
    expect(context.calls).toEqual([]);
    expect((screen.getByRole('button', { name: 'Open in new tab' }) as HTMLButtonElement).disabled).toBe(true);
  });
});
