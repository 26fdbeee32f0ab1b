// The shell tab, its place in the workspace model and the open-shell dialog,
// over a scripted command bridge: the replies of start_shell, shell_status,
// shell_targets and list_databases come in the order each case needs. The
// real mongosh runs in the back end's tests and the end-to-end test.
import { shellRunner } from '../src/app/shell/shellRunner';
import { createWorkspace } from './workspaceFixture';
import { cleanup, fireEvent, render, screen } from '@solidjs/testing-library';
import { createSignal } from 'solid-js';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { ClientContext } from '../src/app/clientContext';
import { modelWork } from '../src/app/editing/DocumentDraftsHost';
import type { ConnectionSummary, ShellStatus } from '../src/app/commandTypes';
import { OpenShellDialog, canOpenShell, startingDatabase } from '../src/app/shell/OpenShellDialog';
import { RAN_SCRIPT_TEXT, ShellTab, lastRunText, nestedExpansion } from '../src/app/shell/ShellTab';
import { DEFAULT_SCRIPT, openShell, scriptFirstLine, shellReason, shellTabFor, untabbedRunNotice } from '../src/app/shell/shellModel';

import type { BsonObject, BsonValue } from '../src/app/values/bsonValue';
import type { DocumentInsertion } from '../src/app/editing/documentEdits';
import type { DocumentDeletion, DocumentDraft } from '../src/app/editing/documentEditTexts';
import { WorkspaceModel } from '../src/app/workspace/WorkspaceModel';
import { createQueryApi } from '../src/app/workspace/queryApi';
import { WORKSPACE_KEY, parseStoredWorkspace } from '../src/app/workspace/storedWorkspace';
import { scriptedBridge, settle } from './scriptedBridge';
import { shellStatus as running } from './shellFixtures';
import { answerJobs, mountCloseGuard } from './closeGuardFixture';

afterEach(cleanup);
beforeEach(() => localStorage.clear());

const emptyDocument: BsonObject = { type: 'object', fields: [] };

/** The page takes over the back end's latest run: `status`, started on c1 / shop with `script`. */
async function adoptRun(bridge: ReturnType<typeof scriptedBridge>, model: WorkspaceModel, status: ShellStatus, script: string) {
  shellRunner(model).adopt();
  await bridge.answer('shell_status', { ...status, connectionId: 'c1', database: 'shop', member: null, script });
}

function setup() {
  const bridge = scriptedBridge();
  const [revision, setRevision] = createSignal(0);
  const model = createWorkspace(localStorage, () => setRevision((n) => n + 1), createQueryApi(bridge.client), bridge.client);
  model.connected('c1');
  model.connected('c2');
  return { bridge, model, revision };
}

