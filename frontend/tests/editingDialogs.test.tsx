// The editing dialogs with the real workspace model and a scripted bridge:
// which text is sent, what comes back when, and what the dialog shows then.
// A real server cannot be made to answer after the user typed further; the
// window tests drive the same dialogs against FerretDB.
import { createWorkspace } from './workspaceFixture';
import { EditorView } from '@codemirror/view';
import { cleanup, fireEvent, render, screen } from '@solidjs/testing-library';
import { createSignal } from 'solid-js';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { BulkConfirmDialog } from '../src/app/editing/BulkConfirmDialog';
import { DeletionNotice } from '../src/app/editing/DeletionNotice';
import { DocumentDraftsHost, type WindowServices } from '../src/app/editing/DocumentDraftsHost';
import { DocumentEditorDialog, VALIDATION_DELAY_MS } from '../src/app/editing/DocumentEditorDialog';
import { InsertDocumentDialog, LIVE_PARSE_DELAY_MS } from '../src/app/editing/InsertDocumentDialog';
import { RenamePropertyDialog } from '../src/app/editing/RenamePropertyDialog';

import type { BsonObject, BsonValue } from '../src/app/values/bsonValue';
import type { DocumentEditor } from '../src/app/editing/documentEdits';
import { createQueryApi } from '../src/app/workspace/queryApi';
import { scriptedBridge, settle } from './scriptedBridge';
import { answerJobs, mountCloseGuard } from './closeGuardFixture';

beforeEach(() => localStorage.clear());
afterEach(() => {
  cleanup();
  document.body.innerHTML = '';
  vi.useRealTimers();
});

const int = (value: number): BsonValue => ({ type: 'int32', value });
const object = (...fields: [string, BsonValue][]): BsonObject => ({
  type: 'object',
  fields: fields.map(([name, value]) => ({ name, value })),
});
const order = object(
  ['_id', int(1)],
  ['qty', int(1)],
  ['big', { type: 'long', value: '9007199254740993' }],
  ['nested', object(['a', int(1)])],
);

async function setup(path: number[] = [1], rename = false) {
  const bridge = scriptedBridge();
  const [revision, setRevision] = createSignal(0);
  const model = createWorkspace(localStorage, () => setRevision((value) => value + 1), createQueryApi(bridge.client), bridge.client);
  model.connected('c1');
  const tabId = model.tabs.open('c1', 'shop', 'orders', 'new');
  const tab = model.tabs.tab('c1', tabId)!;
  void model.run('c1', tabId);
  const run = model.tabs.queryRuntime('c1', tab)!;
  await bridge.answer('start_query', { queryId: run.queryId, documents: [order], hasMore: false });
  await bridge.answer('count_query', { count: 1 });
  model.openDocumentEditor('c1', tab, run.result!.documents[0], path, false, rename);
  const editor = model.editor as DocumentEditor;
  const onClose = vi.fn(() => model.closeEditor(editor));
  return { bridge, model, editor, revision, onClose, tab, run };
}

/** Replaces the source editor's text as typing would. */
function typeSource(text: string) {
  const view = EditorView.findFromDOM(document.querySelector('.cm-editor') as HTMLElement)!;
  view.dispatch({ changes: { from: 0, to: view.state.doc.length, insert: text } });
}

const button = (name: string) => screen.getByRole('button', { name });

const validation = () => document.querySelector('.value-invalid')?.textContent ?? '';

