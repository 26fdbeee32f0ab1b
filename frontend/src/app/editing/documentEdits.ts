// The workspace model's side of document editing: drafts, the one open
// editor, saves against the version read, inserts, deletes and bulk changes.
// The model never repeats a write on its own: an outcome that leaves the
// database in doubt becomes a status the user has to resolve, results read
// before the write are marked stale, and the document gets a reconciliation
// mark so that it can only be edited again from a fresh run. A write that was
// never sent, or that the server refused outright, changes nothing on the
// page but its own telling and a "Stopped." on a query it ended on its way
// (a refused insert keeps its "attempted" notice, as every insert does).
//
// Every flow records the connection's target revision and generation when it
// starts and applies its reply to the current workspace only when both are
// still the same.
import type { BsonField, BsonObject, BsonValue } from '../values/bsonValue';
import { documentIdSource, formatBsonSource, formatDocumentSource, setValueAtPath, valueAtPath } from '../values/bsonSource';
import { rewriteLegacyUuidCalls } from '../values/legacyUuid';
import { typedTextToSource, valueEditText } from '../values/typedValues';
import { failureText } from '../protection/rules';
import { changedNothing, nothingSent, type KeptNotice, type Settled } from '../changeOutcome';
import type { DeleteDocumentResult, InsertDocumentResult, SaveDocumentResult } from '../commandTypes';
import { argText, type KeptTeller } from '../keptOutcomes';
import type { StoredTab } from '../workspace/storedWorkspace';
import type { DocumentEditor, DocumentInsertion, InlineEdit } from '../workspace/documentEditState';
import type { ConnectionRuntime, QueryRun } from '../workspace/runState';
import type { ChangeScope, Concern } from '../workspace/workspaceChanges';
import type { QueryFields } from '../workspace/queryFieldStore';
import type { QueryRuns } from '../workspace/queryRuns';
import type { Tabs } from '../workspace/tabStore';
import {
  bulkOutcomeText,
  deletionStatusText,
  INSERTED_TEXT,
  SAVED_TEXT,
  holdsNegativeZero,
  insertRefusalText,
  saveRefusalText,
  saveStatusText,
  serverSaid,
  type BulkOperation,
  type BulkRequest,
  type BulkScope,
  type DocumentDeletion,
  type DocumentDraft,
  type DocumentEditApis,
} from './documentEditTexts';

// ------------------------------------------------------------------ texts

export const EDIT_REASONS = {
  view: 'Views are read-only. Edit the source collection instead.',
  viewDialog: 'Finish the view definition dialog first.',
  insertion: 'Finish the new document first.',
  aggregation: 'Aggregation results are read-only.',
  shell: 'Wait for the shell script to finish before editing.',
  restore: 'Wait for the restore to finish or stop it first.',
  namespace: 'Close the namespace operation dialog before editing. Rerun stale results first.',
  deletion: 'Finish the pending deletion first.',
  noKey: 'Editing requires a unique _id.',
  projection: 'Rerun with an empty projection to edit the full document.',
  saving: 'Save in progress.',
  namespaceChanged: 'Namespace changed or outcome uncertain. Rerun for a fresh snapshot before editing.',
  bulk: 'Rerun the query after the bulk update for a fresh snapshot before editing.',
  copy: 'Rerun the query after the collection copy for a fresh snapshot before editing.',
  targetChanged: 'Profile target changed. Rerun the query for a fresh snapshot.',
  reconcile: 'Rerun the query to reload and reconcile before editing.',
  noResult: 'Rerun the query to load a document snapshot.',
} as const;

export const STAGE_TEXTS = {
  namespace: 'Wait for the namespace mutation to finish.',
  deletion: 'Finish the pending deletion first.',
  target: 'Profile target changed. Copy your edits, discard the old draft, then load a fresh snapshot before editing.',
  discarded: 'Draft was discarded. Reload and reopen the editor.',
  changed: 'Draft changed. Reopen the editor.',
  id: '_id is immutable, including its BSON type and descendants.',
} as const;

export const SAVE_TEXTS = {
  deletion: 'Finish the pending deletion before saving.',
  namespace: 'Wait for the namespace operation or restore to finish.',
  target: 'Connection target changed. Reload the document before saving.',
  connect: 'Connect before saving this document.',
  reconcile: 'The previous save needs reconciliation. Copy your changes, discard them and rerun the query before editing again.',
  negativeZero: 'Cannot safely save negative-zero doubles through JSON IPC. Draft retained; no write sent.',
  mayHaveCommitted: 'The write may have committed. ',
} as const;
export const previousTargetSaveText = (status: string) =>
  `Save to the previous target returned: ${status}. Reconcile there separately.`;

export const INLINE_TEXTS = {
  inactive: 'This edit is no longer active.',
  closed: 'The editor was closed before validation completed.',
  notSaved: 'The document could not be saved.',
} as const;

export const COLLECTION_CHANGED_TEXT = 'Collection changed. Rerun the pipeline for fresh results.';

export const INSERT_REASONS = {
  view: 'Views are read-only. Insert into a source collection instead.',
  viewDialog: 'Finish the view definition dialog first.',
  connect: 'Connect before inserting a document.',
  choose: 'Choose a collection first.',
  internal: 'Documents cannot be inserted into internal namespaces here.',
  busy: 'Finish the open document or database operation first.',
  saving: 'Wait for document saves to finish.',
  jobs: 'Wait for the shell, restore or collection copy to finish.',
} as const;

export const DUPLICATE_REASONS = {
  kind: 'Only collection query documents can be duplicated.',
  insertion: 'Finish the new document first.',
  draft: "Save or discard this document's changes before duplicating it.",
  stale: 'Rerun to load a fresh document snapshot.',
} as const;

export const INSERT_TEXTS = {
  targetChanged: 'Connection target changed. Copy your text and reopen on the intended connection.',
  previousTarget: 'The document was inserted into the previous connection target. Check it there; current results were not changed.',
  unknown:
    'Insert outcome unknown. The document may have been inserted. Check the target collection and _id before making another insert; no retry was sent.',
  lost: 'The reply was lost. The document may have been inserted. Check the target collection before making another insert; no retry was sent.',
  attempted: 'Document insert attempted. Rerun the query or pipeline to refresh results and totals.',
} as const;

export const DELETE_REASONS = {
  insertion: 'Finish the new document first.',
  notices: 'Review and acknowledge previous deletion outcomes in the deletion tray first.',
  pending: 'Finish the pending deletion first.',
  editor: 'Close the open editor or dialog first; unapplied text is not discarded.',
  connect: 'Connect and rerun before deleting.',
  saving: 'Save in progress.',
  draft: "Save or discard this document's changes before deleting.",
  noKey: 'Deleting requires a root _id.',
  projection: 'Deleting requires a full unprojected snapshot. Rerun with an empty projection.',
  stale: 'Rerun to load a fresh document snapshot.',
  negativeZero: 'Cannot safely delete negative-zero doubles through JSON IPC.',
} as const;
export const DELETE_BLOCKED_TEXT =
  'Target, connection or document edits changed. No delete sent. Close this message and load a fresh snapshot.';
