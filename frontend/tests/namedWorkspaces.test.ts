import { createWorkspace } from './workspaceFixture';
import { describe, expect, it, vi } from 'vitest';
import { createClient } from '../src/app/bridge';
import { WorkspaceModel } from '../src/app/workspace/WorkspaceModel';
import {
  NAMED_WORKSPACES_KEY,
  NamedWorkspaceStore,
  clampDivider,
  deleteNamed,
  dividerKey,
  dividerValueText,
  joinAtStart,
  namespaceFilter,
  newMember,
  parseNamedWorkspaces,
  patternError,
  saveNamed,
  loadNamespaces,
  withCollection,
  withDatabase,
  type DatabaseSelection,
  type NamespaceSource,
  type NamedMember,
  type NamedWorkspace,
} from '../src/app/workspace/namedWorkspaces';
import { createQueryApi } from '../src/app/workspace/queryApi';
import { namedWorkspaceKey } from '../src/app/workspace/storedWorkspace';

/** Local storage in memory that can refuse writes, as a full store does. */
class TestStorage implements Storage {
  items = new Map<string, string>();
  refuseWrites = false;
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
    if (this.refuseWrites) throw new DOMException('full', 'QuotaExceededError');
    this.items.delete(key);
  }
  setItem(key: string, value: string) {
    if (this.refuseWrites) throw new DOMException('full', 'QuotaExceededError');
    this.items.set(key, value);
  }
}

const member = (id: string, more: Partial<NamedMember> = {}): NamedMember => ({ ...newMember(id), ...more });
const workspace = (id: string, connections: NamedMember[], more: Partial<NamedWorkspace> = {}): NamedWorkspace => ({
  id,
  name: `Workspace ${id}`,
  connections,
  activeConnection: connections[0]?.id ?? null,
  ...more,
});
const value = (workspaces: unknown[], active: string | null = null) => ({ version: 1, active, workspaces });
const thrown = (run: () => unknown) => {
  try {
    run();
  } catch (error) {
    return error;
  }
  return undefined;
};

describe('parseNamedWorkspaces', () => {
  it.each([
    ['a list at the top', [], 'Invalid workspace data'],
    ['version 2', { version: 2, active: null, workspaces: [] }, 'Unsupported named workspace version'],
    ['workspaces not a list', { version: 1, active: null, workspaces: {} }, 'Invalid workspace list'],
    ['a numeric name', value([{ ...workspace('w', []), name: 5 }]), 'Invalid workspace text'],
    ['a blank name', value([{ ...workspace('w', []), name: '   ' }]), 'Invalid workspace name or ID'],
    ['a name of 101', value([{ ...workspace('w', []), name: 'x'.repeat(101) }]), 'Invalid workspace name or ID'],
    ['repeated ids', value([workspace('w', []), workspace('w', [])]), 'Invalid workspace name or ID'],
    ['repeated members', value([workspace('w', [member('c'), member('c')])]), 'Invalid workspace connection'],
    ['an unknown mode', value([workspace('w', [{ ...member('c'), mode: 'some' as never }])]), 'Invalid workspace connection'],
    [
      'a database selected twice',
      value([
        workspace('w', [
          member('c', {
            mode: 'selection',
            selection: [
              { database: 'a', collections: null },
              { database: 'a', collections: [] },
            ],
          }),
        ]),
      ]),
      'Duplicate database selection',
    ],
    [
      '"(" in regex mode',
      value([workspace('w', [member('c', { mode: 'regex', databasePattern: '(' })])]),
      'Invalid stored regular expression',
    ],
    [
      'a pattern of 501',
      value([workspace('w', [member('c', { collectionPattern: 'x'.repeat(501) })])]),
      'Invalid stored regular expression',
    ],
    [
      'an active member not in the list',
      value([workspace('w', [member('c')], { activeConnection: 'd' })]),
      'Invalid active connection',
    ],
    ['an active workspace not in the list', value([workspace('w', [])], 'v'), 'Invalid active workspace'],
  ])('refuses %s', (_, input, text) => {
    expect(thrown(() => parseNamedWorkspaces(input))).toBe(text);
  });

  it('keeps patterns of other modes, trims names, drops repeats and unknown members', () => {
    const parsed = parseNamedWorkspaces({
      ...value(
        [
          {
            ...workspace('w', [
              member('c', { databasePattern: '(' }),
              member('d', { mode: 'selection', selection: [{ database: 'a', collections: ['x', 'y', 'x'] }] }),
            ]),
            name: '  Reports  ',
            extra: true,
          },
        ],
        'w',
      ),
      other: 1,
    });
    expect(parsed).toEqual({
      version: 1,
      active: 'w',
      workspaces: [
        {
          id: 'w',
          name: 'Reports',
          activeConnection: 'c',
          connections: [
            member('c', { databasePattern: '(' }),
            member('d', { mode: 'selection', selection: [{ database: 'a', collections: ['x', 'y'] }] }),
          ],
        },
      ],
    });
  });
});