describe('the value editor', () => {
  it('asks for exactly one value, shows the back end text, and drops a late validation', async () => {
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] });
    const s = await setup();
    render(() => <DocumentEditorDialog editor={s.editor} model={s.model} connectionName="Main" onClose={s.onClose} />);
    typeSource('1, b: 2');
    vi.advanceTimersByTime(VALIDATION_DELAY_MS);
    expect(s.bridge.sent('parse_document_edit')).toEqual([{ source: '{value: 1, b: 2\n}' }]);
    await s.bridge.answer('parse_document_edit', object(['value', int(1)], ['b', int(2)]));
    expect(validation()).toBe('Enter exactly one BSON value.');

    typeSource('1 +');
    vi.advanceTimersByTime(VALIDATION_DELAY_MS);
    await s.bridge.refuse('parse_document_edit', 'invalid query expression at 4');
    expect(validation()).toBe('invalid query expression at 4');
    expect(button('Done')).toHaveProperty('disabled', true);
    expect(button('Done').title).toBe('Fix the value before finishing the edit.');

    // A validation that returns after the text changed shows nothing.
    typeSource('2 +');
    vi.advanceTimersByTime(VALIDATION_DELAY_MS);
    typeSource('3');
    await s.bridge.refuse('parse_document_edit', 'late refusal');
    expect(validation()).toBe('');
  });

  it('notes a rounded Int64 and a replaced value when the type changes', async () => {
    const s = await setup([2]);
    render(() => <DocumentEditorDialog editor={s.editor} model={s.model} connectionName="Main" onClose={s.onClose} />);
    const select = screen.getByRole('combobox') as HTMLSelectElement;
    fireEvent.change(select, { target: { value: 'double' } });
    await settle();
    expect(screen.getByRole('status').textContent).toBe(
      '64-bit integer 9007199254740993 cannot be stored exactly as a Double; it was rounded.',
    );
    fireEvent.change(select, { target: { value: 'objectId' } });
    await settle();
    expect(screen.getByRole('status').textContent).toMatch(
      /^This Double value cannot be converted to Object ID, so it was replaced with ObjectId\("[0-9a-f]{24}"\)\. Edit it before saving\.$/,
    );
    expect(select.value).toBe('objectId');
  });

  it('closes an unchanged text without a call, and with immediate save off only stages', async () => {
    const s = await setup();
    render(() => <DocumentEditorDialog editor={s.editor} model={s.model} connectionName="Main" onClose={s.onClose} />);
    fireEvent.click(button('Done'));
    await settle();
    expect(s.onClose).toHaveBeenCalledOnce();
    expect(s.bridge.sent('parse_document_edit')).toEqual([]);
    cleanup();

    s.model.defaultImmediatePropertySave = false;
    s.model.openDocumentEditor('c1', s.tab, s.run.result!.documents[0], [1]);
    const editor = s.model.editor as DocumentEditor;
    render(() => (
      <DocumentEditorDialog editor={editor} model={s.model} connectionName="Main" onClose={() => s.model.closeEditor(editor)} />
    ));
    typeSource('5');
    fireEvent.click(button('Done'));
    await s.bridge.answer('parse_document_edit', object(['value', int(5)]));
    await s.bridge.answer('parse_document_edit', object(['_id', int(1)], ['qty', int(5)]));
    expect(s.model.editor).toBeUndefined();
    expect([...s.model.documentDrafts.values()].map((draft) => draft.status)).toEqual(['draft']);
    expect(s.bridge.sent('save_document')).toEqual([]);
  });

  it.each([
    [0, ['Back'], 'No documents in the collection have qty. Nothing would be updated.'],
    [null, ['Back', 'Update all matching documents'], 'Counting took longer than 15 seconds'],
    [3, ['Back', 'Update 3 documents'], 'Set qty to 7 on 3 documents in shop.orders? This cannot be undone.'],
  ])('confirms a bulk update counted %s', async (count, buttons, text) => {
    const s = await setup();
    render(() => <DocumentEditorDialog editor={s.editor} model={s.model} connectionName="Main" onClose={s.onClose} />);
    fireEvent.click(screen.getByLabelText('All documents in shop.orders'));
    typeSource('7');
    fireEvent.click(button('Update documents…'));
    await s.bridge.answer('parse_document_edit', object(['value', int(7)]));
    await s.bridge.answer('count_bulk_update', count);
    const confirm = document.querySelector('.bulk-confirm')!;
    expect(confirm.getAttribute('role')).toBe('alert');
    expect(confirm.textContent).toContain(text);
    const dialog = confirm.closest('[role="dialog"]')!;
    expect(dialog.getAttribute('aria-label')).toBe('Confirm bulk update');
    expect([...dialog.querySelectorAll('button')].map((element) => element.textContent)).toEqual(buttons);
  });

  it('ignores a count that returns after the scope changed', async () => {
    const s = await setup();
    render(() => <DocumentEditorDialog editor={s.editor} model={s.model} connectionName="Main" onClose={s.onClose} />);
    fireEvent.click(screen.getByLabelText('All documents in shop.orders'));
    fireEvent.click(button('Update documents…'));
    await settle();
    fireEvent.click(screen.getByLabelText('All documents matching the query'));
    await s.bridge.answer('count_bulk_update', 3);
    expect(document.querySelector('.bulk-confirm')).toBeNull();
  });
});

