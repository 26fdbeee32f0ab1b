import { createWorkspace } from './workspaceFixture';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { createClient, type CommandName } from '../src/app/bridge';
import type { BsonValue } from '../src/app/values/bsonValue';
import {
  QUERY_FIELD_CACHE_ENTRIES,
  WORKSPACE_SAVE_INTERVAL_MS,
  WorkspaceModel,
  storageNotLoadedText,
} from '../src/app/workspace/WorkspaceModel';
import { holdPendingEdit } from '../src/app/kit/pendingEdits';
import { createQueryApi } from '../src/app/workspace/queryApi';
import { REMEMBER_KEY, WORKSPACE_KEY, emptyWorkspaceDrafts } from '../src/app/workspace/storedWorkspace';

/** Local storage in memory that can be told to refuse reads or writes, as a full or locked store does. */
class TestStorage implements Storage {
  items = new Map<string, string>();
  writes = 0;
  refuseWrites = false;
  refuseReads = false;
  get length() {
    return this.items.size;
  }
  clear() {
    this.items.clear();
  }
  getItem(key: string) {
    if (this.refuseReads) throw new DOMException('The operation is insecure.', 'SecurityError');
    return this.items.get(key) ?? null;
  }
  key(index: number) {
    return [...this.items.keys()][index] ?? null;
  }
  removeItem(key: string) {
    if (this.refuseWrites) throw new DOMException('The quota has been exceeded.', 'QuotaExceededError');
    this.items.delete(key);
  }
  setItem(key: string, value: string) {
    if (this.refuseWrites) throw new DOMException('The quota has been exceeded.', 'QuotaExceededError');
    this.writes++;
    this.items.set(key, value);
  }
}

/** A client whose every call fails: these tests send no command unless they say so. */
const silentClient = createClient(() => Promise.reject(new Error('not expected')));

function model(storage: Storage | undefined = new TestStorage(), client = silentClient) {
  const notify = vi.fn();
  return { model: createWorkspace(storage, notify, createQueryApi(client), client), notify };
}

const storedTab = (id: string, limit = 25) => ({ id, database: 'shop', collection: 'orders', filter: '{}', limit });
const storedText = (tabs: object[]) =>
  JSON.stringify({
    version: 2,
    active: 'c1',
    workspaces: [
      {
        id: 'c1',
        groups: [{ tabs, active: (tabs[0] as { id?: string } | undefined)?.id ?? null }],
        activeGroup: 0,
        ratio: 50,
        search: '',
        database: '',
        collection: '',
      },
    ],
  });

afterEach(() => vi.useRealTimers());

