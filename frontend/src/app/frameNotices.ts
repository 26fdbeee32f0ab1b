// The notifications the main frame raises for the workspace model's events.
// Each is a pure function of the event and the connection-name operation, so
// the frame only forwards what the model reports.
import type { ToastRequest } from './kit/Toasts';
import { documentIdSource } from './values/bsonSource';
import {
  DELETED_TEXT,
  INSERTED_TEXT,
  SAVED_TEXT,
  type BulkOperation,
  type DocumentDeletion,
  type DocumentDraft,
} from './editing/documentEditTexts';
import type { DocumentInsertion } from './editing/documentEdits';
import { pluralOf } from './kit/counted';

type Name = (id: string) => string;

/** The longest `_id` text a notice repeats. */
const ID_TEXT_LIMIT = 100;

const place = (name: Name, target: { id: string; database: string; collection: string }) =>
  `${name(target.id)} / ${target.database}.${target.collection}`;

const idText = (target: DocumentDraft | DocumentDeletion) => (documentIdSource(target.original) ?? '').slice(0, ID_TEXT_LIMIT);

export function savedNotice(draft: DocumentDraft, name: Name): ToastRequest {
  return {
    key: draft.key,
    message: SAVED_TEXT,
    detail: `${place(name, draft)} · _id ${idText(draft)}`,
  };
}

export function deletedNotice(deletion: DocumentDeletion, name: Name): ToastRequest {
  return {
    key: deletion.key,
    message: DELETED_TEXT,
    detail: `${place(name, deletion)} · _id ${idText(deletion)}`,
  };
}

export function insertedNotice(insertion: DocumentInsertion, name: Name): ToastRequest {
  return {
    message: INSERTED_TEXT,
    detail: `${place(name, insertion)}. Rerun the query to refresh results.`,
  };
}

/** Only an applied bulk change is told; any other outcome has its own dialog. */
export function bulkNotice(operation: BulkOperation, name: Name): ToastRequest | undefined {
  const result = operation.result;
  if (result.status !== 'applied') return undefined;
  const change = operation.name === undefined ? operation.field : `${operation.field} renamed to ${operation.name}`;
  const scope = operation.scope === 'collection' ? 'whole collection' : 'documents matching the query';
  return {
    key: `bulk:${operation.id}:${operation.database}.${operation.collection}:${operation.field}`,
    message: `Updated ${result.modified} of ${result.matched} matched ${pluralOf(result.matched, 'document')}.`,
    detail: `${place(name, operation)} · ${change} · ${scope}. Rerun queries to refresh.`,
  };
}
