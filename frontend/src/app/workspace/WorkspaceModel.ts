// The front end's one state object. It owns the stored workspace (editor
// groups and tabs, which its tab store (tabStore.ts) opens, closes and moves,
// explorer state, column layouts, relations) and keeps it in local storage;
// it holds the live state of every connection as the page sees
// it (connected or not, and a generation that moves whenever its target or
// state changes) and the query run of every tab, which its run store
// (queryRuns.ts) starts, pages and stops. Features read it and ask it to
// change; each change tells `changes` which part it touched (its layout,
// a connection, one tab's query and run, the field names, the work that is
// open or running), so only what reads that part renders again, and then
// calls `notify`.
//
// Everything runs on the page's one thread: the only concurrency is that of
// pending command replies. Whatever waits on a reply records the connection's
// generation (and, for runs, the run itself) first and changes nothing when
// either has moved on.
import { deliverPendingEdits } from '../kit/pendingEdits';
import type { CommandClient } from '../bridge';
import type { ChangeInFlight, CollectionStatistics, QueryBatch, SchemaAnalysis } from '../commandTypes';
import { failureText } from '../protection/rules';
import { columnsToExport, documentFields, type FieldCatalogue } from './fieldCatalogue';
import { QueryFieldStore } from './queryFieldStore';
import { ColumnLayoutStore, type ColumnLayoutChange } from './columnLayoutStore';
import type { BsonValue } from '../values/bsonValue';
import type { PageAction } from './pagePosition';
import type { AggregationFailure, ConnectionRuntime, QueryRun } from './runState';
import type { QueryApi } from './queryApi';
import { QueryRunStore, type AggregationArgs, type StartRequest, type TabQueryChanges } from './queryRuns';
import { RelationStore } from './relationStore';
import { TabStore } from './tabStore';
import { ConnectionRuntimeStore } from './connectionRuntime';
import { defaultResultBudgetMib } from './queryDefaults';
import * as namespaces from './namespaceOperations';
import type { NamespaceApi, NamespaceOperation, ViewApi } from './namespaceOperations';
import type { CollectionTarget, NamespaceRequest, ViewRequest } from './explorerRequests';
import { WorkspaceChanges, type ChangeScope } from './workspaceChanges';
import {
  EXIT_BLOCKER_ROWS,
  ExitBlockers,
  idleAccess,
  idleShell,
  noJobs,
  TabViews,
  type AccessWork,
  type JobWork,
  type ShellWork,
} from './featureWork';
import type { ExplorerViews } from './explorerViews';
import { DialogRegistry } from '../dialogs/DialogRegistry';
import { WorkspacePersistenceStore, type WorkspacePersistence } from './workspacePersistence';
import type { ChangeOutcome, KeptNotice } from '../changeOutcome';
import {
  documentEditApis,
  type BulkApi,
  type BulkOperation,
  type BulkScope,
  type DocumentDeletion,
  type DocumentDraft,
  type EditApi,
  type DocumentEditApis,
  type DocumentEditor,
  type DocumentEditWork,
  type DocumentInsertion,
  type InlineEdit,
} from './documentEditState';
import {
  emptyEditorGroup,
  emptyWorkspaceDrafts,
  isNamedWorkspaceKey,
  namedWorkspaceKey,
  type CollectionSettings,
  type ResultColumn,
  type ScrollPosition,
  type StoredTab,
  type StoredWorkspace,
  type WorkspaceRecord,
} from './storedWorkspace';

// ------------------------------------------------------------------ texts

/** The reasons `exitBlocker` gives, in the order it checks them (`EXIT_BLOCKER_ROWS`). */
export const EXIT_BLOCKER_TEXTS: { readonly [row in (typeof EXIT_BLOCKER_ROWS)[number]]: string } = {
  relationDraft: 'Save or discard the relation definition changes first.',
  viewBusy: 'A view definition change is running. Wait for it to finish.',
  viewDialog: 'Finish the view definition dialog and reconcile unresolved view outcomes first.',
  inserting: 'A document insert is running. Wait for it to finish.',
  insertion: 'Finish or discard the new document first.',
  accessBusy: 'A user or role change is running. Wait for it to finish.',
  accessDraft: 'Save or discard the user or role draft first.',
  jobs: 'Background jobs are running. Wait for them to finish or stop them.',
  shell: 'A shell script is running. Stop it or wait for it to finish.',
  changesInFlight: 'A change sent before the page was reloaded is still running. Wait for it to finish.',
  keptOutcomes: 'Read and dismiss the changes that ended while the page was reloading first.',
  drafts: 'Save or discard document edits first.',
  pending: 'Finish or dismiss pending database operations first.',
};