export const previousTargetDeleteText = (status: string) =>
  `Previous connection target returned ${status}. Reconcile there separately; current results were not changed.`;
/** Unacknowledged delete outcomes at which new deletes wait. */
export const DELETE_NOTICE_LIMIT = 10;

export const BULK_REASONS = {
  empty: 'Bulk updates apply to a single property.',
  array: 'Properties inside arrays cannot be updated in bulk.',
  gone: 'The property no longer exists.',
  name: 'Properties with empty names, dots or a leading $ cannot be updated in bulk.',
  unsaved: 'This property only exists in unsaved changes. Save or discard them before a bulk update.',
  query: 'Run the query first.',
  shell: 'Wait for the shell script to finish.',
  restore: 'Wait for the restore to finish or stop it first.',
  pending: 'Finish the pending namespace or delete operation first.',
  connect: 'Connect before updating documents.',
  target: 'Connection target changed. Reload before updating documents.',
  negativeZero: 'Cannot safely write negative-zero doubles through JSON IPC. No write sent.',
} as const;

// ------------------------------------------------------------------ types

/** What the document edit flows read and change of the workspace model. */
export interface DocumentEditHost
  extends
    Pick<QueryFields, 'rememberQueryFields' | 'forgetQueryFields'>,
    Pick<QueryRuns, 'token' | 'cancel' | 'cancelConnectionQueries'> {
  editor?: DocumentEditor;
  insertion?: DocumentInsertion;
  deletion?: DocumentDeletion;
  pendingClose?: () => void;
  deleteNotices: DocumentDeletion[];
  deleteSequence: number;
  readonly insertNotices: DocumentInsertion[];
  readonly documentDrafts: Map<string, DocumentDraft>;
  readonly reconciliation: Map<string, number>;
  readonly immediatePropertySaveOverrides: Map<string, { id: string; value: boolean }>;
  readonly defaultImmediatePropertySave: boolean;
  readonly targetRevisions: Map<string, number>;
  readonly runtime: ReadonlyMap<string, ConnectionRuntime>;
  readonly editApi: DocumentEditApis['editApi'];
  readonly insertApi: DocumentEditApis['insertApi'];
  readonly deleteApi: DocumentEditApis['deleteApi'];
  readonly bulkApi: DocumentEditApis['bulkApi'];
  readonly writeProtectionReason: (id: string, database: string, collection?: string) => string;
  readonly onDocumentSaved?: (draft: DocumentDraft) => void;
  readonly onDocumentDeleted?: (deletion: DocumentDeletion) => void;
  readonly onDocumentInserted?: (insertion: DocumentInsertion) => void;
  readonly onBulkUpdated?: (outcome: BulkOperation) => void;
  readonly onDocumentEditStarted?: (key: string) => void;
  session(id: string): ConnectionRuntime;
  readonly tabs: Pick<Tabs, 'queryRuntime' | 'connectionFor' | 'connectionTabs' | 'connectionScope'>;
  isView(id: string, database: string, collection: string): boolean;
  changed(persist?: boolean, scope?: ChangeScope): void;
  invalidate(id: string): void;
  // What may hold an edit back.
  readonly viewRequest?: unknown;
  readonly namespaceOperation?: unknown;
  readonly shell: { busy(id?: string): boolean };
  readonly jobs: { touches(id: string): boolean };
  restoring(id: string): boolean;
  namespacePending(id?: string): boolean;
  viewBusy(id?: string): boolean;
  deleteBusy(): boolean;
  insertBusy(): boolean;
  accessBusy(): boolean;
}

// ---------------------------------------------------------------- helpers

/**
 * Tells the readers of an edit on connection `id`: the open work (editors,
 * drafts, outcomes) and the connection's runs, whose rows show the edits.
 */
function edited(m: DocumentEditHost, id: string, ...concerns: Concern[]): void {
  m.changed(false, m.tabs.connectionScope(id, 'work', ...concerns));
}

const sourceOf = (value: BsonValue) => formatBsonSource(value, 0, false, 'csharp');
const idText = (document: BsonValue) => (document.type === 'object' ? documentIdSource(document) : undefined);
const trimmedProjection = (text: string | undefined) => (text ?? '{}').trim() || '{}';
const internalDatabases = new Set(['admin', 'local', 'config']);
const message = (error: unknown) => (error instanceof Error ? error.message : failureText(error));

export function targetRevision(m: DocumentEditHost, id: string): number {
  return m.targetRevisions.get(id) ?? 0;
}

/** JSON of [connection, database, collection, the _id's source]; nothing without exactly one _id. */
export function documentKey(id: string, database: string, collection: string, document: BsonValue): string | undefined {
  const text = idText(document);
  return text === undefined ? undefined : JSON.stringify([id, database, collection, text]);
}

function namespaceOperationOn(m: DocumentEditHost, id: string): boolean {
  const operation = m.namespaceOperation as { id?: string } | undefined;
  return operation !== undefined && (operation.id === undefined || operation.id === id);
}

/** Every run of a tab showing the collection, with whether it is an aggregation. */
function collectionRuns(m: DocumentEditHost, id: string, database: string, collection: string): { tab: StoredTab; run: QueryRun }[] {
  const found: { tab: StoredTab; run: QueryRun }[] = [];
  for (const { key, tab } of m.tabs.connectionTabs(id)) {
    if (tab.database !== database || tab.collection !== collection || tab.kind === 'shell') continue;
    const run = m.tabs.queryRuntime(key, tab);
    if (run) found.push({ tab, run });
  }
  return found;
}

/** Whether a run still had a query a stop would end: loading, or a session or more pages left. */
const hasQueryToStop = (run: QueryRun) => run.loading || run.queryId !== undefined || run.result?.hasMore === true;

/**
 * Ends the paging of every run on the connection before a write is sent (the
 * back end ends their query sessions once it hands the write over); answers
 * the runs that had a query to stop.
 */
function stopConnectionQueries(m: DocumentEditHost, id: string): QueryRun[] {
  const live = [...(m.runtime.get(id)?.tabs.values() ?? [])].filter(hasQueryToStop);
  m.cancelConnectionQueries(id);
  return live;
}

/**
 * After a write that changed nothing (never sent, or refused outright): the
 * runs it stopped say so, and nothing more.
 */
function toldStopped(runs: readonly QueryRun[]): void {
  for (const run of runs) run.status = 'stopped';
}

