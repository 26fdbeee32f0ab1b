// What each command takes beyond plain values and what it answers, in the JSON
// forms the back end reads and writes. The command names and argument keys
// come from commandTable.ts (written from the back end's table); this file
// adds the record types of arguments and the answer of every command.
//
// A command whose back-end module has not landed yet answers "Command … not
// found" today; its record types below are `Pending` placeholders until that
// module defines them, while its names and keys are already checked.
import type { ChangeOutcome, ChangeStatus } from './changeOutcome';
import type { CommandArgumentTable } from './commandTable';
import type { DiagnosticEvent, ErrorType } from './diagnostics/diagnosticTypes';
import type { ThemeFiles } from './theme/themeFiles';
import type { BsonValue } from './values/bsonValue';

/** The shape of a type whose back-end module has not landed yet. */
export type Pending = unknown;

/**
 * A channel passed as an argument (bridge.ts's `Channel`): it crosses as its
 * id, and the back end's messages of type `T` arrive on it.
 */
// eslint-disable-next-line @typescript-eslint/no-unused-vars -- T names what the channel carries
export interface ChannelArgument<T> {
  readonly id: number;
  close(): void;
  toJSON(): string;
}

// ------------------------------------------------------------ value model

// The tagged value every command uses for documents and values.
export type { BsonField, BsonValue, DateValue } from './values/bsonValue';

/** A failed aggregation read. */
export interface Diagnostic {
  kind: 'aggregation';
  category:
    | 'permission'
    | 'authentication'
    | 'timeout'
    | 'expression'
    | 'unsupported'
    | 'resource'
    | 'namespace'
    | 'session'
    | 'connection'
    | 'server';
  code?: number;
  codeName?: string;
  message: string;
  messageTruncated: boolean;
  stages: string[];
  phase: 'start' | 'batch';
}

/** The failure value of `start_aggregation` and `next_query_batch`. */
export type QueryFailure = Diagnostic | string;

// ---------------------------------------- connection store and protection

export interface Scope {
  id: string;
  database?: string | null;
  collection?: string | null;
}

export interface Protection {
  connection: boolean;
  databases: string[];
  databasePatterns?: string[];
}

export interface ConnectionDraft {
  name: string;
  uri: string;
}

export interface ConnectionUpdateDraft {
  name: string;
  /** Absent or null keeps the saved connection string. */
  uri?: string | null;
}

export interface ConnectionAppearance {
  color?: string | null;
}

export interface ConnectionUriInfo {
  database: string | null;
  hosts: string[];
  usesTls: boolean;
}

export interface ConnectionSummary {
  id: string;
  /** Cut to 200 characters and "…" when the saved name is longer (`nameCut`). */
  name: string;
  uriInfo: ConnectionUriInfo;
  color?: string;
  nameCut?: true;
}

export interface WriteProtectionStatus {
  /** By connection id. */
  protections: Record<string, Required<Protection>>;
  allowances: { id: string; scope: Required<Scope>; expiresAt: number }[];
  databaseMatches: { id: string; database: string; protected: boolean }[];
}

// --------------------------------------------------- connection lifecycle

export interface ConnectionState {
  id: string;
  connected: boolean;
}

export interface ServerInfo {
  version: string | null;
  topology: 'standalone' | 'replicaSet' | 'sharded';
  setName: string | null;
}

export interface ReplicaMember {
  name: string;
  selfMember: boolean;
  health: boolean | null;
  state: number | null;
  stateName: string | null;
  hidden: boolean | null;
  uptimeSeconds: string | null;
  pingMs: string | null;
  optimeDate: string | null;
  lagSeconds: number | null;
  lastHeartbeat: string | null;
  lastHeartbeatReceived: string | null;
  heartbeatMessage: string | null;
  syncSource: string | null;
  electionDate: string | null;
}

export interface ReplicaSetStatus {
  setName: string;
  serverTime: string | null;
  term: string | null;
  members: ReplicaMember[];
}

// --------------------------------------------------------- query sessions

