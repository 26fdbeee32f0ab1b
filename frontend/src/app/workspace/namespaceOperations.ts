// The one namespace change in progress (create, drop or rename of a database
// or collection) and the view definition requests of the workspace model:
// why a change may not start, the request sent exactly once, and how the
// workspace follows an applied change. Nothing here is ever retried, and a
// reply that arrives after the connection moved to another target (reconnect,
// disconnect, removal, new connection string) changes nothing in the
// workspace. Operations, notices and view requests live in memory only.
import type { Settled } from '../changeOutcome';
import { changedNothing, nothingSent, notSentText, withServerWords, type ChangeOutcome, type ChangeStatus } from '../changeOutcome';
import type { ViewChangeRequest } from '../commandTypes';
import type { CommandClient } from '../bridge';
import type { BsonValue } from '../values/bsonValue';
import type { DialogRegistry } from '../dialogs/DialogRegistry';
import { withoutProtectionMarker } from '../protection/rules';
import { rewriteLegacyUuidCalls } from '../values/legacyUuid';
import type { NamespaceCommand, NamespaceRequest, ViewRequest } from './explorerRequests';
import type { ConnectionRuntime } from './runState';
import type { WorkspaceRecord } from './storedWorkspace';
import type { ChangeScope } from './workspaceChanges';
import type { QueryFields } from './queryFieldStore';
import type { QueryRuns } from './queryRuns';
import type { Relations } from './relationStore';
import type { ConnectionRuntimes } from './connectionRuntime';
import type { Tabs } from './tabStore';

// ------------------------------------------------------------------ texts

export const NAMESPACE_REASONS = {
  insertion: 'Finish the new document first.',
  shell: 'Stop the shell script before changing namespaces.',
  restore: 'Wait for the restore to finish or stop it first.',
  copy: 'Wait for the collection copy to finish.',
  connect: 'Connect before changing namespaces.',
  documents: 'Finish or discard document edits and close pending document dialogs on this connection first.',
} as const;

export const NAMESPACE_VALIDATION = {
  viewDialog: 'Finish the view definition dialog first.',
  jobs: 'Wait for background jobs on this connection to finish or stop them first.',
  tool: 'Finish the open database tool first.',
  renameName:
    'Use a non-system collection name without whitespace, control characters, $, or a leading/trailing dot (namespace at most 235 bytes).',
  databaseName: 'Use a database name of at most 63 bytes without whitespace, control characters, or any of / \\ . " $ * < > : | ?',
  sameName: 'Enter a different collection name.',
  required: 'Database and collection names are required; a new database requires an initial collection.',
  reserved:
    'Reserved admin, local and config databases and system.* collections cannot be changed here; they contain MongoDB internal data.',
} as const;

export const NAMESPACE_OUTCOME_TEXTS = {
  targetChanged: 'Connection target changed. No request sent. Close and reopen on the intended target.',
  serverRefused: 'No namespace change was applied. MongoDB refused it',
  notSent: 'Namespace change',
  serverSaid: 'MongoDB said',
  failed: 'The request failed; the change may have committed. No retry was sent.',
  previousTarget: 'Outcome belongs to the previous target. Reconcile there separately; the current workspace was not changed.',
  refreshFailed: 'Refresh could not reconcile this target. Reconnect to the intended target and inspect it separately.',
} as const;

export const VIEW_REASONS = {
  busy: 'Finish the current database operation first.',
  jobs: 'Wait for background jobs on this connection to finish.',
} as const;

// ------------------------------------------------------------------ types

export type NamespaceStatus = 'confirming' | 'pending' | ChangeStatus;

/** The namespace operation: at most one exists in the whole application. */
export interface NamespaceOperation {
  id: string;
  command: NamespaceCommand;
  database: string;
  collection: string;
  /** Database drops: the collections of the explorer's last listing. */
  count?: number;
  targetRevision: number;
  generation: number;
  status: NamespaceStatus;
  error?: string;
  /** A rename's new name, once sent. */
  newName?: string;
  refreshed?: boolean;
}

