// The namespace operation and view request of the workspace model, against a
// scripted bridge: the tests choose when and how each command answers (a
// reply after a reconnect cannot be ordered on a real server). The commands
// themselves are tested against the real server on the back end and end to end.
import { createWorkspace } from './workspaceFixture';
import { describe, expect, it } from 'vitest';
import { registerBackup } from '../src/app/backup/BackupDialog';
import { registerPasteCollection } from '../src/app/copy/PasteCollectionDialog';
import { registerIndexManager } from '../src/app/indexes/IndexManagerDialog';
import { indexApi } from '../src/app/indexes/indexManager';
import { registerInsights } from '../src/app/insights/registerInsights';
import { WorkspaceModel, type QueryRun } from '../src/app/workspace/WorkspaceModel';
import type { DocumentEditor, DocumentInsertion } from '../src/app/editing/documentEdits';
import { refreshNamespace, type NamespaceOperation } from '../src/app/workspace/namespaceOperations';
import { explorerRequests, type NamespaceCommand } from '../src/app/workspace/explorerRequests';
import { createQueryApi } from '../src/app/workspace/queryApi';
import { scriptedBridge, settle } from './scriptedBridge';

function setup() {
  const bridge = scriptedBridge();
  let notified = 0;
  const model = createWorkspace(undefined, () => notified++, createQueryApi(bridge.client), bridge.client);
  model.ensure('c1');
  model.connected('c1');
  model.ensure('c2');
  model.connected('c2');
  model.switch('c1');
  return { bridge, model, notified: () => notified };
}

/** A run as a tab holds it after loading results. */
function runOf(model: WorkspaceModel, tabId: string, id = 'c1'): QueryRun {
  const run = {
    token: 1,
    loading: false,
    controller: new AbortController(),
    limit: 25,
    budgetMib: 16,
    comparisonVersion: 0,
    saveStatus: 'Saved.',
  } as unknown as QueryRun;
  model.session(id).tabs.set(tabId, run);
  return run;
}

const open = (model: WorkspaceModel, command: NamespaceCommand, database = '', collection = '') => {
  model.requestNamespace('c1', command, database, collection);
  return model.namespaceOperation!;
};

type Arrange = (model: WorkspaceModel, args: { database: string; collection: string; newName: string }) => void;

/**
 * Row i of an ordered table holds when every condition from i on is set: the
 * answer must be row i's text. Conditions are applied last first, so that an
 * earlier one wins where two set the same argument.
 */
function checkOrder(
  rows: [string, Arrange, string][],
  answer: (model: WorkspaceModel, args: { database: string; collection: string; newName: string }) => string,
) {
  rows.forEach(([, , text], index) => {
    const { model } = setup();
    const args = { database: 'shop', collection: 'orders', newName: 'orders2' };
    for (const [, arrange] of rows.slice(index).reverse()) arrange(model, args);
    expect(answer(model, args), rows[index][0]).toBe(text);
  });
}

describe('why a namespace change may not start', () => {
  const rows: [string, Arrange, string][] = [
    ['a new document', (m) => (m.insertion = { id: 'c1' } as DocumentInsertion), 'Finish the new document first.'],
    [
      'a shell script',
      (m) => (m.shell = { ...m.shell, busy: (id) => id === 'c1' }),
      'Stop the shell script before changing namespaces.',
    ],
    ['a restore', (m) => (m.jobs.restoring = (id) => id === 'c1'), 'Wait for the restore to finish or stop it first.'],
    [
      'a collection copy',
      (m) => (m.jobs.touches = (id, kind) => id === 'c1' && kind === 'copy'),
      'Wait for the collection copy to finish.',
    ],
    ['a disconnected session', (m) => (m.session('c1').connected = false), 'Connect before changing namespaces.'],
    [
      'a document editor',
      (m) => (m.editor = { id: 'c1' } as DocumentEditor),
      'Finish or discard document edits and close pending document dialogs on this connection first.',
    ],
  ];
  it('answers in its order', () => checkOrder(rows, (model) => model.namespaceReason('c1')));
  it('answers nothing when the work is on another connection', () => {
    const { model } = setup();
    model.insertion = { id: 'c2' } as DocumentInsertion;
    model.shell = { ...model.shell, busy: (id) => id === 'c2' };
    expect(model.namespaceReason('c1')).toBe('');
  });
});