export interface QueryDefinition {
  filter: string;
  sort: string;
  projection: string;
  limit: number;
}

export interface QueryBatch {
  queryId: string;
  documents: BsonValue[];
  hasMore: boolean;
  /** Present when the batch stopped at the session's result budget. */
  stopReason?: 'byteLimit';
  /** On the batch that completes a find's page: at least one more document matches after it. */
  beyondPage?: true;
  /**
   * Asked for with the boundary "before", on a find's first batch: the
   * document just before the page ({_id} alone when it has one), or null
   * when none stands there.
   */
  before?: BsonValue | null;
  /** Asked for with the boundary "after", beside `beyondPage`: the document just after the page, named as `before`. */
  after?: BsonValue;
}

export interface QueryCount {
  /** Null when the count ran out of time. */
  count: number | null;
}

export interface QueryDocumentsResult {
  documents: BsonValue[];
  hasMore: boolean;
}

// -------------------------------------------------------- document editing

/**
 * The answer of a bulk set or rename: the server's own counts once it
 * acknowledged the write; otherwise what it came to ("unknown" when it may
 * have been applied in part, with the server's words when it answered).
 */
export type BulkUpdateResult =
  | (ChangeOutcome & { status: 'applied'; matched: number; modified: number })
  | (ChangeOutcome & { status: Exclude<ChangeStatus, 'applied'> });

/**
 * A save or delete matches only the document as it was read: "conflict" when
 * it changed; "rejected" when the server refused the write outright (nothing
 * ran), with the server's code and words; "not_sent" when it never left.
 */
export type SaveDocumentResult = ChangeOutcome;

export type DeleteDocumentResult = ChangeOutcome;

/** "applied" and "unknown" name the _id the document carried, so the user can look for it. */
export type InsertDocumentResult =
  | (ChangeOutcome & { status: 'applied' | 'unknown'; insertedId: BsonValue })
  | (ChangeOutcome & { status: Exclude<ChangeStatus, 'applied' | 'unknown'> });

// ------------------------------------------------ database administration

/*
 * The namespace, view, index and access changes answer a ChangeOutcome
 * (changeOutcome.ts). Namespace and view changes: "blocked" when a running
 * job holds the namespace (or, for views and users and roles, write
 * protection stopped it), "not_sent" with the reason when nothing was sent.
 * Index changes also answer "partial" (a rebuild that got part of the way),
 * and their applied, partial, unknown and conflict answers carry the
 * sentence to show in "message".
 */
/** The argument of change_view: texts as the user typed them. */
export interface ViewChangeRequest {
  id: string;
  database: string;
  name: string;
  action: 'create' | 'update' | 'drop';
  source: string;
  pipeline: string;
  collation: string;
  /** The definition as get_view answered it; required for update and drop. */
  expected?: BsonValue | null;
}

/** One step of a field path: a field by its exact name, or every element of an array. */
export type SchemaSegment = { type: 'field'; name: string } | { type: 'element' };

/** The lengths of the arrays seen at one path. */
export interface ArrayLengths {
  count: number;
  min: number;
  max: number;
  total: number;
}

/** One analysed field path; element paths have no missing-key measure. */
export interface SchemaField {
  path: SchemaSegment[];
  documents: number;
  occurrences: number;
  types: Record<string, number>;
  parentObjects: number | null;
  missing: number | null;
  arrays: ArrayLengths | null;
}

/** The answer of analyze_schema; a budget ends the sample early and names itself. */
export interface SchemaAnalysis {
  requested: number;
  sampled: number;
  bytes: number;
  stopReason: 'sampleLimit' | 'exhausted' | 'byteLimit' | 'nodeLimit' | 'fieldLimit' | 'pathLimit';
  depthLimited: boolean;
  fields: SchemaField[];
}

/** One index's size, as decimal text. */
export interface IndexSize {
  name: string;
  size: string | null;
}