describe('shell tabs in the workspace model', () => {
  it('opens a shell tab on the database given, or admin, with the starting script, and stores its member', () => {
    const { model } = setup();
    const first = openShell(model, 'c1', 'c1');
    const second = openShell(model, 'c2', 'c2', 'shop');
    expect(model.tabs.tab('c1', first)).toMatchObject({ kind: 'shell', title: 'Shell', database: 'admin', filter: DEFAULT_SCRIPT });
    expect(model.tabs.tab('c2', second)).toMatchObject({ kind: 'shell', title: 'Shell', database: 'shop' });
    expect(DEFAULT_SCRIPT.split('\n')).toEqual([
      '// Enter mongosh commands. Ctrl/Command+Enter runs the script.',
      'db.runCommand({ hello: 1 })',
    ]);
    model.tabs.tab('c1', first)!.shellMember = 'db1:27017';
    model.changed(true);
    model.flush();
    expect(model.storageError).toBeUndefined();
    const stored = parseStoredWorkspace(JSON.parse(localStorage.getItem(WORKSPACE_KEY)!));
    const tab = stored.workspaces.find((record) => record.id === 'c1')!.groups[0].tabs[0];
    expect(tab).toMatchObject({ kind: 'shell', shellMember: 'db1:27017' });
  });

  it.each<[string, (model: WorkspaceModel) => void, string]>([
    ['nothing in the way', () => {}, ''],
    [
      'the view definition dialog',
      (m) => (m.viewRequest = { id: 'c1', database: 'shop', name: '', action: 'create' }),
      'Finish the view definition dialog first.',
    ],
    ['a view change being sent', (m) => (m.viewBusy = () => true), 'Finish the view definition dialog first.'],
    ['a new document on this connection', (m) => (m.insertion = { id: 'c1' } as DocumentInsertion), 'Finish the new document first.'],
    ['a new document on another connection', (m) => (m.insertion = { id: 'c2' } as DocumentInsertion), ''],
    ['not connected', (m) => m.invalidate('c1'), 'Connect before running a shell script.'],
    [
      'a run elsewhere',
      (m) => (m.shell = { ...m.shell, busy: () => true }),
      'Another shell run is active. Stop it or wait for it to finish.',
    ],
    [
      'a job on the connection',
      (m) => (m.jobs.touches = (id) => id === 'c1'),
      'Finish active database operations and save or discard document edits before running a shell script.',
    ],
    ['a job on another connection', (m) => (m.jobs.touches = (id) => id === 'c2'), ''],
    [
      'a restore',
      (m) => (m.jobs.restoring = (id) => id === 'c1'),
      'Finish active database operations and save or discard document edits before running a shell script.',
    ],
    [
      'a namespace operation',
      (m) => (m.namespaceOperation = {} as WorkspaceModel['namespaceOperation']),
      'Finish active database operations and save or discard document edits before running a shell script.',
    ],
    [
      'a delete being sent',
      (m) => (m.deletion = { status: 'deleting' } as DocumentDeletion),
      'Finish active database operations and save or discard document edits before running a shell script.',
    ],
    [
      'a document editor',
      (m) => (m.editor = {} as WorkspaceModel['editor']),
      'Finish active database operations and save or discard document edits before running a shell script.',
    ],
    [
      'a close confirmation',
      (m) => (m.pendingClose = () => {}),
      'Finish active database operations and save or discard document edits before running a shell script.',
    ],
    [
      'a document draft of this connection',
      (m) => m.documentDrafts.set('k', { id: 'c1', original: emptyDocument, replacement: emptyDocument } as DocumentDraft),
      'Finish active database operations and save or discard document edits before running a shell script.',
    ],
    [
      'a document draft of another connection',
      (m) => m.documentDrafts.set('k', { id: 'c2', original: emptyDocument, replacement: emptyDocument } as DocumentDraft),
      '',
    ],
    // The first rule that holds wins.
    [
      'not connected and a run elsewhere',
      (m) => (m.invalidate('c1'), (m.shell = { ...m.shell, busy: () => true })),
      'Connect before running a shell script.',
    ],
  ])('shellReason with %s', (_, hold, reason) => {
    const { model } = setup();
    hold(model);
    expect(shellReason(model, 'c1')).toBe(reason);
  });

  // A page loaded again finds the tab of a run the page before it started by the tab's id, which the
  // run carries: never another tab of the same target, whose script did not run.
  it('finds the shell tab a run was started from by its id, and no other', () => {
    const { model } = setup();
    const query = model.tabs.open('c1', 'shop', 'orders', 'new');
    const first = openShell(model, 'c1', 'c1', 'shop');
    const second = openShell(model, 'c1', 'c1', 'shop');
    const elsewhere = openShell(model, 'c2', 'c2', 'shop');
    const closed = openShell(model, 'c1', 'c1', 'shop');
    model.tabs.close('c1', closed, true);
    const run = (connectionId: string, tabId?: string) => shellTabFor(model, { connectionId, tabId });
    expect([run('c1', second), run('c1', first), run('c2', elsewhere)]).toEqual([second, first, elsewhere]);
    // A closed tab, a query tab, a tab of another connection, and no tab named at all: none.
    expect([run('c1', closed), run('c1', query), run('c1', elsewhere), run('c1')]).toEqual([
      undefined,
      undefined,
      undefined,
      undefined,
    ]);
  });

  // The web process died while Shell #2 ran; Shell #1 of the same target (or a query tab) is the
  // active tab of the page loaded again. The run is Shell #2's alone.
  it.each([
    ['another shell tab of the same target', (model: WorkspaceModel) => openShell(model, 'c1', 'c1', 'shop')],
    ['a query tab', (model: WorkspaceModel) => model.tabs.open('c1', 'shop', 'orders', 'new')],
  ])('shows a run the page before started on its own tab, with %s active', async (_, activeTab) => {
    const { bridge, model } = setup();
    model.switch('c1');
    const other = openShell(model, 'c1', 'c1', 'shop');
    const started = openShell(model, 'c1', 'c1', 'shop');
    // Opened last: the active tab of the active workspace.
    const active = activeTab(model);
    expect(model.drafts.workspaces.find((record) => record.id === 'c1')!.groups[0].active).toBe(active);
    model.edit('c1', model.tabs.tab('c1', started)!, { filter: 'db.s.insertOne({ from: 2 })' });
    await adoptRun(bridge, model, running('earlier', { processStarted: true, tabId: started }), 'db.s.insertOne({ from: 2 })');
    await settle();
    expect([...shellRunner(model).runs.keys()]).toEqual([started]);
    expect(shellRunner(model).runs.get(other)).toBeUndefined();
    expect(shellRunner(model).runs.get(active)).toBeUndefined();
  });

  it('marks the query tabs of the connection stale when a run ends or its tab closes while it runs', async () => {
    const { bridge, model } = setup();
    const query = model.tabs.open('c1', 'shop', 'orders', 'new');
    const other = model.tabs.open('c2', 'shop', 'orders', 'new');
    void model.run('c1', query);
    void model.run('c2', other);
    await bridge.answer('start_query', { queryId: 'q1', documents: [emptyDocument], hasMore: false });
    await bridge.answer('start_query', { queryId: 'q2', documents: [emptyDocument], hasMore: false });
    const shell = openShell(model, 'c1', 'c1');
    const revision = model.session('c1').namespaceRevision ?? 0;
    shellRunner(model).run(shell, { id: 'c1', database: 'admin', member: null, script: 'db.c.drop()', executable: 'mongosh' });
    const { request } = (await bridge.answer('start_shell', running('r'))) as { request: { requestId: string } };
    await settle();
    model.tabs.close('c1', shell);
    expect(bridge.sent('cancel_shell')).toEqual([{ requestId: request.requestId }]);
    expect(model.runtime.get('c1')!.tabs.get(query)!.error).toBe(
      'Shell commands may have changed database contents. Rerun for a fresh document snapshot.',
    );
    expect(model.runtime.get('c2')!.tabs.get(other)!.error).toBeUndefined();
    expect(model.session('c1').namespaceRevision).toBe(revision + 1);
    expect(model.shell.busy()).toBe(false);
  });

  it('stops a running script when its connection is disconnected or reconnected', async () => {
    const { bridge, model } = setup();
    const shell = openShell(model, 'c1', 'c1');
    shellRunner(model).run(shell, { id: 'c1', database: 'admin', member: null, script: 'while(true){}', executable: 'mongosh' });
    const { request } = (await bridge.answer('start_shell', running('r'))) as { request: { requestId: string } };
    model.invalidate('c2');
    expect(bridge.sent('cancel_shell')).toEqual([]);
    model.invalidate('c1');
    expect(bridge.sent('cancel_shell')).toEqual([{ requestId: request.requestId }]);
  });
  it('lets the exit dialog see and stop a running script', async () => {
    const { bridge, model } = setup();
    const work = modelWork(model);
    const shell = openShell(model, 'c1', 'c1');
    expect(work.shellBusy()).toBe(false);
    shellRunner(model).run(shell, { id: 'c1', database: 'admin', member: null, script: 'while(true){}', executable: 'mongosh' });
    const { request } = (await bridge.answer('start_shell', running('r'))) as { request: { requestId: string } };
    expect(work.shellBusy()).toBe(true);
    work.stopShell();
    expect(bridge.sent('cancel_shell')).toEqual([{ requestId: request.requestId }]);
  });

  // A page loaded again does not know the run an earlier page started: a close asks the back end, and a
  // run it reports keeps the window open and is named, while a run that has ended closes nothing.
  it.each([
    ['a running script', running('earlier'), true],
    ['a script that ended', running('earlier', { status: 'finished', exitCode: 0, processStarted: true }), false],
    ['no run at all', null, false],
  ])('asks the back end on a close whether a shell script runs: %s', async (_, current, asks) => {
    const { bridge, model } = setup();
    const destroy = vi.fn(() => Promise.resolve());
    const request = await mountCloseGuard(model, destroy);
    expect(model.shell.busy()).toBe(false);
    request();
    await answerJobs(bridge, [], current);
    await settle();
    expect(destroy).toHaveBeenCalledTimes(asks ? 0 : 1);
    expect(screen.queryByText('A shell script is running. Stop it or wait for it to finish before exiting.') !== null).toBe(asks);
    if (!asks) return;
    fireEvent.click(screen.getByRole('button', { name: 'Stop shell scripts' }));
    expect(bridge.sent('cancel_shell')).toEqual([{ requestId: 'earlier' }]);
  });

  it('keeps the exit question\'s "Stop shell scripts" button the same element while the run goes on', async () => {
    const { bridge, model } = setup();
    const request = await mountCloseGuard(model);
    const shell = openShell(model, 'c1', 'c1');
    shellRunner(model).run(shell, { id: 'c1', database: 'admin', member: null, script: 'while(true){}', executable: 'mongosh' });
    const { request: started } = (await bridge.answer('start_shell', running('r'))) as { request: { requestId: string } };
    request();
    // The close asks the back end which jobs still run: none.
    await answerJobs(bridge);
    const stop = screen.getByRole('button', { name: 'Stop shell scripts' });
    // A running shell changes the model every few hundred milliseconds; a button redrawn each time would lose a
    // click that lands between the press and the release.
    for (let change = 0; change < 3; change++) {
      model.changed(false);
      await settle();
    }
    expect(stop.isConnected).toBe(true);
    expect(screen.getByRole('button', { name: 'Stop shell scripts' })).toBe(stop);
    fireEvent.click(stop);
    expect(bridge.sent('cancel_shell')).toEqual([{ requestId: started.requestId }]);
  });
});