const isAggregation = (tab: StoredTab, run: QueryRun) => tab.kind === 'aggregation' || run.aggregationLabel !== undefined;

function runOf(m: DocumentEditHost, id: string, tab: StoredTab): QueryRun | undefined {
  return m.runtime.get(id)?.tabs.get(tab.id);
}

// ------------------------------------------------------------ drafts, save

export function documentDraft(m: DocumentEditHost, id: string, database: string, collection: string, document: BsonValue) {
  const key = documentKey(id, database, collection, document);
  return key === undefined ? undefined : m.documentDrafts.get(key);
}

export function immediatePropertySave(
  m: DocumentEditHost,
  id: string,
  database: string,
  collection: string,
  document: BsonValue,
): boolean {
  const key = documentKey(id, database, collection, document);
  const override = key === undefined ? undefined : m.immediatePropertySaveOverrides.get(key);
  return override?.value ?? m.defaultImmediatePropertySave;
}

export function setImmediatePropertySave(
  m: DocumentEditHost,
  id: string,
  database: string,
  collection: string,
  document: BsonValue,
  value: boolean,
): void {
  const key = documentKey(id, database, collection, document);
  if (key === undefined) return;
  m.immediatePropertySaveOverrides.set(key, { id, value });
  edited(m, id);
}

export function targetChanged(m: DocumentEditHost, id: string): void {
  for (const [key, override] of [...m.immediatePropertySaveOverrides])
    if (override.id === id) m.immediatePropertySaveOverrides.delete(key);
  m.targetRevisions.set(id, targetRevision(m, id) + 1);
  for (const draft of m.documentDrafts.values())
    if (draft.id === id && draft.status !== 'saving') {
      draft.status = 'target-changed';
      m.reconciliation.set(draft.key, m.token);
    }
  m.invalidate(id);
}

export function documentEditReason(m: DocumentEditHost, id: string, tab: StoredTab, document: BsonValue): string {
  const { database, collection } = tab;
  const protection = m.writeProtectionReason(id, database, collection);
  if (protection) return protection;
  if (m.isView(id, database, collection)) return EDIT_REASONS.view;
  if (m.viewRequest !== undefined || m.viewBusy(id)) return EDIT_REASONS.viewDialog;
  if (m.insertion !== undefined) return EDIT_REASONS.insertion;
  if (tab.kind === 'aggregation') return EDIT_REASONS.aggregation;
  if (m.shell.busy(id)) return EDIT_REASONS.shell;
  if (m.restoring(id)) return EDIT_REASONS.restore;
  if (namespaceOperationOn(m, id)) return EDIT_REASONS.namespace;
  if (m.deleteBusy()) return EDIT_REASONS.deletion;
  const key = documentKey(id, database, collection, document);
  if (key === undefined) return EDIT_REASONS.noKey;
  const run = runOf(m, id, tab);
  if (trimmedProjection(tab.projection) !== '{}' || (run?.executed && trimmedProjection(run.executed.projection) !== '{}'))
    return EDIT_REASONS.projection;
  const draft = m.documentDrafts.get(key);
  if (draft?.status === 'saving') return EDIT_REASONS.saving;
  const error = run?.error ?? '';
  if (error.startsWith('Shell commands')) return error;
  if (error.startsWith('Namespace change attempted.')) return EDIT_REASONS.namespaceChanged;
  if (error.startsWith('Bulk update')) return EDIT_REASONS.bulk;
  if (error.startsWith('Collection copy')) return EDIT_REASONS.copy;
  if (!run?.result) return EDIT_REASONS.noResult;
  if (!draft) {
    const shown = run.result.documents.includes(document);
    if (targetRevision(m, id) > 0 && !shown) return EDIT_REASONS.targetChanged;
    const mark = m.reconciliation.get(key);
    if (mark !== undefined && (run.token <= mark || !shown)) return EDIT_REASONS.reconcile;
  }
  return '';
}

function openEditor(
  m: DocumentEditHost,
  id: string,
  tab: StoredTab,
  document: BsonValue,
  path: number[],
  flags: { inline?: boolean; rename?: boolean },
): DocumentEditor | undefined {
  if (m.editor !== undefined || document.type !== 'object') return undefined;
  if (documentEditReason(m, id, tab, document) !== '') return undefined;
  if (path.length > 0 && document.fields[path[0]]?.name === '_id') return undefined;
  const key = documentKey(id, tab.database, tab.collection, document)!;
  const draft = m.documentDrafts.get(key);
  const editor: DocumentEditor = {
    id,
    targetRevision: draft ? draft.targetRevision : targetRevision(m, id),
    database: tab.database,
    collection: tab.collection,
    key,
    original: draft ? draft.original : document,
    base: draft ? draft.replacement : document,
    path: [...path],
  };
  if (flags.inline) editor.inline = true;
  if (flags.rename) editor.rename = true;
  const filter = runOf(m, id, tab)?.executed?.filter;
  if (filter !== undefined) editor.filter = filter;
  m.editor = editor;
  m.onDocumentEditStarted?.(key);
  edited(m, id);
  return editor;
}

export function openDocumentEditor(
  m: DocumentEditHost,
  id: string,
  tab: StoredTab,
  document: BsonValue,
  path: number[] = [],
  inline = false,
  rename = false,
): void {
  openEditor(m, id, tab, document, path, { inline, rename });
}

export function openPropertyRename(m: DocumentEditHost, id: string, tab: StoredTab, document: BsonValue, path: number[]): void {
  if (m.editor !== undefined || path.length === 0 || document.type !== 'object') return;
  const draft = documentDraft(m, id, tab.database, tab.collection, document);
  let parent: BsonValue;
  try {
    parent = valueAtPath(draft ? draft.replacement : document, path.slice(0, -1));
  } catch {
    return;
  }
  if (parent.type !== 'object') return;
  openEditor(m, id, tab, document, path, { rename: true });
}

/** Closes the editor if it is still the open one. */
export function closeEditor(m: DocumentEditHost, editor: DocumentEditor | undefined = m.editor): void {
  if (editor === undefined || m.editor !== editor) return;
  m.editor = undefined;
  edited(m, editor.id);
}

