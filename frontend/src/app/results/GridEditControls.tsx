// The edit controls at the top of a document opened in the grid, the hooks
// through which the grid edits documents, and the texts of both.
import { Show, type JSX } from 'solid-js';
import { saveStatusText, type DocumentDraft } from '../editing/documentEditTexts';
import type { InlineEditHandle } from '../values/BsonValueCell';
import type { BsonValue } from '../values/bsonValue';

export const SAVING_MARK = 'Saving…';
export const UNSAVED_MARK_TEXT = 'Unsaved';
export const PENDING_TITLE = 'Pending document changes';
export const UNSAVED_STATE_TEXT = 'Unsaved changes';
export const SAVE_CHANGES_TEXT = 'Save Changes';
export const DISCARD_CHANGES_TEXT = 'Discard Changes';
export const EDIT_DOCUMENT_TEXT = 'Edit document';
export const EDIT_DOCUMENT_TITLE = 'Edit the full document';
export const DUPLICATE_TEXT = 'Duplicate document…';
export const DELETE_TEXT = 'Delete document';
export const IMMEDIATE_SAVE_TEXT = 'Immediate save';
const TOGGLE_NOTE = ' Toggling this does not save existing changes.';
export const IMMEDIATE_ON_TITLE =
  'Immediate save is on: completing a property edit saves all pending changes on this document.' + TOGGLE_NOTE;
export const IMMEDIATE_OFF_TITLE = 'Immediate save is off: property edits stay local until you choose Save Changes.' + TOGGLE_NOTE;

/** The document-editing hooks of a query tab's results; every document is one as loaded. */
export interface GridEditing {
  draft: (document: BsonValue) => DocumentDraft | undefined;
  reason: (document: BsonValue) => string;
  open: (document: BsonValue, path?: number[]) => void;
  rename?: (document: BsonValue, path: number[]) => void;
  inline: (document: BsonValue, path: number[]) => InlineEditHandle | undefined;
  remove: (document: BsonValue) => void;
  removeReason: (document: BsonValue) => string;
  duplicate: (document: BsonValue) => void;
  duplicateReason: (document: BsonValue) => string;
  save: (document: BsonValue) => void;
  discard: (document: BsonValue) => void;
  connected: () => boolean;
  immediate: (document: BsonValue) => boolean;
  setImmediate: (document: BsonValue, value: boolean) => void;
}

/** The edit controls at the top of an open document. */
export function EditControls(props: { editing: GridEditing; document: BsonValue }): JSX.Element {
  // The draft changes in place, so every read goes through the hook, which follows the model's changes.
  const draft = () => props.editing.draft(props.document);
  const reason = () => props.editing.reason(props.document);
  const saving = () => draft()?.status === 'saving';
  const immediate = () => props.editing.immediate(props.document);
  return (
    <div class="result-edit-controls">
      <Show when={reason()}>
        <p class="result-edit-reason" role="note">
          {reason()}
        </p>
      </Show>
      <div class="result-edit-actions">
        <Show when={draft()}>
          {(_) => (
            <>
              <span class="result-draft-state" role="status">
                {draft()?.status === 'draft' ? UNSAVED_STATE_TEXT : draft()?.status}
              </span>
              <button
                type="button"
                disabled={draft()?.status !== 'draft' || !props.editing.connected()}
                onClick={() => props.editing.save(props.document)}
              >
                {SAVE_CHANGES_TEXT}
              </button>
              <button type="button" class="secondary-action" disabled={saving()} onClick={() => props.editing.discard(props.document)}>
                {DISCARD_CHANGES_TEXT}
              </button>
            </>
          )}
        </Show>
        <button
          type="button"
          class="secondary-action"
          disabled={reason() !== ''}
          title={reason() || EDIT_DOCUMENT_TITLE}
          onClick={() => props.editing.open(props.document)}
        >
          {EDIT_DOCUMENT_TEXT}
        </button>
        <label class="result-immediate-save" title={immediate() ? IMMEDIATE_ON_TITLE : IMMEDIATE_OFF_TITLE}>
          <input
            type="checkbox"
            role="switch"
            checked={immediate()}
            disabled={saving()}
            onChange={(event) => props.editing.setImmediate(props.document, event.currentTarget.checked)}
          />
          {IMMEDIATE_SAVE_TEXT}
        </label>
      </div>
      <Show when={draft()?.error}>
        <p class="connection-error result-draft-error" role="alert">
          {draft()?.status === 'draft' ? saveStatusText(draft()) : draft()?.error}
        </p>
      </Show>
    </div>
  );
}