// --------------------------------------------------------------- the tab

const person: BsonValue = {
  type: 'object',
  fields: [
    { name: '_id', value: { type: 'int32', value: 1 } },
    {
      name: 'a',
      value: {
        type: 'object',
        fields: [
          {
            name: 'b',
            value: {
              type: 'object',
              fields: [{ name: 'c', value: { type: 'object', fields: [{ name: 'd', value: { type: 'array', values: [] } }] } }],
            },
          },
        ],
      },
    },
    {
      name: 'list',
      value: {
        type: 'array',
        values: [
          { type: 'object', fields: [] },
          { type: 'int32', value: 2 },
        ],
      },
    },
  ],
};

function mountTab(changes: { member?: string } = {}) {
  const context = setup();
  const { model, bridge } = context;
  const id = openShell(model, 'c1', 'c1', 'shop');
  const tab = model.tabs.tab('c1', id)!;
  if (changes.member) tab.shellMember = changes.member;
  render(() => (
    <ClientContext.Provider value={bridge.client}>
      <ShellTab model={model} owner="c1" tab={tab} connectionName={(name) => `${name} name`} />
    </ClientContext.Provider>
  ));
  return { ...context, tab, id };
}

const button = (name: string) => screen.getByRole('button', { name }) as HTMLButtonElement;
const options = () =>
  Array.from(document.querySelectorAll<HTMLOptionElement>('.shell-server option')).map((option) => option.textContent);