export function beginInlineEdit(
  m: DocumentEditHost,
  id: string,
  tab: StoredTab,
  document: BsonValue,
  path: number[],
  readRevision: () => unknown = () => undefined,
): InlineEdit | undefined {
  if (m.editor !== undefined || m.pendingClose !== undefined || path.length === 0) return undefined;
  const editor = openEditor(m, id, tab, document, path, { inline: true });
  if (!editor) return undefined;
  let initial: string | undefined;
  try {
    const value = valueAtPath(editor.base, path);
    initial = typedTextToSource(value.type, valueEditText(value));
  } catch {
    initial = undefined;
  }
  let typed: string | undefined;
  const live = () => m.editor === editor;
  return {
    active: () => {
      readRevision();
      return live() && editor.inline === true;
    },
    updateSource: (text) => {
      typed = text;
      if (live() && editor.error !== undefined) {
        delete editor.error;
        edited(m, editor.id);
      }
    },
    cancel: () => closeEditor(m, editor),
    detach: () => {
      if (!live() || !editor.inline) return;
      if (editor.busy) {
        editor.inlineDetached = true;
        return;
      }
      if (typed !== undefined && typed !== initial) {
        editor.inline = false;
        editor.sourceOverride = typed;
        edited(m, editor.id);
      } else closeEditor(m, editor);
    },
    submit: async (value) => {
      if (!live() || editor.busy || !editor.inline) return INLINE_TEXTS.inactive;
      editor.busy = true;
      edited(m, editor.id);
      try {
        const edited = setValueAtPath(editor.base, path, value);
        let parsed: BsonValue;
        try {
          parsed = await m.editApi.parse(formatBsonSource(edited, 0, false));
        } catch (error) {
          return live() ? failureText(error) : INLINE_TEXTS.closed;
        }
        if (!live()) return INLINE_TEXTS.closed;
        stageDocument(m, editor, parsed);
        editor.base = parsed as BsonObject;
        if (immediatePropertySave(m, id, editor.database, editor.collection, editor.original)) {
          const saved = await saveDocument(m, editor.key);
          if (!saved) return saveStatusText(m.documentDrafts.get(editor.key)) || INLINE_TEXTS.notSaved;
        }
        editor.busy = false;
        closeEditor(m, editor);
        return '';
      } catch (error) {
        return message(error);
      } finally {
        editor.busy = false;
        if (editor.inlineDetached && live()) {
          delete editor.inlineDetached;
          editor.inline = false;
          if (typed !== undefined) editor.sourceOverride = typed;
        }
        edited(m, editor.id);
      }
    },
  };
}

export function reviewDraft(m: DocumentEditHost, draft: DocumentDraft): void {
  if (m.editor !== undefined || m.insertion !== undefined || namespaceOperationOn(m, draft.id) || m.deleteBusy()) return;
  if (draft.status === 'saving') return;
  m.editor = {
    id: draft.id,
    targetRevision: draft.targetRevision,
    database: draft.database,
    collection: draft.collection,
    key: draft.key,
    original: draft.original,
    base: draft.replacement,
    path: [],
  };
  m.onDocumentEditStarted?.(draft.key);
  edited(m, draft.id);
}

/** Turns an editor's result into a draft; throws the reason it may not. */
export function stageDocument(m: DocumentEditHost, editor: DocumentEditor, value: BsonValue): void {
  if (m.namespacePending(editor.id) || m.viewBusy(editor.id)) throw new Error(STAGE_TEXTS.namespace);
  if (m.deleteBusy()) throw new Error(STAGE_TEXTS.deletion);
  if (editor.targetRevision !== targetRevision(m, editor.id)) throw new Error(STAGE_TEXTS.target);
  const draft = m.documentDrafts.get(editor.key);
  if (!draft && editor.base !== editor.original) throw new Error(STAGE_TEXTS.discarded);
  if (draft && (draft.status === 'saving' || draft.replacement !== editor.base)) throw new Error(STAGE_TEXTS.changed);
  if (value.type !== 'object' || idText(value) !== idText(editor.original)) throw new Error(STAGE_TEXTS.id);
  if (sourceOf(value) === sourceOf(editor.original) && (!draft || draft.status === 'draft')) {
    m.documentDrafts.delete(editor.key);
  } else {
    const next: DocumentDraft = {
      key: editor.key,
      id: editor.id,
      database: editor.database,
      collection: editor.collection,
      targetRevision: editor.targetRevision,
      original: editor.original,
      replacement: value,
      status: draft?.status ?? 'draft',
    };
    if (draft && draft.status !== 'draft' && draft.error !== undefined) next.error = draft.error;
    m.documentDrafts.set(editor.key, next);
  }
  edited(m, editor.id);
}

export function discardDocument(m: DocumentEditHost, key: string): void {
  const draft = m.documentDrafts.get(key);
  if (!draft || draft.status === 'saving') return;
  m.documentDrafts.delete(key);
  edited(m, draft.id);
}

/** Stops the runs showing the draft's collection, with the save's status on them. */
export function cancelNamespace(
  m: DocumentEditHost,
  draft: Pick<DocumentDraft, 'id' | 'database' | 'collection'>,
  saveStatus = 'saving',
): void {
  for (const { run } of collectionRuns(m, draft.id, draft.database, draft.collection)) {
    m.cancel(run);
    run.status = 'stopped';
    run.saveStatus = saveStatus;
  }
}

/** The loaded rows of a saved document show what was saved; an aggregation over its collection is told to rerun. */
function savedRows(
  m: DocumentEditHost,
  saved: Pick<DocumentDraft, 'id' | 'database' | 'collection' | 'replacement'>,
  key: string,
): void {
  const { id, database, collection, replacement } = saved;
  m.rememberQueryFields(id, database, collection, [replacement]);
  for (const { tab, run } of collectionRuns(m, id, database, collection)) {
    if (isAggregation(tab, run)) {
      if (run.result) run.error = COLLECTION_CHANGED_TEXT;
    } else if (run.result) {
      run.result = {
        ...run.result,
        documents: run.result.documents.map((document) =>
          documentKey(id, database, collection, document) === key ? replacement : document,
        ),
      };
    }
  }
}