/** The command wrappers of the namespace and view changes. */
export interface NamespaceApi {
  (command: NamespaceCommand, args: Record<string, string>): Promise<ChangeOutcome>;
}

export interface ViewApi {
  names(id: string, database: string): Promise<string[]>;
  get(request: { id: string; database: string; name: string }): Promise<BsonValue>;
  change(request: ViewChangeRequest): Promise<ChangeOutcome>;
}

export function namespaceApi(client: CommandClient): NamespaceApi {
  return (command, args) =>
    // Each command checks its own keys; the table gives them all one answer type.
    (client.call as unknown as (name: string, args: object) => Promise<ChangeOutcome>)(command, args);
}

export function viewApi(client: CommandClient): ViewApi {
  return {
    names: (id, database) => client.call('list_view_names', { id, database }),
    get: (request) => client.call('get_view', { id: request.id, database: request.database, name: request.name }),
    change: (request) =>
      client.call('change_view', {
        request: {
          ...request,
          pipeline: rewriteLegacyUuidCalls(request.pipeline),
          collation: rewriteLegacyUuidCalls(request.collation),
        },
      }),
  };
}

// -------------------------------------------------------------- derived

export const isDrop = (command: NamespaceCommand) => command.startsWith('drop_');
export const isRename = (command: NamespaceCommand) => command === 'rename_collection';
export const isDatabaseCommand = (command: NamespaceCommand) => command.endsWith('database');

/** The database for database commands, else database.collection. */
export const namespaceTargetText = (operation: Pick<NamespaceOperation, 'command' | 'database' | 'collection'>) =>
  isDatabaseCommand(operation.command) ? operation.database : `${operation.database}.${operation.collection}`;

/** An outcome that may or may not have changed the server. */
export const namespaceUncertain = (operation: NamespaceOperation) =>
  operation.status === 'unknown' ||
  operation.status === 'conflict' ||
  (operation.status === 'applied' && operation.error !== undefined && operation.error !== '');

const reservedDatabase = (database: string) => ['admin', 'local', 'config'].includes(database.toLowerCase());
const systemCollection = (collection: string) => collection.toLowerCase().startsWith('system.');
const utf8Length = (text: string) => new TextEncoder().encode(text).length;