describe('renaming a property', () => {
  it.each([
    ['nested', 'A property named "nested" already exists here.'],
    ['_id', 'A property cannot be renamed to _id.'],
    ['', 'Enter a property name.'],
    ['a.b', 'Property names cannot contain dots or start with $.'],
    ['a\0b', 'Property names cannot contain null characters.'],
  ])('refuses %j before any call', async (name, text) => {
    const s = await setup([1], true);
    render(() => <RenamePropertyDialog editor={s.editor} model={s.model} connectionName="Main" onClose={s.onClose} />);
    const input = screen.getByLabelText('New name for qty');
    fireEvent.input(input, { target: { value: name } });
    expect(validation()).toBe(text);
    fireEvent.keyDown(input, { key: 'Enter' });
    await settle();
    expect(s.bridge.commands().filter((command) => command !== 'start_query' && command !== 'count_query')).toEqual([]);
  });

  it('labels a rename confirmation by its count', () => {
    render(() => (
      <BulkConfirmDialog
        count={1}
        busy={false}
        action="Rename in"
        working="Renaming…"
        none=""
        question="Rename a to b?"
        onBack={() => {}}
        onApply={() => {}}
      />
    ));
    expect(screen.getByRole('dialog').getAttribute('aria-label')).toBe('Confirm bulk rename');
    expect(button('Rename in 1 document')).toBeTruthy();
  });
});

describe('the insert dialog', () => {
  it('disables "Insert document" while a live parse refusal stands, and drops a parse outdated by an edit', async () => {
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] });
    const s = await setup();
    s.model.closeEditor();
    s.model.requestDocumentInsert('c1', 'shop', 'orders');
    const insertion = s.model.insertion!;
    render(() => <InsertDocumentDialog insertion={insertion} model={s.model} connectionName="Local" />);
    typeSource('{a: 1, a: 2}');
    vi.advanceTimersByTime(LIVE_PARSE_DELAY_MS);
    await s.bridge.refuse('parse_document_edit', 'duplicate field name "a"');
    expect(screen.getByRole('status').textContent).toBe('duplicate field name "a"');
    expect(button('Insert document')).toHaveProperty('disabled', true);

    typeSource('{a: 1');
    vi.advanceTimersByTime(LIVE_PARSE_DELAY_MS);
    typeSource('{a: 1}');
    expect(button('Insert document')).toHaveProperty('disabled', false);
    await s.bridge.refuse('parse_document_edit', 'late refusal');
    expect(document.body.textContent).not.toContain('late refusal');
    expect(insertion.source).toBe('{a: 1}');
  });
});