export async function saveDocument(m: DocumentEditHost, key: string): Promise<boolean> {
  if (m.insertBusy()) return false;
  const draft = m.documentDrafts.get(key);
  if (!draft) return true;
  if (draft.status === 'saving') return false;
  const { id, database, collection } = draft;
  const refuse = (text: string) => {
    draft.error = text;
    edited(m, id);
    return false;
  };
  const protection = m.writeProtectionReason(id, database, collection);
  if (protection) {
    // Stopped before anything was sent, as the back end's own refusal of a
    // protected target would be: the edits stay a draft, the database as it was.
    draft.refused = true;
    return refuse(saveRefusalText({ status: 'blocked', message: protection }));
  }
  const runtime = m.session(id);
  if (m.deletion && m.deletion.key === key && m.deleteBusy()) return refuse(SAVE_TEXTS.deletion);
  if (m.namespacePending(id) || m.viewBusy(id) || m.restoring(id)) return refuse(SAVE_TEXTS.namespace);
  if (draft.targetRevision !== targetRevision(m, id)) return refuse(SAVE_TEXTS.target);
  if (!runtime.connected) return refuse(SAVE_TEXTS.connect);
  if (draft.status !== 'draft') return refuse(SAVE_TEXTS.reconcile);
  if (holdsNegativeZero(draft.original) || holdsNegativeZero(draft.replacement)) return refuse(SAVE_TEXTS.negativeZero);

  draft.status = 'saving';
  delete draft.error;
  delete draft.refused;
  m.onDocumentEditStarted?.(key);
  const generation = runtime.generation;
  const revision = draft.targetRevision;
  // How each run of the collection stood before the save stopped it: a save
  // that changed nothing gives it back (a query it did end is told stopped).
  const before = new Map(
    collectionRuns(m, id, database, collection).map(({ run }) => [run, { live: hasQueryToStop(run), status: run.status }]),
  );
  cancelNamespace(m, draft, 'saving');
  edited(m, id);

  const current = () => runtime.generation === generation && targetRevision(m, id) === revision;
  let outcome: 'saved' | 'conflict' | 'unknown' | undefined;
  let saved = false;
  let rejected = false;
  // Refused by the server, never sent or blocked before sending: nothing was written.
  let unwritten = false;
  try {
    const reply = await m.editApi.save({ id, database, collection, original: draft.original, replacement: draft.replacement });
    if (targetRevision(m, id) !== revision) {
      draft.status = 'target-changed';
      draft.error = previousTargetSaveText(reply.status);
    } else if (reply.status === 'applied') {
      outcome = 'saved';
      saved = true;
      m.documentDrafts.delete(key);
      if (runtime.generation === generation) {
        savedRows(m, draft, key);
        m.onDocumentSaved?.(draft);
      }
    } else if (changedNothing(reply)) {
      // The server refused the write outright, or it never left (write
      // protection stopped it, or the program refused it before sending):
      // nothing ran, so the edits stay an ordinary draft carrying the reason.
      draft.status = 'draft';
      draft.error = saveRefusalText(reply);
      draft.refused = true;
      rejected = true;
      unwritten = true;
    } else {
      outcome = reply.status === 'conflict' ? 'conflict' : 'unknown';
      draft.status = outcome;
      if (outcome === 'unknown' && serverSaid(reply)) draft.error = serverSaid(reply);
    }
  } catch (error) {
    // Every refusal before sending is an outcome: a failed call is the
    // bridge's own failure, after which the save may have been sent.
    outcome = 'unknown';
    draft.status = targetRevision(m, id) !== revision ? 'target-changed' : 'unknown';
    draft.error = SAVE_TEXTS.mayHaveCommitted + failureText(error);
  }
  if (current()) {
    for (const { run } of collectionRuns(m, id, database, collection)) {
      if (outcome !== undefined) {
        run.saveStatus = outcome;
        continue;
      }
      delete run.saveStatus;
      const was = before.get(run);
      // One that wrote nothing is told by its document: a tab whose query it
      // ended says only that it stopped, the others are as they were.
      if (unwritten && was) {
        if (was.live) toldStopped([run]);
        else if (was.status === undefined) delete run.status;
        else run.status = was.status;
      }
    }
  }
  if (m.documentDrafts.get(key) === draft && !rejected) m.reconciliation.set(key, m.token);
  edited(m, id, 'fields');
  return saved;
}

/** Whether closing `tabs` must wait for drafts on their collections. */
export function guardClose(m: DocumentEditHost, key: string, tabs: readonly StoredTab[], retry: () => void): boolean {
  const namespaces = new Set(tabs.map((tab) => JSON.stringify([m.tabs.connectionFor(key, tab), tab.database, tab.collection])));
  const held = [...m.documentDrafts.values()].filter((draft) =>
    namespaces.has(JSON.stringify([draft.id, draft.database, draft.collection])),
  );
  if (held.length === 0) return false;
  if (!held.some((draft) => draft.status === 'saving')) m.pendingClose = retry;
  return true;
}

// ------------------------------------------------------------- insertions

export function documentInsertReason(m: DocumentEditHost, id: string, database: string, collection: string): string {
  const protection = m.writeProtectionReason(id, database, collection);
  if (protection) return protection;
  if (database && collection && m.isView(id, database, collection)) return INSERT_REASONS.view;
  if (m.viewRequest !== undefined) return INSERT_REASONS.viewDialog;
  if (!m.session(id).connected) return INSERT_REASONS.connect;
  if (!database || !collection) return INSERT_REASONS.choose;
  if (internalDatabases.has(database.toLowerCase()) || collection.startsWith('system.')) return INSERT_REASONS.internal;
  if (
    m.editor !== undefined ||
    m.pendingClose !== undefined ||
    m.deleteBusy() ||
    m.namespaceOperation !== undefined ||
    m.namespacePending() ||
    m.accessBusy()
  )
    return INSERT_REASONS.busy;
  if ([...m.documentDrafts.values()].some((draft) => draft.id === id && draft.status === 'saving')) return INSERT_REASONS.saving;
  if (m.shell.busy(id) || m.restoring(id) || m.jobs.touches(id)) return INSERT_REASONS.jobs;
  return '';
}

export function documentDuplicateReason(m: DocumentEditHost, id: string, tab: StoredTab, document: BsonValue): string {
  if (tab.kind !== undefined) return DUPLICATE_REASONS.kind;
  if (m.insertion !== undefined) return DUPLICATE_REASONS.insertion;
  if (documentDraft(m, id, tab.database, tab.collection, document)) return DUPLICATE_REASONS.draft;
  if (runOf(m, id, tab)?.result?.documents.includes(document))
    return documentInsertReason(m, id, tab.database, tab.collection) || documentEditReason(m, id, tab, document);
  return DUPLICATE_REASONS.stale;
}

export function requestDocumentInsert(
  m: DocumentEditHost,
  id: string,
  database: string,
  collection: string,
  duplicate?: { tab: StoredTab; document: BsonValue },
): void {
  if (m.insertion !== undefined) return;
  if (duplicate) {
    const { tab, document } = duplicate;
    if (tab.database !== database || tab.collection !== collection) return;
    if (documentDuplicateReason(m, id, tab, document) !== '') return;
  } else if (documentInsertReason(m, id, database, collection) !== '') return;
  const source =
    duplicate && duplicate.document.type === 'object'
      ? formatDocumentSource({ type: 'object', fields: duplicate.document.fields.filter((field) => field.name !== '_id') })
      : '{\n  \n}';
  m.insertion = {
    id,
    database,
    collection,
    targetRevision: targetRevision(m, id),
    generation: m.session(id).generation,
    duplicate: duplicate !== undefined,
    initialSource: source,
    source,
    status: 'draft',
  };
  edited(m, id);
}