/** Why a backup, restore or transfer cannot start, in the order `backupReason` checks them. */
export const BACKUP_REASON_TEXTS = {
  viewDialog: 'Finish the view definition dialog first.',
  insertion: 'Finish the new document first.',
  shell: 'Stop the shell script before starting database tools.',
  pending: 'Finish pending namespace/document operations and discard or save document drafts first.',
  connect: 'Connect before starting a backup or restore.',
} as const;

// ------------------------------------------------------------------ types

export type { ConnectionRuntime, QueryRun, RunResult, RunStatus, RunTarget } from './runState';
export { QUERY_FIELD_CACHE_ENTRIES } from './queryFieldStore';
/** What a tab whose results a restore rewrites says instead of them. */
export const restoreTexts = {
  started: (namespace: string) =>
    `A restore into ${namespace} is running: the results loaded from this collection were cleared, since the restore rewrites it. Run the query again once it has finished.`,
  ended: (namespace: string) =>
    `The restore into ${namespace} has ended; the results loaded before it were cleared. Run the query to read the documents as they are now.`,
};

export { COMPARISON_DELAY_MS, FULL_PIPELINE_LABEL, NAMESPACE_CHANGE_TEXT, previewLabel, RERUN_ADVICE } from './queryRuns';
export type { AggregationArgs, StartRequest, TabQueryChanges } from './queryRuns';
export type { ColumnLayoutChange } from './columnLayoutStore';
export {
  INVALID_REMEMBER_TEXT,
  LOCAL_STORAGE_UNAVAILABLE_TEXT,
  SCROLL_SAVE_DELAY_MS,
  savingStoppedText,
  storageNotLoadedText,
  storageSettingText,
  WORKSPACE_SAVE_INTERVAL_MS,
} from './workspacePersistence';

export type { TransferSelection } from './explorerRequests';

export class WorkspaceModel {
  // ------------------------------------------------------------ persistence
  /** The stored workspace in local storage: reading, the paced snapshot writes, scroll saves. */
  readonly persistence: WorkspacePersistence;
  notify: () => void;
  /** What changed, per concern and per tab: readers read what they depend on. */
  readonly changes = new WorkspaceChanges();
  api: QueryApi;
  drafts: StoredWorkspace = emptyWorkspaceDrafts();

  // ---------------------------------------------------------------- runtime
  /** The live state of every connection, its server's details, its listed views and the replica-set dialog. */
  readonly connectionStore: ConnectionRuntimeStore;
  /** The live state of each connection, by id. */
  get runtime(): ReadonlyMap<string, ConnectionRuntime> {
    return this.connectionStore.runtime;
  }

  // ------------------------------------------------------------ tabs, groups
  /** The tabs and editor groups of every workspace: opening, closing, ordering, moving. */
  readonly tabs: TabStore = new TabStore({
    records: () => this.drafts.workspaces,
    workspace: (key) => this.workspace(key),
    ensure: (key) => this.ensure(key),
    runtime: (id) => this.runtime.get(id),
    cancel: (run) => this.runs.cancel(run),
    closeShell: (tabId) => this.shell.close(tabId),
    guardClose: (key, tabs, retry) => this.edits.guardClose(key, tabs, retry),
    changed: (persist, scope) => this.changed(persist, scope),
  });

  // ----------------------------------------------------------------- caches
  /** The field paths seen per collection, for completion and the filter builder. */
  readonly fieldStore = new QueryFieldStore();
  /** The result columns chosen per collection, kept in the workspace records. */
  readonly columnStore = new ColumnLayoutStore((key) => this.workspace(key));
  /** The relations of each connection, their dialogs and the reference displays of results. */
  readonly relationStore: RelationStore;
  /** The query and aggregation runs of the tabs. */
  readonly runs = new QueryRunStore(this);
  /** The run counter: the token of the latest run. */
  get token(): number {
    return this.runs.token;
  }
  /** The query-field store's entries, oldest first. */
  get queryFieldCache(): ReadonlyMap<string, FieldCatalogue> {
    return this.fieldStore.entries;
  }

  // ------------------------------------------- settings from the application
  resultBudgetMib: number = defaultResultBudgetMib;
  mongoshPath = 'mongosh';
  defaultImmediatePropertySave = true;
  writeProtectionReason: (id: string, database: string, collection?: string) => string = () => '';

  // ------------------------------------------------------- command wrappers
  aggregationApi: (args: AggregationArgs) => Promise<QueryBatch>;
  namespaceApi: NamespaceApi;
  viewApi: ViewApi;
  listDatabasesApi: (id: string) => Promise<string[]>;
  listCollectionsApi: (id: string, database: string) => Promise<string[]>;
  schemaApi: (target: CollectionTarget, sampleSize: number) => Promise<SchemaAnalysis>;
  statisticsApi: (target: CollectionTarget) => Promise<CollectionStatistics>;