/** A database name a create may use: the server's characters and byte limit. */
export function databaseNameValid(database: string): boolean {
  return (
    database !== '' &&
    // White space, C0 controls, DEL and the characters no database name may hold.
    !/[\s\u0000-\u001f\u007f/\\."$*<>:|?]/u.test(database) &&
    utf8Length(database) <= 63
  );
}

/** A collection name a rename or a create may use within the database. */
export function renameNameValid(database: string, name: string): boolean {
  return (
    name !== '' &&
    !systemCollection(name) &&
    !name.startsWith('.') &&
    !name.endsWith('.') &&
    // White space, C0 controls, DEL and the dollar sign.
    !/[\s\u0000-\u001f\u007f$]/u.test(name) &&
    utf8Length(`${database}.${name}`) <= 235
  );
}

// ------------------------------------------------------------------- host

/** What the namespace and view flows read and change of the workspace model. */
export interface NamespaceHost extends Pick<QueryFields, 'forgetQueryFields'>, Pick<QueryRuns, 'stopNamespaceQueries'> {
  namespaceOperation?: NamespaceOperation;
  viewRequest?: ViewRequest;
  readonly namespaceNotices: NamespaceOperation[];
  readonly targetRevisions: ReadonlyMap<string, number>;
  readonly namespaceApi: NamespaceApi;
  readonly listDatabasesApi: (id: string) => Promise<string[]>;
  readonly listCollectionsApi: (id: string, database: string) => Promise<string[]>;
  readonly writeProtectionReason: (id: string, database: string, collection?: string) => string;
  readonly onCollectionRenamed?: (change: { id: string; database: string; collection: string; newName: string }) => void;
  lastCollectionRename?: { id: string; database: string; collection: string; newName: string };
  session(id: string): ConnectionRuntime;
  workspace(key: string): WorkspaceRecord | undefined;
  readonly tabs: Pick<Tabs, 'connectionTabs' | 'close' | 'connectionScope'>;
  changed(persist?: boolean, scope?: ChangeScope): void;
  readonly relationStore: Pick<Relations, 'forgetRelations' | 'renameRelations'>;
  readonly connectionStore: Pick<ConnectionRuntimes, 'viewNamesOf' | 'setViewNames'>;
  // What may hold a namespace change back.
  readonly shell: { busy(id?: string): boolean };
  readonly jobs: { touches(id: string, kind?: 'copy'): boolean };
  restoring(id: string): boolean;
  viewBusy(id?: string): boolean;
  deleteBusy(): boolean;
  accessBusy(): boolean;
  readonly insertion?: { id: string };
  readonly editor?: { id: string };
  readonly deletion?: { id: string };
  readonly documentDrafts: ReadonlyMap<string, { id: string }>;
  readonly pendingClose?: unknown;
  readonly dialogs: Pick<DialogRegistry, 'isOpen'>;
  readonly collectionClipboard?: { id: string; database: string; collection: string };
}

// --------------------------------------------------------------- requests

/** A namespace operation on the connection's current target. */
export function namespaceOperation(m: NamespaceHost, request: NamespaceRequest, status: NamespaceStatus): NamespaceOperation {
  return {
    id: request.id,
    command: request.command,
    database: request.database ?? '',
    collection: request.collection ?? '',
    ...(request.count === undefined ? {} : { count: request.count }),
    status,
    targetRevision: m.targetRevisions.get(request.id) ?? 0,
    generation: m.session(request.id).generation,
  };
}

/** Opens a namespace operation unless one is open (on any connection). */
export function requestNamespace(m: NamespaceHost, request: NamespaceRequest): void {
  if (m.namespaceOperation !== undefined) return;
  m.namespaceOperation = namespaceOperation(m, request, 'confirming');
  m.changed(false, { concerns: ['work'] });
}

/** Opens the view dialog unless a view request or a namespace operation is open. */
export function requestView(m: NamespaceHost, request: ViewRequest): void {
  if (m.viewRequest !== undefined || m.namespaceOperation !== undefined) return;
  m.viewRequest = { ...request };
  m.changed(false, { concerns: ['work'] });
}

// ---------------------------------------------------------------- guards

/** Why no namespace change may start on the connection now, or "". */
export function namespaceReason(m: NamespaceHost, id: string): string {
  const texts = NAMESPACE_REASONS;
  if (m.insertion?.id === id) return texts.insertion;
  if (m.shell.busy(id)) return texts.shell;
  if (m.restoring(id)) return texts.restore;
  if (m.jobs.touches(id, 'copy')) return texts.copy;
  if (!m.session(id).connected) return texts.connect;
  if (
    m.editor?.id === id ||
    [...m.documentDrafts.values()].some((draft) => draft.id === id) ||
    (m.deleteBusy() && m.deletion?.id === id) ||
    m.pendingClose !== undefined
  )
    return texts.documents;
  return '';
}

/** Why this request may not be sent, or "". */
export function namespaceValidation(
  m: NamespaceHost,
  operation: Pick<NamespaceOperation, 'id' | 'command'>,
  database: string,
  collection: string,
  newName = '',
): string {
  const texts = NAMESPACE_VALIDATION;
  const { id, command } = operation;
  if (m.viewRequest !== undefined) return texts.viewDialog;
  if (isRename(command)) {
    if (m.jobs.touches(id)) return texts.jobs;
    if (
      m.dialogs.isOpen('indexes') ||
      m.dialogs.isOpen('statistics') ||
      m.dialogs.isOpen('paste') ||
      m.dialogs.isOpen('backup') ||
      m.dialogs.isOpen('transfer') ||
      m.accessBusy()
    )
      return texts.tool;
    if (!renameNameValid(database, collection) || !renameNameValid(database, newName)) return texts.renameName;
    if (newName === collection) return texts.sameName;
  }
  if (database.trim() === '' || (command !== 'drop_database' && collection.trim() === '')) return texts.required;
  if (reservedDatabase(database) || systemCollection(collection)) return texts.reserved;
  if (command.startsWith('create_')) {
    if (command === 'create_database' && !databaseNameValid(database)) return texts.databaseName;
    if (!renameNameValid(database, collection)) return texts.renameName;
  }
  const database_ = isDatabaseCommand(command);
  const protection =
    m.writeProtectionReason(id, database, database_ ? undefined : collection) ||
    (isRename(command) ? m.writeProtectionReason(id, database, newName) : '');
  if (protection !== '') return protection;
  return namespaceReason(m, id);
}

/** The operation still belongs to the connection's current target and session. */
export function namespaceTargetCurrent(m: NamespaceHost, operation: NamespaceOperation): boolean {
  return (
    operation.targetRevision === (m.targetRevisions.get(operation.id) ?? 0) &&
    operation.generation === m.session(operation.id).generation &&
    m.workspace(operation.id) !== undefined
  );
}

/** A namespace change is being sent (on the connection, or on any without an id). */
export function namespacePending(m: NamespaceHost, id?: string): boolean {
  const operation = m.namespaceOperation;
  return m.viewBusy(id) || (operation?.status === 'pending' && (id === undefined || operation.id === id));
}

/** Why no view change may start on the connection now, or "". */
export function viewReason(m: NamespaceHost, id: string): string {
  if (m.namespaceOperation !== undefined || m.viewBusy() || m.dialogs.isOpen('indexes') || m.accessBusy()) return VIEW_REASONS.busy;
  if (m.jobs.touches(id)) return VIEW_REASONS.jobs;
  return namespaceReason(m, id);
}

// ------------------------------------------------------------ the request

/** The first letter in upper case: the back end's reasons may start in lower case. */
const capitalized = (text: string) => text.charAt(0).toUpperCase() + text.slice(1);

/**
 * What a namespace change's answer adds to "Namespace outcome: …": why it was
 * blocked or not sent, the server's refusal in its own words, or what the
 * server said with a conflict or an unknown outcome; "" when nothing.
 */
export function namespaceOutcomeText(reply: ChangeOutcome): string {
  switch (reply.status) {
    case 'blocked':
    case 'not_sent':
      return notSentText(NAMESPACE_OUTCOME_TEXTS.notSent, {
        ...reply,
        message: capitalized(withoutProtectionMarker(reply.message ?? '')),
      });
    case 'rejected':
      return withServerWords(NAMESPACE_OUTCOME_TEXTS.serverRefused, reply);
    case 'conflict':
    case 'unknown':
      return reply.code === undefined ? '' : withServerWords(NAMESPACE_OUTCOME_TEXTS.serverSaid, reply);
    default:
      return '';
  }
}

/** Sends the open operation's request once and records its outcome. */
export async function confirmNamespace(
  m: NamespaceHost,
  database: string,
  collection: string,
  confirmation: string,
  newName = '',
): Promise<void> {
  const operation = m.namespaceOperation;
  if (operation?.status !== 'confirming') return;
  const { id, command } = operation;
  if (isDrop(command) || isRename(command)) ({ database, collection } = operation);
  const validation = namespaceValidation(m, operation, database, collection, newName);
  if (!namespaceTargetCurrent(m, operation) || validation !== '') {
    operation.status = 'blocked';
    operation.error = validation || NAMESPACE_OUTCOME_TEXTS.targetChanged;
    m.changed(false, { concerns: ['work'] });
    return;
  }
  if (isDrop(command) && confirmation !== namespaceTargetText({ command, database, collection })) return;
  operation.database = database;
  operation.collection = collection;
  operation.status = 'pending';
  if (isRename(command)) operation.newName = newName;
  // The connection's runs go on while the change is on its way: only an
  // answer that it may have run stops them (a refused change leaves them).
  m.changed(false, { concerns: ['work'] });

  const args: Record<string, string> = { id, database };
  if (command !== 'drop_database') args.collection = collection;
  if (isDrop(command)) args.confirmation = confirmation;
  if (isRename(command)) args.newName = newName;
  try {
    settleNamespace(operation, { ok: true, value: await m.namespaceApi(command, args) });
  } catch (failure) {
    settleNamespace(operation, { ok: false, failure });
  }
  if (!namespaceTargetCurrent(m, operation)) {
    operation.error = NAMESPACE_OUTCOME_TEXTS.previousTarget;
    m.changed(false, { concerns: ['work'] });
  } else namespaceLanded(m, operation);
}

/** A namespace change's status and words from its answer, or from the failure of its call. */
export function settleNamespace(operation: NamespaceOperation, answer: Settled<ChangeOutcome>): void {
  if (!answer.ok) {
    // Every refusal is an outcome: a failed call is the bridge's, and the
    // change may have been sent.
    operation.status = 'unknown';
    operation.error = NAMESPACE_OUTCOME_TEXTS.failed;
    return;
  }
  operation.status = answer.value.status;
  const said = namespaceOutcomeText(answer.value);
  if (said !== '') operation.error = said;
}

/**
 * Whether a namespace or view change may have run, so that the connection's
 * loaded results may no longer match the server. A conflict here changed
 * nothing: it is found before sending, or it is the server's refusal by its
 * code (the namespace missing or already there).
 */
const namespaceMayHaveRun = (outcome: Pick<ChangeOutcome, 'status'>) => !changedNothing(outcome) && outcome.status !== 'conflict';

/**
 * What a settled namespace change does to the workspace of its (current)
 * target: an applied one renames or forgets what it named, and one that may
 * have run stops the connection's queries and marks their results.
 */
export function namespaceLanded(m: NamespaceHost, operation: NamespaceOperation): void {
  const { id, status } = operation;
  if (status === 'confirming' || status === 'pending') return;
  if (status === 'applied') applyNamespaceChange(m, operation);
  if (nothingSent({ status })) {
    m.changed(false, { concerns: ['work'] });
    return;
  }
  if (namespaceMayHaveRun({ status })) m.stopNamespaceQueries(id);
  const runtime = m.session(id);
  runtime.namespaceRevision = (runtime.namespaceRevision ?? 0) + 1;
  m.changed(true, m.tabs.connectionScope(id, 'layout', 'connections', 'fields', 'work'));
}

/** Brings the connection's workspace in line with an applied rename or drop. */
function applyNamespaceChange(m: NamespaceHost, operation: NamespaceOperation): void {
  const { id, command, database, collection } = operation;
  const record = m.workspace(id);
  if (isRename(command)) {
    const newName = operation.newName ?? '';
    m.relationStore.renameRelations(id, database, collection, newName);
    m.forgetQueryFields(id, database, collection);
    m.forgetQueryFields(id, database, newName);
    for (const { tab } of m.tabs.connectionTabs(id)) {
      if (tab.kind === 'shell' || tab.database !== database || tab.collection !== collection) continue;
      tab.collection = newName;
      if (tab.kind === 'aggregation' && tab.title === `${collection} · Aggregation`) tab.title = `${newName} · Aggregation`;
    }
    if (record?.collectionSettings) {
      record.collectionSettings = record.collectionSettings.filter(
        (entry) => !(entry.database === database && entry.collection === newName),
      );
      for (const entry of record.collectionSettings)
        if (entry.database === database && entry.collection === collection) entry.collection = newName;
    }
    if (record && record.database === database && record.collection === collection) record.collection = newName;
    const clipboard = m.collectionClipboard;
    if (clipboard?.id === id && clipboard.database === database && clipboard.collection === collection) clipboard.collection = newName;
    m.lastCollectionRename = { id, database, collection, newName };
    m.onCollectionRenamed?.({ id, database, collection, newName });
    return;
  }
  if (!isDrop(command)) return;
  const dropped = command === 'drop_collection' ? collection : undefined;
  forgetNamespace(m, id, database, dropped);
  if (record?.expandedDatabases) record.expandedDatabases = record.expandedDatabases.filter((name) => name !== database);
}

/**
 * A dropped database, collection or view: relations, field caches, tabs,
 * settings and the selection that named it go.
 */
function forgetNamespace(m: NamespaceHost, id: string, database: string, collection?: string): void {
  const hit = (db: string, coll: string) => db === database && (collection === undefined || coll === collection);
  m.relationStore.forgetRelations(id, database, collection);
  m.forgetQueryFields(id, database, collection);
  for (const { key, tab } of m.tabs.connectionTabs(id))
    if (tab.kind !== 'shell' && hit(tab.database, tab.collection)) m.tabs.close(key, tab.id, true);
  const record = m.workspace(id);
  if (!record) return;
  if (record.collectionSettings)
    record.collectionSettings = record.collectionSettings.filter((entry) => !hit(entry.database, entry.collection));
  if (hit(record.database, record.collection)) {
    if (collection === undefined) record.database = '';
    record.collection = '';
  }
}

// ------------------------------------------------------- the dialog's part

/**
 * The dialog's Refresh: lists the databases, and the database's collections
 * when it is listed. Answers "" when the target was reconciled, else the
 * refresh failure text; a generation that moved meanwhile counts as failed.
 */
export async function refreshNamespace(m: NamespaceHost, operation: NamespaceOperation): Promise<string> {
  const { id, database } = operation;
  const generation = m.session(id).generation;
  try {
    const names = await m.listDatabasesApi(id);
    if (names.includes(database)) await m.listCollectionsApi(id, database);
  } catch {
    return NAMESPACE_OUTCOME_TEXTS.refreshFailed;
  }
  if (m.session(id).generation !== generation) return NAMESPACE_OUTCOME_TEXTS.refreshFailed;
  operation.refreshed = true;
  const runtime = m.session(id);
  runtime.namespaceRevision = (runtime.namespaceRevision ?? 0) + 1;
  m.changed(false, { concerns: ['connections', 'work'] });
  return '';
}

/** Whether the namespace dialog may close now. */
export function namespaceMayClose(
  operation: NamespaceOperation,
  dialog: { refreshing: boolean; acknowledged: boolean; refreshFailed: boolean },
): boolean {
  if (operation.status === 'pending' || dialog.refreshing) return false;
  if (!namespaceUncertain(operation)) return true;
  return dialog.acknowledged && (operation.refreshed === true || dialog.refreshFailed);
}

/** Closing the dialog: an uncertain outcome whose refresh failed stays as a notice. */
export function leaveNamespaceNotice(m: NamespaceHost, operation: NamespaceOperation, refreshFailed: boolean): void {
  if (namespaceUncertain(operation) && refreshFailed) m.namespaceNotices.push({ ...operation });
}

// ------------------------------------------------------------------ views

/** What an applied, conflicting or unknown view change means for the workspace. */
export function viewChanged(m: NamespaceHost, sent: ViewRequest, outcome: ChangeOutcome): void {
  if (changedNothing(outcome)) return;
  const { id, database, name } = sent;
  if (namespaceMayHaveRun(outcome)) m.stopNamespaceQueries(id);
  m.forgetQueryFields(id);
  if (outcome.status === 'applied') {
    const names = m.connectionStore.viewNamesOf(id, database).filter((known) => known !== name);
    if (sent.action !== 'drop') names.push(name);
    m.connectionStore.setViewNames(id, database, names);
    if (sent.action === 'drop') forgetNamespace(m, id, database, name);
  }
  const runtime = m.session(id);
  runtime.namespaceRevision = (runtime.namespaceRevision ?? 0) + 1;
  m.changed(true, m.tabs.connectionScope(id, 'layout', 'connections', 'fields', 'work'));
}
