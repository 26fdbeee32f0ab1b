// Document edits in the workspace model against a scripted bridge: the order
// of replies (a save answered after the profile changed, a delete outcome
// before a rerun) is what these tests are about, and no real server can be
// made to answer in a chosen order. The commands themselves are tested
// against FerretDB on the back end and in the window.
import { createWorkspace } from './workspaceFixture';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { BsonObject, BsonValue } from '../src/app/values/bsonValue';
import { WorkspaceModel } from '../src/app/workspace/WorkspaceModel';
import { createQueryApi } from '../src/app/workspace/queryApi';
import { type DocumentEditor } from '../src/app/editing/documentEdits';
import {
  bulkOutcomeText,
  deletionStatusText,
  insertRefusalText,
  saveStatusText,
  valueChangedAt,
} from '../src/app/editing/documentEditTexts';
import type { CommandName } from '../src/app/bridge';
import { scriptedBridge, settle } from './scriptedBridge';

const int = (value: number): BsonValue => ({ type: 'int32', value });
const str = (value: string): BsonValue => ({ type: 'string', value });
const object = (...fields: [string, BsonValue][]): BsonObject => ({
  type: 'object',
  fields: fields.map(([name, value]) => ({ name, value })),
});
const order = (id: number, qty = 1) => object(['_id', int(id)], ['qty', int(qty)], ['note', str('n')]);
const KEY = (id: number) => JSON.stringify(['c1', 'shop', 'orders', String(id)]);
const PROTECTED_WORDS = 'Write protected. Open Write protection to allow writes temporarily for this target.';
const OLD_SERVER = 'Saving or deleting a single document needs MongoDB 5.0 or later.';

async function setup(documents: BsonValue[] = [order(1), order(2)], overDesktop: readonly CommandName[] = []) {
  const bridge = scriptedBridge(overDesktop);
  const workspace = createWorkspace(localStorage, vi.fn(), createQueryApi(bridge.client), bridge.client);
  workspace.connected('c1');
  const tabId = workspace.tabs.open('c1', 'shop', 'orders', 'new');
  const tab = () => workspace.tabs.tab('c1', tabId)!;
  const run = () => workspace.tabs.queryRuntime('c1', tab())!;
  const load = async (docs: BsonValue[] = documents) => {
    void workspace.run('c1', tabId);
    await bridge.answer('start_query', { queryId: run().queryId, documents: docs, hasMore: false });
    await bridge.answer('count_query', { count: docs.length });
  };
  await load();
  const shown = (index: number) => run().result!.documents[index];
  return { bridge, workspace, tabId, tab, run, load, shown };
}

type Setup = Awaited<ReturnType<typeof setup>>;

/** Edits qty of the shown document through an inline edit, leaving a draft when immediate save is off. */
async function stageQty(s: Setup, index: number, qty: number) {
  const handle = s.workspace.beginInlineEdit('c1', s.tab(), s.shown(index), [1])!;
  expect(handle).toBeDefined();
  const submitted = handle.submit(int(qty));
  const parsed = s.shown(index) as BsonObject;
  await s.bridge.answer('parse_document_edit', {
    type: 'object',
    fields: parsed.fields.map((field) => (field.name === 'qty' ? { name: 'qty', value: int(qty) } : field)),
  });
  return submitted;
}

/** A draft of document `index` with qty changed, saved no further. */
async function draftOf(s: Setup, index: number, qty = 9) {
  s.workspace.defaultImmediatePropertySave = false;
  expect(await stageQty(s, index, qty)).toBe('');
  return s.workspace.documentDrafts.get(s.workspace.documentKey('c1', 'shop', 'orders', s.shown(index))!)!;
}

beforeEach(() => localStorage.clear());
afterEach(() => vi.useRealTimers());

describe('document keys', () => {
  it('exist only for documents with exactly one _id field, in the C# text form', async () => {
    const twice = object(['_id', int(1)], ['_id', int(2)]);
    const s = await setup([order(1), twice]);
    expect(s.workspace.documentKey('c1', 'shop', 'orders', s.shown(0))).toBe(KEY(1));
    expect(s.workspace.documentKey('c1', 'shop', 'orders', twice)).toBeUndefined();
    expect(s.workspace.documentEditReason('c1', s.tab(), s.shown(1))).toBe('Editing requires a unique _id.');
    expect(s.workspace.documentDeleteReason('c1', s.tab(), s.shown(1))).toBe('Deleting requires a root _id.');
    expect(s.workspace.beginInlineEdit('c1', s.tab(), s.shown(1), [1])).toBeUndefined();
  });
});