  // ------------------------------------------------------------------ hooks
  onDocumentSaved?: (draft: DocumentDraft) => void;
  onDocumentDeleted?: (deletion: DocumentDeletion) => void;
  onDocumentInserted?: (insertion: DocumentInsertion) => void;
  onBulkUpdated?: (outcome: BulkOperation) => void;
  onDocumentEditStarted?: (key: string) => void;
  onCollectionRenamed?: (change: unknown) => void;
  onCollectionCopied?: (copy: { id: string; database: string; collection: string }) => void;

  // ------------------------------------- other features' slots and requests
  // Each feature registers its work when the application starts; until then
  // nothing of it is pending, open or running.
  /** The shell runs of every shell tab. */
  shell: ShellWork = idleShell;
  /** Transfers, backups and copies running in the back end. */
  jobs: JobWork = noJobs;
  /** Changes of users and roles, and the manager's unsaved draft. */
  access: AccessWork = idleAccess;
  /** How a failed aggregation read becomes the record its tab shows; the aggregation feature gives its own. */
  readAggregationFailure: (error: unknown) => AggregationFailure = (error) => ({
    kind: 'aggregation',
    category: 'server',
    message: failureText(error),
    messageTruncated: false,
    stages: [],
  });
  /** What keeps the application open, as each feature registered it. */
  readonly exitBlockers = new ExitBlockers();
  /** The view of each tab kind, as its feature registered it. */
  readonly tabViews = new TabViews<WorkspaceModel>();
  /** The explorer's views, as the explorer registered them. */
  explorerViews?: ExplorerViews<WorkspaceModel>;
  pendingClose?: () => void;
  targetRevisions = new Map<string, number>();
  /** The dialogs opened on a request, and the menu entries that open them. */
  readonly dialogs: DialogRegistry = new DialogRegistry(() => this.changed(false, { concerns: ['work'] }));
  /** The one view definition request of the application. */
  viewRequest?: ViewRequest;
  /** The connection whose view change is being sent. */
  viewBusyId?: string;
  /** Unresolved view outcomes, in the order they were added. */
  viewNotices: string[] = [];
  /** The one namespace operation of the application. */
  namespaceOperation?: NamespaceOperation;
  /** Unresolved namespace outcomes, in the order they were added. */
  namespaceNotices: NamespaceOperation[] = [];
  /** The outcomes of changes that ended while the page was away, until dismissed. */
  keptNotices: KeptNotice[] = [];
  changesInFlight: ChangeInFlight[] = [];
  /** Asks the back end now which changes earlier page loads left; false when it did not answer. */
  refreshKept: () => Promise<boolean> = () => Promise.resolve(true);
  /** The collection rename applied last, so that the explorer's focus can follow the row to its new name. */
  lastCollectionRename?: { id: string; database: string; collection: string; newName: string };
  /** The collection last chosen with the explorer's "Copy collection". */
  collectionClipboard?: { id: string; database: string; collection: string };

  // --------------------------------------- document edits (documentEdits.ts)
  // Never stored: drafts and outcomes live in memory only.
  documentDrafts = new Map<string, DocumentDraft>();
  editor?: DocumentEditor;
  insertion?: DocumentInsertion;
  insertNotices: DocumentInsertion[] = [];
  deletion?: DocumentDeletion;
  deleteNotices: DocumentDeletion[] = [];
  deleteSequence = 0;
  /** Document key → the run counter when its save or delete ended uncertainly. */
  reconciliation = new Map<string, number>();
  immediatePropertySaveOverrides = new Map<string, { id: string; value: boolean }>();
  editApi: EditApi;
  insertApi: DocumentEditApis['insertApi'];
  deleteApi: DocumentEditApis['deleteApi'];
  bulkApi: BulkApi;