describe('why a rename may not be sent', () => {
  const target = { id: 'c1', database: 'shop', collection: 'orders' };
  const rows: [string, Arrange, string][] = [
    [
      'the view dialog',
      (m) => (m.viewRequest = { id: 'c2', database: 'd', name: '', action: 'create' }),
      'Finish the view definition dialog first.',
    ],
    [
      'a background job',
      (m) => (m.jobs.touches = (id) => id === 'c1'),
      'Wait for background jobs on this connection to finish or stop them first.',
    ],
    [
      'the index manager',
      (m) => {
        registerIndexManager(m, (id) => id, indexApi(scriptedBridge().client));
        void m.dialogs.open('indexes', target);
      },
      'Finish the open database tool first.',
    ],
    [
      'a name with a space',
      (_, args) => (args.newName = 'a b'),
      'Use a non-system collection name without whitespace, control characters, $, or a leading/trailing dot (namespace at most 235 bytes).',
    ],
    ['the same name', (_, args) => (args.newName = 'orders'), 'Enter a different collection name.'],
    [
      'no database',
      (_, args) => (args.database = ' '),
      'Database and collection names are required; a new database requires an initial collection.',
    ],
    [
      'a reserved database',
      (_, args) => (args.database = 'Admin'),
      'Reserved admin, local and config databases and system.* collections cannot be changed here; they contain MongoDB internal data.',
    ],
    ['a protected new name', (m) => (m.writeProtectionReason = (_i, _d, c) => (c === 'orders2' ? 'Protected.' : '')), 'Protected.'],
    ['a disconnected session', (m) => (m.session('c1').connected = false), 'Connect before changing namespaces.'],
  ];
  it('answers in its order', () =>
    checkOrder(rows, (model, args) =>
      model.namespaceValidation(open(model, 'rename_collection', 'shop', 'orders'), args.database, args.collection, args.newName),
    ));

  it.each([
    ['system.', false],
    ['.lead', false],
    ['trail.', false],
    ['tab\there', false],
    ['bell\u0007', false],
    ['del\u007f', false],
    ['cost$', false],
    ['x'.repeat(231), false],
    ['x'.repeat(235 - 'shop.'.length), true],
    ['orders.archive', true],
    ['Ünïcode', true],
  ])('takes %j as a new name: %s', (name, valid) => {
    const { model } = setup();
    const text = model.namespaceValidation(open(model, 'rename_collection', 'shop', 'orders'), 'shop', 'orders', name);
    expect(
      text ===
        'Use a non-system collection name without whitespace, control characters, $, or a leading/trailing dot (namespace at most 235 bytes).',
    ).toBe(!valid);
  });

  // These dialogs keep their requests to themselves: the check asks the registry.
  it.each<
    [
      'paste' | 'backup' | 'indexes' | 'statistics',
      (model: WorkspaceModel, client: ReturnType<typeof scriptedBridge>['client']) => void,
    ]
  >([
    [
      'paste',
      (m, client) => {
        registerPasteCollection(m, client, (id) => id);
        m.copyCollection({ id: 'c2', database: 'crm', collection: 'contacts' });
        void explorerRequests(m).paste('c2', 'archive');
      },
    ],
    [
      'backup',
      (m, client) => {
        registerBackup(
          m,
          client,
          () => ({ mongodump: '', mongorestore: '' }),
          (id) => id,
        );
        void explorerRequests(m).backup({ id: 'c2', direction: 'export', database: 'crm' });
      },
    ],
    [
      'indexes',
      (m, client) => {
        registerIndexManager(m, (id) => id, indexApi(client));
        void explorerRequests(m).indexes({ id: 'c2', database: 'crm', collection: 'contacts' });
      },
    ],
    [
      'statistics',
      (m) => {
        registerInsights(m, (id) => id);
        void explorerRequests(m).statistics({ id: 'c2', database: 'crm', collection: 'contacts' });
      },
    ],
  ])('is refused while the %s dialog is open, and allowed once it closes', (name, openDialog) => {
    const { bridge, model } = setup();
    const operation = open(model, 'rename_collection', 'shop', 'orders');
    openDialog(model, bridge.client);
    expect(model.namespaceValidation(operation, 'shop', 'orders', 'orders2')).toBe('Finish the open database tool first.');
    model.dialogs.close(name);
    expect(model.namespaceValidation(operation, 'shop', 'orders', 'orders2')).toBe('');
  });
});

