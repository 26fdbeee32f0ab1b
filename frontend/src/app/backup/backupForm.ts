// What the backup dialog's form holds, when it may start, and the request it
// hands over. Kept apart from the dialog so that the rules read as one table.
import type { BackupRequest } from '../commandTypes';
import type { ToolPaths } from '../settings/SettingsDialog';
import { toolExecutable } from './ToolPathsStore';
import type { BackupSelection } from '../workspace/explorerRequests';

/** What the dialog is opened on; an import from the connection's menu has an empty database. */
export type { BackupSelection };

export type BackupScope = 'database' | 'collection' | 'collections';
export type BackupFormat = 'archive' | 'directory';
export type DestinationMode = 'existing' | 'new';

export interface BackupForm {
  scope: BackupScope;
  database: string;
  collection: string;
  destinationDatabase: string;
  destinationCollection: string;
  destinationMode: DestinationMode;
  format: BackupFormat;
  path: string;
  gzip: boolean;
  drop: boolean;
  /** The collection picker's names, absent until loaded. */
  loaded?: string[];
  /** In the loaded list's order. */
  selected: string[];
}

export const CONNECTION_CHANGED_TEXT = 'Connection changed. Close and reopen this dialog on the intended connection.';

export function initialBackupForm(selection: BackupSelection): BackupForm {
  const collection = selection.collection ?? '';
  return {
    scope: collection ? 'collection' : 'database',
    database: selection.database,
    collection,
    destinationDatabase: selection.database,
    destinationCollection: collection,
    destinationMode: selection.database ? 'existing' : 'new',
    format: 'archive',
    path: '',
    gzip: false,
    drop: false,
    selected: collection ? [collection] : [],
  };
}

/** The loaded names containing the trimmed filter, ignoring letter case. */
export function shownCollections(loaded: readonly string[], filter: string): string[] {
  const wanted = filter.trim().toLowerCase();
  return loaded.filter((name) => name.toLowerCase().includes(wanted));
}

/** The selection with `names` added or removed, kept in the loaded list's order. */
export function changeSelection(
  loaded: readonly string[],
  selected: readonly string[],
  names: readonly string[],
  add: boolean,
): string[] {
  const chosen = new Set(selected);
  for (const name of names) {
    if (add) chosen.add(name);
    else chosen.delete(name);
  }
  return loaded.filter((name) => chosen.has(name));
}

/** What a restore with drop names: the destination database, with ".collection" for one collection. */
export function confirmationText(form: BackupForm): string {
  return form.scope === 'collection' ? `${form.destinationDatabase}.${form.destinationCollection}` : form.destinationDatabase;
}

/** Whether the form may start, given the block reason of the moment ("" for none). */
export function backupReady(selection: BackupSelection, form: BackupForm, reason: string): boolean {
  if (reason) return false;
  if (!form.database.trim() || !form.path.trim()) return false;
  if (form.scope === 'collection' && !form.collection.trim()) return false;
  if (form.scope === 'collections' && (form.loaded === undefined || form.selected.length === 0)) return false;
  if (selection.direction === 'import') {
    if (!form.destinationDatabase.trim()) return false;
    if (form.scope === 'collection' && !form.destinationCollection.trim()) return false;
  }
  return true;
}

/** The request the job manager starts. Names and the path go as typed; only the executable is trimmed. */
export function buildBackupRequest(selection: BackupSelection, form: BackupForm, tools: ToolPaths): BackupRequest {
  const importing = selection.direction === 'import';
  const scope = form.scope;
  const request: BackupRequest = {
    id: selection.id,
    direction: selection.direction,
    database: form.database,
    format: form.format,
    path: form.path,
    gzip: form.gzip,
    drop: importing && form.drop,
    confirmation: importing && form.drop ? confirmationText(form) : '',
    destinationDatabase: importing ? form.destinationDatabase : null,
    destinationCollection: importing && scope === 'collection' ? form.destinationCollection : null,
    destination: importing ? form.destinationMode : null,
    executable: toolExecutable(tools, importing ? 'mongorestore' : 'mongodump'),
  };
  if (scope === 'collection') request.collection = form.collection;
  else if (scope === 'collections' && form.selected.length === 1) request.collection = form.selected[0];
  else if (scope === 'collections' && form.selected.length > 1) request.collections = [...form.selected];
  return request;
}