describe('patternError and namespaceFilter', () => {
  it.each([
    ['', ''],
    ['^production_', ''],
    ['(', 'Invalid regular expression.'],
    ['/a/i', ''],
    ['x'.repeat(500), ''],
    ['x'.repeat(501), 'Patterns must be at most 500 characters.'],
  ])('pattern %s', (pattern, text) => expect(patternError(pattern)).toBe(text));

  // [member, database, collection, database shown, collection shown]
  it.each<[string, NamedMember | undefined, string, string, boolean, boolean]>([
    ['no member', undefined, 'a', 'x', true, true],
    ['all', member('c', { databasePattern: '(' }), 'a', 'x', true, true],
    ['selection without entries', member('c', { mode: 'selection' }), 'a', 'x', false, false],
    [
      'whole database, later collections too',
      member('c', { mode: 'selection', selection: [{ database: 'a', collections: null }] }),
      'a',
      'new',
      true,
      true,
    ],
    [
      'listed collection',
      member('c', { mode: 'selection', selection: [{ database: 'a', collections: ['x'] }] }),
      'a',
      'x',
      true,
      true,
    ],
    [
      'unlisted collection',
      member('c', { mode: 'selection', selection: [{ database: 'a', collections: ['x'] }] }),
      'a',
      'y',
      true,
      false,
    ],
    ['plain word mid-name', member('c', { mode: 'regex', databasePattern: 'prod' }), 'old_production_2', 'x', true, true],
    ['case-sensitive', member('c', { mode: 'regex', databasePattern: 'prod' }), 'PROD', 'x', false, false],
    [
      'both must match',
      member('c', { mode: 'regex', databasePattern: '^shop', collectionPattern: '^(users|orders)$' }),
      'shop',
      'orders_old',
      true,
      false,
    ],
    [
      'collection needs its database',
      member('c', { mode: 'regex', databasePattern: '^shop', collectionPattern: 'orders' }),
      'crm',
      'orders',
      false,
      false,
    ],
    ['an invalid pattern shows nothing', member('c', { mode: 'regex', collectionPattern: '[' }), 'a', 'x', false, false],
  ])('%s', (_, who, database, collection, showsDatabase, showsCollection) => {
    const filter = namespaceFilter(who);
    expect([filter.database(database), filter.collection(database, collection)]).toEqual([showsDatabase, showsCollection]);
  });
});

function store(storage: TestStorage | null = new TestStorage(), remember = true) {
  const notify = vi.fn();
  const state = { remember };
  return { store: new NamedWorkspaceStore(storage ?? undefined, () => state.remember, notify), notify, state, storage };
}