describe('the shell tab', () => {
  it('lists databases and members on opening, and offers each member with its role', async () => {
    const { bridge } = mountTab();
    expect(screen.getByRole('heading').textContent).toBe('Shell · c1 name');
    expect(bridge.commands().sort()).toEqual(['list_databases', 'shell_targets']);
    expect(button('Discovering…').disabled).toBe(true);
    await bridge.answer('list_databases', ['admin', 'shop']);
    await bridge.answer('shell_targets', {
      setName: 'rs0',
      members: [
        { host: 'db0:27017', role: 'primary' },
        { host: 'db1:27017', role: 'secondary' },
      ],
    });
    expect(options()).toEqual(['Automatic routing', 'db0:27017 · primary', 'db1:27017 · secondary']);
    expect(screen.getByText(/^Replica set: rs0\. A selected member uses a direct connection/)).toBeTruthy();
    expect(button('Refresh servers').disabled).toBe(false);
    expect(button('Run script').disabled).toBe(false);
  });

  it('keeps a member the listing no longer has, marked unavailable, and will not run on it', async () => {
    const { bridge, tab } = mountTab({ member: 'gone:27017' });
    await bridge.answer('list_databases', ['shop']);
    await bridge.answer('shell_targets', { setName: 'rs0', members: [{ host: 'db0:27017', role: 'primary' }] });
    expect(options()).toEqual(['Automatic routing', 'db0:27017 · primary', 'gone:27017 · unavailable']);
    expect(screen.getByRole('alert').textContent).toBe('Selected member is unavailable. Refresh servers or choose Automatic routing.');
    expect(button('Run script').disabled).toBe(true);
    fireEvent.change(document.querySelector('.shell-server select')!, { target: { value: '' } });
    expect(tab.shellMember).toBeUndefined();
    expect(button('Run script').disabled).toBe(false);
  });

  it('says that a failed discovery leaves automatic routing', async () => {
    const { bridge } = mountTab();
    await bridge.refuse('shell_targets', 'Could not discover shell targets.');
    expect(screen.getByText('Could not discover shell targets.' + ' Automatic routing remains available.')).toBeTruthy();
    expect(options()).toEqual(['Automatic routing']);
  });

  it('runs the script where the tab says, shows the run, and lets another tab wait', async () => {
    const { bridge, model, tab } = mountTab();
    await bridge.answer('shell_targets', { setName: null, members: [] });
    model.edit('c1', tab, { filter: 'db.c.insertOne({a:1}); db.c.countDocuments()' });
    await settle();
    fireEvent.click(button('Run script'));
    fireEvent.click(button('Run script'));
    expect(bridge.sent('start_shell')).toHaveLength(1);
    expect(bridge.sent('start_shell')[0]).toMatchObject({
      request: {
        id: 'c1',
        database: 'shop',
        member: null,
        script: 'db.c.insertOne({a:1}); db.c.countDocuments()',
        executable: 'mongosh',
      },
    });
    expect(screen.getByText('Starting mongosh…')).toBeTruthy();
    expect(screen.getByText('Waiting for shell output…')).toBeTruthy();
    expect(screen.getByText(lastRunText('c1 name', { database: 'shop', member: null }))).toBeTruthy();
    expect(button('Run script').disabled).toBe(true);
    expect((document.querySelector('.shell-target input') as HTMLInputElement).disabled).toBe(true);
    expect(document.querySelector('.cm-content')!.getAttribute('aria-readonly')).toBe('true');

    // A second tab on another connection waits for this run.
    openShell(model, 'c2', 'c2');
    expect(shellReason(model, 'c2')).toBe('Another shell run is active. Stop it or wait for it to finish.');

    const requestId = (bridge.sent('start_shell')[0].request as { requestId: string }).requestId;
    await bridge.answer('start_shell', running(requestId));
    fireEvent.click(button('Stop shell'));
    expect(bridge.sent('cancel_shell')).toEqual([{ requestId }]);
    expect(screen.getByText('Stopping shell process…')).toBeTruthy();
  });

  // The page before this one (its web process died) started the run: it is shown on this tab as it
  // goes on, followed to its end, and its output shown.
  it('shows a run an earlier page started on the tab it belongs to, and follows it to its end', async () => {
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] });
    try {
      const { bridge, model, id, tab } = mountTab();
      await bridge.answer('shell_targets', { setName: null, members: [] });
      await adoptRun(bridge, model, running('earlier', { processStarted: true, tabId: id }), tab.filter);
      expect(screen.queryByText(RAN_SCRIPT_TEXT)).toBeNull();
      expect(screen.getByText(lastRunText('c1 name', { database: 'shop', member: null }))).toBeTruthy();
      expect(screen.getByText('Running mongosh…')).toBeTruthy();
      expect(button('Stop shell').disabled).toBe(false);
      expect(button('Run script').disabled).toBe(true);
      expect((document.querySelector('.shell-target input') as HTMLInputElement).disabled).toBe(true);
      expect(model.shell.busy('c1')).toBe(true);
      vi.advanceTimersByTime(250);
      expect(bridge.sent('shell_status').at(-1)).toEqual({ requestId: 'earlier' });
      await bridge.answer(
        'shell_status',
        running('earlier', {
          status: 'finished',
          message: 'Shell finished. Review output for command results or errors.',
          output: 'inserted 400\n',
          exitCode: 0,
          processStarted: true,
        }),
      );
      expect(screen.getByText('Shell finished. Review output for command results or errors.')).toBeTruthy();
      expect(document.querySelector('.shell-output-text')!.textContent).toBe('inserted 400\n');
      expect(button('Run script').disabled).toBe(false);
      expect(model.shell.busy()).toBe(false);
    } finally {
      vi.useRealTimers();
    }
  });

  // The tab's text is the user's and is kept; a run shown under other text says which script ran.
  it('shows the script that ran beside a run whose script the editor no longer holds, and keeps the editor text', async () => {
    const { bridge, model, id, tab } = mountTab();
    await bridge.answer('shell_targets', { setName: null, members: [] });
    model.edit('c1', tab, { filter: 'db.mine.find() // typed, never run' });
    await adoptRun(
      bridge,
      model,
      running('earlier', {
        status: 'finished',
        message: 'done',
        output: 'written 400\n',
        exitCode: 0,
        processStarted: true,
        tabId: id,
      }),
      'for (let i = 0; i < 400; i++) db.w.insertOne({ i })\nprint("written 400")',
    );
    await settle();
    expect(screen.getByText(RAN_SCRIPT_TEXT)).toBeTruthy();
    expect(document.querySelector('.shell-ran-script')!.textContent).toBe(
      'for (let i = 0; i < 400; i++) db.w.insertOne({ i })\nprint("written 400")',
    );
    expect(tab.filter).toBe('db.mine.find() // typed, never run');
    expect(document.querySelector('.cm-content')!.textContent).toBe('db.mine.find() // typed, never run');
    // Once the editor holds the script that ran again, there is nothing to tell apart.
    model.edit('c1', tab, { filter: 'for (let i = 0; i < 400; i++) db.w.insertOne({ i })\nprint("written 400")' });
    await settle();
    expect(screen.queryByText(RAN_SCRIPT_TEXT)).toBeNull();
    expect(document.querySelector('.shell-ran-script')).toBeNull();
  });

  it('asks for databases and members again when the connection changes, not at each status of a run', async () => {
    vi.useFakeTimers();
    try {
      const { bridge, model } = mountTab();
      await bridge.answer('list_databases', ['shop']);
      await bridge.answer('shell_targets', { setName: null, members: [] });
      fireEvent.click(button('Run script'));
      const requestId = (bridge.sent('start_shell')[0].request as { requestId: string }).requestId;
      await bridge.answer('start_shell', running(requestId));
      for (let poll = 0; poll < 3; poll++) {
        vi.advanceTimersByTime(250);
        await bridge.answer('shell_status', running(requestId));
        expect(button('Refresh servers')).toBeTruthy();
      }
      vi.advanceTimersByTime(250);
      await bridge.answer('shell_status', running(requestId, { status: 'finished', exitCode: 0, message: 'Shell finished.' }));
      expect(bridge.sent('list_databases')).toHaveLength(1);
      expect(bridge.sent('shell_targets')).toHaveLength(1);
      // A reconnection asks again, once.
      model.invalidate('c1');
      model.connected('c1');
      await settle();
      expect(bridge.sent('list_databases')).toHaveLength(2);
      expect(bridge.sent('shell_targets')).toHaveLength(2);
    } finally {
      vi.useRealTimers();
    }
  });

  it('shows text output alone, and documents in the grid with a Results / Text switch', async () => {
    const { bridge } = mountTab();
    await bridge.answer('shell_targets', { setName: null, members: [] });
    fireEvent.click(button('Run script'));
    const requestId = (bridge.sent('start_shell')[0].request as { requestId: string }).requestId;
    await bridge.answer(
      'start_shell',
      running(requestId, {
        status: 'finished',
        exitCode: 0,
        output: 'hello\n',
        message: 'Shell finished. Review output for command results or errors.',
      }),
    );
    expect(document.querySelector('.shell-output-text')!.textContent).toBe('hello\n');
    expect(screen.queryByRole('group', { name: 'Output view' })).toBeNull();
    expect(screen.getByText('Shell finished. Review output for command results or errors.').getAttribute('role')).toBe('status');

    // A second run returns one document, then two more with more left behind.
    fireEvent.click(button('Run script'));
    const second = (bridge.sent('start_shell')[1].request as { requestId: string }).requestId;
    const many = (n: number): BsonValue => ({ type: 'object', fields: [{ name: 'n', value: { type: 'int32', value: n } }] });
    await bridge.answer(
      'start_shell',
      running(second, {
        status: 'error',
        exitCode: 1,
        message: 'mongosh exited with an error. Review the output.',
        processStarted: true,
        output: '{…}\nprinted\n[…]\n',
        segments: [
          { kind: 'documents', documents: [person], single: true, more: false },
          { kind: 'text', text: 'printed\n' },
          { kind: 'documents', documents: [many(1), many(2)], single: false, more: true },
        ],
      }),
    );
    expect(screen.getByRole('alert').textContent).toBe('mongosh exited with an error. Review the output.');
    expect(button('Results').getAttribute('aria-pressed')).toBe('true');
    const counts = Array.from(document.querySelectorAll('.shell-documents-count')).map((line) => line.textContent);
    expect(counts).toEqual(['1 document', '2 documents · more available: add it on the next script line to fetch the next batch']);
    expect(document.querySelector('.shell-documents-count code')!.textContent).toBe('it');
    // The single document opens with its nested containers; the list's rows stay closed.
    const grids = document.querySelectorAll('.shell-documents');
    expect(grids[0].querySelectorAll('.result-tree-row')).toHaveLength(1);
    expect(grids[1].querySelectorAll('.result-tree-row')).toHaveLength(0);
    expect(document.querySelector('.shell-output pre')!.textContent).toBe('printed');
    fireEvent.click(button('Text'));
    expect(document.querySelector('.shell-output-text')!.textContent).toBe('{…}\nprinted\n[…]\n');
  });

  it('says No output. for a finished run that printed nothing', async () => {
    const { bridge } = mountTab();
    fireEvent.click(button('Run script'));
    const requestId = (bridge.sent('start_shell')[0].request as { requestId: string }).requestId;
    await bridge.answer('start_shell', running(requestId, { status: 'cancelled', message: 'Shell process stopped.' }));
    expect(screen.getByText('No output.')).toBeTruthy();
  });

  it('refuses silently to run a blank script or on a blank database', async () => {
    for (const change of [{ filter: ' \n ' }, { database: '  ' }]) {
      const { bridge, model, tab } = mountTab();
      if (change.filter !== undefined) model.edit('c1', tab, { filter: change.filter });
      else {
        tab.database = change.database!;
        model.changed(true);
      }
      await settle();
      expect(button('Run script').disabled).toBe(true);
      fireEvent.click(button('Run script'));
      expect(bridge.sent('start_shell')).toEqual([]);
      cleanup();
    }
  });
});

