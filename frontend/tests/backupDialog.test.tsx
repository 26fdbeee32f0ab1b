// The Database Tools paths and the backup/restore dialog: what the stored
// paths accept, when the form may start, the request it builds, and the
// dialog's loads and confirmation. The bridge is scripted so that the order
// of the list commands' answers can be chosen; the backup commands
// themselves are tested against the real tools on the back end and end to end.
import { createWorkspace } from './workspaceFixture';
import { cleanup, render, screen } from '@solidjs/testing-library';
import userEvent from '@testing-library/user-event';
import { createSignal } from 'solid-js';
import { afterEach, describe, expect, it } from 'vitest';
import { registerBackup } from '../src/app/backup/BackupDialog';
import { RegisteredDialogs } from '../src/app/dialogs/DialogRegistry';
import { TOOL_PATHS_KEY, createToolPathsStore } from '../src/app/backup/ToolPathsStore';
import {
  backupReady,
  buildBackupRequest,
  initialBackupForm,
  type BackupForm,
  type BackupSelection,
} from '../src/app/backup/backupForm';
import { createQueryApi } from '../src/app/workspace/queryApi';
import { scriptedBridge, settle } from './scriptedBridge';

afterEach(() => {
  cleanup();
  localStorage.clear();
});

/** Local storage in memory that can refuse writes, as a full store does. */
function memoryStorage(items: Record<string, string> = {}, refuseWrites = false): Storage {
  const map = new Map(Object.entries(items));
  return {
    get length() {
      return map.size;
    },
    clear: () => map.clear(),
    getItem: (key) => map.get(key) ?? null,
    key: (index) => [...map.keys()][index] ?? null,
    removeItem: (key) => void map.delete(key),
    setItem: (key, value) => {
      if (refuseWrites) throw new DOMException('The quota has been exceeded.', 'QuotaExceededError');
      map.set(key, value);
    },
  };
}

const stored = (value: unknown) => ({ [TOOL_PATHS_KEY]: typeof value === 'string' ? value : JSON.stringify(value) });