describe('why a create or drop may not be sent', () => {
  it.each<[string, NamespaceCommand, string, string, string]>([
    [
      'a database without its first collection',
      'create_database',
      'new',
      '',
      'Database and collection names are required; a new database requires an initial collection.',
    ],
    [
      'a database without a name',
      'create_database',
      '',
      'first',
      'Database and collection names are required; a new database requires an initial collection.',
    ],
    [
      'a system collection',
      'create_collection',
      'shop',
      'SYSTEM.js',
      'Reserved admin, local and config databases and system.* collections cannot be changed here; they contain MongoDB internal data.',
    ],
    [
      'a reserved database',
      'drop_database',
      'Config',
      '',
      'Reserved admin, local and config databases and system.* collections cannot be changed here; they contain MongoDB internal data.',
    ],
    ['a database drop with no collection', 'drop_database', 'shop', '', ''],
  ])('%s', (_, command, database, collection, text) => {
    const { model } = setup();
    expect(model.namespaceValidation(open(model, command, database, collection), database, collection)).toBe(text);
  });

  it('asks write protection about the database alone for database commands', () => {
    const { model } = setup();
    const asked: unknown[] = [];
    model.writeProtectionReason = (...scope) => (asked.push(scope), '');
    model.namespaceValidation(open(model, 'create_database'), 'new', 'first');
    expect(asked).toEqual([['c1', 'new', undefined]]);
  });
});

describe('one request at a time', () => {
  it('keeps the open operation when another is requested on any connection', () => {
    const { model } = setup();
    const first = open(model, 'drop_collection', 'shop', 'orders');
    model.requestNamespace('c2', 'create_database');
    expect(model.namespaceOperation).toBe(first);
  });

  it('keeps the open view request, and opens none while a namespace operation is open', () => {
    const { model } = setup();
    model.requestView({ id: 'c1', database: 'shop', name: 'v', action: 'update' });
    const first = model.viewRequest;
    model.requestView({ id: 'c2', database: 'shop', name: '', action: 'create' });
    expect(model.viewRequest).toBe(first);
    model.viewRequest = undefined;
    open(model, 'create_collection', 'shop');
    model.requestView({ id: 'c1', database: 'shop', name: '', action: 'create' });
    expect(model.viewRequest).toBeUndefined();
  });

  it('reports pending work from the open operation and the running view change', () => {
    const { bridge, model } = setup();
    expect([model.namespacePending(), model.viewBusy(), model.accessBusy()]).toEqual([false, false, false]);
    open(model, 'create_collection', 'shop');
    void model.confirmNamespace('shop', 'fresh', '');
    expect([model.namespacePending(), model.namespacePending('c1'), model.namespacePending('c2')]).toEqual([true, true, false]);
    expect(model.exitBlocker()).toBe('Finish or dismiss pending database operations first.');
    expect(bridge.commands()).toContain('create_collection');
    model.namespaceOperation = undefined;
    model.viewBusyId = 'c2';
    expect([model.namespacePending('c1'), model.namespacePending('c2'), model.viewBusy()]).toEqual([false, true, true]);
    expect(model.viewReason('c1')).toBe('Finish the current database operation first.');
  });
});

