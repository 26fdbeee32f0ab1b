import { createWorkspace } from './workspaceFixture';
import { cleanup, fireEvent, render, screen, waitFor } from '@solidjs/testing-library';
import userEvent from '@testing-library/user-event';
import { createRoot, createSignal } from 'solid-js';
import { afterEach, describe, expect, it } from 'vitest';
import { registerAdminDialogs } from '../src/app/admin/registerAdminDialogs';
import { registerBackup } from '../src/app/backup/BackupDialog';
import { registerPasteCollection } from '../src/app/copy/PasteCollectionDialog';
import { registerRelationDialogs } from '../src/app/relations/registerRelationDialogs';
import { CommandError, createClient } from '../src/app/bridge';
import { ClientContext } from '../src/app/clientContext';
import { RegisteredDialogs } from '../src/app/dialogs/DialogRegistry';
import { WorkspaceView, clampRatio, groupColumns } from '../src/app/workspace/WorkspaceView';
import { COLLECTION_LOADS_AT_ONCE, createExplorerLoader } from '../src/app/explorer/explorerLoader';
import { visibleTree, type Membership } from '../src/app/explorer/explorerTree';
import { createQueryApi } from '../src/app/workspace/queryApi';

afterEach(cleanup);

interface Pending {
  command: string;
  args: Record<string, unknown>;
  resolve: (value: unknown) => void;
  reject: (reason: unknown) => void;
}

/** A back end that answers only when the test says so; every call waits in `pending`, in order. */
function scriptedBridge() {
  const pending: Pending[] = [];
  const client = createClient(
    (command, args) =>
      new Promise((resolve, reject) => pending.push({ command, args: args as Record<string, unknown>, resolve, reject })),
  );
  const take = (command: string, database?: string) => {
    const index = pending.findIndex((call) => call.command === command && (database === undefined || call.args.database === database));
    if (index < 0) throw new Error(`no pending ${command} ${database ?? ''}`);
    return pending.splice(index, 1)[0];
  };
  return { client, pending, take };
}

const settle = () => new Promise((resolve) => setTimeout(resolve, 0));

/** A model with a connected session for "c1", notifying through a revision signal. */
function connectedModel(client: ReturnType<typeof createClient>) {
  const [revision, setRevision] = createSignal(0);
  const model = createWorkspace(undefined, () => setRevision((value) => value + 1), createQueryApi(client), client);
  model.ensure('c1');
  model.connected('c1');
  return { model, revision };
}

