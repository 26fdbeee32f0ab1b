// The last step of a bulk change: the count just taken, what will change,
// and one button that writes. A count of 0 offers nothing to apply.
import { Show, type JSX } from 'solid-js';
import { ModalDialog } from '../kit/ModalDialog';
import { counted } from '../kit/counted';

export const BACK_TEXT = 'Back';
export const UNDO_NOTE = ' This cannot be undone.';
export const SLOW_COUNT_TEXT =
  'Counting took longer than 15 seconds, so the number of documents that will change is unknown. The write itself has up to two minutes.';
export const COUNT_NOTE = 'The count was taken just now; documents changed before the write runs may be included or skipped. ';
export const RERUN_NOTE = 'Loaded results will need a rerun, and unsaved edits to affected documents will conflict when saved.';

/** "all matching documents", "1 document" or "3 documents". */
export function countText(count: number | null): string {
  if (count === null) return 'all matching documents';
  return counted(count, 'document');
}

export interface BulkConfirmDialogProps {
  count: number | null;
  busy: boolean;
  action: 'Update' | 'Rename in';
  working: string;
  none: JSX.Element;
  question: JSX.Element;
  onBack: () => void;
  onApply: () => void;
}

export function BulkConfirmDialog(props: BulkConfirmDialogProps): JSX.Element {
  return (
    <ModalDialog
      title={props.action === 'Update' ? 'Confirm bulk update' : 'Confirm bulk rename'}
      class="bulk-confirm-dialog"
      onClose={() => {
        if (!props.busy) props.onBack();
      }}
    >
      <div class="bulk-confirm" role="alert">
        <Show when={props.count !== 0} fallback={<p>{props.none}</p>}>
          <p>
            {props.question}
            {UNDO_NOTE}
          </p>
          <Show when={props.count === null}>
            <p>{SLOW_COUNT_TEXT}</p>
          </Show>
          <p>
            {props.count === null ? '' : COUNT_NOTE}
            {RERUN_NOTE}
          </p>
        </Show>
      </div>
      <div class="connection-actions dialog-actions">
        <button type="button" class="secondary-action" disabled={props.busy} onClick={() => props.onBack()}>
          {BACK_TEXT}
        </button>
        <Show when={props.count !== 0}>
          <button type="button" class="danger-action" disabled={props.busy} onClick={() => props.onApply()}>
            {props.busy ? props.working : `${props.action} ${countText(props.count)}`}
          </button>
        </Show>
      </div>
    </ModalDialog>
  );
}