describe('sending a namespace change', () => {
  it("drops a collection by the operation's names: once applied, runs stop, its tabs close and its database collapses", async () => {
    const { bridge, model } = setup();
    const dropped = model.tabs.open('c1', 'shop', 'orders', 'new');
    const kept = model.tabs.open('c1', 'shop', 'items', 'new');
    const droppedRun = runOf(model, dropped);
    const keptRun = runOf(model, kept);
    const record = model.workspace('c1')!;
    record.expandedDatabases = ['shop', 'other'];
    record.collectionSettings = [
      { database: 'shop', collection: 'orders', columns: [] },
      { database: 'shop', collection: 'items', columns: [] },
    ];
    record.relations = [
      { id: 'r1', sourceDatabase: 'shop', sourceCollection: 'items', targetDatabase: 'shop', targetCollection: 'orders' } as never,
    ];
    open(model, 'drop_collection', 'shop', 'orders');
    void model.confirmNamespace('ignored', 'ignored', 'shop.orders');
    expect(bridge.sent('drop_collection')).toEqual([
      { id: 'c1', database: 'shop', collection: 'orders', confirmation: 'shop.orders' },
    ]);
    // Nothing stops while the drop is on its way: only an answer that it may have run does.
    expect([droppedRun.status, keptRun.status, keptRun.saveStatus]).toEqual([undefined, undefined, 'Saved.']);
    expect(model.namespacePending('c1')).toBe(true);
    await bridge.answer('drop_collection', { status: 'applied' });
    expect([keptRun.status, keptRun.saveStatus]).toEqual(['stopped', undefined]);
    expect(model.namespaceOperation?.status).toBe('applied');
    expect(model.tabs.tab('c1', dropped)).toBeUndefined();
    expect(model.tabs.tab('c1', kept)).toBeDefined();
    expect(keptRun.error).toBe(
      'Namespace change attempted. Loaded results are stale; rerun to reconcile. All query sessions on this connection stopped.',
    );
    expect(record.expandedDatabases).toEqual(['other']);
    expect(record.collectionSettings.map((entry) => entry.collection)).toEqual(['items']);
    expect(record.relations).toEqual([]);
    expect(model.session('c1').namespaceRevision).toBe(1);
  });

  it.each<[NamespaceCommand, string, string, string]>([
    [
      'create_collection',
      'shop',
      'a b',
      'Use a non-system collection name without whitespace, control characters, $, or a leading/trailing dot (namespace at most 235 bytes).',
    ],
    [
      'create_collection',
      'shop',
      'cost$',
      'Use a non-system collection name without whitespace, control characters, $, or a leading/trailing dot (namespace at most 235 bytes).',
    ],
    [
      'create_collection',
      'shop',
      '.lead',
      'Use a non-system collection name without whitespace, control characters, $, or a leading/trailing dot (namespace at most 235 bytes).',
    ],
    [
      'create_collection',
      'shop',
      'x'.repeat(231),
      'Use a non-system collection name without whitespace, control characters, $, or a leading/trailing dot (namespace at most 235 bytes).',
    ],
    [
      'create_database',
      'new shop',
      'orders',
      'Use a database name of at most 63 bytes without whitespace, control characters, or any of / \\ . " $ * < > : | ?',
    ],
    [
      'create_database',
      'a.b',
      'orders',
      'Use a database name of at most 63 bytes without whitespace, control characters, or any of / \\ . " $ * < > : | ?',
    ],
    [
      'create_database',
      'é'.repeat(32),
      'orders',
      'Use a database name of at most 63 bytes without whitespace, control characters, or any of / \\ . " $ * < > : | ?',
    ],
    [
      'create_database',
      'shop',
      'tab\there',
      'Use a non-system collection name without whitespace, control characters, $, or a leading/trailing dot (namespace at most 235 bytes).',
    ],
  ])('refuses %s of %j.%j before sending', async (command, database, collection, text) => {
    const { bridge, model } = setup();
    const operation = open(model, command, database === 'shop' ? 'shop' : '', '');
    expect(model.namespaceValidation(operation, database, collection)).toBe(text);
    await model.confirmNamespace(database, collection, '');
    expect([operation.status, operation.error, bridge.commands()]).toEqual(['blocked', text, []]);
  });

  it('sends a create whose names pass', async () => {
    const { bridge, model } = setup();
    open(model, 'create_database', '', '');
    expect(model.namespaceValidation(model.namespaceOperation!, 'é'.repeat(31) + 'x', 'orders.archive')).toBe('');
    void model.confirmNamespace('é'.repeat(31) + 'x', 'orders.archive', '');
    expect(bridge.commands()).toEqual(['create_database']);
  });

  it('sends nothing for a drop whose confirmation differs, and blocks a request on a stale target', async () => {
    const { bridge, model } = setup();
    const operation = open(model, 'drop_database', 'shop');
    await model.confirmNamespace('', '', 'other');
    expect([operation.status, bridge.commands()]).toEqual(['confirming', []]);
    model.targetRevisions.set('c1', 1);
    await model.confirmNamespace('', '', 'shop');
    expect([operation.status, operation.error, bridge.commands()]).toEqual([
      'blocked',
      'Connection target changed. No request sent. Close and reopen on the intended target.',
      [],
    ]);
  });

  it.each<[string, NamespaceCommand, (b: ReturnType<typeof scriptedBridge>, c: NamespaceCommand) => Promise<unknown>, string, string]>(
    [
      [
        'a blocked reply',
        'create_collection',
        (b, c) => b.answer(c, { status: 'blocked', message: 'Claimed by a job.' }),
        'blocked',
        'Namespace change not sent: nothing reached MongoDB. Claimed by a job.',
      ],
      [
        'write protection',
        'create_collection',
        (b, c) => b.answer(c, { status: 'blocked', message: 'WRITE_PROTECTED: Writes to shop are blocked.' }),
        'blocked',
        'Namespace change not sent: nothing reached MongoDB. Writes to shop are blocked.',
      ],
      [
        'a failed call, even one that names write protection',
        'create_collection',
        (b, c) => b.refuse(c, 'Error:  WRITE_PROTECTED:  Writes to shop are blocked.'),
        'unknown',
        'The request failed; the change may have committed. No retry was sent.',
      ],
      [
        'a server refusal, in its own words',
        'create_collection',
        (b, c) =>
          b.answer(c, {
            status: 'rejected',
            code: 13,
            codeName: 'Unauthorized',
            message: 'not authorized on shop to execute command',
          }),
        'rejected',
        'No namespace change was applied. MongoDB refused it (code 13 Unauthorized): not authorized on shop to execute command',
      ],
      [
        'a refusal before sending',
        'drop_collection',
        (b, c) => b.answer(c, { status: 'not_sent', message: 'could not mutate MongoDB namespace' }),
        'not_sent',
        'Namespace change not sent: nothing reached MongoDB. Could not mutate MongoDB namespace.',
      ],
      [
        'a failure of the bridge itself',
        'create_collection',
        (b, c) => b.refuse(c, 'The window is closing.'),
        'unknown',
        'The request failed; the change may have committed. No retry was sent.',
      ],
      [
        'a rename refused before sending',
        'rename_collection',
        (b, c) => b.answer(c, { status: 'not_sent', message: 'Only a plain collection can be renamed; this one is a view.' }),
        'not_sent',
        'Namespace change not sent: nothing reached MongoDB. Only a plain collection can be renamed; this one is a view.',
      ],
      [
        'an unknown outcome with what the server said',
        'drop_collection',
        (b, c) => b.answer(c, { status: 'unknown', code: 50, codeName: 'MaxTimeMSExpired', message: 'operation exceeded time limit' }),
        'unknown',
        'MongoDB said (code 50 MaxTimeMSExpired): operation exceeded time limit',
      ],
      ['a conflict', 'create_collection', (b, c) => b.answer(c, { status: 'conflict' }), 'conflict', ''],
    ],
  )('records %s', async (_, command, reply, status, error) => {
    const { bridge, model } = setup();
    const operation = open(model, command, 'shop', 'orders');
    void model.confirmNamespace('shop', 'fresh', 'shop.orders', 'orders2');
    await reply(bridge, command);
    expect([operation.status, operation.error ?? '']).toEqual([status, error]);
    // Nothing was changed by a request never sent: the explorer is not reloaded.
    expect(model.session('c1').namespaceRevision ?? 0).toBe(status === 'blocked' || status === 'not_sent' ? 0 : 1);
  });

  it('tells a change the page refused before the bridge as not sent, and leaves the results as they were', async () => {
    // No desktop program: the page refuses the call itself.
    delete window.webkit;
    const bridge = scriptedBridge(['create_collection']);
    const model = createWorkspace(undefined, () => {}, createQueryApi(bridge.client), bridge.client);
    model.ensure('c1');
    model.connected('c1');
    model.switch('c1');
    const tab = model.tabs.open('c1', 'shop', 'orders', 'new');
    const run = runOf(model, tab);
    const operation = open(model, 'create_collection', 'shop', 'orders');
    await model.confirmNamespace('shop', 'fresh', '');
    expect([operation.status, operation.error]).toEqual([
      'not_sent',
      'Namespace change not sent: nothing reached MongoDB. The command bridge is not available outside the desktop program.',
    ]);
    expect(run.error).toBeUndefined();
    expect(model.session('c1').namespaceRevision ?? 0).toBe(0);
  });

  it('changes nothing in the workspace for a reply that arrives after a reconnect', async () => {
    const { bridge, model } = setup();
    const tab = model.tabs.open('c1', 'shop', 'orders', 'new');
    const operation = open(model, 'drop_collection', 'shop', 'orders');
    void model.confirmNamespace('', '', 'shop.orders');
    model.invalidate('c1');
    model.connected('c1');
    await bridge.answer('drop_collection', { status: 'applied' });
    expect([operation.status, operation.error]).toEqual([
      'applied',
      'Outcome belongs to the previous target. Reconcile there separately; the current workspace was not changed.',
    ]);
    expect(model.tabs.tab('c1', tab)).toBeDefined();
    expect(model.session('c1').namespaceRevision ?? 0).toBe(0);
  });

  it('renames: tabs follow with their aggregation titles, settings, selection and clipboard move, the shell is told', async () => {
    const { bridge, model } = setup();
    const query = model.tabs.open('c1', 'shop', 'orders', 'new');
    const aggregation = model.tabs.openAggregation('c1', 'c1', 'shop', 'orders');
    const record = model.workspace('c1')!;
    record.collectionSettings = [
      { database: 'shop', collection: 'orders', columns: [{ id: 'field:a' } as never] },
      { database: 'shop', collection: 'archive', columns: [] },
    ];
    model.collectionClipboard = { id: 'c1', database: 'shop', collection: 'orders' };
    const renamed: unknown[] = [];
    model.onCollectionRenamed = (change) => renamed.push(change);
    open(model, 'rename_collection', 'shop', 'orders');
    void model.confirmNamespace('', '', '', 'archive');
    expect(bridge.sent('rename_collection')).toEqual([{ id: 'c1', database: 'shop', collection: 'orders', newName: 'archive' }]);
    await bridge.answer('rename_collection', { status: 'applied' });
    expect(model.tabs.tab('c1', query)!.collection).toBe('archive');
    expect(model.tabs.tab('c1', aggregation)!.title).toBe('archive · Aggregation');
    expect(record.collectionSettings).toEqual([{ database: 'shop', collection: 'archive', columns: [{ id: 'field:a' }] }]);
    expect([record.collection, model.collectionClipboard.collection]).toEqual(['archive', 'archive']);
    expect(renamed).toEqual([{ id: 'c1', database: 'shop', collection: 'orders', newName: 'archive' }]);
  });
});

