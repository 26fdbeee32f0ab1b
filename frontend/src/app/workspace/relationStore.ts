// The relations of each connection and what they offer a tab's results. The
// definitions are kept in the connection's own workspace record and stored
// with it (a named workspace never holds any); the store also holds the
// unsaved-changes flag of the relations dialog and the reference displays
// loaded per result, which are never stored. The relations dialog and the
// referenced documents dialog are the feature's registered dialogs; the
// results' hooks open them through the registry.
//
// The store reaches the workspace only through the host it is given: the
// records, the connection and run of a tab, opening and running a tab, the
// dialogs, and the change that tells the readers (`layout` for the stored
// definitions).
import type { CommandArgs } from '../bridge';
import type { QueryDocumentsResult } from '../commandTypes';
import type { DialogRegistry } from '../dialogs/DialogRegistry';
import type { MenuEntry } from '../kit/ContextMenu';
import type { BsonValue } from '../values/bsonValue';
import { readRelationDefinitions, type RelationDefinition } from '../values/relationDefinitions';
import { dbRefDestination, displayText, lookupValues, referenceFilter, samePath, type SourcePath } from './relations';
import type { ConnectionRuntime, QueryRun, RunResult } from './runState';
import { isNamedWorkspaceKey, type StoredTab, type WorkspaceRecord } from './storedWorkspace';
import type { ChangeScope } from './workspaceChanges';

export const CHOOSE_SOURCE_CONNECTION_TEXT = 'Choose the source connection.';
export const REFERENCE_SOURCE_GONE_TEXT = 'The source workspace or connection is no longer available.';
export const DEFINE_RELATION_LABEL = 'Define relation…';
/** The most relation displays one result keeps; the oldest goes first. */
export const RELATION_DISPLAYS_PER_RESULT = 200;

/** What the relations dialog is opened on. */
export interface RelationsRequest {
  id: string;
  database: string;
  collection: string;
  path?: SourcePath;
  target?: { database: string; collection: string; field: string[] };
}

/** What the referenced-documents dialog is opened on. */
export interface ReferenceRequest {
  id: string;
  database: string;
  collection: string;
  /** The workspace whose tab showed the value. */
  owner: string;
  path: SourcePath;
  value: BsonValue;
  relation?: RelationDefinition;
}

declare module '../dialogs/DialogRegistry' {
  interface DialogRequests {
    relations: RelationsRequest;
    reference: ReferenceRequest;
  }
}

/** A reference display: loads once per key and result. */
export interface ReferenceDisplay {
  key: string;
  load: () => Promise<string>;
}

/** What a tab's results ask about references, for a value at a path. */
export interface ReferenceHooks {
  display: (path: SourcePath, value: BsonValue) => ReferenceDisplay | undefined;
  actions: (path: SourcePath | undefined) => MenuEntry[];
  preview: (path: SourcePath, value: BsonValue) => (() => void) | undefined;
}

/** Reads the referenced documents (at most 20) of a lookup filter. */
export type ReferenceApi = (args: Omit<CommandArgs<'query_documents'>, 'limit'>) => Promise<QueryDocumentsResult>;

/** What the relation store reads and changes of the workspace. */
export interface RelationHost {
  workspace(key: string): WorkspaceRecord | undefined;
  /** The record of `key`, made when missing. */
  ensure(key: string): WorkspaceRecord;
  connectionFor(key: string, tab: StoredTab): string;
  session(id: string): Pick<ConnectionRuntime, 'connected' | 'generation'>;
  queryRuntime(key: string, tab: StoredTab): Pick<QueryRun, 'result' | 'token'> | undefined;
  /** Opens a query tab on the collection in the workspace `key`; returns its id. */
  open(
    key: string,
    database: string,
    collection: string,
    placement: 'new' | 'side',
    template: { filter: string; limit: number },
    connection: string,
  ): string;
  run(key: string, tabId: string): Promise<void>;
  changed(persist: boolean, scope: ChangeScope): void;
  /** Where the results' hooks open the relations and the referenced documents dialogs. */
  readonly dialogs: Pick<DialogRegistry, 'open' | 'has'>;
}

/** What the relation store offers its users. */
export interface Relations {
  /** The relations dialog holds changes that are not saved. */
  draft: boolean;
  readonly referenceApi: ReferenceApi;
  /** The relations whose source is the collection, and, with a path, whose source path serves it. */
  relations(key: string, database: string, collection: string, path?: readonly (string | null)[]): RelationDefinition[];
  /** Replaces the relation with the same id or appends it; the whole list is checked before it is kept. */
  saveRelation(key: string, relation: RelationDefinition): void;
  removeRelation(key: string, relationId: string): void;
  /** A dropped database or collection: relations from or to it go. */
  forgetRelations(key: string, database: string, collection?: string): void;
  /** A renamed collection: relations from or to it follow the new name. */
  renameRelations(key: string, database: string, collection: string, newName: string): void;
  /** The reference hooks of one tab's results; `readRevision` lets a rendering caller follow the changes. */
  referenceActions(key: string, tab: StoredTab, readRevision?: () => unknown): ReferenceHooks;
  /** Opens the referenced documents in a query tab of the owner workspace and runs it. */
  openReference(request: ReferenceRequest, database: string, collection: string, filter: string, placement: 'new' | 'side'): void;
}

export class RelationStore implements Relations {
  draft = false;
  /** Per result, its display texts by key, oldest first. */
  private readonly displays = new WeakMap<RunResult, Map<string, Promise<string>>>();

  constructor(
    private readonly host: RelationHost,
    readonly referenceApi: ReferenceApi,
  ) {}