describe('keeping the workspace in local storage', () => {
  it('reads what an earlier run saved', () => {
    const storage = new TestStorage();
    const first = model(storage).model;
    first.switch('c1');
    const tabId = first.tabs.open('c1', 'shop', 'orders');
    first.tabs.rename('c1', tabId, 'Orders');
    first.flush();
    const second = model(storage).model;
    expect(second.blocked).toBe(false);
    expect(second.drafts).toEqual(first.drafts);
    expect(second.tabs.tab('c1', tabId)?.title).toBe('Orders');
  });

  it.each<[string, (storage: TestStorage) => void, string]>([
    ['an invalid tab', (s) => s.items.set(WORKSPACE_KEY, storedText([storedTab('t', 0)])), 'Error: Invalid tab'],
    ['text that is not JSON', (s) => s.items.set(WORKSPACE_KEY, '{"version":'), 'SyntaxError: '],
    ['a remember value "maybe"', (s) => s.items.set(REMEMBER_KEY, 'maybe'), 'Error: Invalid remember preference'],
    ['a storage that refuses reads', (s) => (s.refuseReads = true), 'SecurityError: The operation is insecure.'],
  ])('after %s starts empty and blocked, and never writes the stored text', (_name, prepare, reason) => {
    const storage = new TestStorage();
    storage.items.set(WORKSPACE_KEY, storedText([storedTab('t', 0)]));
    prepare(storage);
    const before = storage.items.get(WORKSPACE_KEY);
    const { model: workspace } = model(storage);
    expect(workspace.blocked).toBe(true);
    expect(workspace.drafts).toEqual(emptyWorkspaceDrafts());
    expect(workspace.storageError).toMatch(/^Workspace storage not loaded: /);
    expect(workspace.storageError).toContain(reason);
    expect(workspace.storageError).toMatch(/\. Saved data is untouched\. Disable Remember to explicitly clear it\.$/);
    storage.refuseReads = false;
    workspace.switch('c1');
    workspace.tabs.open('c1', 'shop', 'orders');
    workspace.saveScroll('c1', workspace.drafts.workspaces[0].groups[0].active!, 'editor', { top: 5, left: 0 });
    workspace.flushScroll();
    expect(storage.items.get(WORKSPACE_KEY)).toBe(before);
  });

  it('gives the exact text for a rule of the format', () => {
    const storage = new TestStorage();
    storage.items.set(WORKSPACE_KEY, storedText([storedTab('t', 0)]));
    expect(model(storage).model.storageError).toBe(
      'Workspace storage not loaded: Error: Invalid tab. Saved data is untouched. Disable Remember to explicitly clear it.',
    );
    expect(createWorkspace(undefined, () => {}, createQueryApi(silentClient), silentClient).storageError).toBe(
      storageNotLoadedText('Error: Local storage unavailable'),
    );
  });

  it('clears a blocked store only when Remember is switched off, which deletes the stored text', () => {
    const storage = new TestStorage();
    storage.items.set(WORKSPACE_KEY, storedText([storedTab('t', 0)]));
    const { model: workspace } = model(storage);
    workspace.setRemember(true);
    expect(workspace.blocked).toBe(true);
    expect(storage.items.has(WORKSPACE_KEY)).toBe(true);
    workspace.setRemember(false);
    expect(workspace.blocked).toBe(false);
    expect(workspace.storageError).toBeUndefined();
    expect(storage.items.has(WORKSPACE_KEY)).toBe(false);
    expect(storage.items.get(REMEMBER_KEY)).toBe('false');
    workspace.switch('c1');
    expect(storage.items.has(WORKSPACE_KEY)).toBe(false);
    workspace.setRemember(true);
    expect(JSON.parse(storage.items.get(WORKSPACE_KEY)!).active).toBe('c1');
  });

  it('with Remember "false" removes the stored workspace at start and saves nothing', () => {
    const storage = new TestStorage();
    storage.items.set(WORKSPACE_KEY, storedText([storedTab('t')]));
    storage.items.set(REMEMBER_KEY, 'false');
    const { model: workspace } = model(storage);
    expect(workspace.remember).toBe(false);
    expect(workspace.blocked).toBe(false);
    expect(storage.items.has(WORKSPACE_KEY)).toBe(false);
    workspace.switch('c1');
    workspace.tabs.open('c1', 'shop', 'orders');
    expect(storage.items.has(WORKSPACE_KEY)).toBe(false);
    workspace.setRemember(true);
    expect(storage.items.get(REMEMBER_KEY)).toBe('true');
    expect(JSON.parse(storage.items.get(WORKSPACE_KEY)!).workspaces[0].groups[0].tabs).toHaveLength(1);
  });

  it('stops saving for the run after a write fails', () => {
    const storage = new TestStorage();
    const { model: workspace } = model(storage);
    workspace.switch('c1');
    workspace.flush();
    const saved = storage.items.get(WORKSPACE_KEY);
    storage.refuseWrites = true;
    workspace.tabs.open('c1', 'shop', 'orders');
    workspace.flush();
    expect(workspace.blocked).toBe(true);
    expect(workspace.storageError).toBe('Workspace saving stopped: QuotaExceededError: The quota has been exceeded.');
    storage.refuseWrites = false;
    workspace.tabs.open('c1', 'shop', 'customers');
    workspace.flush();
    expect(storage.items.get(WORKSPACE_KEY)).toBe(saved);
    // A failed change of Remember reports itself and blocks too.
    storage.refuseWrites = true;
    workspace.setRemember(false);
    expect(workspace.storageError).toBe('Could not change storage setting: QuotaExceededError: The quota has been exceeded.');
    expect(workspace.remember).toBe(true);
  });

  it('saves scroll changes once, 250 ms and then the save interval later, and with a tab change instead', () => {
    vi.useFakeTimers();
    const storage = new TestStorage();
    const { model: workspace } = model(storage);
    workspace.switch('c1');
    const tabId = workspace.tabs.open('c1', 'shop', 'orders');
    workspace.flush();
    const writes = () => storage.writes;
    const start = writes();
    workspace.saveScroll('c1', tabId, 'editor', { top: 10, left: 0 });
    vi.advanceTimersByTime(100);
    workspace.saveScroll('c1', tabId, 'editor', { top: 20, left: 3 });
    workspace.saveScroll('c1', tabId, 'editor', { top: 20, left: 3 });
    expect(writes()).toBe(start);
    vi.advanceTimersByTime(150);
    expect(writes()).toBe(start);
    vi.advanceTimersByTime(WORKSPACE_SAVE_INTERVAL_MS);
    expect(writes()).toBe(start + 1);
    expect(JSON.parse(storage.items.get(WORKSPACE_KEY)!).workspaces[0].groups[0].tabs[0].scroll).toEqual({
      top: 20,
      left: 3,
    });
    vi.advanceTimersByTime(1000);
    expect(writes()).toBe(start + 1);

    workspace.saveScroll('c1', tabId, 'editor', { top: 30, left: 3 });
    workspace.tabs.open('c1', 'shop', 'customers');
    expect(writes()).toBe(start + 1);
    vi.advanceTimersByTime(WORKSPACE_SAVE_INTERVAL_MS);
    expect(writes()).toBe(start + 2);
    vi.advanceTimersByTime(1000);
    expect(writes()).toBe(start + 2);
    // The results' scroll position is never stored.
    workspace.saveScroll('c1', tabId, 'results', { top: 99, left: 0 });
    vi.advanceTimersByTime(1000);
    expect(writes()).toBe(start + 2);
  });
});

