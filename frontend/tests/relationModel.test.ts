import { createWorkspace } from './workspaceFixture';
import { describe, expect, it, vi } from 'vitest';
import { createClient } from '../src/app/bridge';
import { registerRelationDialogs } from '../src/app/relations/registerRelationDialogs';
import type { TreeReferences } from '../src/app/values/BsonTree';
import type { BsonValue } from '../src/app/values/bsonValue';
import { type RelationDefinition } from '../src/app/values/relationDefinitions';
import { RELATION_DISPLAYS_PER_RESULT } from '../src/app/workspace/relationStore';
import { createQueryApi } from '../src/app/workspace/queryApi';
import { namedWorkspaceKey } from '../src/app/workspace/storedWorkspace';

/** Local storage in memory. */
class MemoryStorage implements Storage {
  items = new Map<string, string>();
  get length() {
    return this.items.size;
  }
  clear() {
    this.items.clear();
  }
  getItem(key: string) {
    return this.items.get(key) ?? null;
  }
  key(index: number) {
    return [...this.items.keys()][index] ?? null;
  }
  removeItem(key: string) {
    this.items.delete(key);
  }
  setItem(key: string, value: string) {
    this.items.set(key, value);
  }
}

const int = (value: number): BsonValue => ({ type: 'int32', value });
const text = (value: string): BsonValue => ({ type: 'string', value });
const array = (values: BsonValue[]): BsonValue => ({ type: 'array', values });
const ref = (collection: string, id: BsonValue): BsonValue => ({
  type: 'object',
  fields: [
    { name: '$ref', value: text(collection) },
    { name: '$id', value: id },
  ],
});

const relation = (extra: Partial<RelationDefinition> = {}): RelationDefinition => ({
  id: 'r1',
  name: 'Customer',
  sourceDatabase: 'shop',
  sourceCollection: 'orders',
  sourcePath: ['customerId'],
  targetDatabase: 'shop',
  targetCollection: 'customers',
  targetField: ['_id'],
  displayTemplate: '{Name}',
  ...extra,
});

type Call = { command: string; args: Record<string, unknown> };

/**
 * A model on a connected "c1" with one query tab on shop.orders that has a
 * result, and the relation dialogs registered unless `registered` is false.
 * `query_documents` answers from `answer`; every call is recorded.
 */
async function setUp(
  answer: (args: Record<string, unknown>) => Promise<unknown> = () =>
    Promise.resolve({ documents: [{ type: 'object', fields: [{ name: 'Name', value: text('Ada') }] }], hasMore: false }),
  registered = true,
) {
  const calls: Call[] = [];
  const client = createClient((command, args) => {
    calls.push({ command, args: args as Record<string, unknown> });
    if (command === 'query_documents') return answer(args as Record<string, unknown>);
    if (command === 'start_query')
      return Promise.resolve({ queryId: (args as { requestId: string }).requestId, documents: [], hasMore: false });
    if (command === 'count_query') return Promise.resolve({ count: 0 });
    return Promise.reject(new Error(`unexpected ${command}`));
  });
  const storage = new MemoryStorage();
  const model = createWorkspace(storage, vi.fn(), createQueryApi(client), client);
  model.connected('c1');
  if (registered) registerRelationDialogs(model, client, (id) => id);
  const tabId = model.tabs.open('c1', 'shop', 'orders');
  await model.run('c1', tabId);
  const tab = model.tabs.tab('c1', tabId)!;
  return { model, tab, calls, storage, hooks: model.relationStore.referenceActions('c1', tab) };
}