/** One shard's storage statistics; counts and sizes as decimal text of whole numbers. */
export interface StorageStatistics {
  shard: string | null;
  host: string | null;
  localTime: string | null;
  count: string | null;
  size: string | null;
  storageSize: string | null;
  freeStorageSize: string | null;
  totalIndexSize: string | null;
  totalSize: string | null;
  nindexes: string | null;
  capped: boolean | null;
  timeseries: boolean;
  indexes: IndexSize[] | null;
}

/** The answer of collection_statistics: the rows in server order. */
export interface CollectionStatistics {
  rows: StorageStatistics[];
}

/** The kind of one index key, in the editor's order. */
export type IndexKind = 'asc' | 'desc' | 'text' | '2dsphere' | '2d' | 'hashed';

export interface IndexKey {
  /** A dotted property path. */
  field: string;
  kind: IndexKind;
}

/**
 * The index editor's description of one index. The three source texts are
 * query expressions; blank means none. An empty name takes the default name.
 */
export interface IndexDefinition {
  name: string;
  keys: IndexKey[];
  unique: boolean;
  sparse: boolean;
  hidden: boolean;
  background: boolean;
  /** Whole seconds; null or absent for no expiry. */
  expireAfterSeconds?: number | null;
  partialFilter: string;
  collation: string;
  options: string;
}

/** One listed index: its stored definition, build state, size and usage. */
export interface IndexInfo {
  name: string;
  spec: BsonValue;
  building: boolean;
  /** Bytes on disk; null when the statistics did not answer. */
  size: number | null;
  /** Operations that used the index; null when not available. */
  accesses: number | null;
  /** RFC 3339 time from which `accesses` counts. */
  accessesSince: string | null;
}

/** Whether an access command reads or changes users or custom roles. */
export type AccessKind = 'user' | 'role';

/**
 * The user and role editor's input for one change. `definition` is the
 * query-expression source of the options document (ignored by a drop); the
 * password is sent only in the command and never repeated in an answer.
 */
export interface AccessEdit {
  kind: AccessKind;
  action: 'create' | 'update' | 'drop';
  name: string;
  definition: string;
  password?: string | null;
}

// ------------------------------------------------------ background jobs

/** A job's status word: "starting" and "running" are active, the others final. */
export type JobState = 'starting' | 'running' | 'completed' | 'failed' | 'cancelled';

export type TransferFormat = 'json' | 'jsonLines' | 'csv' | 'xlsx';
export type TransferDirection = 'import' | 'export';

/** A pipeline export: its text and how many leading stages run (null: all). */
export interface AggregationExport {
  pipeline: string;
  through?: number | null;
}

/** The argument of start_document_transfer; the job id is made here. */
export interface TransferRequest {
  jobId: string;
  id: string;
  database: string;
  collection: string;
  direction: TransferDirection;
  format: TransferFormat;
  path: string;
  typedCsv: boolean;
  legacyUuidRepresentation?: 'csharp' | 'java' | 'python';
  columns: string[];
  filter: string;
  sort: string;
  projection: string;
  aggregation?: AggregationExport | null;
}

export interface TransferStatus {
  jobId: string;
  connectionId: string;
  database: string;
  collection: string;
  direction: TransferDirection;
  format: TransferFormat;
  /** The path as the request gave it. */
  path: string;
  status: JobState;
  message: string;
  elapsedSeconds: number;
  /** Written (export) or confirmed inserted (import) so far. */
  documents: number;
  targetChanged: boolean;
  /** What the import's batch that ended it came to, when a batch ended it. */
  outcome?: ChangeOutcome;
}

/** The argument of start_backup; the back end makes the job id. */
export interface BackupRequest {
  id: string;
  direction: 'export' | 'import';
  format: 'directory' | 'archive';
  path: string;
  database: string;
  collection?: string | null;
  collections?: string[];
  destinationDatabase?: string | null;
  destinationCollection?: string | null;
  destination?: 'existing' | 'new' | null;
  drop: boolean;
  confirmation: string;
  gzip: boolean;
  executable: string;
}