export function insertionTargetCurrent(m: DocumentEditHost, insertion: DocumentInsertion): boolean {
  const runtime = m.session(insertion.id);
  return (
    runtime.connected && runtime.generation === insertion.generation && targetRevision(m, insertion.id) === insertion.targetRevision
  );
}

export function closeDocumentInsert(m: DocumentEditHost): void {
  const insertion = m.insertion;
  if (!insertion || insertion.status === 'validating' || insertion.status === 'inserting') return;
  if (insertion.status === 'unknown') m.insertNotices.push(insertion);
  m.insertion = undefined;
  edited(m, insertion.id);
}

export async function confirmDocumentInsert(m: DocumentEditHost): Promise<void> {
  const insertion = m.insertion;
  if (!insertion || insertion.status !== 'draft') return;
  const { id, database, collection } = insertion;
  const blocked = () =>
    insertionTargetCurrent(m, insertion) ? documentInsertReason(m, id, database, collection) : INSERT_TEXTS.targetChanged;
  const first = blocked();
  if (first) {
    insertion.error = first;
    edited(m, id);
    return;
  }
  const source = insertion.source;
  insertion.status = 'validating';
  delete insertion.error;
  edited(m, id);
  try {
    await m.editApi.parse(source);
  } catch (error) {
    if (m.insertion === insertion) {
      insertion.status = 'draft';
      insertion.error = failureText(error);
      edited(m, id);
    }
    return;
  }
  if (m.insertion !== insertion) return;
  insertion.status = 'draft';
  const again = blocked();
  if (insertion.source !== source || again) {
    if (again) insertion.error = again;
    edited(m, id);
    return;
  }
  insertion.source = rewriteLegacyUuidCalls(source);
  insertion.status = 'inserting';
  const stopped = stopConnectionQueries(m, id);
  edited(m, id);
  let unsent = false;
  try {
    const reply = await m.insertApi({ id, database, collection, source: insertion.source });
    unsent = nothingSent(reply);
    if (reply.status === 'rejected' || unsent) {
      // Nothing was stored: the text stays for another try.
      insertion.status = 'draft';
      insertion.error = insertRefusalText(reply);
    } else if (reply.status === 'applied' || reply.status === 'unknown') {
      insertion.insertedId = reply.insertedId;
      if (reply.status === 'applied' && insertionTargetCurrent(m, insertion)) {
        m.onDocumentInserted?.(insertion);
        if (m.insertion === insertion) m.insertion = undefined;
      } else {
        insertion.status = 'unknown';
        const said = serverSaid(reply);
        insertion.error =
          reply.status === 'applied' ? INSERT_TEXTS.previousTarget : said ? `${INSERT_TEXTS.unknown} ${said}` : INSERT_TEXTS.unknown;
      }
    } else {
      insertion.status = 'unknown';
      insertion.error = INSERT_TEXTS.unknown;
    }
  } catch (error) {
    insertion.status = 'unknown';
    insertion.error = INSERT_TEXTS.lost;
    void error;
  }
  if (unsent) {
    // Nothing reached the server: the results are as current as before, only
    // their paging ended.
    if (insertionTargetCurrent(m, insertion)) toldStopped(stopped);
  } else if (insertionTargetCurrent(m, insertion)) insertLanded(m, insertion);
  edited(m, id, 'fields');
}

/** An insert that reached the server: every run of its collection is told the results may lack it. */
function insertLanded(m: DocumentEditHost, { id, database, collection }: { id: string; database: string; collection: string }): void {
  m.cancelConnectionQueries(id);
  for (const { run } of collectionRuns(m, id, database, collection)) {
    run.error = INSERT_TEXTS.attempted;
    // The insert's own notice says what the loaded results lack; an earlier
    // save's stop is no longer the news.
    if (run.status === 'stopped') delete run.status;
  }
  m.forgetQueryFields(id, database, collection);
  const runtime = m.session(id);
  runtime.namespaceRevision = (runtime.namespaceRevision ?? 0) + 1;
}

// -------------------------------------------------------------- deletions

export function documentDeleteReason(m: DocumentEditHost, id: string, tab: StoredTab, document: BsonValue): string {
  if (m.insertion !== undefined) return DELETE_REASONS.insertion;
  if (m.deleteNotices.length >= DELETE_NOTICE_LIMIT) return DELETE_REASONS.notices;
  if (m.deleteBusy()) return DELETE_REASONS.pending;
  if (m.editor !== undefined || m.pendingClose !== undefined) return DELETE_REASONS.editor;
  if (!m.session(id).connected) return DELETE_REASONS.connect;
  const draft = documentDraft(m, id, tab.database, tab.collection, document);
  if (draft) return draft.status === 'saving' ? DELETE_REASONS.saving : DELETE_REASONS.draft;
  if (documentKey(id, tab.database, tab.collection, document) === undefined) return DELETE_REASONS.noKey;
  const run = runOf(m, id, tab);
  if (trimmedProjection(tab.projection) !== '{}' || (run?.executed && trimmedProjection(run.executed.projection) !== '{}'))
    return DELETE_REASONS.projection;
  if (!run?.result?.documents.includes(document)) return DELETE_REASONS.stale;
  if (holdsNegativeZero(document)) return DELETE_REASONS.negativeZero;
  return documentEditReason(m, id, tab, document);
}

export function requestDocumentDelete(m: DocumentEditHost, id: string, tab: StoredTab, document: BsonValue): void {
  if (documentDeleteReason(m, id, tab, document) !== '' || document.type !== 'object') return;
  const earlier = m.deletion;
  if (earlier && (earlier.status === 'conflict' || earlier.status === 'unknown' || earlier.error !== undefined))
    m.deleteNotices.push(earlier);
  m.deletion = {
    id,
    database: tab.database,
    collection: tab.collection,
    key: documentKey(id, tab.database, tab.collection, document)!,
    original: structuredClone(document),
    targetRevision: targetRevision(m, id),
    generation: m.session(id).generation,
    sequence: ++m.deleteSequence,
    tab: tab.id,
    status: 'confirming',
  };
  edited(m, id);
}

export function cancelDocumentDelete(m: DocumentEditHost): void {
  if (m.deletion?.status !== 'confirming') return;
  m.deletion = undefined;
  m.changed(false, { concerns: ['work'] });
}