describe('NamedWorkspaceStore', () => {
  it('retains a version 2 value untouched and removes it when Remember goes off', () => {
    const storage = new TestStorage();
    const stored = JSON.stringify({ version: 2, active: null, workspaces: [] });
    storage.items.set(NAMED_WORKSPACES_KEY, stored);
    const { store: named, state } = store(storage);
    expect([named.blocked, named.error, named.data.workspaces]).toEqual([
      true,
      'Saved named workspaces could not be read. Stored data has been retained.',
      [],
    ]);
    named.select(null);
    named.save(workspace('w', []));
    expect(storage.items.get(NAMED_WORKSPACES_KEY)).toBe(stored);
    state.remember = false;
    named.changed();
    expect([storage.items.has(NAMED_WORKSPACES_KEY), named.blocked, named.error]).toEqual([false, false, '']);
  });

  it('saves normalized at the end and active; an invalid workspace changes nothing', () => {
    const { store: named, storage } = store();
    named.save(workspace('a', []));
    named.save(workspace('b', []));
    named.save({ ...workspace('a', [member('c')]), name: ' A ' });
    expect(named.data.workspaces.map((w) => [w.id, w.name])).toEqual([
      ['b', 'Workspace b'],
      ['a', 'A'],
    ]);
    const before = storage!.items.get(NAMED_WORKSPACES_KEY);
    expect(JSON.parse(before!).active).toBe('a');
    expect(thrown(() => named.save(workspace('b', [member('c', { mode: 'regex', databasePattern: '(' })])))).toBe(
      'Invalid stored regular expression',
    );
    expect(storage!.items.get(NAMED_WORKSPACES_KEY)).toBe(before);
  });

  it('renames a collection in every selection and moves the active member of a deleted connection', () => {
    const { store: named } = store();
    const selected = (collections: string[]) => member('c', { mode: 'selection', selection: [{ database: 'shop', collections }] });
    named.save(workspace('a', [selected(['orders', 'users'])]));
    named.save(workspace('b', [member('d'), selected(['orders', 'orders_new'])], { activeConnection: 'c' }));
    named.renameCollection('c', 'shop', 'orders', 'orders_new');
    expect(named.data.workspaces.map((w) => w.connections.find((m) => m.id === 'c')!.selection[0].collections)).toEqual([
      ['orders_new', 'users'],
      ['orders_new'],
    ]);
    named.removeConnection('c');
    expect(named.data.workspaces.map((w) => [w.connections.map((m) => m.id), w.activeConnection])).toEqual([
      [[], null],
      [['d'], 'd'],
    ]);
  });

  it('reports a missing or failing storage', () => {
    const missing = store(null).store;
    missing.select(null);
    expect(missing.error).toBe('Named workspace changes could not be saved on this device.');
    const { store: named, storage } = store();
    storage!.refuseWrites = true;
    named.select(null);
    expect(named.error).toBe('Named workspace changes could not be saved on this device.');
  });
});

describe('joins with the workspace model', () => {
  const silentClient = createClient(() => Promise.reject(new Error('not expected')));
  const layouts = (storage: Storage) => createWorkspace(storage, () => {}, createQueryApi(silentClient), silentClient);
  const tabsOf = (model: WorkspaceModel, key: string) => model.workspace(key)?.groups.flatMap((group) => group.tabs) ?? [];

  it('a new workspace starts without tabs; a missing layout at start gets copies; deleting keeps members tabs', () => {
    const storage = new TestStorage();
    const model = layouts(storage);
    model.tabs.open('c1', 'shop', 'orders');
    const { store: named } = store(storage);
    saveNamed(named, model, workspace('n', [member('c1')]));
    expect(tabsOf(model, namedWorkspaceKey('n'))).toEqual([]);
    expect(model.drafts.active).toBe(namedWorkspaceKey('n'));

    // The layout is lost but the definition stays: the next start rebuilds it from copies.
    model.removeNamed('n');
    model.flush();
    const restarted = layouts(storage);
    const again = store(storage).store;
    joinAtStart(again, restarted);
    expect(tabsOf(restarted, namedWorkspaceKey('n')).map((tab) => [tab.connectionId, tab.collection])).toEqual([['c1', 'orders']]);
    expect(restarted.drafts.active).toBe(namedWorkspaceKey('n'));

    deleteNamed(again, restarted, 'n');
    expect([restarted.workspace(namedWorkspaceKey('n')), tabsOf(restarted, 'c1').length, again.data.workspaces]).toEqual([
      undefined,
      1,
      [],
    ]);
  });

  it('an edited workspace keeps its tabs of remaining members and closes those of removed ones', () => {
    const storage = new TestStorage();
    const model = layouts(storage);
    const { store: named } = store(storage);
    saveNamed(named, model, workspace('n', [member('c1'), member('c2')]));
    const key = namedWorkspaceKey('n');
    model.tabs.open(key, 'shop', 'orders', 'focus', undefined, 'c1');
    model.tabs.open(key, 'shop', 'users', 'focus', undefined, 'c2');
    saveNamed(named, model, workspace('n', [member('c2')]));
    expect(tabsOf(model, key).map((tab) => tab.connectionId)).toEqual(['c2']);
  });

  it('a named active key without an active named workspace is cleared at start', () => {
    const storage = new TestStorage();
    const model = layouts(storage);
    model.switch(model.tabs.ensureNamed('gone', []));
    joinAtStart(store(storage).store, model);
    expect(model.drafts.active).toBeNull();
  });
});