describe('the notice of a run whose tab is gone', () => {
  const run = { requestId: 'r1', connectionId: 'c1', database: 'shop', member: null, script: '\n  // write 400\ndb.w.insertOne({})' };
  it.each([
    ['running', 'A shell script from a closed tab is still running.', undefined],
    ['finished', 'A shell script from a closed tab finished.', undefined],
    ['error', 'A shell script from a closed tab ended with an error.', 'failure'],
    ['cancelled', 'A shell script from a closed tab was stopped.', 'failure'],
  ] as const)('%s: says what became of it, where it ran and its first line', (status, message, tone) => {
    expect(untabbedRunNotice({ ...run, status }, (id) => `${id} name`)).toEqual({
      key: 'shell-run:r1',
      message,
      detail: 'c1 name / shop · Automatic routing · // write 400',
      ...(tone ? { tone } : {}),
    });
  });
  it('names a member, and shortens a long first line', () => {
    const notice = untabbedRunNotice({ ...run, status: 'finished', member: 'db1:27017', script: 'x'.repeat(81) }, () => 'n');
    expect(notice.detail).toBe(`n / shop · db1:27017 · ${'x'.repeat(80)}…`);
    expect(scriptFirstLine('x'.repeat(80))).toBe('x'.repeat(80));
  });
});