describe("what a namespace or view change does to the connection's runs", () => {
  const STALE =
    'Namespace change attempted. Loaded results are stale; rerun to reconcile. All query sessions on this connection stopped.';
  type Reply = Record<string, unknown>;
  // Only a change that may have run (applied, or an outcome not known) stops
  // the runs and marks their results; one never sent, refused outright, or in
  // conflict (found before sending, or the server's refusal by its code)
  // changed nothing, and the runs go on as they were.
  const cases: [string, Reply, boolean][] = [
    ['applied', { status: 'applied' }, true],
    ['unknown', { status: 'unknown', code: 50, codeName: 'MaxTimeMSExpired', message: 'exceeded' }, true],
    ['refused outright', { status: 'rejected', code: 13, codeName: 'Unauthorized', message: 'not authorized' }, false],
    ["in conflict by the server's code", { status: 'conflict', code: 48, codeName: 'NamespaceExists', message: 'exists' }, false],
    ['in conflict before sending', { status: 'conflict' }, false],
    ['never sent', { status: 'not_sent', message: 'could not mutate MongoDB namespace' }, false],
    ['blocked', { status: 'blocked', message: 'Claimed by a job.' }, false],
  ];

  /** A tab on another collection whose run is still reading, and one with rows loaded. */
  function runs(model: WorkspaceModel) {
    const reading = runOf(model, model.tabs.open('c1', 'shop', 'items', 'new'));
    Object.assign(reading, { loading: true, queryId: 'q1' });
    const loaded = runOf(model, model.tabs.open('c1', 'shop', 'orders', 'new'));
    return { reading, loaded };
  }
  const told = (run: QueryRun) => [run.loading, run.status, run.error, run.saveStatus, run.controller.signal.aborted];

  it.each(cases)('a rename %s', async (_, answer, marks) => {
    const { bridge, model } = setup();
    const { reading, loaded } = runs(model);
    const operation = open(model, 'rename_collection', 'shop', 'orders');
    void model.confirmNamespace('shop', 'orders', '', 'orders2');
    // Nothing is stopped while the change is on its way: only what came back decides.
    expect(told(reading)).toEqual([true, undefined, undefined, 'Saved.', false]);
    await bridge.answer('rename_collection', answer);
    expect(operation.status).toBe(answer.status);
    if (marks) {
      expect(told(reading)).toEqual([false, 'stopped', STALE, undefined, true]);
      expect(told(loaded)).toEqual([false, 'stopped', STALE, undefined, true]);
    } else {
      expect(told(reading)).toEqual([true, undefined, undefined, 'Saved.', false]);
      expect(told(loaded)).toEqual([false, undefined, undefined, 'Saved.', false]);
      expect(bridge.sent('cancel_query')).toEqual([]);
    }
  });

  it.each(cases)('a view change %s', (_, answer, marks) => {
    const { model } = setup();
    const { reading } = runs(model);
    model.viewChanged({ id: 'c1', database: 'shop', name: 'recent', action: 'create' }, answer as never);
    expect(told(reading)).toEqual(marks ? [false, 'stopped', STALE, undefined, true] : [true, undefined, undefined, 'Saved.', false]);
  });
});