describe('loading the explorer', () => {
  const databases = Array.from({ length: 10 }, (_, index) => `db${index}`);

  it('fetches every database four at a time, the fifth as one finishes', async () => {
    const bridge = scriptedBridge();
    const { model } = connectedModel(bridge.client);
    const loader = createRoot(() => createExplorerLoader({ id: 'c1', model, client: bridge.client }));
    bridge.take('list_databases').resolve(databases);
    await settle();
    const started = () => bridge.pending.filter((call) => call.command === 'list_collections').map((call) => call.args.database);
    expect(started()).toEqual(['db0', 'db1', 'db2', 'db3']);
    expect(COLLECTION_LOADS_AT_ONCE).toBe(4);
    expect(bridge.pending.filter((call) => call.command === 'list_view_names')).toHaveLength(4);

    // Both listings of a database settle before the next starts; a failed view listing is ignored.
    bridge.take('list_collections', 'db1').resolve(['b', 'v']);
    await settle();
    expect(started()).toEqual(['db0', 'db2', 'db3']);
    bridge.take('list_view_names', 'db1').reject(new CommandError('Command list_view_names not found'));
    await settle();
    expect(started()).toEqual(['db0', 'db2', 'db3', 'db4']);
    expect(loader.collections().get('db1')).toEqual({ names: ['b', 'v'] });
    expect(model.isView('c1', 'db1', 'v')).toBe(false);

    bridge.take('list_view_names', 'db2').resolve(['v2']);
    bridge.take('list_collections', 'db2').reject(new CommandError('could not list MongoDB metadata'));
    await settle();
    expect(loader.collections().get('db2')).toEqual({ error: 'could not list MongoDB metadata' });
    expect(model.isView('c1', 'db2', 'v2')).toBe(true);
    expect(started()).toEqual(['db0', 'db3', 'db4', 'db5']);

    // "Retry db2" fetches it again once a slot is free.
    loader.retry('db2');
    expect(started()).toEqual(['db0', 'db3', 'db4', 'db5']);
    bridge.take('list_collections', 'db0').resolve([]);
    bridge.take('list_view_names', 'db0').resolve([]);
    await settle();
    expect(started()).toEqual(['db3', 'db4', 'db5', 'db2']);
  });

  it('drops what a reconnect overtook and clears on a disconnect without a call', async () => {
    const bridge = scriptedBridge();
    const { model } = connectedModel(bridge.client);
    const loader = createRoot(() => createExplorerLoader({ id: 'c1', model, client: bridge.client }));
    const firstList = bridge.take('list_databases');
    firstList.resolve(['shop']);
    await settle();
    const stale = [bridge.take('list_collections', 'shop'), bridge.take('list_view_names', 'shop')];

    // A reconnect: a new generation loads a new list; the old collection answer changes nothing.
    model.invalidate('c1');
    model.connected('c1');
    const second = bridge.take('list_databases');
    stale[0].resolve(['old']);
    stale[1].resolve(['old']);
    await settle();
    expect(loader.collections().size).toBe(0);
    expect(model.isView('c1', 'shop', 'old')).toBe(false);
    second.resolve(['shop']);
    await settle();
    expect(loader.databases()).toEqual(['shop']);
    bridge.take('list_collections', 'shop').resolve(['orders']);
    bridge.take('list_view_names', 'shop').resolve([]);
    await settle();
    expect(loader.collections().get('shop')).toEqual({ names: ['orders'] });

    // A database list asked before a newer one loses, whichever answers first.
    model.session('c1').namespaceRevision = 1;
    model.changed(false);
    const older = bridge.take('list_databases');
    loader.refresh();
    const newer = bridge.take('list_databases');
    newer.resolve(['fresh']);
    older.resolve(['stale']);
    await settle();
    expect(loader.databases()).toEqual(['fresh']);

    const calls = bridge.pending.length;
    model.invalidate('c1');
    expect(loader.databases()).toEqual([]);
    expect(loader.collections().size).toBe(0);
    expect(bridge.pending.filter((call) => call.command === 'list_databases')).toHaveLength(0);
    expect(bridge.pending.length).toBe(calls);
  });
});

describe('what the explorer shows', () => {
  const collections = new Map([
    ['shop', { names: ['orders', 'customers'] }],
    ['crm', { names: ['contacts'] }],
    ['logs', {}],
    ['broken', { error: 'could not list MongoDB metadata' }],
  ]);
  const databases = ['broken', 'crm', 'logs', 'shop'];
  const shown = (search: string, membership?: Membership, expanded: string[] = ['crm']) =>
    visibleTree({ databases, collections, search, expandedDatabases: expanded, membership }).map((database) => [
      database.name,
      database.count ?? '-',
      database.expanded,
      database.collections.join(','),
    ]);

  it.each([
    [
      '',
      [
        ['broken', '-', false, ''],
        ['crm', 1, true, 'contacts'],
        ['logs', '-', false, ''],
        ['shop', 2, false, 'orders,customers'],
      ],
    ],
    // A database name match shows all its collections; unloaded or failed databases stay until they can say.
    [
      '  SHO ',
      [
        ['broken', '-', true, ''],
        ['logs', '-', true, ''],
        ['shop', 2, true, 'orders,customers'],
      ],
    ],
    [
      'ord',
      [
        ['broken', '-', true, ''],
        ['logs', '-', true, ''],
        ['shop', 2, true, 'orders'],
      ],
    ],
    [
      'tact',
      [
        ['broken', '-', true, ''],
        ['crm', 1, true, 'contacts'],
        ['logs', '-', true, ''],
      ],
    ],
  ])('search %j', (search, expected) => {
    expect(shown(search)).toEqual(expected);
  });

  it('counts and shows only what a membership holds; a regex membership hides empty databases', () => {
    const selection: Membership = {
      mode: 'selection',
      showsDatabase: (database) => database !== 'crm',
      showsCollection: (_, collection) => collection !== 'customers',
    };
    expect(shown('', selection, [])).toEqual([
      ['broken', '-', false, ''],
      ['logs', '-', false, ''],
      ['shop', 1, false, 'orders'],
    ]);
    const regex: Membership = { ...selection, mode: 'regex', showsCollection: (_, collection) => collection === 'orders' };
    expect(shown('', regex, []).map(([name]) => name)).toEqual(['logs', 'shop']);
  });
});