describe('the live state of connections', () => {
  it('connects once, skips connected, connecting, errored and named keys, and forces past an error', async () => {
    const { model: workspace } = model();
    workspace.ensure('c1');
    const attempt = vi.fn(() => Promise.reject(new Error('connection refused')));
    await workspace.connect('c1', attempt);
    expect(workspace.session('c1')).toMatchObject({ connected: false, connecting: false, generation: 1 });
    expect(workspace.session('c1').connectionError).toBe('Error: connection refused');
    await workspace.connect('c1', attempt);
    expect(attempt).toHaveBeenCalledTimes(1);
    await workspace.connect('c1', () => Promise.resolve(), true);
    expect(workspace.session('c1')).toMatchObject({ connected: true, generation: 2 });
    expect(workspace.session('c1').connectionError).toBeUndefined();
    await workspace.connect('c1', attempt, true);
    await workspace.connect('workspace:n', attempt, true);
    await workspace.connect('c2', attempt, true); // no record
    expect(attempt).toHaveBeenCalledTimes(1);
  });

  it('lets an invalidate during a pending attempt make its outcome vanish', async () => {
    const { model: workspace } = model();
    workspace.ensure('c1');
    let finish!: () => void;
    const pending = workspace.connect('c1', () => new Promise<void>((resolve) => (finish = resolve)));
    expect(workspace.session('c1').connecting).toBe(true);
    await workspace.connect('c1', () => Promise.resolve()); // already connecting
    workspace.invalidate('c1');
    finish();
    await pending;
    expect(workspace.session('c1')).toMatchObject({ connected: false, connecting: false, generation: 2 });
  });

  it('only ever raises the generation', () => {
    const { model: workspace } = model();
    const seen = [workspace.session('c1').generation];
    workspace.connected('c1');
    seen.push(workspace.session('c1').generation);
    workspace.invalidate('c1');
    seen.push(workspace.session('c1').generation);
    workspace.targetChanged('c1');
    seen.push(workspace.session('c1').generation);
    workspace.connected('c1');
    seen.push(workspace.session('c1').generation);
    expect(seen).toEqual([0, 1, 2, 3, 4]);
    expect(workspace.drafts.active).toBe('c1');
  });

  it('asks for server details once per generation, later, and notifies only while the entry is current', async () => {
    const calls: [CommandName, object][] = [];
    const answers: ((value: unknown) => void)[] = [];
    const client = createClient((command, args) => {
      calls.push([command, args]);
      return new Promise((resolve) => answers.push(resolve));
    });
    const { model: workspace, notify } = model(new TestStorage(), client);
    expect(workspace.connectionStore.serverInfo('c1')).toBeUndefined();
    workspace.connected('c1');
    const entry = workspace.connectionStore.serverInfo('c1')!;
    expect(workspace.connectionStore.serverInfo('c1')).toBe(entry);
    expect(calls).toEqual([]); // not from inside the caller
    await Promise.resolve();
    await Promise.resolve();
    expect(calls).toEqual([['server_info', { id: 'c1' }]]);
    workspace.invalidate('c1');
    workspace.connected('c1');
    const next = workspace.connectionStore.serverInfo('c1')!;
    expect(next).not.toBe(entry);
    await new Promise((resolve) => setTimeout(resolve, 0));
    notify.mockClear();
    answers[0]({ version: '7.0.0', topology: 'standalone', setName: null });
    await new Promise((resolve) => setTimeout(resolve, 0));
    expect(notify).not.toHaveBeenCalled();
    answers[1]({ version: '7.0.1', topology: 'standalone', setName: null });
    await new Promise((resolve) => setTimeout(resolve, 0));
    expect(notify).toHaveBeenCalledTimes(1);
    expect(next.info?.version).toBe('7.0.1');
    expect(calls).toHaveLength(2);
  });
});

