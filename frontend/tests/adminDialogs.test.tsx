// The namespace and view definition dialogs as the frame mounts them through
// the dialog registry, against a scripted bridge: the tests choose when and
// how each command answers (late, failed, after a reconnect), which a real
// server cannot be made to do on cue. The end-to-end tests drive the same
// dialogs against the real server.
import { createWorkspace } from './workspaceFixture';
import { cleanup, fireEvent, render, screen, waitFor } from '@solidjs/testing-library';
import { EditorView } from '@codemirror/view';
import { createSignal } from 'solid-js';
import { afterEach, describe, expect, it } from 'vitest';
import { registerAdminDialogs } from '../src/app/admin/registerAdminDialogs';
import { RegisteredDialogs } from '../src/app/dialogs/DialogRegistry';
import type { BsonValue } from '../src/app/values/bsonValue';
import { createQueryApi } from '../src/app/workspace/queryApi';
import { scriptedBridge, settle } from './scriptedBridge';

afterEach(cleanup);

const patiently = { timeout: 5000 };

function mount() {
  const bridge = scriptedBridge();
  const [revision, setRevision] = createSignal(0);
  const model = createWorkspace(undefined, () => setRevision((n) => n + 1), createQueryApi(bridge.client), bridge.client);
  model.ensure('c1');
  model.connected('c1');
  registerAdminDialogs(model, { client: bridge.client, savedName: (id) => (id === 'c1' ? 'Local' : undefined) });
  render(() => <RegisteredDialogs registry={model.dialogs} watch={revision} />);
  return { bridge, model };
}

const button = (name: string) => screen.getByRole('button', { name }) as HTMLButtonElement;
const statusLines = () => screen.getAllByRole('status').map((line) => line.textContent);
const alerts = () => screen.queryAllByRole('alert').map((line) => line.textContent);
const escape = () => fireEvent.keyDown(screen.getByRole('dialog'), { key: 'Escape' });
const type = (label: string, text: string) => fireEvent.input(screen.getByLabelText(label), { target: { value: text } });