describe('editor groups', () => {
  it.each([
    [1, 50, 'minmax(0, 1fr)'],
    [2, 50, 'minmax(0, 50fr) 12px minmax(0, 50fr)'],
    [2, 25, 'minmax(0, 25fr) 12px minmax(0, 75fr)'],
  ])('%i groups at %i', (groups, ratio, columns) => expect(groupColumns(groups, ratio)).toBe(columns));

  it.each([
    [10, 25],
    [25.4, 25],
    [60.5, 61],
    [99, 75],
  ])('ratio %d is kept as %d', (value, kept) => expect(clampRatio(value)).toBe(kept));
});

/** The whole view over a back end that answers at once. */
function mountView(answers: Record<string, unknown>, settings: { single?: 'select' | 'existing' | 'open' } = {}) {
  const journal: string[] = [];
  const client = createClient(async (command, args) => {
    journal.push(`${command} ${JSON.stringify(args)}`);
    const answer = answers[command];
    if (typeof answer === 'function') return (answer as (a: unknown) => unknown)(args);
    if (answer instanceof CommandError) throw answer;
    return answer ?? null;
  });
  const [, setRevision] = createSignal(0);
  const model = createWorkspace(undefined, () => setRevision((value) => value + 1), createQueryApi(client), client);
  model.ensure('c1');
  render(() => (
    <ClientContext.Provider value={client}>
      <WorkspaceView
        id="c1"
        model={model}
        explorerClicks={{ explorerSingleClick: settings.single }}
        connectionName={(id) => (id === 'c1' ? 'Local' : id)}
        connectionColor={() => undefined}
      />
    </ClientContext.Provider>
  ));
  return { model, journal, client };
}