describe('saving a document', () => {
  it('saves against the read version: replaces it in every query tab, marks aggregations, feeds the fields', async () => {
    const s = await setup();
    const other = s.workspace.tabs.open('c1', 'shop', 'orders', 'new');
    const otherTab = s.workspace.tabs.tab('c1', other)!;
    void s.workspace.run('c1', other);
    const otherRun = () => s.workspace.tabs.queryRuntime('c1', otherTab)!;
    await s.bridge.answer('start_query', { queryId: otherRun().queryId, documents: [order(1)], hasMore: false });
    await s.bridge.answer('count_query', { count: 1 });
    const aggregation = s.workspace.tabs.openAggregation('c1', 'c1', 'shop', 'orders');
    void s.workspace.runAggregation('c1', aggregation);
    const aggregationRun = () => s.workspace.tabs.queryRuntime('c1', s.workspace.tabs.tab('c1', aggregation)!)!;
    await s.bridge.answer('start_aggregation', { queryId: aggregationRun().queryId, documents: [order(1)], hasMore: false });
    const saved = vi.fn();
    s.workspace.onDocumentSaved = saved;

    const draft = await draftOf(s, 0, 5);
    expect(draft).toMatchObject({ status: 'draft', replacement: order(1, 5), original: order(1) });
    expect(s.bridge.sent('save_document')).toEqual([]);
    const saving = s.workspace.saveDocument(KEY(1));
    expect(draft.status).toBe('saving');
    expect(s.run()).toMatchObject({ status: 'stopped', saveStatus: 'saving' });
    expect(otherRun()).toMatchObject({ status: 'stopped', saveStatus: 'saving' });
    expect(s.workspace.documentEditReason('c1', s.tab(), s.shown(0))).toBe('Save in progress.');
    const request = await s.bridge.answer('save_document', { status: 'applied' });
    expect(request).toEqual({ id: 'c1', database: 'shop', collection: 'orders', original: order(1), replacement: order(1, 5) });
    expect(await saving).toBe(true);
    expect(s.workspace.documentDrafts.size).toBe(0);
    expect(s.shown(0)).toEqual(order(1, 5));
    expect(otherRun().result!.documents[0]).toEqual(order(1, 5));
    expect(aggregationRun().error).toBe('Collection changed. Rerun the pipeline for fresh results.');
    expect(s.run().saveStatus).toBe('saved');
    expect(saved).toHaveBeenCalledWith(draft);
    expect(s.workspace.queryFields('c1', 'shop', 'orders').map((field) => field.path.join('.'))).toContain('qty');
  });

  it.each([
    ['a conflict reply', { status: 'conflict' }, 'conflict', 'conflict', undefined],
    ['an unknown reply', { status: 'unknown' }, 'unknown', 'unknown', undefined],
    // A failed call is the bridge's own failure, whatever its words: the save may have been sent.
    ['a failed request', new Error('socket closed'), 'unknown', 'unknown', `The write may have committed. socket closed`],
  ])('keeps the draft after %s, marks runs and asks for reconciliation', async (_, reply, status, saveStatus, error) => {
    const s = await setup();
    const draft = await draftOf(s, 0);
    const saving = s.workspace.saveDocument(KEY(1));
    if (reply instanceof Error) await s.bridge.refuse('save_document', reply.message);
    else await s.bridge.answer('save_document', reply);
    expect(await saving).toBe(false);
    expect(draft.status).toBe(status);
    expect(draft.error).toBe(error);
    expect(s.run().saveStatus).toBe(saveStatus);
    expect(s.shown(0)).toEqual(order(1));
    expect(s.workspace.reconciliation.get(KEY(1))).toBe(s.run().token);
    if (status === 'draft') {
      // Still a draft that can be saved again once writes are allowed.
      const again = s.workspace.saveDocument(KEY(1));
      expect(draft.status).toBe('saving');
      await s.bridge.answer('save_document', { status: 'applied' });
      expect(await again).toBe(true);
    } else {
      expect(await s.workspace.saveDocument(KEY(1))).toBe(false);
      expect(draft.error).toBe(
        'The previous save needs reconciliation. Copy your changes, discard them and rerun the query before editing again.',
      );
      expect(s.bridge.sent('save_document')).toHaveLength(1);
    }
  });

  const reason = 'not authorized on shop to execute command { update: "orders" }';
  const tooLarge = 'Document 0 is too large for the cluster. Document is 32861 bytes, max is 1024.';
  it.each([
    [
      'refused by the server, in its code and words',
      { status: 'rejected', code: 13, codeName: 'Unauthorized', message: reason },
      `Document not saved: MongoDB refused the change (code 13 Unauthorized): ${reason}. Your edits are retained.`,
    ],
    [
      'never sent',
      { status: 'not_sent', message: tooLarge },
      `Save not sent: nothing reached MongoDB. ${tooLarge} Your edits are retained.`,
    ],
    [
      'refused for a server too old for its filter',
      { status: 'not_sent', message: OLD_SERVER },
      `Save not sent: nothing reached MongoDB. ${OLD_SERVER} Your edits are retained.`,
    ],
    [
      'refused while the connection is not connected',
      { status: 'not_sent', message: 'connection is not connected' },
      'Save not sent: nothing reached MongoDB. Connection is not connected. Your edits are retained.',
    ],
    [
      'stopped by write protection',
      { status: 'blocked', message: PROTECTED_WORDS },
      `Save not sent: nothing reached MongoDB. ${PROTECTED_WORDS} Your edits are retained.`,
    ],
  ])('keeps a draft %s as an ordinary draft, asking for no reconciliation', async (_, reply, text) => {
    const s = await setup();
    const draft = await draftOf(s, 0);
    const saving = s.workspace.saveDocument(KEY(1));
    await s.bridge.answer('save_document', reply);
    expect(await saving).toBe(false);
    expect(draft).toMatchObject({ status: 'draft', error: text });
    expect(saveStatusText(draft)).toBe(text);
    // The tab had no query left to stop: it is as it was, not shown as stopped.
    expect([s.run().status, s.run().saveStatus]).toEqual([undefined, undefined]);
    expect(s.workspace.reconciliation.has(KEY(1))).toBe(false);
    // Saved again as it stands, once the cause is gone; discarded, the document is editable at once.
    const again = s.workspace.saveDocument(KEY(1));
    expect(draft.status).toBe('saving');
    await s.bridge.answer('save_document', reply);
    await again;
    s.workspace.discardDocument(KEY(1));
    expect(s.workspace.documentEditReason('c1', s.tab(), s.shown(0))).toBe('');
  });

  it("tells an unknown save's server words after the unknown sentence", async () => {
    const s = await setup();
    const draft = await draftOf(s, 0);
    const saving = s.workspace.saveDocument(KEY(1));
    await s.bridge.answer('save_document', {
      status: 'unknown',
      code: 50,
      codeName: 'MaxTimeMSExpired',
      message: 'operation exceeded time limit',
    });
    await saving;
    expect(saveStatusText(draft)).toBe(
      'Save outcome unknown: the write may have committed. Your edits are retained; no retry was sent. Reload and reconcile before trying again. MongoDB said (code 50 MaxTimeMSExpired): operation exceeded time limit.',
    );
  });

  it('lets an export, backup or restore start beside a draft the server refused, but not beside one unsent, in flight or of unknown outcome', async () => {
    const s = await setup();
    const reason = () => s.workspace.backupReason('c1');
    const refuse = async () => {
      const saving = s.workspace.saveDocument(KEY(1));
      expect(reason()).toBe('Finish pending namespace/document operations and discard or save document drafts first.');
      await s.bridge.answer('save_document', { status: 'rejected', message: 'not authorized' });
      await saving;
    };
    await draftOf(s, 0);
    expect(reason()).toBe('Finish pending namespace/document operations and discard or save document drafts first.');
    await refuse();
    expect(reason()).toBe('');
    // Edited again, the draft holds edits the server never judged.
    s.workspace.defaultImmediatePropertySave = false;
    expect(await stageQty(s, 0, 3)).toBe('');
    expect(reason()).toBe('Finish pending namespace/document operations and discard or save document drafts first.');
    await refuse();
    expect(reason()).toBe('');
    // A refused draft of another document does not excuse an unsent one.
    await draftOf(s, 1);
    expect(reason()).toBe('Finish pending namespace/document operations and discard or save document drafts first.');
    s.workspace.discardDocument(KEY(2));
    expect(reason()).toBe('');
    // A refused draft holds them back once the profile's target changes.
    s.workspace.targetChanged('c1');
    expect(reason()).toBe('Finish pending namespace/document operations and discard or save document drafts first.');

    // A save whose outcome is unknown may have written: it holds them back.
    const u = await setup();
    await draftOf(u, 0);
    const saving = u.workspace.saveDocument(KEY(1));
    await u.bridge.answer('save_document', { status: 'unknown' });
    await saving;
    expect(u.workspace.backupReason('c1')).toBe(
      'Finish pending namespace/document operations and discard or save document drafts first.',
    );
  });

  it('leaves a save answered after the profile changed as target-changed, changing no result', async () => {
    const s = await setup();
    const draft = await draftOf(s, 0);
    const saving = s.workspace.saveDocument(KEY(1));
    s.workspace.targetChanged('c1');
    // A draft being saved keeps its status until the reply.
    expect(draft.status).toBe('saving');
    await s.bridge.answer('save_document', { status: 'applied' });
    expect(await saving).toBe(false);
    expect(draft).toMatchObject({
      status: 'target-changed',
      error: 'Save to the previous target returned: applied. Reconcile there separately.',
    });
    expect(saveStatusText(draft)).toBe(
      'Connection target changed. These edits belong to the previous target and cannot be saved here. Copy your changes, discard them and reload.',
    );
  });

  it('sends nothing for negative-zero doubles, in a save, a delete or a bulk update', async () => {
    const negative = object(['_id', int(3)], ['x', { type: 'double', value: -0 }]);
    const s = await setup([order(1), negative]);
    expect(s.workspace.documentDeleteReason('c1', s.tab(), s.shown(1))).toBe(
      'Cannot safely delete negative-zero doubles through JSON IPC.',
    );
    s.workspace.requestDocumentDelete('c1', s.tab(), s.shown(1));
    expect(s.workspace.deletion).toBeUndefined();

    const draft = await draftOf(s, 0);
    draft.replacement = object(['_id', int(1)], ['qty', { type: 'double', value: -0 }]);
    expect(await s.workspace.saveDocument(KEY(1))).toBe(false);
    expect(draft).toMatchObject({
      status: 'draft',
      error: 'Cannot safely save negative-zero doubles through JSON IPC. Draft retained; no write sent.',
    });

    s.workspace.discardDocument(KEY(1));
    s.workspace.openDocumentEditor('c1', s.tab(), s.shown(0), [1]);
    await expect(s.workspace.applyBulkUpdate(s.workspace.editor!, 'collection', { type: 'double', value: -0 })).rejects.toThrow(
      'Cannot safely write negative-zero doubles through JSON IPC. No write sent.',
    );
    expect(s.bridge.commands().filter((command) => /save|delete|bulk/.test(command))).toEqual([]);
  });

  it('removes the draft when an edit brings the document back to its original text', async () => {
    const s = await setup();
    await draftOf(s, 0, 7);
    expect(s.workspace.documentDrafts.size).toBe(1);
    expect(await stageQty(s, 0, 1)).toBe('');
    expect(s.workspace.documentDrafts.size).toBe(0);
  });

  it('saves at once with immediate save and answers the save text when it fails', async () => {
    const s = await setup();
    const submitted = stageQty(s, 0, 4);
    await settle();
    await s.bridge.answer('save_document', { status: 'unknown' });
    expect(await submitted).toBe(
      'Save outcome unknown: the write may have committed. Your edits are retained; no retry was sent. Reload and reconcile before trying again. ',
    );
    // The inline editor stays until the user leaves it.
    expect(s.workspace.editor?.inline).toBe(true);
  });
});