describe('the namespace dialog', () => {
  it('asks for a database and its first collection before creating', async () => {
    const { bridge, model } = mount();
    void model.dialogs.open('namespace', { id: 'c1', command: 'create_database' });
    expect(screen.getByRole('dialog', { name: 'Create database' })).toBeTruthy();
    expect(statusLines()).toContain('Database and collection names are required; a new database requires an initial collection.');
    expect(button('Create database').disabled).toBe(true);
    type('Database name', 'fresh');
    expect(button('Create database').disabled).toBe(true);
    type('Initial collection name (required)', 'first');
    expect(button('Create database').disabled).toBe(false);
    fireEvent.click(button('Create database'));
    expect(bridge.sent('create_database')).toEqual([{ id: 'c1', database: 'fresh', collection: 'first' }]);
    expect(statusLines()).toContain('Namespace mutation in progress. Keep the app open.');
    escape();
    expect(screen.getByRole('dialog', { name: 'Create database' })).toBeTruthy();
    await bridge.answer('create_database', { status: 'applied' });
    expect(statusLines()).toContain('Namespace outcome: applied.');
    fireEvent.click(button('Close'));
    expect([screen.queryByRole('dialog'), model.namespaceOperation]).toEqual([null, undefined]);
  });

  it('drops with the target as confirmation, untyped, after showing what will be lost', () => {
    const { bridge, model } = mount();
    void model.dialogs.open('namespace', { id: 'c1', command: 'drop_database', database: 'shop', count: 3 });
    const warning = screen.getAllByRole('alert')[0].textContent;
    expect(warning).toBe(
      'Permanent deletionAll data in shop will be lost. This cannot be undone.Last explorer listing: 3 collections. This is not a snapshot or a document count.',
    );
    fireEvent.click(button('Drop database'));
    expect(bridge.sent('drop_database')).toEqual([{ id: 'c1', database: 'shop', confirmation: 'shop' }]);
  });

  it.each([
    [
      'write protection, with no marker shown',
      {
        status: 'blocked',
        message: 'WRITE_PROTECTED: Write protected. Open Write protection to allow writes temporarily for this target.',
      },
      'Namespace change not sent: nothing reached MongoDB. Write protected. Open Write protection to allow writes temporarily for this target.',
    ],
    [
      'a rename refused before sending',
      { status: 'not_sent', message: 'Only a plain collection can be renamed; this one is a view.' },
      'Namespace change not sent: nothing reached MongoDB. Only a plain collection can be renamed; this one is a view.',
    ],
    [
      'a rename the server refused',
      { status: 'rejected', code: 13, codeName: 'Unauthorized', message: 'not authorized on admin' },
      'Namespace outcome: rejected. No namespace change was applied. MongoDB refused it (code 13 Unauthorized): not authorized on admin',
    ],
  ])('closes at once after %s', async (_, reply, text) => {
    const { bridge, model } = mount();
    void model.dialogs.open('namespace', { id: 'c1', command: 'rename_collection', database: 'shop', collection: 'orders' });
    type('New collection name', 'archive');
    fireEvent.click(button('Rename collection'));
    await bridge.answer('rename_collection', reply);
    expect(alerts()).toContain(text);
    expect(button('Close').disabled).toBe(false);
    fireEvent.click(button('Close'));
    expect(model.namespaceOperation).toBeUndefined();
  });

  it('holds a conflict open until a refresh succeeded and the outcome is acknowledged', async () => {
    const { bridge, model } = mount();
    void model.dialogs.open('namespace', { id: 'c1', command: 'create_collection', database: 'shop' });
    type('Collection name', 'orders');
    fireEvent.click(button('Create collection'));
    await bridge.answer('create_collection', { status: 'conflict' });
    expect(alerts()).toContain(
      'The namespace may have changed. No automatic retry. Loaded results are stale; rerun them. Refresh explicitly, acknowledge this outcome, then close and reopen to make a new request.',
    );
    const acknowledge = screen.getByLabelText('I acknowledge the outcome and will reconcile before another request.');
    fireEvent.click(acknowledge);
    expect(button('Close').disabled).toBe(true);
    fireEvent.click(button('Refresh'));
    expect(button('Refreshing...').disabled).toBe(true);
    await bridge.answer('list_databases', ['shop']);
    await bridge.answer('list_collections', ['orders']);
    expect(button('Close').disabled).toBe(false);
    fireEvent.click(button('Close'));
    expect([model.namespaceOperation, model.namespaceNotices]).toEqual([undefined, []]);
  });

  it('leaves a notice when the refresh failed and the user closes to reconcile manually', async () => {
    const { bridge, model } = mount();
    void model.dialogs.open('namespace', { id: 'c1', command: 'drop_collection', database: 'shop', collection: 'orders' });
    fireEvent.click(button('Drop collection'));
    await bridge.refuse('drop_collection', 'connection changed or disconnected');
    expect(alerts()).toContain(`Namespace outcome: unknown. The request failed; the change may have committed. No retry was sent.`);
    fireEvent.click(button('Refresh'));
    await bridge.refuse('list_databases', 'connection is not connected');
    expect(alerts()).toContain('Refresh could not reconcile this target. Reconnect to the intended target and inspect it separately.');
    expect(alerts()).toContain(
      'After acknowledgement, you can close and reconnect through connection management. The unresolved outcome will remain in a memory-only notice. Closing does not retry the mutation.',
    );
    expect(button('Close and reconcile manually').disabled).toBe(true);
    fireEvent.click(screen.getByLabelText('I acknowledge the outcome and will reconcile before another request.'));
    fireEvent.click(button('Close and reconcile manually'));
    expect(model.namespaceOperation).toBeUndefined();
    expect(model.namespaceNotices).toMatchObject([{ id: 'c1', command: 'drop_collection', status: 'unknown' }]);
  });
});

// ---------------------------------------------------------------- views

const text = (value: string): BsonValue => ({ type: 'string', value });
const definition = (fields: [string, BsonValue][]): BsonValue => ({
  type: 'object',
  fields: fields.map(([name, value]) => ({ name, value })),
});
const stored = definition([
  ['name', text('recent')],
  ['viewOn', text('orders')],
  ['pipeline', { type: 'array', values: [definition([['$limit', { type: 'int32', value: 5 }]])] }],
]);

/** The view dialog's pipeline editor. */
const pipelineEditor = () => EditorView.findFromDOM(document.querySelector('.view-pipeline .cm-editor') as HTMLElement)!;
const setPipeline = (source: string) => {
  const view = pipelineEditor();
  view.dispatch({ changes: { from: 0, to: view.state.doc.length, insert: source } });
};