export interface BackupStatus {
  jobId: string;
  connectionId: string;
  direction: 'export' | 'import';
  sourceNamespace: string;
  destinationNamespace: string | null;
  path: string;
  status: JobState;
  message: string;
  elapsedSeconds: number;
  exitCode: number | null;
}

export type CopyMode = 'new' | 'replace' | 'append';
export type OnDuplicate = 'overwrite' | 'skip' | 'newId';

/** The argument of start_collection_copy; the back end makes the job id. */
export interface CopyRequest {
  sourceId: string;
  sourceDatabase: string;
  sourceCollection: string;
  targetId: string;
  targetDatabase: string;
  targetCollection: string;
  mode: CopyMode;
  onDuplicate?: OnDuplicate | null;
}

export interface CopyCounts {
  read: number;
  inserted: number;
  overwritten: number;
  skipped: number;
  rekeyed: number;
}

export interface CopyStatus {
  jobId: string;
  sourceId: string;
  targetId: string;
  sourceNamespace: string;
  targetNamespace: string;
  mode: CopyMode;
  onDuplicate: OnDuplicate | null;
  status: JobState;
  message: string;
  elapsedSeconds: number;
  estimatedTotal: number | null;
  counts: CopyCounts;
  targetChanged: boolean;
  /** Present when write protection stopped the copy, at its start or later: "blocked" with protection's words. */
  outcome?: ChangeOutcome;
}

// ---------------------------------------------------- interactive shell

/** One run of the MongoDB Shell as `start_shell` takes it; exactly these members. */
export interface ShellRequest {
  /** Chosen by the page: a random version-4 UUID. */
  requestId: string;
  id: string;
  database: string;
  /** A replica-set member's host and port; null for automatic routing. */
  member: string | null;
  script: string;
  executable: string;
  /** The persistent id of the shell tab the run starts from, as the workspace keeps it; null when no tab starts it. */
  tabId: string | null;
}

export type ShellRunStatus = 'running' | 'finished' | 'error' | 'cancelled';

/** A piece of a run's output: redacted text, or documents a script command returned. */
export type ShellSegment =
  { kind: 'text'; text: string } | { kind: 'documents'; documents: BsonValue[]; single: boolean; more: boolean };

/** The answer of `start_shell` and `shell_status`; the output is complete once the run has ended. */
export interface ShellStatus {
  requestId: string;
  status: ShellRunStatus;
  output: string;
  message: string;
  exitCode: number | null;
  /** Present only when the output holds documents. */
  segments?: ShellSegment[];
  /** Present (true) once the shell process started: only then may the script have sent commands. */
  processStarted?: true;
  /** The tab the run was started from; present when its request named one. */
  tabId?: string;
}

/** The answer of `shell_status` without a request id: the latest run, with where its request said it works and the script that ran. */
export interface CurrentShellRun extends ShellStatus {
  connectionId: string;
  database: string;
  member: string | null;
  script: string;
  /** Present (true) once a page read the run's end by its id: that page told it. */
  endRead?: true;
}

export interface ShellMember {
  host: string;
  role: 'primary' | 'secondary';
}

/** The answer of `shell_targets`: no set name and no members outside a replica set. */
export interface ShellTargets {
  setName: string | null;
  members: ShellMember[];
}

// ------------------------------------------------- application services

export interface ApplicationInfo {
  name: string;
  platform: string;
  version: string;
  /** What this copy could not do at its start for later starts, each a sentence for the user. */
  startWarnings: string[];
}

/** The answer of check_for_update. */
export type UpdateCheck =
  | { status: 'unsupported' }
  | { status: 'managed'; packageFormat: 'deb' | 'rpm' }
  | { status: 'current' }
  | { status: 'available'; version: string; currentVersion: string; notes: string | null; date: string | null };

/** One message of download_update's progress channel: bytes so far, and the announced length. */
export interface DownloadProgress {
  downloaded: number;
  total: number | null;
}

/** The changes whose outcome outlives their page: every change but an access change, which carries passwords. */
export type KeptCommand = Exclude<ChangeCommand, 'change_access'>;

