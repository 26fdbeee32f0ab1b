// What the workspace keeps of document editing: the drafts, the open editor,
// the new document, the deletion and the bulk changes as records, the thin
// layer over the document-editing commands, and the flows over them that the
// editing feature registers. Every source and filter goes through the legacy
// UUID rewrite before it is sent, so the back end always sees the constructor
// of the user's byte order.
import type { CommandClient } from '../bridge';
import type { BulkUpdateResult, DeleteDocumentResult, InsertDocumentResult, SaveDocumentResult } from '../commandTypes';
import type { BsonObject, BsonValue } from '../values/bsonValue';
import { rewriteLegacyUuidCalls } from '../values/legacyUuid';
import type { StoredTab } from './storedWorkspace';

export type DraftStatus = 'draft' | 'saving' | 'conflict' | 'unknown' | 'target-changed';

/** One edited document, kept in memory until it is saved or discarded. */
export interface DocumentDraft {
  key: string;
  id: string;
  database: string;
  collection: string;
  targetRevision: number;
  original: BsonObject;
  replacement: BsonObject;
  status: DraftStatus;
  error?: string;
  /**
   * The last save of exactly these edits wrote nothing (the server refused
   * it, or it was never sent), so the database is in a known state. Any new
   * edit or save drops it.
   */
  refused?: true;
}

export type DeletionStatus = 'confirming' | 'deleting' | 'deleted' | 'conflict' | 'unknown' | 'rejected' | 'not_sent' | 'blocked';

export interface DocumentDeletion {
  id: string;
  database: string;
  collection: string;
  key: string;
  original: BsonObject;
  targetRevision: number;
  generation: number;
  sequence: number;
  /** The query tab the delete was asked from: its notice is shown there. */
  tab?: string;
  status: DeletionStatus;
  error?: string;
  /** What the delete came to, as the back end answered ("rejected" and "not_sent" read its code and words). */
  outcome?: DeleteDocumentResult;
}

export type BulkScope = 'document' | 'query' | 'collection';

export interface BulkRequest {
  id: string;
  database: string;
  collection: string;
  path: string[];
  filter?: string;
}

/** What a bulk set or rename did, as the model returns it. */
export interface BulkOperation extends BulkRequest {
  scope: BulkScope;
  field: string;
  name?: string;
  result: BulkUpdateResult;
}

export interface SaveRequest {
  id: string;
  database: string;
  collection: string;
  original: BsonValue;
  replacement: BsonValue;
}

export interface DeleteRequest {
  id: string;
  database: string;
  collection: string;
  original: BsonValue;
}

export interface InsertRequest {
  id: string;
  database: string;
  collection: string;
  source: string;
}

export interface EditApi {
  parse(source: string): Promise<BsonValue>;
  save(request: SaveRequest): Promise<SaveDocumentResult>;
}

export interface BulkApi {
  count(request: BulkRequest): Promise<number | null>;
  update(request: BulkRequest & { value: BsonValue }): Promise<BulkUpdateResult>;
  countRename(request: BulkRequest & { name: string }): Promise<number | null>;
  rename(request: BulkRequest & { name: string }): Promise<BulkUpdateResult>;
}

export interface DocumentEditApis {
  editApi: EditApi;
  insertApi: (request: InsertRequest) => Promise<InsertDocumentResult>;
  deleteApi: (request: DeleteRequest) => Promise<DeleteDocumentResult>;
  bulkApi: BulkApi;
}

/** A bulk request as sent: an empty filter means the whole collection. */
function bulkArgs<T extends BulkRequest>(request: T): Omit<T, 'filter'> & { filter: string | null } {
  const filter = request.filter === undefined || request.filter.trim() === '' ? null : rewriteLegacyUuidCalls(request.filter);
  return { ...request, filter };
}

export function documentEditApis(client: CommandClient): DocumentEditApis {
  return {
    editApi: {
      parse: (source) => client.call('parse_document_edit', { source: rewriteLegacyUuidCalls(source) }),
      save: (request) => client.call('save_document', request),
    },
    insertApi: (request) => client.call('insert_document', { ...request, source: rewriteLegacyUuidCalls(request.source) }),
    deleteApi: (request) => client.call('delete_document', request),
    bulkApi: {
      count: (request) => client.call('count_bulk_update', bulkArgs(request) as never),
      update: (request) => client.call('bulk_update', bulkArgs(request) as never),
      countRename: (request) => client.call('count_bulk_rename', bulkArgs(request) as never),
      rename: (request) => client.call('bulk_rename', bulkArgs(request) as never),
    },
  };
}