describe('Database Tools paths', () => {
  it.each([
    ['nothing stored', {}, { mongodump: 'mongodump', mongorestore: 'mongorestore' }, ''],
    [
      'a valid entry',
      stored({ version: 1, mongodump: '/opt/tools/mongodump', mongorestore: '' }),
      { mongodump: '/opt/tools/mongodump', mongorestore: '' },
      '',
    ],
    [
      'version 2',
      stored({ version: 2, mongodump: 'a', mongorestore: 'b' }),
      undefined,
      'Saved Database Tools paths could not be read; stored data has been retained. Reset tool paths to replace it.',
    ],
    [
      'a path that is not text',
      stored({ version: 1, mongodump: 1, mongorestore: 'b' }),
      undefined,
      'Saved Database Tools paths could not be read; stored data has been retained. Reset tool paths to replace it.',
    ],
    [
      'a line feed',
      stored({ version: 1, mongodump: 'a\nb', mongorestore: 'b' }),
      undefined,
      'Saved Database Tools paths could not be read; stored data has been retained. Reset tool paths to replace it.',
    ],
    [
      'a NUL',
      stored({ version: 1, mongodump: 'a', mongorestore: 'b\0' }),
      undefined,
      'Saved Database Tools paths could not be read; stored data has been retained. Reset tool paths to replace it.',
    ],
    [
      '4097 characters',
      stored({ version: 1, mongodump: 'x'.repeat(4097), mongorestore: 'b' }),
      undefined,
      'Saved Database Tools paths could not be read; stored data has been retained. Reset tool paths to replace it.',
    ],
    [
      'text that is not JSON',
      stored('{version: 1'),
      undefined,
      'Saved Database Tools paths could not be read; stored data has been retained. Reset tool paths to replace it.',
    ],
  ])('loads %s', (_, items, paths, error) => {
    const storage = memoryStorage(items);
    const before = storage.getItem(TOOL_PATHS_KEY);
    const store = createToolPathsStore(storage);
    expect(store.settings()).toEqual(paths ?? { mongodump: 'mongodump', mongorestore: 'mongorestore' });
    expect(store.error()).toBe(error);
    expect(storage.getItem(TOOL_PATHS_KEY)).toBe(before);
  });

  it('keeps an unreadable entry until Reset, while edits apply for the session', () => {
    const storage = memoryStorage(stored({ version: 2, mongodump: 'a', mongorestore: 'b' }));
    const kept = storage.getItem(TOOL_PATHS_KEY);
    const store = createToolPathsStore(storage);
    store.update({ mongodump: '/usr/bin/mongodump', mongorestore: 'mongorestore' });
    expect(store.settings().mongodump).toBe('/usr/bin/mongodump');
    expect(store.error()).toBe(
      'Saved Database Tools paths could not be read; stored data has been retained. Reset tool paths to replace it.',
    );
    expect(storage.getItem(TOOL_PATHS_KEY)).toBe(kept);

    store.reset();
    expect(store.settings()).toEqual({ mongodump: 'mongodump', mongorestore: 'mongorestore' });
    expect(store.error()).toBe('');
    expect(JSON.parse(storage.getItem(TOOL_PATHS_KEY)!)).toEqual({ version: 1, mongodump: 'mongodump', mongorestore: 'mongorestore' });
    store.update({ mongodump: 'dump2', mongorestore: 'restore2' });
    expect(JSON.parse(storage.getItem(TOOL_PATHS_KEY)!)).toEqual({ version: 1, mongodump: 'dump2', mongorestore: 'restore2' });
  });

  it.each([
    ['a line feed', 'mongodump\n--help'],
    ['a carriage return', 'mongodump\r'],
    ['a NUL', 'mongo\0dump'],
    ['4097 characters', 'x'.repeat(4097)],
  ])('refuses a path with %s and keeps the previous one', (_, path) => {
    const storage = memoryStorage();
    const store = createToolPathsStore(storage);
    store.update({ mongodump: '/opt/mongodump', mongorestore: 'mongorestore' });
    store.update({ mongodump: 'mongodump', mongorestore: path });
    expect(store.error()).toBe('Enter an executable path without line breaks (maximum 4096 characters).');
    expect(store.settings()).toEqual({ mongodump: '/opt/mongodump', mongorestore: 'mongorestore' });
    expect(JSON.parse(storage.getItem(TOOL_PATHS_KEY)!).mongorestore).toBe('mongorestore');
  });

  it.each([
    ['without local storage', undefined],
    ['when the store refuses the write', memoryStorage({}, true)],
  ])('says the paths were not saved %s, and uses them all the same', (_, storage) => {
    const store = createToolPathsStore(storage);
    store.update({ mongodump: 'x'.repeat(4096), mongorestore: 'r' });
    expect(store.settings().mongodump).toHaveLength(4096);
    expect(store.error()).toBe('Database Tools paths could not be saved on this device.');
  });
});

// ------------------------------------------------------------- the form

const exporting: BackupSelection = { id: 'c1', direction: 'export', database: 'shop' };
const importing: BackupSelection = { id: 'c1', direction: 'import', database: 'shop', collection: 'orders' };
const tools = { mongodump: '  /opt/tools/mongodump ', mongorestore: '' };
const form = (selection: BackupSelection, changes: Partial<BackupForm>): BackupForm => ({
  ...initialBackupForm(selection),
  path: '/backups/shop.archive',
  ...changes,
});