  relations(key: string, database: string, collection: string, path?: readonly (string | null)[]): RelationDefinition[] {
    return (this.host.workspace(key)?.relations ?? []).filter(
      (relation) =>
        relation.sourceDatabase === database &&
        relation.sourceCollection === collection &&
        (path === undefined || samePath(relation.sourcePath, path)),
    );
  }

  saveRelation(key: string, relation: RelationDefinition): void {
    if (isNamedWorkspaceKey(key)) throw new Error(CHOOSE_SOURCE_CONNECTION_TEXT);
    const current = this.host.workspace(key)?.relations ?? [];
    const index = current.findIndex((candidate) => candidate.id === relation.id);
    const next = index >= 0 ? current.map((candidate, at) => (at === index ? relation : candidate)) : [...current, relation];
    const checked = readRelationDefinitions(next);
    this.host.ensure(key).relations = checked;
    this.host.changed(true, { concerns: ['layout'] });
  }

  removeRelation(key: string, relationId: string): void {
    const record = this.host.workspace(key);
    if (!record?.relations?.some((relation) => relation.id === relationId)) return;
    record.relations = record.relations.filter((relation) => relation.id !== relationId);
    this.host.changed(true, { concerns: ['layout'] });
  }

  forgetRelations(key: string, database: string, collection?: string): void {
    const record = this.host.workspace(key);
    if (!record?.relations) return;
    const hit = (db: string, coll: string) => db === database && (collection === undefined || coll === collection);
    const kept = record.relations.filter(
      (relation) =>
        !hit(relation.sourceDatabase, relation.sourceCollection) && !hit(relation.targetDatabase, relation.targetCollection),
    );
    if (kept.length === record.relations.length) return;
    record.relations = kept;
    this.host.changed(true, { concerns: ['layout'] });
  }

  renameRelations(key: string, database: string, collection: string, newName: string): void {
    const record = this.host.workspace(key);
    let moved = false;
    for (const relation of record?.relations ?? []) {
      if (relation.sourceDatabase === database && relation.sourceCollection === collection) {
        relation.sourceCollection = newName;
        moved = true;
      }
      if (relation.targetDatabase === database && relation.targetCollection === collection) {
        relation.targetCollection = newName;
        moved = true;
      }
    }
    if (moved) this.host.changed(true, { concerns: ['layout'] });
  }

  referenceActions(key: string, tab: StoredTab, readRevision: () => unknown = () => undefined): ReferenceHooks {
    const host = this.host;
    const connection = host.connectionFor(key, tab);
    const { database, collection } = tab;
    return {
      display: (path, value) => {
        readRevision();
        const runtime = host.session(connection);
        const result = host.queryRuntime(key, tab)?.result;
        if (!runtime.connected || !result) return undefined;
        const shown = this.relations(connection, database, collection, path).filter(
          (relation) => relation.displayTemplate !== undefined,
        );
        if (shown.length !== 1) return undefined;
        const [relation] = shown;
        const filter = referenceFilter(relation.targetField, value);
        if (!filter.ok) return undefined;
        const token = host.queryRuntime(key, tab)?.token;
        const displayKey = JSON.stringify([connection, runtime.generation, token, relation, filter.value]);
        return {
          key: displayKey,
          load: () => this.display(result, displayKey, relation, connection, filter.value),
        };
      },
      actions: (path) =>
        path === undefined || path.length === 0 || !host.dialogs.has('relations')
          ? []
          : [
              {
                label: DEFINE_RELATION_LABEL,
                icon: 'link',
                opens: 'relations',
                run: () => void host.dialogs.open('relations', { id: connection, database, collection, path: [...path] }),
              },
            ],
      preview: (path, value) => {
        readRevision();
        if (!host.dialogs.has('reference')) return undefined;
        const matching = this.relations(connection, database, collection, path);
        if (matching.length > 1) return undefined;
        const relation = matching[0];
        if (!relation && !dbRefDestination(value, database)) return undefined;
        if (!lookupValues(value).ok) return undefined;
        return () => {
          const request: ReferenceRequest = { id: connection, database, collection, owner: key, path: [...path], value };
          if (relation) request.relation = relation;
          void host.dialogs.open('reference', request);
        };
      },
    };
  }

  /**
   * One display's text: loaded once per key and result, shared by every cell
   * that asks while it is pending; the oldest of more than 200 goes.
   */
  private display(result: RunResult, key: string, relation: RelationDefinition, connection: string, filter: string): Promise<string> {
    let cache = this.displays.get(result);
    if (!cache) {
      cache = new Map();
      this.displays.set(result, cache);
    }
    const cached = cache.get(key);
    if (cached) return cached;
    const template = relation.displayTemplate ?? '';
    const loading = Promise.resolve()
      .then(() =>
        this.referenceApi({
          id: connection,
          database: relation.targetDatabase,
          collection: relation.targetCollection,
          filter,
        }),
      )
      .then(
        (answer) => displayText(template, answer.documents, answer.hasMore, Date.now()),
        () => '',
      );
    if (cache.size >= RELATION_DISPLAYS_PER_RESULT) cache.delete(cache.keys().next().value!);
    cache.set(key, loading);
    return loading;
  }

  openReference(request: ReferenceRequest, database: string, collection: string, filter: string, placement: 'new' | 'side'): void {
    if (!this.host.workspace(request.owner) || !this.host.session(request.id).connected) throw new Error(REFERENCE_SOURCE_GONE_TEXT);
    const tabId = this.host.open(request.owner, database, collection, placement, { filter, limit: 25 }, request.id);
    void this.host.run(request.owner, tabId);
  }
}