/** The one open document editor. */
export interface DocumentEditor {
  id: string;
  targetRevision: number;
  database: string;
  collection: string;
  key: string;
  original: BsonObject;
  base: BsonObject;
  path: number[];
  inline?: boolean;
  rename?: boolean;
  filter?: string;
  sourceOverride?: string;
  error?: string;
  busy?: boolean;
  inlineDetached?: boolean;
}

export type InsertionStatus = 'draft' | 'validating' | 'inserting' | 'unknown';

/** The one new-document dialog. */
export interface DocumentInsertion {
  id: string;
  database: string;
  collection: string;
  targetRevision: number;
  generation: number;
  duplicate: boolean;
  initialSource: string;
  source: string;
  status: InsertionStatus;
  error?: string;
  insertedId?: BsonValue;
}

/** One live inline edit (the value cell's handle). */
export interface InlineEdit {
  active(): boolean;
  updateSource(source: string): void;
  cancel(): void;
  detach(): void;
  submit(value: BsonValue): Promise<string>;
}

/**
 * The document edits' flows over this workspace, as the editing feature
 * registers them when the application starts; the model answers through them.
 */
export interface DocumentEditWork {
  documentKey(id: string, database: string, collection: string, document: BsonValue): string | undefined;
  documentDraft(id: string, database: string, collection: string, document: BsonValue): DocumentDraft | undefined;
  immediatePropertySave(id: string, database: string, collection: string, document: BsonValue): boolean;
  setImmediatePropertySave(id: string, database: string, collection: string, document: BsonValue, value: boolean): void;
  /** A saved connection's connection string changed: what was loaded belongs to the old target. */
  targetChanged(id: string): void;
  guardClose(key: string, tabs: readonly StoredTab[], retry: () => void): boolean;
  documentEditReason(id: string, tab: StoredTab, document: BsonValue): string;
  openDocumentEditor(id: string, tab: StoredTab, document: BsonValue, path: number[], inline: boolean, rename: boolean): void;
  openPropertyRename(id: string, tab: StoredTab, document: BsonValue, path: number[]): void;
  closeEditor(editor?: DocumentEditor): void;
  beginInlineEdit(
    id: string,
    tab: StoredTab,
    document: BsonValue,
    path: number[],
    readRevision?: () => unknown,
  ): InlineEdit | undefined;
  reviewDraft(draft: DocumentDraft): void;
  stageDocument(editor: DocumentEditor, value: BsonValue): void;
  discardDocument(key: string): void;
  saveDocument(key: string): Promise<boolean>;
  cancelNamespace(draft: Pick<DocumentDraft, 'id' | 'database' | 'collection'>, saveStatus: string): void;
  documentInsertReason(id: string, database: string, collection: string): string;
  documentDuplicateReason(id: string, tab: StoredTab, document: BsonValue): string;
  requestDocumentInsert(id: string, database: string, collection: string, duplicate?: { tab: StoredTab; document: BsonValue }): void;
  insertionTargetCurrent(insertion: DocumentInsertion): boolean;
  closeDocumentInsert(): void;
  confirmDocumentInsert(): Promise<void>;
  documentDeleteReason(id: string, tab: StoredTab, document: BsonValue): string;
  requestDocumentDelete(id: string, tab: StoredTab, document: BsonValue): void;
  cancelDocumentDelete(): void;
  confirmDocumentDelete(): Promise<void>;
  acknowledgeDeletion(sequence: number): void;
  bulkPath(editor: DocumentEditor): { names: string[] } | { reason: string };
  bulkUpdateReason(editor: DocumentEditor, scope: BulkScope): string;
  countBulkUpdate(editor: DocumentEditor, scope: BulkScope): Promise<number | null>;
  countBulkRename(editor: DocumentEditor, scope: BulkScope, name: string): Promise<number | null>;
  applyBulkUpdate(editor: DocumentEditor, scope: BulkScope, value: BsonValue): Promise<BulkOperation>;
  applyBulkRename(editor: DocumentEditor, scope: BulkScope, name: string): Promise<BulkOperation>;
}