describe('refreshing after an uncertain outcome', () => {
  const operation = (model: WorkspaceModel): NamespaceOperation => ({
    ...open(model, 'create_collection', 'shop', 'orders'),
    status: 'unknown',
  });

  it('lists the collections only of a listed database, then reloads the explorer', async () => {
    const { bridge, model } = setup();
    const shown = operation(model);
    const refresh = refreshNamespace(model, shown);
    await bridge.answer('list_databases', ['shop']);
    await bridge.answer('list_collections', ['orders']);
    expect(await refresh).toBe('');
    expect([shown.refreshed, model.session('c1').namespaceRevision]).toEqual([true, 1]);
    const missing = refreshNamespace(model, { ...shown, database: 'gone' });
    await bridge.answer('list_databases', ['shop']);
    expect(await missing).toBe('');
    expect(bridge.sent('list_collections')).toHaveLength(1);
  });

  it.each<[string, (b: ReturnType<typeof scriptedBridge>, m: WorkspaceModel) => Promise<unknown>]>([
    ['a failed listing', (b) => b.refuse('list_databases', 'connection is not connected')],
    [
      'a reconnect meanwhile',
      async (b, m) => {
        m.invalidate('c1');
        await b.answer('list_databases', []);
      },
    ],
  ])('fails on %s', async (_, happen) => {
    const { bridge, model } = setup();
    const shown = operation(model);
    const refresh = refreshNamespace(model, shown);
    await happen(bridge, model);
    expect(await refresh).toBe('Refresh could not reconcile this target. Reconnect to the intended target and inspect it separately.');
    expect(shown.refreshed).toBeUndefined();
  });
});