describe('an inline edit handle', () => {
  it('refuses a second submit, a late validation and a submit after the editor changed', async () => {
    const s = await setup();
    s.workspace.defaultImmediatePropertySave = false;
    const handle = s.workspace.beginInlineEdit('c1', s.tab(), s.shown(0), [1])!;
    expect(handle.active()).toBe(true);
    expect(s.workspace.beginInlineEdit('c1', s.tab(), s.shown(1), [1])).toBeUndefined();
    const first = handle.submit(int(3));
    expect(await handle.submit(int(4))).toBe('This edit is no longer active.');
    handle.cancel();
    await s.bridge.answer('parse_document_edit', order(1, 3));
    expect(await first).toBe('The editor was closed before validation completed.');
    expect(s.workspace.documentDrafts.size).toBe(0);
    expect(await handle.submit(int(5))).toBe('This edit is no longer active.');
  });

  it('shows a refused text and changes nothing; a typed text turns into the dialog when the cell goes away', async () => {
    const s = await setup();
    const handle = s.workspace.beginInlineEdit('c1', s.tab(), s.shown(0), [1])!;
    const refused = handle.submit(int(3));
    await s.bridge.refuse('parse_document_edit', 'invalid BSON document edit');
    expect(await refused).toBe('invalid BSON document edit');
    expect(s.workspace.documentDrafts.size).toBe(0);
    handle.updateSource('Long("12")');
    handle.detach();
    expect(s.workspace.editor).toMatchObject({ inline: false, sourceOverride: 'Long("12")', path: [1] });
    s.workspace.closeEditor();
    // An untouched text just closes.
    const quiet = s.workspace.beginInlineEdit('c1', s.tab(), s.shown(0), [1])!;
    quiet.detach();
    expect(s.workspace.editor).toBeUndefined();
  });
});

describe('staging refusals', () => {
  const cases: [string, (s: Setup, editor: DocumentEditor) => void, BsonValue | undefined, string][] = [
    [
      'a namespace change being sent',
      (s) => (s.workspace.namespacePending = () => true),
      undefined,
      'Wait for the namespace mutation to finish.',
    ],
    ['a delete confirming', (s) => (s.workspace.deleteBusy = () => true), undefined, 'Finish the pending deletion first.'],
    [
      'a changed target',
      (s) => s.workspace.targetRevisions.set('c1', 5),
      undefined,
      'Profile target changed. Copy your edits, discard the old draft, then load a fresh snapshot before editing.',
    ],
    ['a discarded draft', (_, editor) => (editor.base = order(1, 8)), undefined, 'Draft was discarded. Reload and reopen the editor.'],
    [
      'a changed _id',
      () => {},
      object(['_id', { type: 'long', value: '1' }], ['qty', int(2)]),
      '_id is immutable, including its BSON type and descendants.',
    ],
  ];
  it.each(cases)('refuses with %s', async (_, arrange, value, text) => {
    const s = await setup();
    s.workspace.openDocumentEditor('c1', s.tab(), s.shown(0));
    const editor = s.workspace.editor!;
    arrange(s, editor);
    expect(() => s.workspace.stageDocument(editor, value ?? order(1, 2))).toThrow(text);
  });

  it('refuses a draft that changed under the editor', async () => {
    const s = await setup();
    const draft = await draftOf(s, 0);
    s.workspace.openDocumentEditor('c1', s.tab(), s.shown(0));
    draft.replacement = order(1, 11);
    expect(() => s.workspace.stageDocument(s.workspace.editor!, order(1, 2))).toThrow('Draft changed. Reopen the editor.');
  });
});