  /**
   * Reads the stored workspace. Any failure leaves the model empty and
   * blocked, and the stored text untouched, until Remember is switched off.
   */
  constructor(storage: Storage | undefined, notify: () => void, api: QueryApi, client: CommandClient) {
    this.persistence = new WorkspacePersistenceStore(this, storage);
    this.notify = notify;
    this.api = api;
    this.connectionStore = new ConnectionRuntimeStore(
      this,
      (id) => client.call('server_info', { id }),
      (id) => client.call('replica_set_status', { id }),
    );
    // The relation store finds tabs and opens them through the tab store.
    this.relationStore = new RelationStore(
      {
        workspace: (key) => this.workspace(key),
        ensure: (key) => this.ensure(key),
        connectionFor: (key, tab) => this.tabs.connectionFor(key, tab),
        session: (id) => this.session(id),
        queryRuntime: (key, tab) => this.tabs.queryRuntime(key, tab),
        open: (key, database, collection, placement, template, connection) =>
          this.tabs.open(key, database, collection, placement, template, connection),
        run: (key, tabId) => this.run(key, tabId),
        changed: (persist, scope) => this.changed(persist, scope),
        dialogs: this.dialogs,
      },
      (args) => client.call('query_documents', { ...args, limit: 20 }),
    );
    this.aggregationApi = (args) => client.call('start_aggregation', args);
    this.namespaceApi = namespaces.namespaceApi(client);
    this.viewApi = namespaces.viewApi(client);
    this.listDatabasesApi = (id) => client.call('list_databases', { id });
    this.listCollectionsApi = (id, database) => client.call('list_collections', { id, database });
    this.schemaApi = ({ id, database, collection }, sampleSize) =>
      client.call('analyze_schema', { id, database, collection, sampleSize });
    this.statisticsApi = ({ id, database, collection }) => client.call('collection_statistics', { id, database, collection });
    this.addOwnExitBlockers();
    ({
      editApi: this.editApi,
      insertApi: this.insertApi,
      deleteApi: this.deleteApi,
      bulkApi: this.bulkApi,
    } = documentEditApis(client));
    this.drafts = this.persistence.load();
  }

  // ------------------------------------------------------------ persistence
  // Kept by workspacePersistence.ts; these members hand over to it.

  /**
   * After every change: records tab visits, saves when `persist` (anything
   * stored changed), tells the readers of what `scope` names (everything when
   * it names nothing), then notifies. Run state, dialogs and caches change
   * without saving.
   */
  changed(persist = true, scope?: ChangeScope): void {
    this.tabs.recordVisits();
    if (persist) this.persistence.stored();
    this.changes.touch(scope);
    // The closed tabs' readers were told above; their signals go now.
    for (const tabId of this.tabs.takeClosed()) this.changes.drop(tabId);
    this.notify();
  }

  get remember(): boolean {
    return this.persistence.remember;
  }
  get blocked(): boolean {
    return this.persistence.blocked;
  }
  get storageError(): string | undefined {
    return this.persistence.storageError;
  }
  flush(): void {
    // The editors' last keys belong in what is written.
    deliverPendingEdits();
    this.persistence.flush();
  }
  setRemember(value: boolean): void {
    this.persistence.setRemember(value);
  }
  saveScroll(workspaceKey: string, tabId: string, area: string, position: ScrollPosition): void {
    this.persistence.saveScroll(workspaceKey, tabId, area, position);
  }
  flushScroll(): void {
    this.persistence.flushScroll();
  }

  // ------------------------------------------------------------- workspaces

  workspace(key: string): WorkspaceRecord | undefined {
    return this.drafts.workspaces.find((record) => record.id === key);
  }

  /** The record of `key`, made when missing (saved with the next change). */
  ensure(key: string): WorkspaceRecord {
    let record = this.workspace(key);
    if (!record) {
      record = {
        id: key,
        groups: [emptyEditorGroup()],
        activeGroup: 0,
        ratio: 50,
        search: '',
        database: '',
        collection: '',
      };
      this.drafts.workspaces.push(record);
    }
    return record;
  }

  switch(key: string): void {
    // What was typed belongs to the workspace being left.
    deliverPendingEdits();
    this.ensure(key);
    this.drafts.active = key;
    this.changed(true, { concerns: ['layout'] });
  }

  /** Forgets a deleted saved connection everywhere. */
  remove(connectionId: string): void {
    this.invalidate(connectionId);
    for (const { key, tab } of this.tabs.connectionTabs(connectionId)) this.tabs.close(key, tab.id, true);
    this.drafts.workspaces = this.drafts.workspaces.filter((record) => record.id !== connectionId);
    if (this.drafts.active === connectionId) this.drafts.active = null;
    this.connectionStore.forget(connectionId);
    this.changed(true, { concerns: ['layout', 'connections'] });
  }

  /** The connection of the active tab of the active group, else the key unless it is a named one. */
  activeConnection(key: string): string | undefined {
    const record = this.workspace(key);
    const group = record?.groups[record.activeGroup];
    const tab = group?.tabs.find((candidate) => candidate.id === group.active);
    if (tab) return this.tabs.connectionFor(key, tab);
    return isNamedWorkspaceKey(key) ? undefined : key;
  }

  removeNamed(namedId: string): void {
    const key = namedWorkspaceKey(namedId);
    const record = this.workspace(key);
    if (!record) return;
    for (const tab of record.groups.flatMap((group) => group.tabs)) this.tabs.close(key, tab.id, true);
    this.drafts.workspaces = this.drafts.workspaces.filter((candidate) => candidate.id !== key);
    if (this.drafts.active === key) this.drafts.active = null;
    this.changed(true, { concerns: ['layout'] });
  }

