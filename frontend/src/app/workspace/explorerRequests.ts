// The explorer's menu entries that open other features' dialogs. Each sets
// its feature's request on the model and reports the change without saving;
// the frame shows the feature's dialog while its request is set. Features
// whose dialog has not landed yet receive the request all the same.
import type { TransferSelection, WorkspaceModel } from './WorkspaceModel';

export interface CollectionTarget {
  id: string;
  database: string;
  collection: string;
}

export type NamespaceCommand =
  | 'create_database'
  | 'create_collection'
  | 'drop_database'
  | 'drop_collection'
  | 'rename_collection';

export const SYSTEM_DATABASES = ['admin', 'local', 'config'];

/** Pasting a collection into admin, local or config (in any letter case) is refused. */
export const isSystemDatabase = (database: string) => SYSTEM_DATABASES.includes(database.toLowerCase());

export function explorerRequests(model: WorkspaceModel) {
  const set = (change: () => void) => {
    change();
    model.changed(false);
  };
  return {
    namespace(id: string, command: NamespaceCommand, database = '', collection = '', count?: number) {
      if (model.namespaceOperation !== undefined) return;
      const generation = model.session(id).generation;
      const targetRevision = model.targetRevisions.get(id) ?? 0;
      set(() => {
        model.namespaceOperation = {
          id,
          command,
          database,
          collection,
          ...(count === undefined ? {} : { count }),
          status: 'confirming',
          generation,
          targetRevision,
        };
      });
    },
    view(id: string, database: string, source: string, name = '', action: 'create' | 'update' | 'drop' = 'create') {
      if (model.viewRequest !== undefined || model.namespaceOperation !== undefined) return;
      set(() => (model.viewRequest = { id, database, name, action, source, pipeline: '[]' }));
    },
    schema: (target: CollectionTarget) => set(() => (model.schemaRequest = { ...target })),
    statistics: (target: CollectionTarget) => set(() => (model.statisticsRequest = { ...target })),
    indexes: (target: CollectionTarget) => set(() => (model.indexRequest = { ...target })),
    access: (id: string, database = 'admin') => {
      if (model.accessBusy()) return;
      set(() => (model.accessRequest = { id, database }));
    },
    transfer: (selection: TransferSelection) => model.requestTransfer(selection),
    backup: (selection: { id: string; direction: 'export' | 'import'; database?: string; collection?: string }) =>
      model.requestBackup({ ...selection, database: selection.database ?? '' }),
    relations: (target: CollectionTarget) => model.requestRelations({ ...target }),
    copy: (target: CollectionTarget) => model.copyCollection(target),
    paste: (id: string, database: string) => model.requestPaste(id, database),
    /** A new shell tab on the database, titled "Shell". */
    shell(owner: string, id: string, database: string) {
      model.openShell(owner, id, database);
    },
  };
}

export type ExplorerRequests = ReturnType<typeof explorerRequests>;