describe('the edit reason', () => {
  const rows: [string, (s: Setup) => unknown, string][] = [
    ['write protection', (s) => (s.workspace.writeProtectionReason = () => 'Write protected.'), 'Write protected.'],
    [
      'a view',
      (s) => s.workspace.connectionStore.setViewNames('c1', 'shop', ['orders']),
      'Views are read-only. Edit the source collection instead.',
    ],
    [
      'a view dialog',
      (s) => (s.workspace.viewRequest = { id: 'c1', database: 'shop', name: '', action: 'create' }),
      'Finish the view definition dialog first.',
    ],
    ['a new document', (s) => s.workspace.requestDocumentInsert('c1', 'shop', 'orders'), 'Finish the new document first.'],
    [
      'a shell script',
      (s) => (s.workspace.shell = { ...s.workspace.shell, busy: () => true }),
      'Wait for the shell script to finish before editing.',
    ],
    ['a restore', (s) => (s.workspace.jobs.restoring = () => true), 'Wait for the restore to finish or stop it first.'],
    [
      'a namespace dialog',
      (s) => (s.workspace.namespaceOperation = { id: 'c1' } as WorkspaceModel['namespaceOperation']),
      'Close the namespace operation dialog before editing. Rerun stale results first.',
    ],
    ['a delete confirming', (s) => s.workspace.requestDocumentDelete('c1', s.tab(), s.shown(1)), 'Finish the pending deletion first.'],
    ['a projection', (s) => (s.tab().projection = '{qty: 1}'), 'Rerun with an empty projection to edit the full document.'],
    [
      'a namespace change',
      (s) => (s.run().error = 'Namespace change attempted. Loaded'),
      'Namespace changed or outcome uncertain. Rerun for a fresh snapshot before editing.',
    ],
    ['a shell command error', (s) => (s.run().error = 'Shell commands ran here.'), 'Shell commands ran here.'],
    [
      'a bulk update',
      (s) => (s.run().error = 'Bulk update set qty'),
      'Rerun the query after the bulk update for a fresh snapshot before editing.',
    ],
    [
      'a collection copy',
      (s) => (s.run().error = 'Collection copy ran.'),
      'Rerun the query after the collection copy for a fresh snapshot before editing.',
    ],
    [
      'a reconciliation mark',
      (s) => s.workspace.reconciliation.set(KEY(1), s.run().token),
      'Rerun the query to reload and reconcile before editing.',
    ],
    ['no result', (s) => delete s.run().result, 'Rerun the query to load a document snapshot.'],
  ];
  it.each(rows)('answers %s', async (_, arrange, text) => {
    const s = await setup();
    const document = s.shown(0);
    await arrange(s);
    expect(s.workspace.documentEditReason('c1', s.tab(), document)).toBe(text);
  });

  it('refuses an aggregation tab, a saving draft and a changed profile', async () => {
    const s = await setup();
    const aggregation = s.workspace.tabs.tab('c1', s.workspace.tabs.openAggregation('c1', 'c1', 'shop', 'orders'))!;
    expect(s.workspace.documentEditReason('c1', aggregation, s.shown(0))).toBe('Aggregation results are read-only.');
    expect(s.workspace.documentEditReason('c1', s.tab(), s.shown(0))).toBe('');
    s.workspace.targetChanged('c1');
    s.workspace.connected('c1');
    // Another copy of the same document is not one of the run's results.
    expect(s.workspace.documentEditReason('c1', s.tab(), order(1))).toBe('Rerun the query to load a document snapshot.');
  });

  const UNKNOWN_DELETE =
    'Could not confirm document deletion. The delete may have succeeded. Loaded data retained; do not retry this snapshot. Rerun an unprojected query and check the server.';
  const CONFLICT_DELETE =
    'Document not deleted: it changed or no longer exists. Loaded data retained. Rerun an unprojected query before trying again.';
  // The tab the delete was asked from tells its outcome once, in its deletion
  // notice, never again as the run's error; another tab on the collection is
  // told only of a delete that may have changed the collection.
  it.each([
    [
      'refused by the server, in its code and words',
      { status: 'rejected', code: 13, codeName: 'Unauthorized', message: 'not authorized' },
      'Document not deleted: MongoDB refused the delete (code 13 Unauthorized): not authorized. Loaded data retained.',
      { other: undefined, reason: '' },
    ],
    [
      'never sent',
      { status: 'not_sent', message: 'No suitable servers found' },
      'Delete not sent: nothing reached MongoDB. No suitable servers found. Loaded data retained.',
      { other: undefined, reason: '' },
    ],
    [
      'refused for a server too old for its filter',
      { status: 'not_sent', message: OLD_SERVER },
      `Delete not sent: nothing reached MongoDB. ${OLD_SERVER} Loaded data retained.`,
      { other: undefined, reason: '' },
    ],
    [
      'stopped by write protection',
      { status: 'blocked', message: PROTECTED_WORDS },
      `Delete not sent: nothing reached MongoDB. ${PROTECTED_WORDS} Loaded data retained.`,
      { other: undefined, reason: '' },
    ],
    [
      'whose outcome is unknown',
      { status: 'unknown' },
      UNKNOWN_DELETE,
      { other: UNKNOWN_DELETE, reason: 'Rerun the query to reload and reconcile before editing.' },
    ],
    [
      'that met a changed document',
      { status: 'conflict' },
      CONFLICT_DELETE,
      { other: CONFLICT_DELETE, reason: 'Rerun the query to reload and reconcile before editing.' },
    ],
  ])('reports a delete %s once, in its own tab', async (_, reply, text, expected) => {
    const s = await setup();
    const otherId = s.workspace.tabs.open('c1', 'shop', 'orders', 'side');
    const other = () => s.workspace.tabs.queryRuntime('c1', s.workspace.tabs.tab('c1', otherId)!)!;
    void s.workspace.run('c1', otherId);
    await s.bridge.answer('start_query', { queryId: other().queryId, documents: [order(1), order(2)], hasMore: false });
    await s.bridge.answer('count_query', { count: 2 });

    s.workspace.requestDocumentDelete('c1', s.tab(), s.shown(0));
    const confirming = s.workspace.confirmDocumentDelete();
    await s.bridge.answer('delete_document', reply);
    await confirming;
    expect(s.workspace.deletion).toMatchObject({ status: reply.status === 'blocked' ? 'not_sent' : reply.status, tab: s.tabId });
    expect(deletionStatusText(s.workspace.deletion!)).toBe(text);
    expect(s.run().error).toBeUndefined();
    expect(other().error).toBe(expected.other);
    expect(s.workspace.documentEditReason('c1', s.tab(), s.shown(0))).toBe(expected.reason);
    // A rerun settles whatever the delete left to reconcile.
    await s.load();
    expect(s.workspace.documentEditReason('c1', s.tab(), s.shown(0))).toBe('');
  });
});

describe('deleting a document', () => {
  it('removes a deleted document from the results, blocks a changed target and keeps outcomes as notices', async () => {
    const s = await setup([order(1), order(2), order(3)]);
    const deleted = vi.fn();
    s.workspace.onDocumentDeleted = deleted;
    s.workspace.requestDocumentDelete('c1', s.tab(), s.shown(0));
    s.workspace.cancelDocumentDelete();
    expect(s.workspace.deletion).toBeUndefined();
    s.workspace.requestDocumentDelete('c1', s.tab(), s.shown(0));
    const confirming = s.workspace.confirmDocumentDelete();
    expect(s.workspace.deletion!.status).toBe('deleting');
    expect(deletionStatusText(s.workspace.deletion!)).toBe('Deleting document. Keep the app open.');
    const sent = await s.bridge.answer('delete_document', { status: 'applied' });
    await confirming;
    expect(sent).toEqual({ id: 'c1', database: 'shop', collection: 'orders', original: order(1) });
    expect(s.run().result).toEqual({ documents: [order(2), order(3)], hasMore: false });
    expect(s.workspace.deletion).toBeUndefined();
    expect(deleted).toHaveBeenCalledOnce();

    s.workspace.requestDocumentDelete('c1', s.tab(), s.shown(0));
    s.workspace.invalidate('c1');
    s.workspace.connected('c1');
    await s.workspace.confirmDocumentDelete();
    expect(s.workspace.deletion).toMatchObject({
      status: 'blocked',
      error: 'Target, connection or document edits changed. No delete sent. Close this message and load a fresh snapshot.',
    });
    expect(deletionStatusText(s.workspace.deletion!)).toBe(
      `Document not deleted. No request was sent. ${'Target, connection or document edits changed. No delete sent. Close this message and load a fresh snapshot.'}`,
    );
    expect(s.bridge.sent('delete_document')).toHaveLength(1);
    await s.load([order(2)]);
    s.workspace.requestDocumentDelete('c1', s.tab(), s.shown(0));
    expect(s.workspace.deleteNotices.map((notice) => notice.status)).toEqual(['blocked']);
  });

  it('refuses new deletes while ten outcomes wait in the tray, until one is acknowledged', async () => {
    const s = await setup(Array.from({ length: 12 }, (_, index) => order(index + 1)));
    for (let index = 0; index < 11; index++) {
      s.workspace.requestDocumentDelete('c1', s.tab(), s.shown(index));
      const confirming = s.workspace.confirmDocumentDelete();
      await s.bridge.answer('delete_document', { status: 'conflict' });
      await confirming;
      await s.load();
    }
    expect(s.workspace.deleteNotices).toHaveLength(10);
    expect(s.workspace.documentDeleteReason('c1', s.tab(), s.shown(11))).toBe(
      'Review and acknowledge previous deletion outcomes in the deletion tray first.',
    );
    s.workspace.acknowledgeDeletion(s.workspace.deleteNotices[0].sequence);
    expect(s.workspace.documentDeleteReason('c1', s.tab(), s.shown(11))).toBe('');
  });

  it.each([
    [
      'a new document',
      (s: Setup): unknown => s.workspace.requestDocumentInsert('c1', 'shop', 'orders'),
      'Finish the new document first.',
    ],
    [
      'an open editor',
      (s: Setup): unknown => s.workspace.openDocumentEditor('c1', s.tab(), s.shown(1)),
      'Close the open editor or dialog first; unapplied text is not discarded.',
    ],
    [
      'a held close',
      (s: Setup): unknown => (s.workspace.pendingClose = () => {}),
      'Close the open editor or dialog first; unapplied text is not discarded.',
    ],
    ['no connection', (s: Setup): unknown => (s.workspace.session('c1').connected = false), 'Connect and rerun before deleting.'],
    [
      'a projection',
      (s: Setup): unknown => (s.tab().projection = '{a: 1}'),
      'Deleting requires a full unprojected snapshot. Rerun with an empty projection.',
    ],
    ['a copy of the document', () => {}, 'Rerun to load a fresh document snapshot.'],
  ])('answers %s', async (name, arrange, text) => {
    const s = await setup();
    arrange(s);
    const document = name === 'a copy of the document' ? order(1) : s.shown(0);
    expect(s.workspace.documentDeleteReason('c1', s.tab(), document)).toBe(text);
  });

  it('answers a draft of the document, saving or not', async () => {
    const s = await setup();
    await draftOf(s, 0);
    expect(s.workspace.documentDeleteReason('c1', s.tab(), s.shown(0))).toBe(
      "Save or discard this document's changes before deleting.",
    );
    void s.workspace.saveDocument(KEY(1));
    expect(s.workspace.documentDeleteReason('c1', s.tab(), s.shown(0))).toBe('Save in progress.');
  });
});