describe('the view definition dialog', () => {
  it('loads an edit, shows an incomplete definition with Retry, and keeps Save view off until something changed', async () => {
    const { bridge, model } = mount();
    void model.dialogs.open('view', { id: 'c1', database: 'shop', name: 'recent', action: 'update' });
    expect(statusLines()).toContain('Loading view definition…');
    await bridge.answer(
      'get_view',
      definition([
        ['viewOn', text('orders')],
        ['pipeline', text('[]')],
      ]),
    );
    expect(alerts()).toContain('Error: The server returned an incomplete view definition. Retry');
    expect(statusLines()).toContain('Load the view definition before changing it.');
    fireEvent.click(button('Retry'));
    await bridge.answer('get_view', stored);
    await bridge.answer('list_collections', ['orders', 'recent']);
    await waitFor(() => expect(document.querySelector('.view-pipeline .cm-editor')).toBeTruthy(), patiently);
    await waitFor(() => expect(bridge.sent('parse_aggregation').length).toBeGreaterThan(0), patiently);
    await bridge.answer('parse_aggregation', []);
    expect((screen.getByLabelText('Source collection or view') as HTMLInputElement).value).toBe('orders');
    expect(button('Save view').disabled).toBe(true);
    fireEvent.input(screen.getByLabelText('Source collection or view'), { target: { value: 'archive' } });
    expect(button('Save view').disabled).toBe(false);
  });

  it('checks the pipeline 150 ms after a change and ignores the answer to an older text', async () => {
    const { bridge, model } = mount();
    void model.dialogs.open('view', { id: 'c1', database: 'shop', name: '', action: 'create', source: 'orders' });
    type('View name', 'recent');
    await waitFor(() => expect(bridge.sent('parse_aggregation')).toEqual([{ source: '[]' }]), patiently);
    await waitFor(() => expect(document.querySelector('.view-pipeline .cm-editor')).toBeTruthy(), patiently);
    setPipeline('[{ $match: {} }]');
    expect(button('Create view').disabled).toBe(true);
    await waitFor(() => expect(bridge.sent('parse_aggregation')).toHaveLength(2), patiently);
    await bridge.refuse('parse_aggregation', 'pipeline must be an array of stage documents');
    expect(alerts()).not.toContain('pipeline must be an array of stage documents');
    expect(button('Create view').disabled).toBe(true);
    await bridge.answer('parse_aggregation', []);
    expect(button('Create view').disabled).toBe(false);
    type('View name', 'orders');
    expect(statusLines()).toContain('A view cannot use itself as its source.');
    expect(button('Create view').disabled).toBe(true);
  });

  it('checks typed pipeline text once typing pauses, not per key, with Create view off from the first key', async () => {
    const { bridge, model } = mount();
    void model.dialogs.open('view', { id: 'c1', database: 'shop', name: '', action: 'create', source: 'orders' });
    type('View name', 'recent');
    await waitFor(() => expect(document.querySelector('.view-pipeline .cm-editor')).toBeTruthy(), patiently);
    await waitFor(() => expect(bridge.sent('parse_aggregation')).toHaveLength(1), patiently);
    await bridge.answer('parse_aggregation', []);
    expect(button('Create view').disabled).toBe(false);
    const view = pipelineEditor();
    for (const key of '{ $limit: 5 }')
      view.dispatch({ changes: { from: view.state.doc.length - 1, insert: key }, userEvent: 'input.type' });
    expect(button('Create view').disabled).toBe(true);
    expect(bridge.sent('parse_aggregation')).toHaveLength(1);
    await waitFor(() => expect(bridge.sent('parse_aggregation')).toHaveLength(2), patiently);
    expect(bridge.sent('parse_aggregation')[1]).toEqual({ source: '[{ $limit: 5 }]' });
    await bridge.answer('parse_aggregation', []);
    expect(button('Create view').disabled).toBe(false);
  });

  it.each([
    [
      'refused before sending',
      { status: 'not_sent', message: 'Could not inspect the current namespace; check the connection and permissions.' },
      'View change not sent: nothing reached MongoDB. Could not inspect the current namespace; check the connection and permissions.',
    ],
    [
      'stopped by write protection',
      { status: 'blocked', message: 'WRITE_PROTECTED: Writes to shop are blocked.' },
      'View change not sent: nothing reached MongoDB. Writes to shop are blocked.',
    ],
    [
      'refused by the server',
      { status: 'rejected', code: 13, codeName: 'Unauthorized', message: 'not authorized on shop' },
      'MongoDB rejected the view change (code 13 Unauthorized): not authorized on shop.',
    ],
  ])('tells a change %s as such, changes nothing and lets the user try again', async (_, reply, text) => {
    const { bridge, model } = mount();
    model.connectionStore.setViewNames('c1', 'shop', ['recent']);
    void model.dialogs.open('view', { id: 'c1', database: 'shop', name: 'recent', action: 'drop' });
    await bridge.answer('get_view', stored);
    fireEvent.click(button('Drop view'));
    await bridge.answer('change_view', reply);
    expect(alerts()).toContain(text);
    expect(model.session('c1').namespaceRevision ?? 0).toBe(0);
    expect(model.connectionStore.viewNamesOf('c1', 'shop')).toEqual(['recent']);
    expect(button('Drop view').disabled).toBe(false);
    expect(screen.queryByLabelText('I acknowledge this outcome and will reconcile before another request.')).toBeNull();
  });

  it('shows any failed change as a lost reply that must be acknowledged, and closes into a notice', async () => {
    const { bridge, model } = mount();
    void model.dialogs.open('view', { id: 'c1', database: 'shop', name: 'recent', action: 'drop' });
    await bridge.answer('get_view', stored);
    fireEvent.click(button('Drop view'));
    expect(model.viewBusy('c1')).toBe(true);
    // The pressed button keeps the focus while the change runs: busy, not disabled.
    expect(button('Working…').getAttribute('aria-busy')).toBe('true');
    await bridge.refuse('change_view', 'The window is closing.');
    expect(alerts()).toContain(
      'The reply was lost. The view may have changed. Inspect the original target before another request; no retry was sent.',
    );
    expect(model.viewBusy()).toBe(false);
    expect(button('Close').disabled).toBe(true);
    fireEvent.click(button('Inspect current definition'));
    await bridge.answer('get_view', stored);
    expect(document.querySelector('.view-dialog pre')?.textContent).toContain('$limit');
    fireEvent.click(screen.getByLabelText('I acknowledge this outcome and will reconcile before another request.'));
    fireEvent.click(button('Close'));
    expect(model.viewNotices).toEqual([
      `Local / shop.recent: The reply was lost. The view may have changed. Inspect the original target before another request; no retry was sent.`,
    ]);
    expect(model.viewRequest).toBeUndefined();
  });

  it('names the connection by its saved name in the notice of a reply that arrives after the dialog is gone', async () => {
    const { bridge, model } = mount();
    void model.dialogs.open('view', { id: 'c1', database: 'shop', name: 'recent', action: 'update' });
    await bridge.answer('get_view', stored);
    await waitFor(() => expect(document.querySelector('.view-pipeline .cm-editor')).toBeTruthy(), patiently);
    await waitFor(() => expect(bridge.sent('parse_aggregation').length).toBeGreaterThan(0), patiently);
    await bridge.answer('parse_aggregation', []);
    fireEvent.input(screen.getByLabelText('Source collection or view'), { target: { value: 'archive' } });
    fireEvent.click(button('Save view'));
    model.dialogs.close('view');
    await bridge.answer('change_view', { status: 'conflict', message: 'The view changed since it was read.' });
    expect(model.viewNotices).toEqual(['Local / shop.recent: The view changed since it was read.']);
    expect(model.viewBusy()).toBe(false);
  });

  it('says an outcome belongs to the previous target after a reconnect, and leaves the model alone', async () => {
    const { bridge, model } = mount();
    model.connectionStore.setViewNames('c1', 'shop', ['recent']);
    void model.dialogs.open('view', { id: 'c1', database: 'shop', name: 'recent', action: 'drop' });
    await bridge.answer('get_view', stored);
    fireEvent.click(button('Drop view'));
    model.invalidate('c1');
    model.connected('c1');
    await settle();
    expect(statusLines()).toContain('The connection changed. Close and reopen on the intended target.');
    await bridge.answer('change_view', { status: 'applied' });
    expect(alerts()).toContain(
      'This outcome belongs to the previous connection target. Inspect that target separately before another request.',
    );
    expect(model.session('c1').namespaceRevision ?? 0).toBe(0);
  });

  it('asks before discarding a changed draft, never before cancelling a drop', async () => {
    const { bridge, model } = mount();
    void model.dialogs.open('view', { id: 'c1', database: 'shop', name: '', action: 'create' });
    type('View name', 'recent');
    fireEvent.click(button('Cancel'));
    expect(screen.getByRole('dialog', { name: 'Discard view changes?' })).toBeTruthy();
    fireEvent.click(button('Keep editing'));
    expect(model.viewRequest).toBeDefined();
    fireEvent.click(button('Cancel'));
    fireEvent.click(button('Discard changes'));
    expect([model.viewRequest, model.viewNotices]).toEqual([undefined, []]);
    void model.dialogs.open('view', { id: 'c1', database: 'shop', name: 'recent', action: 'drop' });
    await bridge.answer('get_view', stored);
    fireEvent.click(button('Cancel'));
    expect(model.viewRequest).toBeUndefined();
  });
});
