// The sentences that turn the document-editing commands' outcomes into what
// the user reads. The records and the command layer live with the workspace
// (workspace/documentEditState.ts); they are re-exported here for the editing
// dialogs.
import { formatBsonSource } from '../values/bsonSource';
import type { BsonValue } from '../values/bsonValue';
import type { BulkOperation, DocumentDraft } from '../workspace/documentEditState';

export {
  documentEditApis,
  type BulkApi,
  type BulkOperation,
  type BulkRequest,
  type BulkScope,
  type DeleteRequest,
  type DeletionStatus,
  type DocumentDeletion,
  type DocumentDraft,
  type DocumentEditApis,
  type DraftStatus,
  type EditApi,
  type InsertRequest,
  type SaveRequest,
} from '../workspace/documentEditState';

export const SAVE_CONFLICT_TEXT =
  'Save conflict: the underlying document changed. Your edits are retained. Copy your changes, discard them and rerun the query before editing again.';
export const SAVE_UNKNOWN_TEXT =
  'Save outcome unknown: the write may have committed. Your edits are retained; no retry was sent. Reload and reconcile before trying again. ';
export const SAVE_TARGET_CHANGED_TEXT =
  'Connection target changed. These edits belong to the previous target and cannot be saved here. Copy your changes, discard them and reload.';

export const SAVE_REFUSED_TEXT = 'Document not saved: MongoDB refused the change. Your edits are retained.';
export const SAVE_NOT_SENT_TEXT = 'Document not saved. No request was sent.';

export const DELETION_TEXTS: Readonly<Record<string, string>> = {
  deleting: 'Deleting document. Keep the app open.',
  deleted: 'Document deleted successfully.',
  conflict:
    'Document not deleted: it changed or no longer exists. Loaded data retained. Rerun an unprojected query before trying again.',
  unknown:
    'Could not confirm document deletion. The delete may have succeeded. Loaded data retained; do not retry this snapshot. Rerun an unprojected query and check the server.',
  rejected: 'Document not deleted: MongoDB refused the delete. Loaded data retained.',
};
export const DELETION_NOT_SENT_TEXT = 'Document not deleted. No request was sent.';

export const BULK_UNKNOWN_TEXT =
  'Bulk update outcome unknown: it may have been partly or fully applied, and may still be running on the server. Loaded results may be stale. Wait, then rerun the query and check the data before editing again; do not retry blindly.';

export function saveStatusText(draft: Pick<DocumentDraft, 'status' | 'error' | 'refused'> | undefined): string {
  if (!draft) return '';
  // The server's own words alone do not say that nothing was written.
  if (draft.status === 'draft' && draft.refused && draft.error !== undefined) return `${SAVE_REFUSED_TEXT} ${draft.error}`;
  switch (draft.status) {
    case 'conflict':
      return SAVE_CONFLICT_TEXT;
    case 'unknown':
      return SAVE_UNKNOWN_TEXT + (draft.error ?? '');
    case 'target-changed':
      return SAVE_TARGET_CHANGED_TEXT;
    default:
      return draft.error ?? '';
  }
}

export function deletionStatusText(deletion: { status: string; error?: string }): string {
  const text = DELETION_TEXTS[deletion.status] ?? DELETION_NOT_SENT_TEXT;
  return deletion.error ? `${text} ${deletion.error}` : text;
}

/** What a bulk dialog keeps on screen after its run: nothing once applied (it closes), else the outcome. */
export function bulkShortfall(operation: Pick<BulkOperation, 'field' | 'name' | 'result'>): string | undefined {
  return operation.result.status === 'applied' ? undefined : bulkOutcomeText(operation);
}

export function bulkOutcomeText(operation: Pick<BulkOperation, 'field' | 'name' | 'result'>): string {
  const result = operation.result;
  if (result.status !== 'applied') return BULK_UNKNOWN_TEXT;
  const action = operation.name !== undefined ? `renamed ${operation.field} to ${operation.name}` : `set ${operation.field}`;
  return `Bulk update ${action} on ${result.modified} of ${result.matched} matched documents. Loaded results are stale; rerun the query to refresh.`;
}

const oneLine = (value: BsonValue) => formatBsonSource(value, 0, false, 'csharp').replace(/\n\s*/g, ' ');

/** Whether the value at `path` of the replacement differs from the original's. */
export function valueChangedAt(original: BsonValue, replacement: BsonValue, path: readonly number[]): boolean {
  let mine: BsonValue = replacement;
  let theirs: BsonValue | undefined = original;
  for (const position of path) {
    if (mine.type === 'object') {
      const field = mine.fields[position];
      if (!field) return true;
      theirs = theirs?.type === 'object' ? theirs.fields.find((entry) => entry.name === field.name)?.value : undefined;
      mine = field.value;
    } else if (mine.type === 'array') {
      const element = mine.values[position];
      if (element === undefined) return true;
      theirs = theirs?.type === 'array' ? theirs.values[position] : undefined;
      mine = element;
    } else return true;
  }
  return theirs === undefined || oneLine(theirs) !== oneLine(mine);
}

/** A value holds a negative-zero double somewhere: JSON would carry it as 0. */
export function holdsNegativeZero(value: BsonValue): boolean {
  switch (value.type) {
    case 'double':
      return Object.is(value.value, -0);
    case 'object':
      return value.fields.some((field) => holdsNegativeZero(field.value));
    case 'array':
      return value.values.some(holdsNegativeZero);
    default:
      return false;
  }
}