  // ---------------------------------------------------- connection runtime
  // Kept by connectionRuntime.ts; these members hand over to it, and the
  // workspace ends what runs on a connection that changes.

  /** The live state of a connection, made on first use. */
  session(id: string): ConnectionRuntime {
    return this.connectionStore.session(id);
  }

  connect(id: string, attempt: () => Promise<unknown>, force = false): Promise<void> {
    return this.connectionStore.connect(id, attempt, force);
  }

  /** Before every connect, reconnect and disconnect, and when a saved connection changes. */
  invalidate(id: string): void {
    this.shell.disconnect(id);
    this.forgetQueryFields(id);
    for (const run of this.session(id).tabs.values()) this.cancel(run);
    this.connectionStore.invalidate(id);
    this.changed(false, this.tabs.connectionScope(id, 'connections', 'fields', 'work'));
  }

  /** After a successful connect or reconnect. */
  connected(id: string): void {
    deliverPendingEdits();
    this.connectionStore.connected(id);
    this.ensure(id);
    this.drafts.active = id;
    this.changed(true, { concerns: ['layout', 'connections'] });
  }

  /** A saved connection's connection string changed: what was loaded belongs to the old target. */
  targetChanged(id: string): void {
    this.edits.targetChanged(id);
  }

  /** Whether the name was listed as a view in the connection's current generation. */
  isView(id: string, database: string, collection: string): boolean {
    return this.connectionStore.isView(id, database, collection);
  }

  // --------------------------------------------------------- column layouts
  // Kept by columnLayoutStore.ts; these members hand over to it.

  columnSettings(key: string, database: string, collection: string): CollectionSettings | undefined {
    return this.columnStore.columnSettings(key, database, collection);
  }

  /** The result columns chosen for a collection. */
  columns(key: string, database: string, collection: string): ResultColumn[] {
    return this.columnStore.columns(key, database, collection);
  }

  setColumnLayout(key: string, database: string, collection: string, change: ColumnLayoutChange): void {
    if (this.columnStore.setColumnLayout(key, database, collection, change)) this.changed(true, { concerns: ['layout'] });
  }

  /** Adds or removes a field's column; "_id" always shows and is not a column. */
  toggleColumn(key: string, database: string, collection: string, field: string): void {
    if (this.columnStore.toggleColumn(key, database, collection, field)) this.changed(true, { concerns: ['layout'] });
  }

  // -------------------------------------------------------- query-field cache
  // Kept by queryFieldStore.ts; these members hand over to it.

  /** The field paths seen in a collection's loaded documents. */
  queryFields(id: string, database: string, collection: string): FieldCatalogue {
    return this.fieldStore.queryFields(id, database, collection);
  }

  rememberQueryFields(id: string, database: string, collection: string, documents: readonly BsonValue[]): void {
    this.fieldStore.rememberQueryFields(id, database, collection, documents);
  }

  /** Forgets the fields of a connection, or of one of its databases or collections. */
  forgetQueryFields(id: string, database?: string, collection?: string): void {
    this.fieldStore.forgetQueryFields(id, database, collection);
  }

  /**
   * What an export of a collection proposes as columns, and the fields the
   * documents it will write are known to have: those of `documents` (a
   * query's loaded page) or, without them, of every query page loaded from
   * the collection, and the collection's field catalogue. An insert, edit or
   * delete that replaced the catalogue takes nothing the loaded documents show.
   */
  exportFields(
    id: string,
    database: string,
    collection: string,
    documents?: readonly BsonValue[],
  ): { columns: string[]; loadedFields: string[] } {
    const loaded =
      documents ??
      [...this.session(id).tabs.values()]
        .filter(
          (run) => run.aggregationLabel === undefined && run.target?.database === database && run.target.collection === collection,
        )
        .flatMap((run) => run.result?.documents ?? []);
    return {
      columns: columnsToExport(loaded, this.queryFields(id, database, collection)),
      loadedFields: documentFields(loaded),
    };
  }

  // ---------------------------------------------------------------- guards
  // What other features report; each answers "nothing pending" until its
  // feature replaces it.

  /** A restore is running on the connection. */
  restoring(id: string): boolean {
    return this.jobs.restoring(id);
  }

  /** A namespace or view change is being sent on the connection (any connection without an id). */
  namespacePending(id?: string): boolean {
    return namespaces.namespacePending(this, id);
  }

  /** A view definition change is being sent on the connection (any connection without an id). */
  viewBusy(id?: string): boolean {
    return this.viewBusyId !== undefined && (id === undefined || this.viewBusyId === id);
  }

  /** A user or role change is being sent. */
  accessBusy(): boolean {
    return this.access.busy();
  }