/** One outcome the back end kept until a page confirms it (kept_outcomes): the call that asked, the page load that sent it, and its answer. */
export interface KeptOutcome {
  id: string;
  command: KeptCommand;
  page: string;
  args: Record<string, unknown>;
  answer: { ok: true; value: unknown } | { ok: false; error: unknown };
}

/** A change still on its way in the back end: its command, the page load that sent it and where it works. */
export interface ChangeInFlight {
  command: KeptCommand;
  page: string;
  target: { id?: string; database?: string; collection?: string; name?: string };
}

/** What kept_outcomes answers: the outcomes not yet confirmed, how many went past the bound unconfirmed, and the changes on their way. */
export interface KeptOutcomes {
  outcomes: KeptOutcome[];
  dropped: number;
  inFlight: ChangeInFlight[];
}

/** The answer of install_update. */
export interface Installed {
  restartRequired: boolean;
}

// ------------------------------------------------------- the two tables

/**
 * The type of each record and channel argument, by command and key. A key
 * left out here takes any JSON value (`Pending`).
 */
export interface CommandRecordArguments {
  access_info: { kind: AccessKind };
  allow_writes_temporarily: { scope: Scope };
  bulk_update: { value: BsonValue };
  change_access: { edit: AccessEdit };
  change_view: { request: ViewChangeRequest };
  choose_transfer_file: { format: TransferFormat };
  create_connection: { draft: ConnectionDraft; appearance: ConnectionAppearance };
  create_index: { definition: IndexDefinition };
  delete_document: { original: BsonValue };
  download_update: { progress: ChannelArgument<DownloadProgress> };
  equivalent_queries: { original: QueryDefinition; current: QueryDefinition };
  kept_outcomes: { channel: ChannelArgument<null> };
  export_aggregation_results: { documents: BsonValue[]; format: TransferFormat };
  rebuild_index: { definition: IndexDefinition };
  record_diagnostic: { event: DiagnosticEvent; errorType: ErrorType | null };
  save_document: { original: BsonValue; replacement: BsonValue };
  set_write_protection: { protection: Protection };
  start_backup: { request: BackupRequest };
  start_collection_copy: { request: CopyRequest };
  start_document_transfer: { request: TransferRequest };
  start_shell: { request: ShellRequest };
  update_connection: { draft: ConnectionUpdateDraft; appearance: ConnectionAppearance };
  write_protection_status: { scopes: Scope[] };
}