describe('the view model', () => {
  it('answers the view reason in its order', () => {
    const rows: [string, Arrange, string][] = [
      ['a namespace operation', (m) => m.requestNamespace('c2', 'create_database'), 'Finish the current database operation first.'],
      ['a background job', (m) => (m.jobs.touches = (id) => id === 'c1'), 'Wait for background jobs on this connection to finish.'],
      [
        'a shell script',
        (m) => (m.shell = { ...m.shell, busy: (id) => id === 'c1' }),
        'Stop the shell script before changing namespaces.',
      ],
    ];
    checkOrder(rows, (model) => model.viewReason('c1'));
  });

  it('adds a created view to the names and drops a dropped one with its tabs', async () => {
    const { model } = setup();
    model.connectionStore.setViewNames('c1', 'shop', ['a', 'b']);
    model.viewChanged({ id: 'c1', database: 'shop', name: 'a', action: 'update' }, { status: 'applied', message: 'm' });
    expect(model.connectionStore.viewNamesOf('c1', 'shop')).toEqual(['b', 'a']);
    const tab = model.tabs.open('c1', 'shop', 'b', 'new');
    model.viewChanged({ id: 'c1', database: 'shop', name: 'b', action: 'drop' }, { status: 'applied', message: 'm' });
    expect([model.connectionStore.viewNamesOf('c1', 'shop'), model.tabs.tab('c1', tab)]).toEqual([['a'], undefined]);
    model.viewChanged({ id: 'c1', database: 'shop', name: 'a', action: 'drop' }, { status: 'rejected', message: 'm' });
    expect(model.connectionStore.viewNamesOf('c1', 'shop')).toEqual(['a']);
    expect(model.session('c1').namespaceRevision).toBe(2);
    await settle();
  });
});