export async function confirmDocumentDelete(m: DocumentEditHost): Promise<void> {
  const deletion = m.deletion;
  if (!deletion || deletion.status !== 'confirming') return;
  const { id, database, collection, key } = deletion;
  const runtime = m.session(id);
  const current = () => runtime.generation === deletion.generation && targetRevision(m, id) === deletion.targetRevision;
  if (!current() || !runtime.connected || m.editor !== undefined || m.documentDrafts.has(key)) {
    deletion.status = 'blocked';
    deletion.error = DELETE_BLOCKED_TEXT;
    edited(m, id);
    return;
  }
  deletion.status = 'deleting' as DocumentDeletion['status'];
  m.onDocumentEditStarted?.(key);
  const stopped = stopConnectionQueries(m, id);
  edited(m, id);
  try {
    settleDeletion(deletion, { ok: true, value: await m.deleteApi({ id, database, collection, original: deletion.original }) });
  } catch (error) {
    settleDeletion(deletion, { ok: false, failure: error });
  }
  if (!current()) {
    deletion.error = previousTargetDeleteText(deletion.status);
  } else {
    if (deletionLanded(m, deletion)) toldStopped(stopped);
    if (deletion.status === 'deleted' && deletion.error === undefined) {
      if (m.deletion === deletion) m.deletion = undefined;
      m.onDocumentDeleted?.(deletion);
    }
  }
  edited(m, id);
}

/** A deletion's status and error from the delete's answer, or from the failure of its call. */
function settleDeletion(deletion: DocumentDeletion, answer: Settled<DeleteDocumentResult>): void {
  if (!answer.ok) {
    deletion.status = 'unknown';
    deletion.error = failureText(answer.failure);
    return;
  }
  const reply = answer.value;
  deletion.outcome = reply;
  if (reply.status === 'applied') deletion.status = 'deleted';
  else if (reply.status === 'conflict' || reply.status === 'rejected') deletion.status = reply.status;
  // Stopped by write protection or refused before sending: told by the outcome, with its reason.
  else if (nothingSent(reply)) deletion.status = 'not_sent';
  else {
    deletion.status = 'unknown';
    if (serverSaid(reply)) deletion.error = serverSaid(reply);
  }
}

/**
 * What a settled delete does to the loaded results: a deleted document
 * leaves its rows, and one that may have run ends the connection's queries
 * and marks the document for reconciling. Answers whether it changed nothing.
 */
function deletionLanded(m: DocumentEditHost, deletion: DocumentDeletion): boolean {
  const { id, database, collection, key } = deletion;
  if (deletion.status === 'deleted') {
    for (const { tab, run } of collectionRuns(m, id, database, collection)) {
      if (!run.result) continue;
      if (isAggregation(tab, run)) {
        run.error = COLLECTION_CHANGED_TEXT;
        continue;
      }
      const kept = run.result.documents.filter((document) => documentKey(id, database, collection, document) !== key);
      if (kept.length !== run.result.documents.length) {
        run.result = { documents: kept, hasMore: false };
        run.expansion.clear();
        run.heights.clear();
      }
    }
  }
  m.cancelConnectionQueries(id);
  // A refused delete, or one never sent, changed nothing: the document
  // needs no reconciling, the other tabs on the collection have nothing to
  // learn from it, and a tab whose query it ended says only that.
  const unchanged = deletion.outcome !== undefined && changedNothing(deletion.outcome);
  // The tab it was asked from tells the outcome in its deletion notice;
  // every other tab on the collection is told of a delete that may have
  // left the collection otherwise than its results show.
  if (deletion.status !== 'deleted' && !unchanged)
    for (const { tab, run } of collectionRuns(m, id, database, collection))
      if (tab.id !== deletion.tab) run.error = deletionStatusText(deletion);
  if (!unchanged) m.reconciliation.set(key, m.token);
  return unchanged;
}

/** Removes an acknowledged deletion outcome: one in the tray, or the last one once it has ended. */
export function acknowledgeDeletion(m: DocumentEditHost, sequence: number): void {
  m.deleteNotices = m.deleteNotices.filter((notice) => notice.sequence !== sequence);
  if (m.deletion?.sequence === sequence && m.deletion.status !== 'confirming' && m.deletion.status !== 'deleting')
    m.deletion = undefined;
  m.changed(false, { concerns: ['work'] });
}

// ------------------------------------------------------------------- bulk

/** The field names of the editor's property, or why it cannot be changed in bulk. */
export function bulkPath(editor: DocumentEditor): { names: string[] } | { reason: string } {
  if (editor.path.length === 0) return { reason: BULK_REASONS.empty };
  const names: string[] = [];
  let current: BsonValue = editor.base;
  for (const position of editor.path) {
    if (current.type !== 'object') return { reason: BULK_REASONS.array };
    const field: BsonField | undefined = current.fields[position];
    if (!field) return { reason: BULK_REASONS.gone };
    if (field.name === '' || field.name.includes('.') || field.name.startsWith('$')) return { reason: BULK_REASONS.name };
    names.push(field.name);
    current = field.value;
  }
  let original: BsonValue | undefined = editor.original;
  for (const name of names) {
    original = original?.type === 'object' ? original.fields.find((field) => field.name === name)?.value : undefined;
    if (original === undefined) return { reason: BULK_REASONS.unsaved };
  }
  return { names };
}

export function bulkUpdateReason(m: DocumentEditHost, editor: DocumentEditor, scope: BulkScope): string {
  const path = bulkPath(editor);
  if ('reason' in path) return path.reason;
  if (scope === 'query' && editor.filter === undefined) return BULK_REASONS.query;
  if (m.shell.busy(editor.id)) return BULK_REASONS.shell;
  if (m.restoring(editor.id)) return BULK_REASONS.restore;
  if (namespaceOperationOn(m, editor.id) || m.namespacePending(editor.id) || m.deleteBusy()) return BULK_REASONS.pending;
  if (!m.session(editor.id).connected) return BULK_REASONS.connect;
  if (editor.targetRevision !== targetRevision(m, editor.id)) return BULK_REASONS.target;
  return '';
}

export function bulkRequest(m: DocumentEditHost, editor: DocumentEditor, scope: BulkScope): BulkRequest {
  const reason = bulkUpdateReason(m, editor, scope);
  if (reason) throw new Error(reason);
  const path = bulkPath(editor) as { names: string[] };
  const request: BulkRequest = { id: editor.id, database: editor.database, collection: editor.collection, path: path.names };
  if (scope === 'query' && editor.filter !== undefined) request.filter = editor.filter;
  return request;
}

export function countBulkUpdate(m: DocumentEditHost, editor: DocumentEditor, scope: BulkScope): Promise<number | null> {
  return m.bulkApi.count(bulkRequest(m, editor, scope));
}

export function countBulkRename(m: DocumentEditHost, editor: DocumentEditor, scope: BulkScope, name: string): Promise<number | null> {
  return m.bulkApi.countRename({ ...bulkRequest(m, editor, scope), name });
}

/**
 * What a bulk change's answer does to the loaded results: one that may have
 * run ends the connection's queries and marks every run of the collection,
 * so that no row read before it lands is edited from its old values. One
 * never sent or refused outright changed nothing and ended no query: only
 * its own telling says so.
 */
