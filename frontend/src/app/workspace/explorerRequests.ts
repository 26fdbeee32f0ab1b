// The explorer's menu entries that open other features' dialogs, and what
// each of those dialogs is opened with.
import type { DialogRegistry } from '../dialogs/DialogRegistry';
import type { TabViews } from './featureWork';

/** What an import or export dialog opens on. */
export interface TransferSelection {
  id: string;
  database: string;
  collection: string;
  direction: 'import' | 'export';
  /** The executed filter, sort and projection texts, when exporting a query's results. */
  query?: { filter: string; sort: string; projection: string };
  /** Proposed export columns: top-level field names. */
  columns?: string[];
  /** The top-level fields the loaded documents of the export's collection or query have. */
  loadedFields?: string[];
  /** A pipeline's full results: its source, the stages it runs through and the run's label. */
  aggregation?: { pipeline: string; through?: number; scope: string };
}

/** What the backup dialog opens on. */
export interface BackupSelection {
  id: string;
  direction: 'export' | 'import';
  database: string;
  collection?: string;
}

/** A pending paste: the copied collection and the database it goes into. */
export interface PasteRequest {
  source: { id: string; database: string; collection: string };
  target: { id: string; database: string };
}

export interface CollectionTarget {
  id: string;
  database: string;
  collection: string;
}

export type NamespaceCommand = 'create_database' | 'create_collection' | 'drop_database' | 'drop_collection' | 'rename_collection';

export const SYSTEM_DATABASES = ['admin', 'local', 'config'];

/** Pasting a collection into admin, local or config (in any letter case) is refused. */
export const isSystemDatabase = (database: string) => SYSTEM_DATABASES.includes(database.toLowerCase());

/** What the explorer opens the namespace dialog with. */
export interface NamespaceRequest {
  id: string;
  command: NamespaceCommand;
  database?: string;
  collection?: string;
  /** Database drops: how many collections the explorer's last listing showed. */
  count?: number;
}

/** What the view definition dialog opens on. */
export interface ViewRequest {
  id: string;
  database: string;
  /** The view's name; empty when a new view is to be named. */
  name: string;
  action: 'create' | 'update' | 'drop';
  /** Creates: the proposed source collection or view. */
  source?: string;
  /** Creates: the proposed pipeline source text. */
  pipeline?: string;
}

declare module '../dialogs/DialogRegistry' {
  interface DialogRequests {
    namespace: NamespaceRequest;
    view: ViewRequest;
    indexes: CollectionTarget;
    schema: CollectionTarget;
    statistics: CollectionTarget;
    access: { id: string; database: string };
    replicaSet: { id: string };
    transfer: TransferSelection;
    backup: BackupSelection;
    paste: PasteRequest;
  }
}

/**
 * The explorer's requests. Each goes through the dialog registry, which opens
 * the registered dialog and settles when it closes; the menus leave out the
 * entries of dialogs that are not registered (`opens`).
 */
/** What the explorer's requests ask of the workspace model. */
export interface ExplorerRequestHost {
  readonly dialogs: DialogRegistry;
  /** The collection last copied, which a paste goes from. */
  readonly collectionClipboard?: CollectionTarget;
  copyCollection(source: CollectionTarget): void;
  readonly tabViews: Pick<TabViews<unknown>, 'opener'>;
}

export function explorerRequests(model: ExplorerRequestHost) {
  const dialogs = model.dialogs;
  return {
    namespace: (id: string, command: NamespaceCommand, database = '', collection = '', count?: number) =>
      dialogs.open('namespace', { id, command, database, collection, ...(count === undefined ? {} : { count }) }),
    /** A view request; `source` proposes the source of a new view. */
    view: (id: string, database: string, source: string, name = '', action: ViewRequest['action'] = 'create') =>
      dialogs.open('view', { id, database, name, action, ...(source === '' ? {} : { source }) }),
    schema: (target: CollectionTarget) => dialogs.open('schema', { ...target }),
    statistics: (target: CollectionTarget) => dialogs.open('statistics', { ...target }),
    indexes: (target: CollectionTarget) => dialogs.open('indexes', { ...target }),
    access: (id: string, database = 'admin') => dialogs.open('access', { id, database }),
    transfer: (selection: TransferSelection) => dialogs.open('transfer', selection),
    backup: (selection: { id: string; direction: 'export' | 'import'; database?: string; collection?: string }) =>
      dialogs.open('backup', { ...selection, database: selection.database ?? '' }),
    relations: (target: CollectionTarget) => dialogs.open('relations', { ...target }),
    copy: (target: CollectionTarget) => model.copyCollection(target),
    /** A paste of the copied collection into the database; nothing happens while nothing is copied. */
    paste(id: string, database: string): Promise<void> {
      const source = model.collectionClipboard;
      if (!source) return Promise.resolve();
      return dialogs.open('paste', { source: { ...source }, target: { id, database } });
    },
    /** A new shell tab on the database, titled "Shell". */
    shell(owner: string, id: string, database: string) {
      model.tabViews.opener('shell')?.(owner, id, database);
    },
  };
}

export type ExplorerRequests = ReturnType<typeof explorerRequests>;