describe('the backup form', () => {
  it.each<[string, BackupSelection, Partial<BackupForm>, string, boolean]>([
    ['a database export with a path', exporting, {}, '', true],
    ['a block reason', exporting, {}, 'Connection changed. Close and reopen this dialog on the intended connection.', false],
    ['a path of spaces', exporting, { path: '   ' }, '', false],
    ['a source database of spaces', exporting, { database: ' ' }, '', false],
    ['one collection without its name', exporting, { scope: 'collection', collection: ' ' }, '', false],
    ['several collections before the list is loaded', exporting, { scope: 'collections', selected: ['a'] }, '', false],
    ['several collections with none chosen', exporting, { scope: 'collections', loaded: ['a'], selected: [] }, '', false],
    ['several collections with one chosen', exporting, { scope: 'collections', loaded: ['a'], selected: ['a'] }, '', true],
    ['an import without a destination database', importing, { destinationDatabase: '  ' }, '', false],
    ['a collection import without a destination collection', importing, { destinationCollection: '' }, '', false],
    ['a collection import with both destinations', importing, {}, '', true],
    [
      'a database import from the connection menu',
      { id: 'c1', direction: 'import', database: '' },
      { database: 'shop', destinationDatabase: 'shop_restored' },
      '',
      true,
    ],
  ])('%s: ready %s', (_, selection, changes, reason, ready) => {
    expect(backupReady(selection, form(selection, changes), reason)).toBe(ready);
  });

  it.each<[string, BackupSelection, Partial<BackupForm>, object]>([
    [
      'a database export',
      exporting,
      {},
      {
        id: 'c1',
        direction: 'export',
        database: 'shop',
        format: 'archive',
        path: '/backups/shop.archive',
        gzip: false,
        drop: false,
        confirmation: '',
        destinationDatabase: null,
        destinationCollection: null,
        destination: null,
        executable: '/opt/tools/mongodump',
      },
    ],
    [
      'names and the path as typed, with drop left off for an export',
      exporting,
      {
        database: ' shop ',
        scope: 'collection',
        collection: ' orders',
        path: ' /b/dump ',
        format: 'directory',
        gzip: true,
        drop: true,
      },
      { database: ' shop ', collection: ' orders', path: ' /b/dump ', format: 'directory', gzip: true, drop: false, confirmation: '' },
    ],
    [
      'one collection chosen among several: a single-collection export',
      exporting,
      { scope: 'collections', loaded: ['a', 'b'], selected: ['b'] },
      { collection: 'b', collections: undefined },
    ],
    [
      'two collections chosen: the list, in list order',
      exporting,
      { scope: 'collections', loaded: ['a', 'b', 'c'], selected: ['a', 'c'] },
      { collection: undefined, collections: ['a', 'c'] },
    ],
    [
      'a collection import with drop',
      importing,
      { drop: true, destinationDatabase: 'shop', destinationCollection: 'orders_old' },
      {
        direction: 'import',
        collection: 'orders',
        drop: true,
        confirmation: 'shop.orders_old',
        destinationDatabase: 'shop',
        destinationCollection: 'orders_old',
        destination: 'existing',
        executable: 'mongorestore',
      },
    ],
    [
      'a database import into a new database, with drop',
      { id: 'c1', direction: 'import', database: '' },
      { database: 'shop', destinationDatabase: 'shop2', drop: true },
      { collection: undefined, confirmation: 'shop2', destinationDatabase: 'shop2', destinationCollection: null, destination: 'new' },
    ],
    [
      'an import without drop sends no confirmation',
      importing,
      {},
      { drop: false, confirmation: '', destinationCollection: 'orders' },
    ],
  ])('builds %s', (_, selection, changes, expected) => {
    const request = buildBackupRequest(selection, form(selection, changes), tools);
    expect(request).toMatchObject(Object.fromEntries(Object.entries(expected).filter(([, value]) => value !== undefined)));
    for (const [name, value] of Object.entries(expected)) if (value === undefined) expect(request).not.toHaveProperty(name);
  });

  it('sends the tool name when the stored path is empty', () => {
    expect(buildBackupRequest(exporting, form(exporting, {}), { mongodump: '  ', mongorestore: '' }).executable).toBe('mongodump');
  });
});

// ------------------------------------------------------------ the dialog

function mount(selection: BackupSelection, paths = { mongodump: 'mongodump', mongorestore: 'mongorestore' }) {
  const bridge = scriptedBridge();
  const [, setRevision] = createSignal(0);
  const model = createWorkspace(undefined, () => setRevision((value) => value + 1), createQueryApi(bridge.client), bridge.client);
  model.connected('c1');
  registerBackup(
    model,
    bridge.client,
    () => paths,
    (id) => (id === 'c1' ? 'Main' : id),
  );
  void model.dialogs.open('backup', selection);
  render(() => <RegisteredDialogs registry={model.dialogs} watch={() => model.changes.read('work')} />);
  return { bridge, model };
}