describe('closing tabs with drafts', () => {
  it('waits for the user with an unsaved draft and asks nothing while it is being saved', async () => {
    const s = await setup();
    await draftOf(s, 0);
    s.workspace.tabs.close('c1', s.tabId);
    expect(s.workspace.tabs.tab('c1', s.tabId)).toBeDefined();
    expect(s.workspace.pendingClose).toBeDefined();
    s.workspace.pendingClose = undefined;
    void s.workspace.saveDocument(KEY(1));
    s.workspace.tabs.close('c1', s.tabId);
    expect(s.workspace.tabs.tab('c1', s.tabId)).toBeDefined();
    expect(s.workspace.pendingClose).toBeUndefined();
  });
});

describe('inserting', () => {
  it('validates, inserts the rewritten source and marks the runs; a rejection keeps the text', async () => {
    const s = await setup();
    s.workspace.requestDocumentInsert('c1', 'shop', 'orders');
    const insertion = s.workspace.insertion!;
    expect(insertion).toMatchObject({ status: 'draft', source: '{\n  \n}', duplicate: false });
    insertion.source = '{_id: 1, u: LUUID("00112233-4455-6677-8899-aabbccddeeff")}';
    let confirming = s.workspace.confirmDocumentInsert();
    expect(insertion.status).toBe('validating');
    await s.bridge.answer('parse_document_edit', order(1));
    expect(insertion.status).toBe('inserting');
    expect(s.bridge.sent('insert_document')[0].source).toBe('{_id: 1, u: CSUUID("00112233-4455-6677-8899-aabbccddeeff")}');
    await s.bridge.answer('insert_document', {
      status: 'rejected',
      code: 11000,
      codeName: 'DuplicateKey',
      message: 'E11000 duplicate key error collection: shop.orders index: _id_ dup key: { _id: 1 }',
    });
    await confirming;
    expect(insertion).toMatchObject({
      status: 'draft',
      error:
        'A document with this _id or another unique indexed value already exists. Change the conflicting value before inserting. MongoDB refused the insert (code 11000 DuplicateKey): E11000 duplicate key error collection: shop.orders index: _id_ dup key: { _id: 1 }.',
    });
    expect(s.run().error).toBe('Document insert attempted. Rerun the query or pipeline to refresh results and totals.');

    confirming = s.workspace.confirmDocumentInsert();
    await s.bridge.answer('parse_document_edit', order(1));
    await s.bridge.answer('insert_document', { status: 'unknown', insertedId: int(1) });
    await confirming;
    expect(insertion).toMatchObject({
      status: 'unknown',
      error:
        'Insert outcome unknown. The document may have been inserted. Check the target collection and _id before making another insert; no retry was sent.',
      insertedId: int(1),
    });
    s.workspace.closeDocumentInsert();
    expect(s.workspace.insertNotices).toEqual([insertion]);
  });

  it.each([
    [
      'waited too long for the connection',
      { status: 'not_sent', message: 'The insert waited too long for the connection and was given up.' },
      'Insert not sent: nothing reached MongoDB. The insert waited too long for the connection and was given up.',
    ],
    [
      'was stopped by write protection',
      { status: 'blocked', message: PROTECTED_WORDS },
      `Insert not sent: nothing reached MongoDB. ${PROTECTED_WORDS}`,
    ],
  ])('keeps the text of an insert that %s, saying nothing was sent', async (_, reply, text) => {
    const s = await setup();
    s.workspace.requestDocumentInsert('c1', 'shop', 'orders');
    const insertion = s.workspace.insertion!;
    insertion.source = '{_id: 1}';
    const confirming = s.workspace.confirmDocumentInsert();
    await s.bridge.answer('parse_document_edit', order(1));
    await s.bridge.answer('insert_document', reply);
    await confirming;
    expect(insertion).toMatchObject({ status: 'draft', error: text });
    expect(insertion.error).not.toMatch(/may have/u);
    s.workspace.closeDocumentInsert();
    expect(s.workspace.insertNotices).toEqual([]);
  });

  it('duplicates without _id, and refuses duplicates of a draft or of a stale copy', async () => {
    const s = await setup();
    expect(s.workspace.documentDuplicateReason('c1', s.tab(), order(1))).toBe('Rerun to load a fresh document snapshot.');
    s.workspace.requestDocumentInsert('c1', 'shop', 'orders', { tab: s.tab(), document: s.shown(0) });
    expect(s.workspace.insertion).toMatchObject({ duplicate: true, source: '{\n  "qty": 1,\n  "note": "n"\n}' });
    expect(s.workspace.documentDuplicateReason('c1', s.tab(), s.shown(1))).toBe('Finish the new document first.');
  });

  it.each([
    [
      'not connected',
      (s: Setup): unknown => (s.workspace.session('c1').connected = false),
      'shop',
      'orders',
      'Connect before inserting a document.',
    ],
    ['no collection', () => {}, 'shop', '', 'Choose a collection first.'],
    ['an internal database', () => {}, 'Admin', 'x', 'Documents cannot be inserted into internal namespaces here.'],
    ['a system collection', () => {}, 'shop', 'system.views', 'Documents cannot be inserted into internal namespaces here.'],
    [
      'an open editor',
      (s: Setup): unknown => s.workspace.openDocumentEditor('c1', s.tab(), s.shown(0)),
      'shop',
      'orders',
      'Finish the open document or database operation first.',
    ],
    [
      'a restore',
      (s: Setup): unknown => (s.workspace.jobs.restoring = () => true),
      'shop',
      'orders',
      'Wait for the shell, restore or collection copy to finish.',
    ],
  ])('refuses an insert with %s', async (_, arrange, database, collection, text) => {
    const s = await setup();
    arrange(s);
    expect(s.workspace.documentInsertReason('c1', database, collection)).toBe(text);
  });
});