describe('tabs and editor groups', () => {
  const tabIds = (workspace: WorkspaceModel, group = 0) => workspace.workspace('c1')!.groups[group].tabs.map((tab) => tab.id);

  it('reuses a focused tab, adds with "new", and makes the second group with "side"', () => {
    const { model: workspace } = model();
    const a = workspace.tabs.open('c1', 'shop', 'orders');
    expect(workspace.tabs.open('c1', 'shop', 'orders', 'focus')).toBe(a);
    const b = workspace.tabs.open('c1', 'shop', 'orders', 'new');
    expect(tabIds(workspace)).toEqual([a, b]);
    const c = workspace.tabs.open('c1', 'shop', 'orders', 'side');
    const record = workspace.workspace('c1')!;
    expect(record.groups).toHaveLength(2);
    expect(record.activeGroup).toBe(1);
    expect(tabIds(workspace, 1)).toEqual([c]);
    expect(workspace.tabs.tab('c1', c)).toEqual({ id: c, database: 'shop', collection: 'orders', filter: '{}', limit: 25 });
    expect(() => workspace.tabs.open('workspace:n', 'shop', 'orders')).toThrow('Choose a connection for this tab.');
  });

  // A source editor holds typed text back until typing pauses. Every step
  // that takes its tab away takes that text first, while the tab is still
  // the active one of the workspace shown, so that it lands where it was typed.
  it.each([
    ['closing the tab', (workspace: WorkspaceModel, tab: string) => workspace.tabs.close('c1', tab)],
    ['closing the other tabs', (workspace: WorkspaceModel, _: string, other: string) => workspace.tabs.closeOthers('c1', other)],
    ['the next-tab shortcut', (workspace: WorkspaceModel) => workspace.tabs.keyboard('c1', 'next')],
    ['moving the tab to the other group', (workspace: WorkspaceModel, tab: string) => workspace.tabs.move('c1', tab)],
    ["showing another connection's workspace", (workspace: WorkspaceModel) => workspace.switch('c2')],
  ])('hands waiting typed text to its tab before %s', (_, leave) => {
    const { model: workspace } = model();
    workspace.connected('c1');
    const other = workspace.tabs.open('c1', 'shop', 'orders', 'new');
    const typedIn = workspace.tabs.open('c1', 'shop', 'orders', 'new');
    const tab = workspace.tabs.tab('c1', typedIn)!;
    const seen: string[] = [];
    const forget = holdPendingEdit(() => {
      const record = workspace.workspace(workspace.drafts.active!)!;
      seen.push(`${record.id} ${record.groups[record.activeGroup].active === typedIn ? 'typed-in tab' : 'another tab'}`);
      workspace.edit('c1', tab, { filter: '{typed: 1}' });
    });
    leave(workspace, typedIn, other);
    forget();
    expect(seen[0]).toBe('c1 typed-in tab');
    expect(tab.filter).toBe('{typed: 1}');
  });

  it('opens aggregation tabs and tabs of other connections in a named workspace', () => {
    const { model: workspace } = model();
    const key = workspace.tabs.ensureNamed('n', ['c1'], false);
    const id = workspace.tabs.openAggregation(key, 'c1', 'shop', 'orders');
    expect(workspace.tabs.tab(key, id)).toEqual({
      id,
      kind: 'aggregation',
      aggregation: { mode: 'stages', stages: [] },
      connectionId: 'c1',
      database: 'shop',
      collection: 'orders',
      filter: '[]',
      limit: 100,
      title: 'orders · Aggregation',
    });
    expect(workspace.workspace('c1')).toBeDefined();
    expect(workspace.activeConnection(key)).toBe('c1');
    expect(workspace.activeConnection('workspace:other')).toBeUndefined();
    expect(workspace.activeConnection('c9')).toBe('c9');
  });

  it('collapses to one group when the second loses its only tab, and will not move a lone tab', () => {
    const { model: workspace } = model();
    const a = workspace.tabs.open('c1', 'shop', 'orders');
    workspace.tabs.move('c1', a);
    expect(workspace.workspace('c1')!.groups).toHaveLength(1);
    const b = workspace.tabs.open('c1', 'shop', 'orders', 'side');
    workspace.tabs.close('c1', b);
    const record = workspace.workspace('c1')!;
    expect(record.groups).toHaveLength(1);
    expect(record.activeGroup).toBe(0);
    expect(tabIds(workspace)).toEqual([a]);
  });

  it('moves a tab to the other group and back', () => {
    const { model: workspace } = model();
    const a = workspace.tabs.open('c1', 'shop', 'orders');
    const b = workspace.tabs.open('c1', 'shop', 'customers', 'new');
    workspace.tabs.move('c1', a);
    let record = workspace.workspace('c1')!;
    expect(record.groups.map((group) => group.tabs.map((tab) => tab.id))).toEqual([[b], [a]]);
    expect(record.groups.map((group) => group.active)).toEqual([b, a]);
    expect(record.activeGroup).toBe(1);
    workspace.tabs.move('c1', a);
    record = workspace.workspace('c1')!;
    expect(record.groups.map((group) => group.tabs.map((tab) => tab.id))).toEqual([[b, a]]);
    expect(record.activeGroup).toBe(0);
  });

  it('closes a tab and activates its neighbour; closes others; reorders; steps with the keyboard', () => {
    const { model: workspace } = model();
    const [a, b, c] = ['orders', 'customers', 'items'].map((name) => workspace.tabs.open('c1', 'shop', name, 'new'));
    const group = () => workspace.workspace('c1')!.groups[0];
    workspace.tabs.keyboard('c1', 'next');
    expect(group().active).toBe(a);
    workspace.tabs.keyboard('c1', 'previous');
    expect(group().active).toBe(c);
    workspace.tabs.reorder('c1', c, -2);
    expect(tabIds(workspace)).toEqual([c, b, a]);
    workspace.tabs.reorder('c1', c, -1);
    expect(tabIds(workspace)).toEqual([c, b, a]);
    workspace.tabs.keyboard('c1', 'next');
    workspace.tabs.close('c1', b);
    expect(group().active).toBe(a);
    workspace.tabs.open('c1', 'shop', 'x', 'side');
    workspace.tabs.closeOthers('c1', c);
    expect(workspace.workspace('c1')!.groups).toEqual([{ tabs: [workspace.tabs.tab('c1', c)], active: c }]);
  });

  it('activates the most recently visited matching tab, the active group first', () => {
    const { model: workspace } = model();
    const first = workspace.tabs.open('c1', 'shop', 'orders', 'new');
    const second = workspace.tabs.open('c1', 'shop', 'orders', 'new');
    workspace.tabs.open('c1', 'shop', 'customers', 'new');
    // The last-visited orders tab wins over the leftmost one.
    expect(workspace.tabs.activateCollection('c1', 'c1', 'shop', 'orders')).toBe(second);
    workspace.tabs.keyboard('c1', 'next'); // customers
    workspace.tabs.keyboard('c1', 'next'); // wraps to the first
    workspace.tabs.open('c1', 'shop', 'customers');
    expect(workspace.tabs.activateCollection('c1', 'c1', 'shop', 'orders')).toBe(first);
    // The other group is searched only when the active one has none.
    const side = workspace.tabs.open('c1', 'shop', 'orders', 'side');
    expect(workspace.tabs.activateCollection('c1', 'c1', 'shop', 'orders')).toBe(side);
    workspace.tabs.keyboard('c1', 'group');
    expect(workspace.tabs.activateCollection('c1', 'c1', 'shop', 'orders')).toBe(first);
    expect(workspace.tabs.activateCollection('c1', 'c1', 'shop', 'logs', true)).toBeUndefined();
    const opened = workspace.tabs.activateCollection('c1', 'c1', 'shop', 'logs')!;
    expect(workspace.tabs.tab('c1', opened)?.collection).toBe('logs');
  });

  it('counts a never-visited active tab as visited once', () => {
    const storage = new TestStorage();
    storage.items.set(WORKSPACE_KEY, storedText([storedTab('a'), storedTab('b')]));
    const { model: workspace } = model(storage);
    // Loading records no visit; the group's active tab "a" outranks the unvisited "b".
    expect(workspace.tabs.activateCollection('c1', 'c1', 'shop', 'orders')).toBe('a');
  });

  it('keeps a named record as it is, copies member tabs into a new one, and closes tabs of leaving members', () => {
    const { model: workspace } = model();
    workspace.tabs.open('c1', 'shop', 'orders', 'new', { filter: '{a: 1}', limit: 50 });
    workspace.tabs.open('c2', 'logs', 'events');
    const key = workspace.tabs.ensureNamed('n', ['c1', 'c2']);
    const tabs = () => workspace.workspace(key)!.groups[0].tabs;
    expect(tabs().map((tab) => [tab.connectionId, tab.collection, tab.filter])).toEqual([
      ['c1', 'orders', '{a: 1}'],
      ['c2', 'events', '{}'],
    ]);
    const ownIds = ['c1', 'c2'].flatMap((id) => workspace.workspace(id)!.groups[0].tabs.map((tab) => tab.id));
    expect(tabs().some((tab) => ownIds.includes(tab.id))).toBe(false);
    expect(workspace.tabs.connectionTabs('c1').map(({ key: owner }) => owner)).toEqual(['c1', key]);
    expect(workspace.tabs.ensureNamed('n', ['c3'])).toBe(key);
    expect(tabs()).toHaveLength(2);
    workspace.tabs.retainMembers('n', ['c2']);
    expect(tabs().map((tab) => tab.connectionId)).toEqual(['c2']);
    workspace.removeNamed('n');
    expect(workspace.workspace(key)).toBeUndefined();
  });

  it('removes a deleted connection from every workspace', () => {
    const { model: workspace } = model();
    workspace.switch('c1');
    workspace.tabs.open('c1', 'shop', 'orders');
    const key = workspace.tabs.ensureNamed('n', ['c1']);
    workspace.tabs.open(key, 'logs', 'events', 'new', { connectionId: 'c2' });
    workspace.remove('c1');
    expect(workspace.workspace('c1')).toBeUndefined();
    expect(workspace.drafts.active).toBeNull();
    expect(workspace.workspace(key)!.groups[0].tabs.map((tab) => tab.connectionId)).toEqual(['c2']);
  });

  it('sets the result view once and renames with an empty title removing it', () => {
    const { model: workspace, notify } = model();
    const id = workspace.tabs.open('c1', 'shop', 'orders');
    notify.mockClear();
    workspace.tabs.setView('c1', id, 'tree');
    expect(notify).not.toHaveBeenCalled();
    workspace.tabs.setView('c1', id, 'raw');
    expect(workspace.tabs.tab('c1', id)?.view).toBe('raw');
    workspace.tabs.rename('c1', id, 'Mine');
    workspace.tabs.rename('c1', id, '');
    expect(workspace.tabs.tab('c1', id)?.title).toBeUndefined();
  });
});