/** The value of every command's successful answer. */
export interface CommandResults {
  // Application shell.
  application_info: ApplicationInfo;
  open_community: null;
  open_documentation: null;
  open_downloads: null;
  // Value model.
  parse_aggregation: BsonValue[];
  // Connection store and write protection.
  allow_writes_temporarily: null;
  copy_connection_name: null;
  copy_connection_uri: null;
  create_connection: ConnectionSummary;
  get_connection_uri: string;
  list_connections: ConnectionSummary[];
  match_connection_uri: string | null;
  read_connection_clipboard: string | null;
  remove_connection: boolean;
  revoke_write_allowance: null;
  set_connection_color: ConnectionSummary;
  set_write_protection: null;
  test_connection_draft: null;
  update_connection: ConnectionSummary;
  validate_connection_uri: ConnectionUriInfo;
  write_protection_status: WriteProtectionStatus;
  // Connection lifecycle.
  /** The collection's identity as its server names it; null when it has none or does not exist. */
  collection_identity: string | null;
  connect_connection: null;
  disconnect_connection: null;
  list_collections: string[];
  list_connection_states: ConnectionState[];
  list_databases: string[];
  reconnect_connection: null;
  replica_set_status: ReplicaSetStatus;
  server_info: ServerInfo;
  test_connection: null;
  // Query sessions.
  cancel_query: null;
  count_query: QueryCount;
  equivalent_queries: boolean;
  next_query_batch: QueryBatch;
  query_documents: QueryDocumentsResult;
  start_aggregation: QueryBatch;
  start_query: QueryBatch;
  // Document editing.
  bulk_rename: BulkUpdateResult;
  bulk_update: BulkUpdateResult;
  count_bulk_rename: number | null;
  count_bulk_update: number | null;
  delete_document: DeleteDocumentResult;
  insert_document: InsertDocumentResult;
  parse_document_edit: BsonValue;
  save_document: SaveDocumentResult;
  // Database administration.
  access_info: BsonValue[];
  analyze_schema: SchemaAnalysis;
  change_access: ChangeOutcome;
  change_view: ChangeOutcome;
  collection_statistics: CollectionStatistics;
  create_collection: ChangeOutcome;
  create_database: ChangeOutcome;
  create_index: ChangeOutcome;
  drop_collection: ChangeOutcome;
  drop_database: ChangeOutcome;
  drop_index: ChangeOutcome;
  get_view: BsonValue;
  list_indexes: IndexInfo[];
  list_view_names: string[];
  modify_index: ChangeOutcome;
  rebuild_index: ChangeOutcome;
  rename_collection: ChangeOutcome;
  // Document transfer.
  cancel_document_transfer: null;
  choose_transfer_file: string | null;
  document_transfer_status: TransferStatus[];
  export_aggregation_results: string | null;
  forget_document_transfer: null;
  start_document_transfer: TransferStatus;
  // Backups and restores.
  backup_status: BackupStatus[];
  cancel_backup: null;
  forget_backup: null;
  start_backup: BackupStatus;
  // Collection copy.
  cancel_collection_copy: null;
  collection_copy_status: CopyStatus[];
  forget_collection_copy: null;
  start_collection_copy: CopyStatus;
  // Interactive shell.
  cancel_shell: null;
  /** Without a request id: the latest run, or null when there is none. */
  shell_status: ShellStatus | CurrentShellRun | null;
  shell_targets: ShellTargets;
  start_shell: ShellStatus;
  // Application services.
  check_for_update: UpdateCheck;
  download_update: null;
  install_update: Installed;
  list_themes: ThemeFiles;
  open_crash_reports: null;
  open_themes_folder: null;
  record_diagnostic: null;
  // Outcomes kept for the page.
  forget_kept_outcomes: null;
  kept_outcomes: KeptOutcomes;
}

// Both tables name only commands and keys the back end has: a command added
// or renamed there fails here until it is described.
type Same<A, B> = [A] extends [B] ? ([B] extends [A] ? true : false) : false;
type Check<T extends true> = T;
type RecordKeys<C extends keyof CommandArgumentTable> = {
  [K in keyof CommandArgumentTable[C]]-?: CommandArgumentTable[C][K] extends 'record' | 'channel' | undefined ? K : never;
}[keyof CommandArgumentTable[C]];
type ExtraRecordKeys = {
  [C in keyof CommandRecordArguments]: C extends keyof CommandArgumentTable
    ? Exclude<keyof CommandRecordArguments[C], RecordKeys<C>>
    : C;
}[keyof CommandRecordArguments];
export type TablesAgree = Check<Same<keyof CommandResults, keyof CommandArgumentTable>> & Check<Same<ExtraRecordKeys, never>>;

/** The commands that answer a ChangeOutcome: every change the user asks for. */
export type ChangeCommand = {
  [C in keyof CommandResults]: CommandResults[C] extends ChangeOutcome ? C : never;
}[keyof CommandResults];

/**
 * The change commands, for the client to tell which calls answer an outcome.
 * Every one of them, and nothing else: the type keeps the list whole.
 */
export const CHANGE_COMMANDS: Readonly<Record<ChangeCommand, true>> = {
  bulk_rename: true,
  bulk_update: true,
  delete_document: true,
  insert_document: true,
  save_document: true,
  change_access: true,
  change_view: true,
  create_collection: true,
  create_database: true,
  create_index: true,
  drop_collection: true,
  drop_database: true,
  drop_index: true,
  modify_index: true,
  rebuild_index: true,
  rename_collection: true,
};