  /** The connection of a tab is busy with work that a run must not cross. */
  runBlocked(connection: string): boolean {
    return (
      this.shell.busy(connection) ||
      this.restoring(connection) ||
      this.namespacePending(connection) ||
      this.viewBusy(connection) ||
      (this.deletion?.status === 'deleting' && this.deletion.id === connection)
    );
  }

  // ------------------------------------------------- database administration
  // The flows live in namespaceOperations.ts; these are the model's members.

  requestNamespace(id: string, command: NamespaceRequest['command'], database = '', collection = '', count?: number): void {
    namespaces.requestNamespace(this, { id, command, database, collection, ...(count === undefined ? {} : { count }) });
  }
  namespaceReason(id: string): string {
    return namespaces.namespaceReason(this, id);
  }
  namespaceValidation(operation: NamespaceOperation, database: string, collection: string, newName = ''): string {
    return namespaces.namespaceValidation(this, operation, database, collection, newName);
  }
  namespaceTargetCurrent(operation: NamespaceOperation): boolean {
    return namespaces.namespaceTargetCurrent(this, operation);
  }
  confirmNamespace(database: string, collection: string, confirmation: string, newName = ''): Promise<void> {
    return namespaces.confirmNamespace(this, database, collection, confirmation, newName);
  }
  requestView(request: ViewRequest): void {
    namespaces.requestView(this, request);
  }
  viewReason(id: string): string {
    return namespaces.viewReason(this, id);
  }
  viewChanged(sent: ViewRequest, outcome: ChangeOutcome): void {
    namespaces.viewChanged(this, sent, outcome);
  }

  /** Lists the outcome of a change that ended while the page was away, until it is dismissed. */
  keptOutcome(notice: KeptNotice): void {
    this.keptNotices.push(notice);
    this.changed(false, { concerns: ['work'] });
  }

  /** The user has read it: the back end may forget it. */
  dismissKeptOutcome(notice: KeptNotice): void {
    this.keptNotices = this.keptNotices.filter((entry) => entry !== notice);
    notice.confirm?.();
    this.changed(false, { concerns: ['work'] });
  }

  /** The changes earlier page loads sent that are still on their way. */
  keptInFlight(changes: ChangeInFlight[]): void {
    if (changes.length === 0 && this.changesInFlight.length === 0) return;
    this.changesInFlight = changes;
    this.changed(false, { concerns: ['work'] });
  }

  /** The new document is being checked or inserted. */
  insertBusy(): boolean {
    return this.insertion?.status === 'validating' || this.insertion?.status === 'inserting';
  }

  /** A delete is confirming or being sent. */
  deleteBusy(): boolean {
    return this.deletion?.status === 'confirming' || this.deletion?.status === 'deleting';
  }

  /**
   * Why a backup, a restore or a document transfer cannot start on the
   * connection now, or "". A draft whose save the server refused does not
   * hold them back: nothing of it was written, so the database is as loaded;
   * a draft with an unknown outcome, or one never sent, still does.
   */
  backupReason(id: string): string {
    const texts = BACKUP_REASON_TEXTS;
    if (this.viewRequest !== undefined || this.viewBusy()) return texts.viewDialog;
    if (this.insertion?.id === id) return texts.insertion;
    if (this.shell.busy(id)) return texts.shell;
    if (
      this.namespaceOperation !== undefined ||
      this.namespacePending(id) ||
      this.deleteBusy() ||
      this.editor !== undefined ||
      this.pendingClose !== undefined ||
      [...this.documentDrafts.values()].some((draft) => draft.id === id && !(draft.refused && draft.status === 'draft'))
    )
      return texts.pending;
    if (!this.session(id).connected) return texts.connect;
    return '';
  }

  /**
   * A job changed a collection: loaded results of it are marked stale, the
   * connection's runs stop and the explorer lists its namespaces again.
   */
  copyFinished(id: string, database: string, collection: string, message: string, label = 'Collection copy'): void {
    const runtime = this.session(id);
    for (const run of runtime.tabs.values()) this.cancel(run);
    const text = `${label} changed this collection. ${message} Loaded results are stale; rerun the query to refresh.`;
    for (const { tab } of this.tabs.connectionTabs(id)) {
      const run = runtime.tabs.get(tab.id);
      if (run && tab.database === database && tab.collection === collection) run.error = text;
    }
    this.forgetQueryFields(id, database, collection);
    runtime.namespaceRevision = (runtime.namespaceRevision ?? 0) + 1;
    this.changed(false, this.tabs.connectionScope(id, 'connections', 'fields'));
  }