describe('column layouts', () => {
  it('clamps widths, stores nothing for the default width, and merges orders', () => {
    const storage = new TestStorage();
    const { model: workspace } = model(storage);
    workspace.ensure('c1');
    workspace.setColumnLayout('c1', 'shop', 'orders', { width: { id: 'field:a', width: 260 } });
    expect(workspace.columnSettings('c1', 'shop', 'orders')).toBeUndefined();
    workspace.setColumnLayout('c1', 'shop', 'orders', { width: { id: 'field:a', width: 50 } });
    workspace.setColumnLayout('c1', 'shop', 'orders', { width: { id: 'field:b', width: 5000 } });
    workspace.setColumnLayout('c1', 'shop', 'orders', { width: { id: 'field:c', width: Number.NaN } });
    workspace.setColumnLayout('c1', 'shop', 'orders', { order: ['field:b', 'field:a'] });
    workspace.setColumnLayout('c1', 'shop', 'orders', { order: ['field:c'] });
    workspace.setColumnLayout('c1', 'shop', 'orders', { order: ['field:c', 'field:c'] });
    workspace.setColumnLayout('c1', 'shop', 'orders', { order: ['c'] });
    workspace.toggleColumn('c1', 'shop', 'orders', '_id');
    workspace.toggleColumn('c1', 'shop', 'orders', 'total');
    workspace.toggleColumn('c1', 'shop', 'orders', 'status');
    workspace.toggleColumn('c1', 'shop', 'orders', 'total');
    expect(workspace.columnSettings('c1', 'shop', 'orders')).toEqual({
      database: 'shop',
      collection: 'orders',
      columns: [{ id: 'field:status', kind: 'field', field: 'status' }],
      widths: [
        { id: 'field:a', width: 80 },
        { id: 'field:b', width: 800 },
      ],
      order: ['field:c', 'field:b', 'field:a'],
    });
    workspace.flush();
    expect(JSON.parse(storage.items.get(WORKSPACE_KEY)!).workspaces[0].collectionSettings).toHaveLength(1);
    workspace.setColumnLayout('c9', 'shop', 'orders', { width: { id: 'field:a', width: 50 } });
    expect(workspace.workspace('c9')).toBeUndefined();
  });
});