describe('opening a single returned document', () => {
  it('opens containers three levels down, at most the limit, in the tree keys', () => {
    const open = nestedExpansion(person, 'root', 3, 200);
    // a (level 1), a.b (2), a.b.c (3), list (1), list[0] (2); a.b.c.d is a fourth level.
    expect(['root/1', 'root/1/0', 'root/1/0/0', 'root/2', 'root/2/0'].map((key) => open.get(key))).toEqual([
      true,
      true,
      true,
      true,
      true,
    ]);
    expect(open.get('root/1/0/0/0')).toBeUndefined();
    expect(open.get('root/0')).toBeUndefined();
    const few = nestedExpansion(person, 'root', 3, 2);
    expect(['root/1', 'root/2', 'root/1/0'].map((key) => few.get(key))).toEqual([true, true, undefined]);
  });
});

// ------------------------------------------------------------ the dialog

const listed = () => Array.from(document.querySelectorAll('.database-field-list li')).map((item) => item.textContent);
const summary = (id: string, database?: string): ConnectionSummary =>
  ({ id, name: `${id} name`, uriInfo: database === undefined ? {} : { database } }) as ConnectionSummary;

describe('the open-shell dialog', () => {
  it.each([
    ['c1', 'shop', true],
    ['', 'shop', false],
    ['c1', '', false],
    ['c1', ' \t', false],
  ])('may open on %j / %j: %s', (id, database, ready) => expect(canOpenShell(id, database)).toBe(ready));

  it.each([
    [summary('c1', 'shop'), 'shop'],
    [summary('c1'), 'admin'],
    [summary('c1', ''), 'admin'],
    [undefined, 'admin'],
  ])('a new shell on %j starts in %s', (connection, database) => expect(startingDatabase(connection)).toBe(database));

  function mountDialog(connections: ConnectionSummary[], initial?: string) {
    const bridge = scriptedBridge();
    const onOpen = vi.fn();
    const onClose = vi.fn();
    render(() => (
      <ClientContext.Provider value={bridge.client}>
        <OpenShellDialog connections={connections} initial={initial} onOpen={onOpen} onClose={onClose} />
      </ClientContext.Provider>
    ));
    const select = () => screen.getByRole('combobox', { name: 'Connection' }) as HTMLSelectElement;
    const database = () => screen.getByRole('combobox', { name: 'Database' }) as HTMLInputElement;
    return { bridge, onOpen, onClose, select, database };
  }

  it('starts on the connection named, else the first, each with its own database and list', async () => {
    const connections = [summary('c1', 'shop'), summary('c2')];
    const named = mountDialog(connections, 'c2');
    expect(screen.getByRole('dialog', { name: 'Open Shell' })).toBeTruthy();
    expect([named.select().value, named.database().value]).toEqual(['c2', 'admin']);
    expect(named.bridge.sent('list_databases')).toEqual([{ id: 'c2' }]);
    cleanup();
    const first = mountDialog(connections, 'gone');
    expect([first.select().value, first.database().value]).toEqual(['c1', 'shop']);
    await first.bridge.answer('list_databases', ['admin', 'shop']);
    fireEvent.keyDown(first.database(), { key: 'ArrowDown' });
    expect(listed()).toEqual(['admin', 'shop']);
  });

  it('resets the database when the connection changes, and ignores the earlier list', async () => {
    const { bridge, select, database } = mountDialog([summary('c1', 'shop'), summary('c2', 'sales')]);
    fireEvent.input(database(), { target: { value: 'typed' } });
    fireEvent.change(select(), { target: { value: 'c2' } });
    expect([select().value, database().value]).toEqual(['c2', 'sales']);
    expect(bridge.sent('list_databases')).toEqual([{ id: 'c1' }, { id: 'c2' }]);
    await bridge.answer('list_databases', ['from-c1']);
    await bridge.answer('list_databases', ['from-c2']);
    fireEvent.keyDown(database(), { key: 'ArrowDown' });
    expect(listed()).toEqual(['from-c2']);
  });

  it('opens on the chosen connection and database, never on a blank one, and cancels', async () => {
    const { onOpen, onClose, database } = mountDialog([summary('c1', 'shop')]);
    expect(screen.getByText('Choose Automatic routing or a replica-set member inside the shell tab.')).toBeTruthy();
    fireEvent.input(database(), { target: { value: ' ' } });
    expect(button('Open shell tab').disabled).toBe(true);
    fireEvent.submit(database().form!);
    expect(onOpen).not.toHaveBeenCalled();
    fireEvent.input(database(), { target: { value: 'orders' } });
    fireEvent.click(button('Open shell tab'));
    expect(onOpen.mock.calls).toEqual([['c1', 'orders']]);
    fireEvent.click(button('Cancel'));
    fireEvent.keyDown(database(), { key: 'Escape' });
    expect(onClose).toHaveBeenCalledTimes(2);
  });

  it('has nothing to open without a saved connection', () => {
    const { select } = mountDialog([]);
    expect(select().value).toBe('');
    expect(button('Open shell tab').disabled).toBe(true);
  });
});