  /**
   * A restore into `database` (only its `collection`, when one is named)
   * starts or ends. The back end ends the connection's query sessions, so
   * every run stops; results loaded from what the restore rewrites go, and
   * their tabs say why. Results of other collections stay.
   */
  refreshAfterRestore(id: string, database: string, collection: string | undefined, ended: boolean): void {
    this.forgetQueryFields(id, database, collection);
    const runtime = this.session(id);
    for (const run of runtime.tabs.values()) this.cancel(run);
    const namespace = collection === undefined ? database : `${database}.${collection}`;
    for (const { tab } of this.tabs.connectionTabs(id)) {
      const run = runtime.tabs.get(tab.id);
      if (!run || tab.database !== database || (collection !== undefined && tab.collection !== collection)) continue;
      if (!ended) run.error = restoreTexts.started(namespace);
      else if (run.result || run.error === restoreTexts.started(namespace)) run.error = restoreTexts.ended(namespace);
      else continue;
      delete run.result;
      delete run.status;
      delete run.draftStatus;
      delete run.serverEndedAt;
      delete run.recountedFrom;
      delete run.beyondPage;
      delete run.countChange;
      delete run.recheckingCount;
      delete run.edges;
      delete run.boundaryMove;
      run.expansion.clear();
      run.heights.clear();
    }
    runtime.namespaceRevision = (runtime.namespaceRevision ?? 0) + 1;
    this.changed(false, this.tabs.connectionScope(id, 'connections', 'fields'));
  }

  /** Why the application may not close now, or "" when nothing stands in the way. */
  exitBlocker(): string {
    const row = this.exitBlockers.first();
    return row === undefined ? '' : EXIT_BLOCKER_TEXTS[row];
  }

  /** The checks of what the workspace itself holds: relations, views, document edits, namespace changes. */
  private addOwnExitBlockers(): void {
    const add = (row: (typeof EXIT_BLOCKER_ROWS)[number], check: () => boolean) => this.exitBlockers.add(row, check);
    add('relationDraft', () => this.relationStore.draft);
    add('viewBusy', () => this.viewBusy());
    add('viewDialog', () => this.viewRequest !== undefined || this.viewNotices.length > 0);
    add('inserting', () => this.insertBusy());
    add('insertion', () => this.insertion !== undefined);
    add('changesInFlight', () => this.changesInFlight.length > 0);
    add('keptOutcomes', () => this.keptNotices.length > 0);
    add('drafts', () => this.documentDrafts.size > 0 || this.editor !== undefined);
    add(
      'pending',
      () =>
        this.namespaceOperation !== undefined ||
        this.namespaceNotices.length > 0 ||
        this.deleteNotices.length > 0 ||
        this.insertNotices.length > 0 ||
        (this.deletion !== undefined && this.deletion.status !== 'confirming'),
    );
  }

  // ------------------------------------------------------------------ runs
  // Kept by queryRuns.ts; these members hand over to it.

  /** Runs a query tab's query from its first page. */
  run(key: string, tabId: string, start?: StartRequest): Promise<void> {
    return this.runs.run(key, tabId, start);
  }

  /** Loads another page of the query that was run (not the edited text). */
  goToPage(key: string, tabId: string, action: PageAction): Promise<void> {
    return this.runs.goToPage(key, tabId, action);
  }

  /** Runs an aggregation tab's pipeline, whole or `through` its first stages. */
  runAggregation(key: string, tabId: string, through?: number): Promise<void> {
    return this.runs.runAggregation(key, tabId, through);
  }

  /** Stops a run without waiting for the back end; what it showed stays. */
  cancel(run: QueryRun): void {
    this.runs.cancel(run);
  }

  /** The user stops a tab's run. */
  stop(key: string, tabId: string): void {
    this.runs.stop(key, tabId);
  }

  /** Changes a tab's query text, sort, projection, limit or pipeline. */
  edit(key: string, tab: StoredTab, changes: TabQueryChanges): void {
    this.runs.edit(key, tab, changes);
  }

  /** Every run of the connection stops; save outcomes shown on them go. */
  cancelConnectionQueries(id: string): void {
    this.runs.cancelConnectionQueries(id);
  }

  /** A namespace change on the connection: every run stops, marked stale unless told otherwise. */
  stopNamespaceQueries(id: string, withMessage = true): void {
    this.runs.stopNamespaceQueries(id, withMessage);
  }

  // --------------------------------------------------------- document edits
  // The editing feature registers the flows (editing/documentEdits.ts); these
  // are the model's members.

  /** The document edits' flows over this model, once the editing feature has registered them. */
  documentEdits?: DocumentEditWork;
  private get edits(): DocumentEditWork {
    if (!this.documentEdits) throw new Error('Document editing is not registered with the workspace.');
    return this.documentEdits;
  }