describe('the query-field cache', () => {
  const document = (name: string): BsonValue => ({ type: 'object', fields: [{ name, value: { type: 'null' } }] });

  it('merges fields per collection and drops the oldest entry for the 129th collection', () => {
    const { model: workspace } = model();
    workspace.rememberQueryFields('c1', 'shop', 'c0', [document('a')]);
    workspace.rememberQueryFields('c1', 'shop', 'c0', [document('b')]);
    expect(workspace.queryFields('c1', 'shop', 'c0').map((entry) => entry.path)).toEqual([['a'], ['b']]);
    for (let index = 1; index < QUERY_FIELD_CACHE_ENTRIES; index++)
      workspace.rememberQueryFields('c1', 'shop', `c${index}`, [document('x')]);
    // Touching c0 again makes c1 the oldest.
    workspace.rememberQueryFields('c1', 'shop', 'c0', []);
    workspace.rememberQueryFields('c1', 'shop', 'c128', [document('x')]);
    expect(workspace.queryFieldCache.size).toBe(QUERY_FIELD_CACHE_ENTRIES);
    expect(workspace.queryFields('c1', 'shop', 'c0')).toHaveLength(2);
    expect(workspace.queryFields('c1', 'shop', 'c1')).toEqual([]);
    workspace.rememberQueryFields('c2', 'shop', 'c0', [document('y')]);
    workspace.forgetQueryFields('c1', 'shop', 'c0');
    expect(workspace.queryFields('c1', 'shop', 'c0')).toEqual([]);
    workspace.forgetQueryFields('c1');
    expect([...workspace.queryFieldCache.keys()]).toEqual([JSON.stringify(['c2', 'shop', 'c0'])]);
  });
});