describe('bulk updates', () => {
  const nested = object(
    ['_id', int(1)],
    ['a', object(['b', int(1)])],
    ['list', { type: 'array', values: [object(['c', int(1)])] }],
    ['$odd', int(1)],
  );

  it.each([
    [[], 'Bulk updates apply to a single property.'],
    [[2, 0, 0], 'Properties inside arrays cannot be updated in bulk.'],
    [[7], 'The property no longer exists.'],
    [[3], 'Properties with empty names, dots or a leading $ cannot be updated in bulk.'],
    [[1, 0], undefined],
  ])('checks the path %j', async (path, reason) => {
    const s = await setup([nested]);
    s.workspace.openDocumentEditor('c1', s.tab(), s.shown(0), path);
    const editor = s.workspace.editor ?? ({ path, base: nested, original: nested } as unknown as DocumentEditor);
    expect(s.workspace.bulkPath(editor)).toEqual(reason ? { reason } : { names: ['a', 'b'] });
  });

  it('refuses a property that only exists in unsaved changes and a query scope before a run', async () => {
    const s = await setup();
    s.workspace.openDocumentEditor('c1', s.tab(), s.shown(0), [1]);
    const editor = s.workspace.editor!;
    expect(s.workspace.bulkUpdateReason(editor, 'query')).toBe('');
    editor.base = object(['_id', int(1)], ['fresh', int(1)]);
    expect(s.workspace.bulkUpdateReason(editor, 'collection')).toBe(
      'This property only exists in unsaved changes. Save or discard them before a bulk update.',
    );
    editor.base = editor.original;
    delete editor.filter;
    expect(s.workspace.bulkUpdateReason(editor, 'query')).toBe('Run the query first.');
    s.workspace.targetRevisions.set('c1', 3);
    expect(s.workspace.bulkUpdateReason(editor, 'collection')).toBe('Connection target changed. Reload before updating documents.');
  });

  it('counts and applies with the filter rule, puts the outcome on the runs and closes on "applied"', async () => {
    const s = await setup();
    s.tab().filter = '{u: LUUID("00112233-4455-6677-8899-aabbccddeeff")}';
    await s.load();
    s.workspace.openDocumentEditor('c1', s.tab(), s.shown(0), [1]);
    const editor = s.workspace.editor!;
    const counting = s.workspace.countBulkUpdate(editor, 'query');
    const counted = await s.bridge.answer('count_bulk_update', 3);
    expect(await counting).toBe(3);
    expect(counted).toEqual({
      id: 'c1',
      database: 'shop',
      collection: 'orders',
      path: ['qty'],
      filter: '{u: CSUUID("00112233-4455-6677-8899-aabbccddeeff")}',
    });
    const renaming = s.workspace.countBulkRename(editor, 'collection', 'amount');
    expect(await s.bridge.answer('count_bulk_rename', null)).toMatchObject({ filter: null, name: 'amount' });
    expect(await renaming).toBeNull();

    const applying = s.workspace.applyBulkRename(editor, 'collection', 'amount');
    expect(editor.busy).toBe(true);
    await s.bridge.answer('bulk_rename', { status: 'unknown' });
    const outcome = await applying;
    expect(s.run().error).toBe(
      'Bulk update outcome unknown: it may have been partly or fully applied, and may still be running on the server. Loaded results may be stale. Wait, then rerun the query and check the data before editing again; do not retry blindly.',
    );
    expect(s.workspace.editor).toBe(editor);
    expect(editor.busy).toBe(false);
    expect(outcome).toMatchObject({ field: 'qty', name: 'amount', scope: 'collection' });

    const updating = s.workspace.applyBulkUpdate(editor, 'collection', int(5));
    await s.bridge.answer('bulk_update', { status: 'applied', matched: 3, modified: 2 });
    await updating;
    expect(s.run().error).toBe(
      'Bulk update set qty on 2 of 3 matched documents. Loaded results are stale; rerun the query to refresh.',
    );
    expect(s.workspace.editor).toBeUndefined();
  });
});

const BULK_UNKNOWN =
  'Bulk update outcome unknown: it may have been partly or fully applied, and may still be running on the server. Loaded results may be stale. Wait, then rerun the query and check the data before editing again; do not retry blindly.';