describe('the workspace view', () => {
  const answers = {
    connect_connection: null,
    list_databases: ['shop'],
    list_collections: ['<b>orders</b>', '\u202eevil'],
    list_view_names: [],
  };

  it('connects on mount, shows names as text, and opens one tab in "open" mode with a double click', async () => {
    const user = userEvent.setup();
    const { model, journal } = mountView({ ...answers, list_connection_states: [{ id: 'c2', connected: true }] }, { single: 'open' });
    // The back end holds no live session of this connection: a new one.
    await waitFor(() => expect(journal.slice(0, 2)).toEqual(['list_connection_states {}', 'connect_connection {"id":"c1"}']));
    await screen.findByText('shop');
    await user.click(screen.getByText('shop'));
    const item = await screen.findByText('<b>orders</b>');
    expect(item.getAttribute('title')).toBe('<b>orders</b>');
    expect(document.querySelector('b')).toBeNull();
    await user.dblClick(item);
    const tabs = model.workspace('c1')!.groups[0].tabs;
    expect(tabs.map((tab) => tab.collection)).toEqual(['<b>orders</b>']);
    expect(screen.getByRole('button', { name: 'Close <b>orders</b> tab 1' })).toBeTruthy();
    // Ctrl opens a new tab whatever the mode.
    fireEvent.click(item, { ctrlKey: true, detail: 1 });
    expect(model.workspace('c1')!.groups[0].tabs).toHaveLength(2);
  });

  // A page loaded again (its web process died) takes over the session the page before it connected,
  // on which its jobs and shell run go on: a new one would end them as a changed connection.
  it('takes over the live session the back end holds of the connection instead of connecting anew', async () => {
    const { model, journal } = mountView({ ...answers, list_connection_states: [{ id: 'c1', connected: true }] });
    await screen.findByText('shop');
    expect(model.session('c1').connected).toBe(true);
    expect(journal.filter((call) => call.startsWith('connect_connection'))).toEqual([]);
  });

  it('"existing" opens nothing, and a failed connection offers a retry that forces a new attempt', async () => {
    const user = userEvent.setup();
    let attempts = 0;
    const { model, journal } = mountView(
      {
        ...answers,
        connect_connection: () => {
          attempts++;
          if (attempts === 1) throw new CommandError('connection failed: no route');
          return null;
        },
      },
      { single: 'existing' },
    );
    await screen.findByText('connection failed: no route');
    await user.click(screen.getByRole('button', { name: 'Retry connection' }));
    await user.click(await screen.findByText('shop'));
    await user.click(await screen.findByText('\u202eevil'));
    expect(model.workspace('c1')!.groups[0].tabs).toHaveLength(0);
    expect(model.workspace('c1')!.collection).toBe('\u202eevil');
    expect(journal.filter((call) => call.startsWith('connect_connection'))).toHaveLength(2);
    await waitFor(() => expect(screen.getByText('A place to explore.')).toBeTruthy());
  });

  it('shows the backup, paste and relations entries only while their dialogs are registered', async () => {
    const user = userEvent.setup();
    const { model, client } = mountView(answers);
    await user.click(await screen.findByText('shop'));
    await screen.findByText('<b>orders</b>');
    const labels = () => [...document.querySelectorAll('[role="menu"] [role="menuitem"]')].map((item) => item.textContent ?? '');
    /** The entries of a row's menu, with those of its submenu `submenu` (when shown) opened from the keyboard. */
    const entries = async (name: string, submenu?: string) => {
      const row = screen.getByText(name, { selector: '.explorer-name' }).closest<HTMLElement>('[role="treeitem"]')!;
      row.focus();
      await user.keyboard('{Shift>}{F10}{/Shift}');
      const shown = labels();
      const parent = submenu === undefined ? null : screen.queryByRole('menuitem', { name: submenu });
      if (parent) {
        parent.focus();
        await user.keyboard('{ArrowRight}');
        shown.push(...labels());
        await user.keyboard('{Escape}');
      }
      await user.keyboard('{Escape}');
      return shown;
    };
    const theirs = [
      'Paste collection',
      'Export database…',
      'Import backup…',
      'Relations…',
      'Export collection backup…',
      'Import collection backup…',
    ];
    /** Their entries in the menus of "shop" and of its collection, and the toolbar's backup button. */
    const shown = async () => {
      const all = [
        ...(await entries('shop')),
        ...(await entries('<b>orders</b>', 'Collection tools')),
        ...(await entries('<b>orders</b>', 'Import / export')),
      ];
      return {
        entries: theirs.filter((label) => all.includes(label)),
        toolbar: screen.queryByRole('button', { name: 'Import backup…' }) !== null,
      };
    };

    expect(await shown()).toEqual({ entries: [], toolbar: false });
    registerBackup(
      model,
      client,
      () => ({ mongodump: '', mongorestore: '' }),
      (id) => id,
    );
    registerPasteCollection(model, client, (id) => id);
    registerRelationDialogs(model, client, (id) => id);
    expect(await shown()).toEqual({ entries: theirs, toolbar: true });
  });

  it('marks the listed views, and unmarks one a later listing drops', async () => {
    const user = userEvent.setup();
    let views = ['daily'];
    mountView({ ...answers, list_collections: ['orders', 'daily'], list_view_names: () => views });
    await user.click(await screen.findByText('shop'));
    const badge = (name: string) =>
      screen.getByText(name).closest('[role="treeitem"]')!.querySelector('.explorer-view-badge')?.textContent;
    await waitFor(() => expect(badge('daily')).toBe('View'));
    expect(badge('orders')).toBeUndefined();
    views = [];
    await user.click(screen.getByRole('button', { name: 'Refresh explorer' }));
    await waitFor(() => expect(badge('daily')).toBeUndefined());
    expect(screen.getByText('orders')).toBeTruthy();
  });
});