describe('explorer divider', () => {
  it.each<[string, number, number, number]>([
    ['1,000 in a 900 window', 1000, 900, 450],
    ['below the minimum', 50, 900, 200],
    ['capped at 600', 1000, 2000, 600],
    ['whole pixels', 333.6, 2000, 334],
  ])('%s', (_, width, parent, expected) => expect(clampDivider(width, parent)).toBe(expected));

  it.each<[string, number | undefined]>([
    ['Home', 200],
    ['End', 450],
    ['ArrowLeft', 290],
    ['ArrowRight', 310],
    ['a', undefined],
  ])('%s', (key, expected) => expect(dividerKey(key, 300, 900)).toBe(expected));

  it('reads its value in pixels', () => expect(dividerValueText(450)).toBe('450 pixels'));
});

describe('selection editing', () => {
  const shop = { name: 'shop', collections: ['orders', 'users'] };
  it.each<[string, DatabaseSelection[], string, boolean, DatabaseSelection[]]>([
    ['a first collection', [], 'orders', true, [{ database: 'shop', collections: ['orders'] }]],
    [
      'unchecking one of a whole database',
      [{ database: 'shop', collections: null }],
      'users',
      false,
      [{ database: 'shop', collections: ['orders'] }],
    ],
    ['the last collection drops the entry', [{ database: 'shop', collections: ['orders'] }], 'orders', false, []],
    ['no repeats', [{ database: 'shop', collections: ['orders'] }], 'orders', true, [{ database: 'shop', collections: ['orders'] }]],
  ])('%s', (_, selection, collection, checked, expected) =>
    expect(withCollection(selection, shop, collection, checked)).toEqual(expected),
  );

  it('checks and clears a whole database', () => {
    expect(withDatabase([{ database: 'shop', collections: ['orders'] }], 'shop', true)).toEqual([
      { database: 'shop', collections: null },
    ]);
    expect(withDatabase([{ database: 'shop', collections: null }], 'shop', false)).toEqual([]);
  });
});

describe('loadNamespaces', () => {
  // A scripted bridge: the order of listings and a connection change in the middle cannot be chosen on a real server.
  function source(databases: string[], options: { connects?: boolean; changeGeneration?: boolean; live?: boolean } = {}) {
    const session = { connected: false, generation: 0, connectionError: undefined as string | undefined };
    let inFlight = 0;
    let most = 0;
    const connects: string[] = [];
    const value = {
      ensure: () => {},
      session: () => session,
      connect: async (_: string, attempt: () => Promise<unknown>, force?: boolean) => {
        expect(force).toBe(true);
        await attempt();
        session.connected = options.connects !== false;
        session.generation++;
      },
      call: (async (command: string, args?: { database?: string }): Promise<unknown> => {
        if (command === 'list_connection_states') return [{ id: 'c', connected: options.live === true }];
        if (command === 'connect_connection') return (connects.push(command), null);
        if (command === 'list_databases') return [...databases].reverse();
        inFlight++;
        most = Math.max(most, inFlight);
        await new Promise((resolve) => setTimeout(resolve, 1));
        inFlight--;
        if (options.changeGeneration) session.generation++;
        return [`${args?.database}_b`, `${args?.database}_a`];
      }) as NamespaceSource['call'],
    };
    return { value, most: () => most, connects };
  }

  it('lists sorted databases and collections with at most 4 listings at once', async () => {
    const { value, most, connects } = source(['d1', 'd2', 'd3', 'd4', 'd5', 'd6', 'd7']);
    const listed = await loadNamespaces(value, 'c');
    expect(listed.map((entry) => entry.name)).toEqual(['d1', 'd2', 'd3', 'd4', 'd5', 'd6', 'd7']);
    expect(listed[0].collections).toEqual(['d1_a', 'd1_b']);
    expect(most()).toBe(4);
    expect(connects).toHaveLength(1);
  });

  it('takes over the live session the back end holds of the member instead of connecting anew', async () => {
    const { value, connects } = source(['d1'], { live: true });
    expect((await loadNamespaces(value, 'c')).map((entry) => entry.name)).toEqual(['d1']);
    expect(connects).toEqual([]);
  });

  it.each([
    ['an unavailable connection', { connects: false }, 'Connection unavailable; try again.'],
    ['a connection changed meanwhile', { changeGeneration: true }, 'Connection changed while loading. Refresh the list.'],
  ])('fails on %s', async (_, options, text) => {
    await expect(loadNamespaces(source(['d1'], options).value, 'c')).rejects.toBe(text);
  });
});