describe('writes never sent or refused outright', () => {
  const PROTECTED = 'Write protected. Open Write protection to allow writes temporarily.';

  /** A second tab on the collection whose first page is still on its way: a query a stop would end. */
  function pendingTab(s: Setup) {
    const other = s.workspace.tabs.open('c1', 'shop', 'orders', 'new');
    const tab = s.workspace.tabs.tab('c1', other)!;
    void s.workspace.run('c1', other);
    return Object.assign(() => s.workspace.tabs.queryRuntime('c1', tab)!, { tab });
  }

  it.each([
    [
      'an update stopped by write protection',
      'update',
      { status: 'blocked', message: PROTECTED_WORDS },
      `Bulk update not sent: nothing reached MongoDB. ${PROTECTED_WORDS} No document was changed.`,
      false,
    ],
    [
      'a rename that found no free client',
      'rename',
      { status: 'not_sent', message: 'The bulk update waited too long for the connection and was given up.' },
      'Bulk update not sent: nothing reached MongoDB. The bulk update waited too long for the connection and was given up. No document was changed.',
      false,
    ],
    [
      'an update MongoDB refused outright',
      'update',
      { status: 'rejected', code: 238, codeName: 'NotImplemented', message: 'The operator $and is not implemented yet' },
      'Bulk update not applied: MongoDB refused it (code 238 NotImplemented): The operator $and is not implemented yet. No document was changed.',
      false,
    ],
    [
      'a rename MongoDB refused outright',
      'rename',
      { status: 'rejected', code: 13, codeName: 'Unauthorized', message: 'not authorized on shop to execute command' },
      'Bulk update not applied: MongoDB refused it (code 13 Unauthorized): not authorized on shop to execute command. No document was changed.',
      false,
    ],
    [
      'an applied update',
      'update',
      { status: 'applied', matched: 3, modified: 2 },
      'Bulk update set qty on 2 of 3 matched documents. Loaded results are stale; rerun the query to refresh.',
      true,
    ],
    [
      'an update that stopped part way',
      'update',
      { status: 'unknown', code: 11000, codeName: 'DuplicateKey', message: 'E11000 duplicate key error' },
      `${BULK_UNKNOWN} MongoDB said (code 11000 DuplicateKey): E11000 duplicate key error.`,
      true,
    ],
    ['a rename whose answer was lost', 'rename', { status: 'unknown' }, BULK_UNKNOWN, true],
  ] as const)(
    'after a bulk change, %s, stops and locks the loaded rows only when it may have run',
    async (_, kind, reply, text, reached) => {
      const s = await setup();
      const pending = pendingTab(s);
      s.workspace.openDocumentEditor('c1', s.tab(), s.shown(0), [1]);
      const editor = s.workspace.editor!;
      const applying =
        kind === 'update'
          ? s.workspace.applyBulkUpdate(editor, 'collection', int(5))
          : s.workspace.applyBulkRename(editor, 'collection', 'amount');
      await s.bridge.answer(kind === 'update' ? 'bulk_update' : 'bulk_rename', reply);
      const outcome = await applying;
      expect(bulkOutcomeText(outcome)).toBe(text);
      expect(s.run().error).toBe(reached ? text : undefined);
      expect(s.workspace.documentEditReason('c1', s.tab(), s.shown(0))).toBe(
        reached ? 'Rerun the query after the bulk update for a fresh snapshot before editing.' : '',
      );
      // The other tab's query goes on unless the change may have run.
      expect([pending().loading, pending().status, pending().error]).toEqual(
        reached ? [false, undefined, text] : [true, undefined, undefined],
      );
      expect(s.bridge.commands().includes('cancel_query')).toBe(reached);
      // Only an applied change closes its editor; any other stays told in it.
      expect(s.workspace.editor).toBe(reply.status === 'applied' ? undefined : editor);
      if (!reached) {
        // The other tab's first page arrives, and its rows are editable too.
        await s.bridge.answer('start_query', { queryId: pending().queryId, documents: [order(1), order(2)], hasMore: false });
        expect(pending().loading).toBe(false);
        s.workspace.closeEditor();
        expect(s.workspace.documentEditReason('c1', pending.tab, pending().result!.documents[0])).toBe('');
      }
    },
  );

  it.each([
    [
      'an insert that found no free client',
      async (s: Setup) => {
        s.workspace.requestDocumentInsert('c1', 'shop', 'orders');
        const insertion = s.workspace.insertion!;
        insertion.source = '{_id: 3}';
        const confirming = s.workspace.confirmDocumentInsert();
        await s.bridge.answer('parse_document_edit', order(3));
        await s.bridge.answer('insert_document', { status: 'not_sent', message: 'Document insert timed out before attempt.' });
        await confirming;
        expect(insertion.status).toBe('draft');
        return insertion.error;
      },
      'Insert not sent: nothing reached MongoDB. Document insert timed out before attempt.',
    ],
    [
      'a delete stopped by write protection',
      async (s: Setup) => {
        s.workspace.requestDocumentDelete('c1', s.tab(), s.shown(0));
        const confirming = s.workspace.confirmDocumentDelete();
        await s.bridge.answer('delete_document', { status: 'blocked', message: PROTECTED_WORDS });
        await confirming;
        return deletionStatusText(s.workspace.deletion!);
      },
      `Delete not sent: nothing reached MongoDB. ${PROTECTED_WORDS} Loaded data retained.`,
    ],
    [
      'a delete MongoDB refused outright',
      async (s: Setup) => {
        s.workspace.requestDocumentDelete('c1', s.tab(), s.shown(0));
        const confirming = s.workspace.confirmDocumentDelete();
        await s.bridge.answer('delete_document', {
          status: 'rejected',
          code: 13,
          codeName: 'Unauthorized',
          message: 'not authorized',
        });
        await confirming;
        return deletionStatusText(s.workspace.deletion!);
      },
      'Document not deleted: MongoDB refused the delete (code 13 Unauthorized): not authorized. Loaded data retained.',
    ],
    [
      'a save that found no free client',
      async (s: Setup) => {
        const draft = await draftOf(s, 0);
        const saving = s.workspace.saveDocument(KEY(1));
        await s.bridge.answer('save_document', {
          status: 'not_sent',
          message: 'The save waited too long for the connection and was given up.',
        });
        expect(await saving).toBe(false);
        return saveStatusText(draft);
      },
      'Save not sent: nothing reached MongoDB. The save waited too long for the connection and was given up. Your edits are retained.',
    ],
    [
      'a save MongoDB refused outright',
      async (s: Setup) => {
        const draft = await draftOf(s, 0);
        const saving = s.workspace.saveDocument(KEY(1));
        await s.bridge.answer('save_document', { status: 'rejected', code: 238, codeName: 'NotImplemented', message: 'no collation' });
        expect(await saving).toBe(false);
        return saveStatusText(draft);
      },
      'Document not saved: MongoDB refused the change (code 238 NotImplemented): no collation. Your edits are retained.',
    ],
  ])('after %s, the tabs whose query stopped before sending say only that', async (_, write, text) => {
    const s = await setup();
    const pending = pendingTab(s);
    const revision = s.workspace.session('c1').namespaceRevision;
    expect(await write(s)).toBe(text);
    // Told "Stopped.", and nothing that would hide it.
    expect(pending()).toMatchObject({ status: 'stopped', loading: false });
    expect([pending().error, pending().saveStatus]).toEqual([undefined, undefined]);
    // The loaded tab had nothing to stop: it stays as it was, its rows editable.
    expect([s.run().status, s.run().error, s.run().saveStatus]).toEqual([undefined, undefined, undefined]);
    expect(s.workspace.reconciliation.size).toBe(0);
    expect(s.workspace.session('c1').namespaceRevision).toBe(revision);
    expect(s.workspace.queryFields('c1', 'shop', 'orders').map((field) => field.path.join('.'))).toContain('qty');
    s.workspace.closeDocumentInsert();
    if (s.workspace.deletion) s.workspace.acknowledgeDeletion(s.workspace.deletion.sequence);
    expect(s.workspace.documentEditReason('c1', s.tab(), s.shown(0))).toBe('');
  });

  const SAVE_PROTECTED = `Save not sent: nothing reached MongoDB. ${PROTECTED} Your edits are retained.`;
  it.each([
    [
      'from the draft',
      async (s: Setup) => {
        await draftOf(s, 0);
        s.workspace.writeProtectionReason = () => PROTECTED;
        expect(await s.workspace.saveDocument(KEY(1))).toBe(false);
        return saveStatusText(s.workspace.documentDrafts.get(KEY(1)));
      },
    ],
    [
      'inline, the protection having come while the value was typed',
      async (s: Setup) => {
        const handle = s.workspace.beginInlineEdit('c1', s.tab(), s.shown(0), [1])!;
        s.workspace.writeProtectionReason = () => PROTECTED;
        const submitted = handle.submit(int(7));
        await s.bridge.answer('parse_document_edit', order(1, 7));
        return submitted;
      },
    ],
  ])('tells a save stopped by write protection %s as not sent', async (_, save) => {
    const s = await setup();
    expect(await save(s)).toBe(SAVE_PROTECTED);
    expect(s.workspace.documentDrafts.get(KEY(1))).toMatchObject({ status: 'draft', error: SAVE_PROTECTED });
    expect(s.bridge.sent('save_document')).toEqual([]);
    expect([s.run().status, s.run().saveStatus, s.workspace.reconciliation.size]).toEqual([undefined, undefined, 0]);
  });
});