describe('searching the tree', () => {
  it('keeps the rows that stay shown from one keystroke to the next, with one focusable item', async () => {
    const user = userEvent.setup();
    mountView({
      connect_connection: null,
      list_databases: ['crm', 'shop'],
      list_collections: ({ database }: { database: string }) => (database === 'shop' ? ['orders', 'customers'] : ['contacts']),
      list_view_names: [],
    });
    const search = await screen.findByLabelText('Search databases / collections');
    const row = (name: string) => screen.queryByText(name)?.closest('[role="treeitem"]');
    const rows = () => [...document.querySelectorAll('[role="treeitem"]')].map((item) => item.textContent);
    const focusable = () => [...document.querySelectorAll('[role="treeitem"][tabindex="0"]')].map((item) => item.textContent);
    await user.type(search, 'o');
    await waitFor(() => expect(rows()).toEqual(['crm1', 'contacts', 'shop2', 'orders', 'customers']));
    const [orders, shop] = [row('orders'), row('shop')];
    expect(focusable()).toEqual(['crm1']);

    await user.type(search, 'r');
    expect(rows()).toEqual(['shop2', 'orders']);
    expect(row('orders')).toBe(orders);
    expect(row('shop')).toBe(shop);
    expect(focusable()).toEqual(['shop2']);

    await user.click(orders!);
    await user.type(search, '{Backspace}');
    expect(rows()).toEqual(['crm1', 'contacts', 'shop2', 'orders', 'customers']);
    expect(row('orders')).toBe(orders);
    expect(focusable()).toEqual(['orders']);
    expect(orders!.getAttribute('aria-selected')).toBe('true');
  });
});

describe('the tab strip', () => {
  const menuEntries = () =>
    Array.from(document.querySelectorAll('[role="menu"] [role="menuitem"]')).map(
      (item) =>
        `${item.textContent!.trim()}${item.getAttribute('aria-disabled') === 'true' || (item as HTMLButtonElement).disabled ? ' (off)' : ''}`,
    );

  it('offers the tab menu by its rules, renames through the dialog and closes on a middle click', async () => {
    const user = userEvent.setup();
    const { model } = mountView({ connect_connection: null, list_databases: [], list_view_names: [] });
    const first = model.tabs.open('c1', 'shop', 'orders', 'new');
    model.tabs.open('c1', 'shop', 'customers', 'new');
    const tab = await screen.findByRole('tab', { name: /orders/ });
    expect(tab.getAttribute('title')).toBe('Local / shop.orders');
    fireEvent.contextMenu(tab, { clientX: 10, clientY: 10 });
    expect(screen.getByRole('menu').getAttribute('aria-label')).toBe('orders tab actions');
    expect(menuEntries()).toEqual([
      'Rename',
      'Duplicate',
      'Move tab left (off)',
      'Move tab right',
      'Split right',
      'Move to other group',
      'Close',
      'Close Other Tabs',
    ]);
    await user.click(screen.getByRole('menuitem', { name: 'Split right' }));
    await waitFor(() => expect(model.workspace('c1')!.groups).toHaveLength(2));
    expect(model.workspace('c1')!.groups[1].tabs[0].collection).toBe('orders');
    expect(document.querySelector('.editor-groups')!.getAttribute('style')).toContain('minmax(0, 50fr) 12px minmax(0, 50fr)');

    fireEvent.contextMenu(screen.getAllByRole('tab', { name: /orders/ })[0], { clientX: 10, clientY: 10 });
    expect(menuEntries()).toContain('Duplicate to other group');
    await user.click(screen.getByRole('menuitem', { name: 'Rename' }));
    const field = await screen.findByLabelText('Tab name');
    await user.type(field, 'Open orders{Enter}');
    expect(model.tabs.tab('c1', first)!.title).toBe('Open orders');
    await waitFor(() => expect(document.activeElement?.id).toBe(`tab-${first}`));

    // A middle click closes; the second group's last tab gone, one column remains.
    const side = model.workspace('c1')!.groups[1].tabs[0].id;
    fireEvent(document.getElementById(`tab-${side}`)!, new MouseEvent('auxclick', { bubbles: true, button: 1 }));
    await waitFor(() => expect(model.workspace('c1')!.groups).toHaveLength(1));
    expect(document.querySelector('.editor-groups')!.getAttribute('style')).toContain('minmax(0, 1fr)');
    expect(screen.getByRole('button', { name: 'Close Open orders tab 1' })).toBeTruthy();
  });
});