  documentKey(id: string, database: string, collection: string, document: BsonValue): string | undefined {
    return this.edits.documentKey(id, database, collection, document);
  }
  documentDraft(id: string, database: string, collection: string, document: BsonValue): DocumentDraft | undefined {
    return this.edits.documentDraft(id, database, collection, document);
  }
  immediatePropertySave(id: string, database: string, collection: string, document: BsonValue): boolean {
    return this.edits.immediatePropertySave(id, database, collection, document);
  }
  setImmediatePropertySave(id: string, database: string, collection: string, document: BsonValue, value: boolean): void {
    this.edits.setImmediatePropertySave(id, database, collection, document, value);
  }
  documentEditReason(id: string, tab: StoredTab, document: BsonValue): string {
    return this.edits.documentEditReason(id, tab, document);
  }
  openDocumentEditor(id: string, tab: StoredTab, document: BsonValue, path: number[] = [], inline = false, rename = false): void {
    this.edits.openDocumentEditor(id, tab, document, path, inline, rename);
  }
  openPropertyRename(id: string, tab: StoredTab, document: BsonValue, path: number[]): void {
    this.edits.openPropertyRename(id, tab, document, path);
  }
  closeEditor(editor?: DocumentEditor): void {
    this.edits.closeEditor(editor);
  }
  beginInlineEdit(
    id: string,
    tab: StoredTab,
    document: BsonValue,
    path: number[],
    readRevision?: () => unknown,
  ): InlineEdit | undefined {
    return this.edits.beginInlineEdit(id, tab, document, path, readRevision);
  }
  reviewDraft(draft: DocumentDraft): void {
    this.edits.reviewDraft(draft);
  }
  stageDocument(editor: DocumentEditor, value: BsonValue): void {
    this.edits.stageDocument(editor, value);
  }
  discardDocument(key: string): void {
    this.edits.discardDocument(key);
  }
  saveDocument(key: string): Promise<boolean> {
    return this.edits.saveDocument(key);
  }
  cancelNamespace(draft: Pick<DocumentDraft, 'id' | 'database' | 'collection'>, saveStatus = 'saving'): void {
    this.edits.cancelNamespace(draft, saveStatus);
  }
  documentInsertReason(id: string, database: string, collection: string): string {
    return this.edits.documentInsertReason(id, database, collection);
  }
  documentDuplicateReason(id: string, tab: StoredTab, document: BsonValue): string {
    return this.edits.documentDuplicateReason(id, tab, document);
  }
  requestDocumentInsert(id: string, database: string, collection: string, duplicate?: { tab: StoredTab; document: BsonValue }): void {
    this.edits.requestDocumentInsert(id, database, collection, duplicate);
  }
  // -------------------------------------------------------- collection copies

  /** "Copy collection": the collection waits for a paste. */
  copyCollection(source: { id: string; database: string; collection: string }): void {
    this.collectionClipboard = { ...source };
    this.changed(false, { concerns: ['work'] });
    this.onCollectionCopied?.({ ...source });
  }

  insertionTargetCurrent(insertion: DocumentInsertion): boolean {
    return this.edits.insertionTargetCurrent(insertion);
  }
  closeDocumentInsert(): void {
    this.edits.closeDocumentInsert();
  }
  confirmDocumentInsert(): Promise<void> {
    return this.edits.confirmDocumentInsert();
  }
  documentDeleteReason(id: string, tab: StoredTab, document: BsonValue): string {
    return this.edits.documentDeleteReason(id, tab, document);
  }
  requestDocumentDelete(id: string, tab: StoredTab, document: BsonValue): void {
    this.edits.requestDocumentDelete(id, tab, document);
  }
  cancelDocumentDelete(): void {
    this.edits.cancelDocumentDelete();
  }
  confirmDocumentDelete(): Promise<void> {
    return this.edits.confirmDocumentDelete();
  }
  acknowledgeDeletion(sequence: number): void {
    this.edits.acknowledgeDeletion(sequence);
  }
  bulkPath(editor: DocumentEditor): { names: string[] } | { reason: string } {
    return this.edits.bulkPath(editor);
  }
  bulkUpdateReason(editor: DocumentEditor, scope: BulkScope): string {
    return this.edits.bulkUpdateReason(editor, scope);
  }
  countBulkUpdate(editor: DocumentEditor, scope: BulkScope): Promise<number | null> {
    return this.edits.countBulkUpdate(editor, scope);
  }
  countBulkRename(editor: DocumentEditor, scope: BulkScope, name: string): Promise<number | null> {
    return this.edits.countBulkRename(editor, scope, name);
  }
  applyBulkUpdate(editor: DocumentEditor, scope: BulkScope, value: BsonValue): Promise<BulkOperation> {
    return this.edits.applyBulkUpdate(editor, scope, value);
  }
  applyBulkRename(editor: DocumentEditor, scope: BulkScope, name: string): Promise<BulkOperation> {
    return this.edits.applyBulkRename(editor, scope, name);
  }
}
