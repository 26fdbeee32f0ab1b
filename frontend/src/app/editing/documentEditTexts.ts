// The sentences that turn the document-editing commands' outcomes into what
// the user reads. The records and the command layer live with the workspace
// (workspace/documentEditState.ts); they are re-exported here for the editing
// dialogs.
import { nothingSent, notSentText, withServerWords, type ChangeOutcome } from '../changeOutcome';
import { withoutProtectionMarker } from '../protection/rules';
import { formatBsonSource } from '../values/bsonSource';
import type { BsonValue } from '../values/bsonValue';
import type { BulkOperation, DocumentDeletion, DocumentDraft } from '../workspace/documentEditState';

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

export const SAVED_TEXT = 'Document saved successfully.';
export const INSERTED_TEXT = 'Document inserted successfully.';
export const SAVE_NOT_SENT_TEXT = 'Document not saved. No request was sent.';
export const SAVE_REFUSED_LEAD = 'Document not saved: MongoDB refused the change';
export const EDITS_RETAINED = 'Your edits are retained.';

export const DELETED_TEXT = 'Document deleted successfully.';
export const DELETION_TEXTS: Readonly<Record<string, string>> = {
  deleting: 'Deleting document. Keep the app open.',
  deleted: DELETED_TEXT,
  conflict:
    'Document not deleted: it changed or no longer exists. Loaded data retained. Rerun an unprojected query before trying again.',
  unknown:
    'Could not confirm document deletion. The delete may have succeeded. Loaded data retained; do not retry this snapshot. Rerun an unprojected query and check the server.',
};
export const DELETION_NOT_SENT_TEXT = 'Document not deleted. No request was sent.';
export const DELETE_REFUSED_LEAD = 'Document not deleted: MongoDB refused the delete';
export const LOADED_DATA_RETAINED = 'Loaded data retained.';

export const BULK_UNKNOWN_TEXT =
  'Bulk update outcome unknown: it may have been partly or fully applied, and may still be running on the server. Loaded results may be stale. Wait, then rerun the query and check the data before editing again; do not retry blindly.';
export const BULK_REFUSED_LEAD = 'Bulk update not applied: MongoDB refused it';
export const BULK_NOTHING_CHANGED = 'No document was changed.';

/** What a refused insert's code tells the user to do about it. */
export const INSERT_REFUSALS: Readonly<Record<number, string>> = {
  11000: 'A document with this _id or another unique indexed value already exists. Change the conflicting value before inserting.',
  11001: 'A document with this _id or another unique indexed value already exists. Change the conflicting value before inserting.',
  121: "The document does not satisfy this collection's validation rules.",
  166: 'Documents cannot be inserted into a view.',
  13: 'You are not authorized to insert into this collection.',
  2: 'MongoDB rejected the document or its _id. Review its fields and BSON types.',
  9: 'MongoDB rejected the document or its _id. Review its fields and BSON types.',
  52: 'MongoDB rejected the document or its _id. Review its fields and BSON types.',
  53: 'MongoDB rejected the document or its _id. Review its fields and BSON types.',
  66: 'MongoDB rejected the document or its _id. Review its fields and BSON types.',
};
export const INSERT_REFUSED_LEAD = 'MongoDB refused the insert';
export const INSERT_NOT_INSERTED = 'Document not inserted.';

/** `text` ending in a full stop (or the question or exclamation mark it has). */
function closed(text: string): string {
  return /[.!?]$/u.test(text) ? text : `${text}.`;
}

/** "MongoDB said (code 50 MaxTimeMSExpired): …." when the server answered, else "". */
export function serverSaid(outcome: ChangeOutcome): string {
  if (outcome.code === undefined && !outcome.message) return '';
  return closed(withServerWords('MongoDB said', outcome));
}

/**
 * Why a save wrote nothing: refused by the server, in its code and words, or
 * never sent (write protection's refusal included); the edits stay a draft.
 */
export function saveRefusalText(outcome: ChangeOutcome): string {
  const why = nothingSent(outcome) ? notSentText('Save', outcome) : closed(withServerWords(SAVE_REFUSED_LEAD, outcome));
  return `${why} ${EDITS_RETAINED}`;
}

export function saveStatusText(draft: Pick<DocumentDraft, 'status' | 'error'> | undefined): string {
  if (!draft) return '';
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

export function deletionStatusText(deletion: Pick<DocumentDeletion, 'status' | 'error' | 'outcome'>): string {
  const outcome = deletion.outcome ?? { status: deletion.status === 'not_sent' ? 'not_sent' : 'rejected' };
  let text: string;
  if (deletion.status === 'rejected') text = `${closed(withServerWords(DELETE_REFUSED_LEAD, outcome))} ${LOADED_DATA_RETAINED}`;
  else if (deletion.status === 'not_sent') text = `${notSentText('Delete', outcome)} ${LOADED_DATA_RETAINED}`;
  else text = DELETION_TEXTS[deletion.status] ?? DELETION_NOT_SENT_TEXT;
  return deletion.error ? `${text} ${deletion.error}` : text;
}

/** Why an insert stored nothing (refused by the server, or never sent), or why its outcome is unknown. */
export function insertRefusalText(outcome: ChangeOutcome): string {
  if (nothingSent(outcome)) return notSentText('Insert', outcome);
  const advice = (outcome.code !== undefined && INSERT_REFUSALS[outcome.code]) || INSERT_NOT_INSERTED;
  return `${advice} ${closed(withServerWords(INSERT_REFUSED_LEAD, outcome))}`;
}

/** What a bulk dialog keeps on screen after its run: nothing once applied (it closes), else the outcome. */
export function bulkShortfall(operation: Pick<BulkOperation, 'field' | 'name' | 'result'>): string | undefined {
  return operation.result.status === 'applied' ? undefined : bulkOutcomeText(operation);
}

export function bulkOutcomeText(operation: Pick<BulkOperation, 'field' | 'name' | 'result'>): string {
  const result = operation.result;
  switch (result.status) {
    case 'applied': {
      const action = operation.name !== undefined ? `renamed ${operation.field} to ${operation.name}` : `set ${operation.field}`;
      return `Bulk update ${action} on ${result.modified} of ${result.matched} matched documents. Loaded results are stale; rerun the query to refresh.`;
    }
    case 'rejected':
      return `${closed(withServerWords(BULK_REFUSED_LEAD, result))} ${BULK_NOTHING_CHANGED}`;
    case 'not_sent':
    case 'blocked':
      return `${notSentText('Bulk update', { ...result, message: withoutProtectionMarker(result.message ?? '') })} ${BULK_NOTHING_CHANGED}`;
    default: {
      const said = serverSaid(result);
      return said ? `${BULK_UNKNOWN_TEXT} ${said}` : BULK_UNKNOWN_TEXT;
    }
  }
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