describe('the drafts host', () => {
  const noWindow: WindowServices = {
    available: () => false,
    listenClose: () => Promise.reject(new Error('no')),
    destroy: () => Promise.resolve(),
  };

  it('shows its parts in order', async () => {
    const s = await setup();
    s.model.closeEditor();
    s.model.viewNotices.push('View change outcome unknown.');
    s.model.insertNotices.push({
      id: 'c1',
      database: 'shop',
      collection: 'orders',
      targetRevision: 0,
      generation: 0,
      duplicate: false,
      initialSource: '{}',
      source: '{a: 1}',
      status: 'unknown',
      error: 'Insert outcome unknown.',
      insertedId: int(4),
    });
    s.model.namespaceNotices.push({
      id: 'c1',
      database: 'shop',
      collection: 'orders',
      command: 'drop_collection',
      status: 'unknown',
      error: 'E.',
      targetRevision: 0,
      generation: 0,
    });
    s.model.deleteNotices.push({
      id: 'c1',
      database: 'shop',
      collection: 'orders',
      key: 'k',
      original: order,
      targetRevision: 0,
      generation: 0,
      sequence: 1,
      status: 'unknown',
    });
    s.model.documentDrafts.set('k2', {
      key: 'k2',
      id: 'c1',
      database: 'shop',
      collection: 'orders',
      targetRevision: 0,
      original: order,
      replacement: order,
      status: 'unknown',
      error: 'The write may have committed. socket closed',
    });
    render(() => <DocumentDraftsHost model={s.model} connectionName={() => 'Local'} windowServices={noWindow} />);
    const headings = [...document.querySelectorAll('.document-drafts h3, .document-drafts summary')].map(
      (element) => element.textContent,
    );
    expect(headings).toEqual([
      'Unresolved view outcomes',
      'Previous insertion outcomes',
      'Attempted document',
      'Unresolved namespace outcomes',
      'Previous deletion outcomes',
      'Unsaved documents (1)',
    ]);
    const text = document.body.textContent!;
    expect(text).toContain('Local / shop.orders: Insert outcome unknown. Attempted _id: 4');
    expect(text).toContain('Local / shop.orders: drop_collection, unknown. E. Refresh failed;');
    expect(text).toContain('Local / shop.orders 1: unknown. ');
    expect(text).toContain(
      `The write may have committed. Do not retry. Copy/review your proposed document, discard this draft, then rerun an unprojected query and reconcile against the server before editing again. The write may have committed. socket closed`,
    );
  });

  it('shows a refused delete only in the tab it was asked from, and closes it there', async () => {
    const s = await setup();
    s.model.closeEditor();
    const other = s.model.tabs.open('c1', 'shop', 'orders', 'new');
    render(() => (
      <>
        <DocumentDraftsHost model={s.model} connectionName={() => 'Local'} windowServices={noWindow} />
        <div class="asked">
          <DeletionNotice model={s.model} tab={s.tab.id} connectionName={() => 'Local'} />
        </div>
        <div class="other">
          <DeletionNotice model={s.model} tab={other} connectionName={() => 'Local'} />
        </div>
      </>
    ));
    s.model.requestDocumentDelete('c1', s.tab, s.run.result!.documents[0]);
    fireEvent.click(button('Delete document'));
    await s.bridge.answer('delete_document', { status: 'rejected', code: 13, codeName: 'Unauthorized', message: 'not authorized' });
    const notices = () => [...document.querySelectorAll('.document-deletion')].map((section) => section.parentElement!.className);
    expect(notices()).toEqual(['asked']);
    expect(document.querySelector('.asked [role="alert"]')!.textContent).toContain(
      'Document not deleted: MongoDB refused the delete (code 13 Unauthorized): not authorized. Loaded data retained.',
    );
    fireEvent.click(button('Close'));
    expect(notices()).toEqual([]);
    expect(s.model.deletion).toBeUndefined();
    // Closed, it is not brought back as an earlier outcome by the next delete.
    s.model.requestDocumentDelete('c1', s.tab, s.run.result!.documents[0]);
    expect(s.model.deleteNotices).toEqual([]);
  });

  it('clears an earlier close failure before trying again, and leaves "Exiting..." once a destroy has answered', async () => {
    const s = await setup();
    s.model.closeEditor();
    const destroy = vi.fn().mockRejectedValueOnce(new Error('window busy')).mockResolvedValue(null);
    const request = await mountCloseGuard(s.model, destroy);
    s.model.documentDrafts.set('k', {
      key: 'k',
      id: 'c1',
      database: 'shop',
      collection: 'orders',
      targetRevision: 0,
      original: order,
      replacement: object(['_id', int(1)], ['qty', int(2)]),
      status: 'draft',
    });
    s.model.changed(false);
    request();
    await answerJobs(s.bridge);
    fireEvent.click(button('Discard edits and exit'));
    await answerJobs(s.bridge);
    expect(screen.getByRole('alert').textContent).toBe(`Could not close the window. Your drafts are retained. Error: window busy`);
    fireEvent.click(button('Discard edits and exit'));
    await answerJobs(s.bridge);
    expect(destroy).toHaveBeenCalledTimes(2);
    expect(screen.queryByRole('alert')).toBeNull();
    expect(button('Discard edits and exit')).toHaveProperty('disabled', false);
  });

  it('closes at once with nothing pending, asks with a draft, and never closes while a save runs', async () => {
    const s = await setup();
    s.model.closeEditor();
    const destroy = vi.fn(() => Promise.resolve());
    const request = await mountCloseGuard(s.model, destroy);
    request();
    await answerJobs(s.bridge);
    expect(destroy).toHaveBeenCalledOnce();
    // The window went away with that; a new page starts again.
    cleanup();
    const again = await mountCloseGuard(s.model, destroy);

    s.model.documentDrafts.set('k', {
      key: 'k',
      id: 'c1',
      database: 'shop',
      collection: 'orders',
      targetRevision: 0,
      original: order,
      replacement: object(['_id', int(1)], ['qty', int(2)]),
      status: 'draft',
    });
    s.model.changed(false);
    again();
    await answerJobs(s.bridge);
    expect(screen.getByRole('dialog').getAttribute('aria-label')).toBe('Exit with unsaved document edits?');
    s.model.documentDrafts.get('k')!.status = 'saving';
    s.model.changed(false);
    expect(document.body.textContent).toContain('A document save or insert is in progress. Wait for it to finish before exiting.');
    // The work still running is announced as a status.
    expect(
      screen.getByText('A document save or insert is in progress. Wait for it to finish before exiting.').getAttribute('role'),
    ).toBe('status');
    expect(button('Discard edits and exit')).toHaveProperty('disabled', true);
    s.model.documentDrafts.get('k')!.status = 'unknown';
    s.model.changed(false);
    fireEvent.click(button('Discard edits and exit'));
    await answerJobs(s.bridge);
    expect(destroy).toHaveBeenCalledTimes(2);
  });

  // After a reload the page did not send the changes still on their way, nor
  // has the user read what ended meanwhile: the close asks the back end, and
  // says what exiting would cut short or lose.
  it('asks about a change an earlier page sent that still runs, then about outcomes not yet dismissed', async () => {
    const s = await setup();
    s.model.closeEditor();
    let flying = [
      { command: 'rename_collection' as const, page: 'earlier', target: { id: 'c1', database: 'shop', collection: 'orders' } },
    ];
    s.model.refreshKept = () => {
      s.model.keptInFlight(flying);
      return Promise.resolve(true);
    };
    const destroy = vi.fn(() => Promise.resolve());
    const request = await mountCloseGuard(s.model, destroy);
    request();
    await answerJobs(s.bridge);
    expect(destroy).not.toHaveBeenCalled();
    const running = 'A change sent before the page was reloaded is still running. Wait for it to finish before exiting.';
    expect(screen.getByText(running).getAttribute('role')).toBe('status');
    expect(button('Discard edits and exit')).toHaveProperty('disabled', true);

    // It ended, and the page tells it: the close may go on, and says the list would be lost.
    flying = [];
    s.model.keptInFlight(flying);
    const confirm = vi.fn();
    s.model.keptOutcome({
      id: 'c1',
      database: 'shop',
      collection: 'orders',
      text: 'Rename collection: Namespace outcome: applied.',
      confirm,
    });
    expect(screen.queryByText(running)).toBeNull();
    expect(document.body.textContent).toContain(
      'Changes that ended while the page was reloading are listed until you dismiss them; exiting loses that list. Read each outcome before exiting.',
    );
    expect(button('Discard edits and exit')).toHaveProperty('disabled', false);
    fireEvent.click(button('Discard edits and exit'));
    await answerJobs(s.bridge);
    expect(destroy).toHaveBeenCalledOnce();
    expect(confirm).not.toHaveBeenCalled();
  });

  // The page's list is behind the back end's after the page was loaded again
  // (nothing taken in yet) or after a list that left a job out: the close asks
  // the back end, and its running import keeps the window open.
  it.each([
    ['the page knows of no job', false],
    ['the page marked the import "no longer reported"', true],
  ])('asks the back end what runs when the window is closed: %s', async (_, missed) => {
    // The 500 ms poll waits: each list here is one the test hands over.
    vi.useFakeTimers();
    const s = await setup();
    s.model.closeEditor();
    const running = {
      jobId: 'imp',
      connectionId: 'c1',
      database: 'shop',
      collection: 'orders',
      direction: 'import',
      format: 'jsonLines',
      path: '/tmp/in.jsonl',
      status: 'running',
      message: 'Transferring documents…',
      elapsedSeconds: 3,
      documents: 4000,
      targetChanged: true,
    };
    if (missed) {
      void s.model.jobs.refresh();
      await answerJobs(s.bridge, [running]);
      // Two lists in a row without it: the page finishes it as no longer reported.
      for (let list = 0; list < 2; list++) {
        void s.model.jobs.refresh();
        await answerJobs(s.bridge, []);
      }
      expect(s.model.jobs.active()).toEqual([]);
    }
    const destroy = vi.fn(() => Promise.resolve());
    const request = await mountCloseGuard(s.model, destroy);
    request();
    await answerJobs(s.bridge, [running]);
    expect(destroy).not.toHaveBeenCalled();
    expect(screen.getByRole('dialog').getAttribute('aria-label')).toBe('Exit with unsaved document edits?');
    expect(
      screen.getByText('A document import or export is running. Keep the app open; wait for it to finish or stop it before exiting.'),
    ).toBeTruthy();
    expect(button('Discard edits and exit')).toHaveProperty('disabled', true);
  });
});
