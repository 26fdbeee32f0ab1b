// The confirmation every irreversible removal passes through: a warning block
// and an action row that opens with "Cancel" focused, in the one width of the
// kit's questions.
import type { JSX } from 'solid-js';
import { ModalDialog } from './ModalDialog';
import './kit.css';

export interface RemovalConfirmProps {
  title: string;
  action: string;
  children?: JSX.Element;
  busy?: boolean;
  disabled?: boolean;
  onCancel: () => void;
  onConfirm: () => void;
}

export function RemovalConfirm(props: RemovalConfirmProps): JSX.Element {
  return (
    <ModalDialog
      title={props.title}
      class="question-dialog"
      onClose={() => {
        if (!props.busy) props.onCancel();
      }}
    >
      <div role="alert" class="removal-warning">
        {props.children}
      </div>
      <div class="connection-actions dialog-actions">
        <button type="button" class="secondary-action" disabled={props.busy} onClick={() => props.onCancel()}>
          Cancel
        </button>
        <button type="button" class="danger-action" disabled={props.disabled || props.busy} onClick={() => props.onConfirm()}>
          {props.action}
        </button>
      </div>
    </ModalDialog>
  );
}