describe('keeping relations', () => {
  it('appends, replaces by id and keeps them across a restart', async () => {
    const { model, storage } = await setUp();
    model.relationStore.saveRelation('c1', relation());
    model.relationStore.saveRelation('c1', relation({ id: 'r2', name: 'Other', sourcePath: ['items', null, 'productId'] }));
    model.relationStore.saveRelation('c1', relation({ name: '  Renamed  ' }));
    expect(model.relationStore.relations('c1', 'shop', 'orders').map((entry) => entry.name)).toEqual(['Renamed', 'Other']);
    model.flush();
    const again = createWorkspace(storage, vi.fn(), createQueryApi(createClient(() => Promise.reject())), createClient());
    expect(again.relationStore.relations('c1', 'shop', 'orders', ['items', null, 'productId'])).toHaveLength(1);
  });

  it('refuses a named workspace and a list the check refuses, keeping what was there', async () => {
    const { model } = await setUp();
    model.relationStore.saveRelation('c1', relation());
    expect(() => model.relationStore.saveRelation(namedWorkspaceKey('n1'), relation())).toThrow('Choose the source connection.');
    expect(() => model.relationStore.saveRelation('c1', relation({ id: 'r2', name: ' ' }))).toThrow('Invalid relation definition');
    expect(model.relationStore.relations('c1', 'shop', 'orders')).toEqual([relation()]);
  });

  it('removes, forgets dropped namespaces and follows renames', async () => {
    const { model } = await setUp();
    model.relationStore.saveRelation('c1', relation());
    model.relationStore.saveRelation('c1', relation({ id: 'r2', sourceCollection: 'invoices' }));
    model.relationStore.saveRelation('c1', relation({ id: 'r3', sourceDatabase: 'crm', targetDatabase: 'crm' }));
    model.relationStore.renameRelations('c1', 'shop', 'customers', 'clients');
    expect(model.relationStore.relations('c1', 'shop', 'invoices')[0].targetCollection).toBe('clients');
    model.relationStore.forgetRelations('c1', 'shop', 'invoices');
    expect(model.workspace('c1')!.relations!.map((entry) => entry.id)).toEqual(['r1', 'r3']);
    model.relationStore.forgetRelations('c1', 'crm');
    model.relationStore.removeRelation('c1', 'r1');
    expect(model.workspace('c1')!.relations).toEqual([]);
  });
});

describe('reference hooks of a tab', () => {
  it('shows a display only for exactly one relation with a template', async () => {
    const { model, hooks } = await setUp();
    expect(hooks.display(['customerId'], int(1))).toBeUndefined();
    model.relationStore.saveRelation('c1', relation({ id: 'r2', displayTemplate: undefined }));
    model.relationStore.saveRelation('c1', relation());
    expect(hooks.display(['customerId'], int(1))).toBeDefined();
    model.relationStore.saveRelation('c1', relation({ id: 'r3' }));
    expect(hooks.display(['customerId'], int(1))).toBeUndefined();
  });

  it('loads through query_documents with the lookup filter and renders the template', async () => {
    const { model, hooks, calls } = await setUp();
    model.relationStore.saveRelation('c1', relation());
    const entry = hooks.display(['customerId'], array([int(1), int(1)]))!;
    expect(await entry.load()).toBe('Ada');
    expect(calls.filter((call) => call.command === 'query_documents').map((call) => call.args)).toEqual([
      { id: 'c1', database: 'shop', collection: 'customers', filter: '{\n  "_id": {\n    "$in": [1]\n  }\n}', limit: 20 },
    ]);
  });

  it('shares one pending load per key and drops the oldest beyond 200 per result', async () => {
    const { model, hooks, calls } = await setUp();
    model.relationStore.saveRelation('c1', relation());
    const first = hooks.display(['customerId'], int(0))!;
    await Promise.all([first.load(), hooks.display(['customerId'], int(0))!.load()]);
    const loads = () => calls.filter((call) => call.command === 'query_documents').length;
    expect(loads()).toBe(1);
    for (let index = 1; index <= RELATION_DISPLAYS_PER_RESULT; index++) await hooks.display(['customerId'], int(index))!.load();
    expect(loads()).toBe(RELATION_DISPLAYS_PER_RESULT + 1);
    await hooks.display(['customerId'], int(RELATION_DISPLAYS_PER_RESULT))!.load();
    expect(loads()).toBe(RELATION_DISPLAYS_PER_RESULT + 1);
    await first.load();
    expect(loads()).toBe(RELATION_DISPLAYS_PER_RESULT + 2);
  });

  it('gives an empty text for a failed load and nothing for a value that builds no filter', async () => {
    const { model, hooks } = await setUp(() => Promise.reject(new Error('boom')));
    model.relationStore.saveRelation('c1', relation());
    expect(await hooks.display(['customerId'], int(1))!.load()).toBe('');
    expect(hooks.display(['customerId'], { type: 'null' })).toBeUndefined();
    expect(hooks.display(['customerId'], array([ref('c', int(1)), int(2)]))).toBeUndefined();
  });

  it('changes the key with a new generation and shows nothing while disconnected', async () => {
    const { model, hooks } = await setUp();
    model.relationStore.saveRelation('c1', relation());
    const before = hooks.display(['customerId'], int(1))!.key;
    model.invalidate('c1');
    expect(hooks.display(['customerId'], int(1))).toBeUndefined();
    model.connected('c1');
    const tab = model.tabs.connectionTabs('c1')[0].tab;
    await model.run('c1', tab.id);
    expect(hooks.display(['customerId'], int(1))!.key).not.toBe(before);
  });

  it('serves an array and its elements from a relation on the elements', async () => {
    const { model, hooks } = await setUp();
    model.relationStore.saveRelation('c1', relation({ sourcePath: ['tags', null] }));
    expect(hooks.display(['tags'], array([int(1), int(2)]))).toBeDefined();
    expect(hooks.display(['tags', null], int(1))).toBeDefined();
    expect(hooks.preview(['tags'], array([int(1)]))).toBeDefined();
  });

  it.each<[string, RelationDefinition[], (string | null)[], BsonValue, boolean]>([
    ['one relation', [relation()], ['customerId'], int(1), true],
    ['two relations on one path', [relation(), relation({ id: 'r2' })], ['customerId'], int(1), false],
    ['100 ids', [relation()], ['customerId'], array(Array.from({ length: 100 }, (_, i) => int(i))), true],
    ['101 ids', [relation()], ['customerId'], array(Array.from({ length: 101 }, (_, i) => int(i))), false],
    ['a DBRef without a relation', [], ['owner'], ref('customers', int(1)), true],
    ['a plain id without a relation', [], ['owner'], int(1), false],
    ['a DBRef mixed with an id', [relation({ sourcePath: ['owner'] })], ['owner'], array([ref('c', int(1)), int(2)]), false],
  ])('preview with %s: %s', async (_, relations, path, value, offered) => {
    const { model, hooks } = await setUp();
    for (const entry of relations) model.relationStore.saveRelation('c1', entry);
    const action = hooks.preview(path, value);
    expect(action !== undefined).toBe(offered);
    action?.();
    if (offered)
      expect(model.dialogs.state('reference')).toMatchObject({
        id: 'c1',
        database: 'shop',
        collection: 'orders',
        owner: 'c1',
        path,
        value,
      });
  });

  it('offers "Define relation…" for a path, opening the relations dialog there', async () => {
    const { model, hooks } = await setUp();
    // The document tree takes the hooks as they are.
    const references: TreeReferences = hooks;
    expect(references.actions(['x'], int(1))).toHaveLength(1);
    expect(hooks.actions(undefined)).toEqual([]);
    const [entry] = hooks.actions(['items', null, 'productId']);
    expect(entry).toMatchObject({ label: 'Define relation…', icon: 'link' });
    (entry as { run: () => void }).run();
    expect(model.dialogs.state('relations')).toEqual({
      id: 'c1',
      database: 'shop',
      collection: 'orders',
      path: ['items', null, 'productId'],
    });
  });

  it('offers neither "Define relation…" nor a preview while their dialogs are not registered', async () => {
    const { model, hooks } = await setUp(undefined, false);
    model.relationStore.saveRelation('c1', relation());
    expect(hooks.actions(['customerId'])).toEqual([]);
    expect(hooks.preview(['customerId'], int(1))).toBeUndefined();
    expect(hooks.display(['customerId'], int(1))).toBeDefined();
  });
});