function bulkLanded(m: DocumentEditHost, operation: BulkOperation): void {
  if (changedNothing(operation.result)) return;
  m.cancelConnectionQueries(operation.id);
  for (const { run } of collectionRuns(m, operation.id, operation.database, operation.collection))
    run.error = bulkOutcomeText(operation);
  if (operation.result.status === 'applied') m.onBulkUpdated?.(operation);
}

async function applyBulk(
  m: DocumentEditHost,
  editor: DocumentEditor,
  scope: BulkScope,
  send: (request: BulkRequest) => Promise<BulkOperation['result']>,
  name?: string,
): Promise<BulkOperation> {
  const request = bulkRequest(m, editor, scope);
  const revision = targetRevision(m, editor.id);
  editor.busy = true;
  edited(m, editor.id);
  try {
    const result = await send(request);
    const outcome: BulkOperation = { ...request, scope, field: request.path.join('.'), result };
    if (name !== undefined) outcome.name = name;
    if (targetRevision(m, editor.id) === revision) bulkLanded(m, outcome);
    if (result.status === 'applied') {
      editor.busy = false;
      closeEditor(m, editor);
    }
    return outcome;
  } finally {
    editor.busy = false;
    edited(m, editor.id);
  }
}

export function applyBulkUpdate(
  m: DocumentEditHost,
  editor: DocumentEditor,
  scope: BulkScope,
  value: BsonValue,
): Promise<BulkOperation> {
  if (holdsNegativeZero(value)) return Promise.reject(new Error(BULK_REASONS.negativeZero));
  return applyBulk(m, editor, scope, (request) => m.bulkApi.update({ ...request, value }));
}

export function applyBulkRename(m: DocumentEditHost, editor: DocumentEditor, scope: BulkScope, name: string): Promise<BulkOperation> {
  return applyBulk(m, editor, scope, (request) => m.bulkApi.rename({ ...request, name }), name);
}

// --------------------------------------------- writes the page did not see end

/**
 * Tells a document write that ended after the page that sent it was gone:
 * the collection's loaded rows (read since by the page loaded again) are
 * marked as that page would have marked its own, and the outcome is listed
 * in its words, naming the collection.
 */
function keptWrite(
  m: DocumentEditHost,
  args: Record<string, unknown>,
  land: (target: { id: string; database: string; collection: string }) => string,
): KeptNotice {
  const target = { id: argText(args, 'id'), database: argText(args, 'database'), collection: argText(args, 'collection') };
  const text = land(target);
  edited(m, target.id, 'fields');
  return { ...target, text };
}

function keptBulk(m: DocumentEditHost, args: Record<string, unknown>, answer: Settled<unknown>): KeptNotice {
  return keptWrite(m, args, (target) => {
    if (!answer.ok) return failureText(answer.failure);
    const path = Array.isArray(args.path) ? args.path.map(String) : [];
    const filter = argText(args, 'filter');
    const operation: BulkOperation = {
      ...target,
      path,
      scope: filter ? 'query' : 'collection',
      field: path.join('.'),
      result: answer.value as BulkOperation['result'],
    };
    if (filter) operation.filter = filter;
    if (typeof args.name === 'string') operation.name = args.name;
    bulkLanded(m, operation);
    return bulkOutcomeText(operation);
  });
}

function keptSave(m: DocumentEditHost, args: Record<string, unknown>, answer: Settled<unknown>): KeptNotice {
  return keptWrite(m, args, ({ id, database, collection }) => {
    const original = args.original as BsonValue;
    const replacement = args.replacement as BsonObject;
    const key = documentKey(id, database, collection, original) ?? '';
    const reply = answer.ok ? (answer.value as SaveDocumentResult) : undefined;
    if (reply?.status === 'applied') {
      savedRows(m, { id, database, collection, replacement }, key);
      return SAVED_TEXT;
    }
    if (reply && changedNothing(reply)) return saveRefusalText(reply);
    // It may have been written: the rows read since are reconciled first.
    const status = reply?.status === 'conflict' ? 'conflict' : 'unknown';
    const error = answer.ok ? serverSaid(reply!) : SAVE_TEXTS.mayHaveCommitted + failureText(answer.failure);
    m.cancelConnectionQueries(id);
    for (const { run } of collectionRuns(m, id, database, collection)) run.saveStatus = status;
    m.reconciliation.set(key, m.token);
    return saveStatusText({ status, error: error || undefined });
  });
}

function keptDelete(m: DocumentEditHost, args: Record<string, unknown>, answer: Settled<unknown>): KeptNotice {
  return keptWrite(m, args, ({ id, database, collection }) => {
    const original = args.original as BsonObject;
    const deletion: DocumentDeletion = {
      id,
      database,
      collection,
      key: documentKey(id, database, collection, original) ?? '',
      original,
      targetRevision: targetRevision(m, id),
      generation: m.session(id).generation,
      sequence: ++m.deleteSequence,
      status: 'deleting' as DocumentDeletion['status'],
    };
    settleDeletion(deletion, answer as Settled<DeleteDocumentResult>);
    deletionLanded(m, deletion);
    return deletionStatusText(deletion);
  });
}

function keptInsert(m: DocumentEditHost, args: Record<string, unknown>, answer: Settled<unknown>): KeptNotice {
  return keptWrite(m, args, (target) => {
    const reply = answer.ok ? (answer.value as InsertDocumentResult) : undefined;
    // One that never left changed nothing; every other may have stored it.
    if (reply && nothingSent(reply)) return insertRefusalText(reply);
    insertLanded(m, target);
    if (!reply) return INSERT_TEXTS.lost;
    if (reply.status === 'applied') return INSERTED_TEXT;
    if (reply.status === 'rejected') return insertRefusalText(reply);
    const said = serverSaid(reply);
    return said ? `${INSERT_TEXTS.unknown} ${said}` : INSERT_TEXTS.unknown;
  });
}

/** The tellers of the document writes whose page was gone when they ended. */
export function keptDocumentTellers(
  m: DocumentEditHost,
): Record<'bulk_update' | 'bulk_rename' | 'save_document' | 'delete_document' | 'insert_document', KeptTeller> {
  return {
    bulk_update: (args, answer) => keptBulk(m, args, answer),
    bulk_rename: (args, answer) => keptBulk(m, args, answer),
    save_document: (args, answer) => keptSave(m, args, answer),
    delete_document: (args, answer) => keptDelete(m, args, answer),
    insert_document: (args, answer) => keptInsert(m, args, answer),
  };
}

export type { DocumentDeletion, DocumentDraft };
export type { DocumentEditor, DocumentInsertion, InlineEdit, InsertionStatus } from '../workspace/documentEditState';