describe("the page's own refusals before the bridge", () => {
  const NO_BRIDGE = 'The command bridge is not available outside the desktop program.';
  const TOO_LARGE = 'Command message exceeds the 32 MiB limit.';
  // Over the program's bound on a message once it is written out with its command.
  const bulky = (id: number) => object(['_id', int(id)], ['qty', int(1)], ['note', str('x'.repeat(32 * 1024 * 1024))]);

  /** The page's side of the desktop program: nothing at all, or a handler that keeps what it is given. */
  function desktop(present: boolean): string[] {
    const posted: string[] = [];
    if (present)
      window.webkit = {
        messageHandlers: { velnor: { postMessage: async (text: string) => (posted.push(text), '{"ok":true,"value":null}') } },
      };
    else delete window.webkit;
    return posted;
  }
  afterEach(() => {
    delete window.webkit;
  });

  // Each write over 32 MiB carries the bulky value where it goes out: the edited document of a save, the
  // loaded one of a delete. (A new document's text is bounded by its validation long before that.)
  const save = async (s: Setup, present: boolean) => {
    s.workspace.defaultImmediatePropertySave = false;
    const submitted = s.workspace.beginInlineEdit('c1', s.tab(), s.shown(0), [1])!.submit(int(9));
    await s.bridge.answer('parse_document_edit', present ? bulky(1) : order(1, 9));
    expect(await submitted).toBe('');
    expect(await s.workspace.saveDocument(KEY(1))).toBe(false);
    const draft = s.workspace.documentDrafts.get(KEY(1))!;
    expect(draft.status).toBe('draft');
    expect([s.run().status, s.run().saveStatus]).toEqual([undefined, undefined]);
    s.workspace.discardDocument(KEY(1));
    return saveStatusText(draft);
  };
  const remove = async (s: Setup) => {
    s.workspace.requestDocumentDelete('c1', s.tab(), s.shown(0));
    await s.workspace.confirmDocumentDelete();
    const deletion = s.workspace.deletion!;
    expect(deletion.status).toBe('not_sent');
    s.workspace.acknowledgeDeletion(deletion.sequence);
    return deletionStatusText(deletion);
  };
  const insert = async (s: Setup) => {
    s.workspace.requestDocumentInsert('c1', 'shop', 'orders');
    const insertion = s.workspace.insertion!;
    insertion.source = '{_id: 3}';
    const confirming = s.workspace.confirmDocumentInsert();
    await s.bridge.answer('parse_document_edit', order(3));
    await confirming;
    expect(insertion.status).toBe('draft');
    s.workspace.closeDocumentInsert();
    return insertion.error;
  };
  const savedText = (reason: string) => `Save not sent: nothing reached MongoDB. ${reason} Your edits are retained.`;
  const deletedText = (reason: string) => `Delete not sent: nothing reached MongoDB. ${reason} Loaded data retained.`;

  it.each([
    ['save', 'no bridge', false, [order(1), order(2)], save, savedText(NO_BRIDGE)],
    ['save', 'a message over 32 MiB', true, [order(1), order(2)], save, savedText(TOO_LARGE)],
    ['delete', 'no bridge', false, [order(1), order(2)], remove, deletedText(NO_BRIDGE)],
    ['delete', 'a message over 32 MiB', true, [bulky(1), bulky(2)], remove, deletedText(TOO_LARGE)],
    ['insert', 'no bridge', false, [order(1), order(2)], insert, `Insert not sent: nothing reached MongoDB. ${NO_BRIDGE}`],
  ] as const)(
    'tells a %s refused for %s as not sent, and leaves the rows editable',
    async (_, __, present, documents, write, text) => {
      const posted = desktop(present);
      // The document changes go the page's way to the desktop program; the rest is scripted.
      const s = await setup([...documents], ['save_document', 'delete_document', 'insert_document']);
      expect(await write(s, present)).toBe(text);
      expect(posted).toEqual([]);
      expect(s.run().error).toBeUndefined();
      expect(s.workspace.reconciliation.size).toBe(0);
      expect(s.workspace.documentEditReason('c1', s.tab(), s.shown(0))).toBe('');
    },
  );
});

describe('outcome texts', () => {
  it('reads save, deletion and bulk outcomes', () => {
    expect(saveStatusText(undefined)).toBe('');
    expect(saveStatusText({ status: 'unknown' })).toBe(
      'Save outcome unknown: the write may have committed. Your edits are retained; no retry was sent. Reload and reconcile before trying again. ',
    );
    expect(
      'Save outcome unknown: the write may have committed. Your edits are retained; no retry was sent. Reload and reconcile before trying again. '.endsWith(
        ' ',
      ),
    ).toBe(true);
    expect(saveStatusText({ status: 'unknown', error: 'E.' })).toBe(
      `${'Save outcome unknown: the write may have committed. Your edits are retained; no retry was sent. Reload and reconcile before trying again. '}E.`,
    );
    expect(saveStatusText({ status: 'draft', error: 'Write protected.' })).toBe('Write protected.');
    expect(deletionStatusText({ status: 'blocked' })).toBe('Document not deleted. No request was sent.');
    expect(deletionStatusText({ status: 'conflict', error: 'x' })).toBe(
      `Document not deleted: it changed or no longer exists. Loaded data retained. Rerun an unprojected query before trying again. x`,
    );
    expect(bulkOutcomeText({ field: 'a.b', name: 'c', result: { status: 'applied', matched: 4, modified: 3 } })).toBe(
      'Bulk update renamed a.b to c on 3 of 4 matched documents. Loaded results are stale; rerun the query to refresh.',
    );
  });

  const BULK_UNKNOWN =
    'Bulk update outcome unknown: it may have been partly or fully applied, and may still be running on the server. Loaded results may be stale. Wait, then rerun the query and check the data before editing again; do not retry blindly.';
  it.each([
    [
      'a refusal of the whole command',
      { status: 'rejected', code: 13, codeName: 'Unauthorized', message: 'not authorized on shop to execute command' },
      'Bulk update not applied: MongoDB refused it (code 13 Unauthorized): not authorized on shop to execute command. No document was changed.',
    ],
    [
      'a write never sent',
      { status: 'not_sent', message: 'Document 0 is too large for the cluster.' },
      'Bulk update not sent: nothing reached MongoDB. Document 0 is too large for the cluster. No document was changed.',
    ],
    [
      'write protection, with no marker shown',
      {
        status: 'blocked',
        message: 'WRITE_PROTECTED: Write permission changed. Further writes stopped; earlier operations may have completed.',
      },
      'Bulk update not sent: nothing reached MongoDB. Write permission changed. Further writes stopped; earlier operations may have completed. No document was changed.',
    ],
    [
      'a write error part way',
      { status: 'unknown', code: 11000, codeName: 'DuplicateKey', message: 'E11000 duplicate key error' },
      `${BULK_UNKNOWN} MongoDB said (code 11000 DuplicateKey): E11000 duplicate key error.`,
    ],
    ['a lost answer', { status: 'unknown' }, BULK_UNKNOWN],
  ] as const)('reads a bulk update: %s', (_, result, text) => {
    expect(bulkOutcomeText({ field: 'qty', result })).toBe(text);
  });

  it.each([
    [
      { status: 'rejected', code: 121, message: 'Document failed validation' },
      "The document does not satisfy this collection's validation rules. MongoDB refused the insert (code 121): Document failed validation.",
    ],
    [
      { status: 'rejected', code: 238, codeName: 'NotImplemented', message: 'not implemented' },
      'Document not inserted. MongoDB refused the insert (code 238 NotImplemented): not implemented.',
    ],
    [
      { status: 'not_sent', message: 'No suitable servers found' },
      'Insert not sent: nothing reached MongoDB. No suitable servers found.',
    ],
  ] as const)('reads an insert that stored nothing: %j', (outcome, text) => {
    expect(insertRefusalText(outcome)).toBe(text);
  });

  it.each([
    ['an unchanged value', [1], false],
    ['a changed value', [2], true],
    ['a path the replacement lacks', [9], true],
    ['a renamed field', [3], true],
    ['an array element', [4, 1], true],
  ])('marks %s', (_, path, changed) => {
    const original = object(
      ['_id', int(1)],
      ['same', int(1)],
      ['x', int(1)],
      ['old', int(1)],
      ['list', { type: 'array', values: [int(1), int(2)] }],
    );
    const replacement = object(
      ['_id', int(1)],
      ['same', int(1)],
      ['x', int(2)],
      ['new', int(1)],
      ['list', { type: 'array', values: [int(1), int(3)] }],
    );
    expect(valueChangedAt(original, replacement, path)).toBe(changed);
  });
});