describe('focus after a namespace dialog', () => {
  /** The view and the registered dialogs over a back end that answers at once from `names`. */
  function mountWithDialogs(names: string[], held: { release?: () => void; on: boolean } = { on: false }) {
    const client = createClient(async (command, args) => {
      if (command === 'list_databases') return ['crm', 'shop'];
      if (command === 'list_collections' && (args as { database: string }).database === 'crm') {
        // While `held.on`, the other database's listing waits for the test.
        if (held.on) await new Promise<void>((resolve) => (held.release = resolve));
        return ['contacts'];
      }
      if (command === 'list_collections') return [...names];
      if (command === 'list_view_names') return [];
      if (command === 'rename_collection' || command === 'drop_collection') return { status: 'applied' };
      return null;
    });
    const [revision, setRevision] = createSignal(0);
    const model = createWorkspace(undefined, () => setRevision((value) => value + 1), createQueryApi(client), client);
    model.ensure('c1');
    registerAdminDialogs(model, { client, savedName: () => 'Local' });
    render(() => (
      <ClientContext.Provider value={client}>
        <WorkspaceView id="c1" model={model} connectionName={() => 'Local'} connectionColor={() => undefined} />
        <RegisteredDialogs registry={model.dialogs} watch={revision} />
      </ClientContext.Provider>
    ));
    return { model };
  }
  const row = (name: string) => screen.getByText(name, { selector: '.explorer-name' }).closest<HTMLElement>('[role="treeitem"]')!;
  const focusedRow = () => document.activeElement?.closest('[role="treeitem"]')?.querySelector('.explorer-name')?.textContent;

  /** Opens the row's menu by keyboard, as a user does, and chooses `label`. */
  async function rowMenu(user: ReturnType<typeof userEvent.setup>, name: string, label: string) {
    row(name).focus();
    await user.keyboard('{Shift>}{F10}{/Shift}');
    await user.click(await screen.findByRole('menuitem', { name: label }));
  }

  it('goes to the renamed row under its new name, and to the database of a dropped collection', async () => {
    const user = userEvent.setup();
    const names = ['orders', 'customers'];
    const held: { release?: () => void; on: boolean } = { on: false };
    mountWithDialogs(names, held);
    await user.click(await screen.findByText('shop'));
    await screen.findByText('orders');

    await rowMenu(user, 'orders', 'Rename collection…');
    fireEvent.input(screen.getByLabelText('New collection name'), { target: { value: 'archive' } });
    names[0] = 'archive';
    await user.click(screen.getByRole('button', { name: 'Rename collection' }));
    await screen.findByText('Namespace outcome: applied.');
    await user.click(screen.getByRole('button', { name: 'Close' }));
    // Every row was listed afresh: the one the dialog was opened from now bears the new name.
    await waitFor(() => expect(focusedRow()).toBe('archive'));

    await rowMenu(user, 'customers', 'Drop collection');
    names.splice(1, 1);
    held.on = true;
    await user.click(screen.getByRole('button', { name: 'Drop collection' }));
    await screen.findByText('Namespace outcome: applied.');
    await waitFor(() => expect(held.release).toBeDefined());
    await user.keyboard('{Escape}');
    expect(screen.queryByRole('dialog')).toBeNull();
    // The dropped row is gone; the tree waits for its listing to settle before choosing the database.
    await settle();
    expect(document.activeElement?.getAttribute('role')).toBe('tree');
    held.release!();
    await waitFor(() => expect(focusedRow()).toBe('shop'));
    expect(row('shop').getAttribute('aria-expanded')).toBe('false');
  });
});