describe('opening referenced documents in a tab', () => {
  it('opens a query tab with the filter and limit 25 and runs it', async () => {
    const { model, calls } = await setUp();
    const request = { id: 'c1', database: 'shop', collection: 'orders', owner: 'c1', path: ['customerId'], value: int(1) };
    model.relationStore.openReference(request, 'shop', 'customers', '{"_id": {"$in": [1]}}', 'side');
    const record = model.workspace('c1')!;
    expect(record.groups).toHaveLength(2);
    const tab = record.groups[record.activeGroup].tabs[0];
    expect(tab).toMatchObject({ database: 'shop', collection: 'customers', filter: '{"_id": {"$in": [1]}}', limit: 25 });
    await vi.waitFor(() =>
      expect(calls.some((call) => call.command === 'start_query' && call.args.collection === 'customers')).toBe(true),
    );
  });

  it('refuses when the owner workspace or the connection went', async () => {
    const { model } = await setUp();
    const request = { id: 'c1', database: 'shop', collection: 'orders', owner: 'gone', path: ['x'], value: int(1) };
    expect(() => model.relationStore.openReference(request, 'shop', 'c', '{}', 'new')).toThrow(
      'The source workspace or connection is no longer available.',
    );
    model.invalidate('c1');
    expect(() => model.relationStore.openReference({ ...request, owner: 'c1' }, 'shop', 'c', '{}', 'new')).toThrow(
      'The source workspace or connection is no longer available.',
    );
  });
});
