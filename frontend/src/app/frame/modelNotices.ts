// The notices the frame shows for what the model and the jobs report: saved,
// deleted and inserted documents, bulk updates, renamed and copied
// collections, finished jobs, and shell runs whose tab is gone.
import type { JobManager } from '../jobs/JobManager';
import { finishedNotice } from '../jobs/jobTexts';
import type { ToastStore } from '../kit/Toasts';
import { bulkNotice, deletedNotice, insertedNotice, savedNotice } from '../frameNotices';
import { withoutProtectionMarker } from '../protection/rules';
import { untabbedRunNotice } from '../shell/shellModel';
import { shellRunner } from '../shell/shellRunner';
import type { NamedWorkspaceStore } from '../workspace/namedWorkspaces';
import type { WorkspaceModel } from '../workspace/WorkspaceModel';

/** What `onCollectionRenamed` reports: the rename command's own arguments. */
interface CollectionRename {
  id: string;
  database: string;
  collection: string;
  newName: string;
}

function isCollectionRename(change: unknown): change is CollectionRename {
  const value = change as Partial<CollectionRename> | null;
  return (
    typeof value === 'object' &&
    value !== null &&
    [value.id, value.database, value.collection, value.newName].every((part) => typeof part === 'string')
  );
}

/** A notice whose texts carry a failure as the back end wrote it, without the internal marker of a blocked write. */
export function readableNotice<T extends { message: string; detail?: string }>(notice: T): T {
  const plain = { ...notice, message: withoutProtectionMarker(notice.message) };
  if (notice.detail !== undefined) plain.detail = withoutProtectionMarker(notice.detail);
  return plain;
}

/** Sets the model's and the jobs' notification hooks; a renamed collection is renamed in the named workspaces too. */
export function showModelNotices(
  model: WorkspaceModel,
  jobs: JobManager,
  named: NamedWorkspaceStore,
  toasts: ToastStore,
  connectionName: (id: string) => string,
): void {
  model.onCollectionRenamed = (change) => {
    if (!isCollectionRename(change)) return;
    named.renameCollection(change.id, change.database, change.collection, change.newName);
    toasts.show({
      message: `Renamed ${change.database}.${change.collection} to ${change.newName}.`,
      detail: 'Rerun loaded queries to refresh results.',
    });
  };
  // An earlier "saved" or "deleted" notice of a document goes when its next edit starts.
  model.onDocumentEditStarted = (key) => toasts.dismiss(key);
  model.onDocumentSaved = (draft) => toasts.show(savedNotice(draft, connectionName));
  model.onDocumentDeleted = (deletion) => toasts.show(deletedNotice(deletion, connectionName));
  model.onDocumentInserted = (insertion) => toasts.show(insertedNotice(insertion, connectionName));
  jobs.onFinished = (entry) => toasts.show(readableNotice(finishedNotice(entry, connectionName)));
  shellRunner(model).onUntabbed = (run) => toasts.show(untabbedRunNotice(run, connectionName));
  model.onCollectionCopied = (copy) =>
    toasts.show({
      // Keyed by the copied collection, so copying it again replaces the notice.
      key: `copy:${copy.id}:${copy.database}.${copy.collection}`,
      message: `Copied ${copy.database}.${copy.collection}.`,
      detail: 'Right-click a database in the explorer and choose Paste collection.',
    });
  model.onBulkUpdated = (operation) => {
    const notice = bulkNotice(operation, connectionName);
    if (notice) toasts.show(notice);
  };
}