const input = (label: string) => screen.getByLabelText(label) as HTMLInputElement;
const button = (name: string) => screen.getByRole('button', { name }) as HTMLButtonElement;
const dialogTitles = () =>
  screen
    .queryAllByRole('dialog')
    .filter((dialog) => !dialog.closest('[style*="none"]'))
    .map((dialog) => dialog.getAttribute('aria-label'));

describe('the backup dialog', () => {
  it('opens an import from the connection menu on a new database and starts once both names are typed', async () => {
    const user = userEvent.setup();
    const { bridge, model } = mount({ id: 'c1', direction: 'import', database: '' });
    expect(dialogTitles()).toEqual(['Import MongoDB backup']);
    expect(screen.getByText('Main').tagName).toBe('STRONG');
    expect((screen.getByLabelText('New database') as HTMLInputElement).checked).toBe(true);
    expect(input('Source database in backup').value).toBe('');
    expect(input('New database name').value).toBe('');
    await bridge.answer('list_databases', ['shop']);
    await user.type(input('Backup input path'), '/backups/all.archive');
    expect(button('Start import').disabled).toBe(true);
    await user.type(input('Source database in backup'), 'shop');
    expect(button('Start import').disabled).toBe(true);
    await user.type(input('New database name'), 'shop_copy');
    expect(button('Start import').disabled).toBe(false);

    await user.click(button('Start import'));
    expect(model.dialogs.isOpen('backup')).toBe(false);
    expect(screen.queryByRole('dialog')).toBeNull();
    expect(bridge.sent('start_backup')).toEqual([
      {
        request: {
          id: 'c1',
          direction: 'import',
          database: 'shop',
          format: 'archive',
          path: '/backups/all.archive',
          gzip: false,
          drop: false,
          confirmation: '',
          destinationDatabase: 'shop_copy',
          destinationCollection: null,
          destination: 'new',
          executable: 'mongorestore',
        },
      },
    ]);
    expect(model.jobs.active()).toHaveLength(1);
  });

  it('asks before a restore that drops, naming the collection and the connection; Cancel returns to the form', async () => {
    const user = userEvent.setup();
    const { bridge } = mount({ id: 'c1', direction: 'import', database: 'shop', collection: 'orders' });
    await bridge.answer('list_databases', ['admin', 'shop']);
    expect((screen.getByRole('combobox', { name: 'Existing database' }) as HTMLSelectElement).value).toBe('shop');
    await user.type(input('Backup input path'), '/backups/orders.archive');
    await user.click(screen.getByLabelText('Drop existing destination collections before restoring'));
    expect(screen.getByText(/^Collections present in this backup are dropped/).textContent).toMatch(/Restore is not atomic/);
    await user.click(button('Start import'));

    expect(dialogTitles()).toEqual(['Confirm restore deletion']);
    const question = screen.getByRole('alert');
    expect(question.querySelector('p')!.textContent).toBe(
      'Drop collection shop.orders on Main before restoring? Existing data in those collections will be permanently deleted. This cannot be undone.',
    );
    expect([...question.querySelectorAll('strong')].map((part) => part.textContent)).toEqual(['shop.orders', 'Main']);
    await user.click(button('Cancel'));
    expect(dialogTitles()).toEqual(['Import MongoDB backup']);
    expect(input('Backup input path').value).toBe('/backups/orders.archive');
    expect(bridge.sent('start_backup')).toEqual([]);

    await user.click(button('Start import'));
    await user.click(button('Drop and import'));
    expect(bridge.sent('start_backup')[0]).toMatchObject({ request: { drop: true, confirmation: 'shop.orders' } });
  });

  it('offers no taken name for a new database: the existing choice it held is cleared, a typed name kept', async () => {
    const user = userEvent.setup();
    const { bridge } = mount({ id: 'c1', direction: 'import', database: 'shop' });
    await bridge.answer('list_databases', ['admin', 'shop']);
    expect((screen.getByRole('combobox', { name: 'Existing database' }) as HTMLSelectElement).value).toBe('shop');
    await user.click(screen.getByLabelText('New database'));
    expect(input('New database name').value).toBe('');
    await user.type(input('New database name'), 'shop_copy');
    await user.click(screen.getByLabelText('Existing database'));
    await user.click(screen.getByLabelText('New database'));
    expect(input('New database name').value).toBe('shop_copy');
  });

  it('picks several collections: load, filter, select shown, and a stale answer is ignored', async () => {
    const user = userEvent.setup();
    const { bridge } = mount({ id: 'c1', direction: 'export', database: 'shop' });
    await user.type(input('Backup output path'), '/backups/shop.archive');
    await user.click(screen.getByLabelText('Multiple collections'));
    expect(bridge.sent('list_collections')).toEqual([{ id: 'c1', database: 'shop' }]);
    expect(screen.getByText('Loading collections…')).toBeTruthy();
    expect(button('Start export').disabled).toBe(true);

    // A new database name throws the running load away; leaving the field loads again.
    await user.type(input('Source database'), 'x');
    await bridge.answer('list_collections', ['stale']);
    expect(screen.queryByLabelText('stale')).toBeNull();
    await user.tab();
    expect(bridge.sent('list_collections').at(-1)).toEqual({ id: 'c1', database: 'shopx' });
    await bridge.answer('list_collections', ['orders', 'system.views', 'Ordered', 'users']);
    const names = [...screen.getByRole('group', { name: 'Collections' }).querySelectorAll('label')].map((label) => label.textContent);
    expect(names).toEqual(['orders', 'Ordered', 'users']);
    expect(screen.getByText('0 of 3 selected')).toBeTruthy();

    await user.type(screen.getByPlaceholderText('Filter collections'), 'ORDER');
    await user.click(button('Select shown'));
    expect(screen.getByText('2 of 3 selected')).toBeTruthy();
    await user.clear(screen.getByPlaceholderText('Filter collections'));
    await user.click(screen.getByLabelText('orders'));
    expect(screen.getByText('1 of 3 selected')).toBeTruthy();
    await user.type(screen.getByPlaceholderText('Filter collections'), 'nothing');
    expect(screen.getByText('No collections match the filter.')).toBeTruthy();
    expect(button('Select shown').disabled).toBe(true);

    await user.click(button('Start export'));
    expect(bridge.sent('start_backup')[0]).toMatchObject({ request: { database: 'shopx', collection: 'Ordered' } });
  });

  it('shows a load error as received and loads again on request', async () => {
    const user = userEvent.setup();
    const { bridge } = mount({ id: 'c1', direction: 'export', database: 'shop' });
    await user.click(screen.getByLabelText('Multiple collections'));
    await bridge.refuse('list_collections', 'MongoDB metadata operation timed out');
    expect(screen.getByRole('alert').textContent).toBe('MongoDB metadata operation timed out');
    expect(screen.queryByText('Loading collections…')).toBeNull();
    await user.click(button('Load collections'));
    await bridge.answer('list_collections', []);
    expect(screen.getByText('This database has no collections.')).toBeTruthy();
    expect(screen.queryByRole('alert')).toBeNull();
  });

  it('stops a start when the connection changed or a block appears, and says why', async () => {
    const user = userEvent.setup();
    const { bridge, model } = mount({ id: 'c1', direction: 'export', database: 'shop', collection: 'orders' });
    expect(input('Source collection').value).toBe('orders');
    await user.type(input('Backup output path'), '/backups/orders');
    expect(button('Start export').disabled).toBe(false);

    // A block that appears between the last render and the start keeps the dialog open.
    model.viewRequest = { id: 'c1', database: 'shop', name: '', action: 'create' };
    await user.click(button('Start export'));
    expect(dialogTitles()).toEqual(['Export MongoDB backup']);
    model.changed(false);
    await settle();
    expect(screen.getByRole('alert').textContent).toBe('Finish the view definition dialog first.');
    model.viewRequest = undefined;
    model.changed(false);
    await settle();
    expect(button('Start export').disabled).toBe(false);

    model.invalidate('c1');
    model.connected('c1');
    await settle();
    expect(screen.getByRole('alert').textContent).toBe('Connection changed. Close and reopen this dialog on the intended connection.');
    expect(button('Start export').disabled).toBe(true);
    expect(bridge.sent('start_backup')).toEqual([]);
  });
});
