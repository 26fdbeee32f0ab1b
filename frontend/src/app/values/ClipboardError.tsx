// The failed copy's alert, the same under the grid and under the tree: it stays
// until the user dismisses it or the next copy succeeds.
import { Show, type JSX } from 'solid-js';
import { DISMISS_CLIPBOARD_ERROR_LABEL, type ClipboardState } from './propertyActions';

export function ClipboardError(props: { clipboard: ClipboardState; class: string }): JSX.Element {
  return (
    <Show when={props.clipboard.error()}>
      {(text) => (
        <div class={props.class} role="alert">
          <span>{text()}</span>
          <button type="button" class="secondary-action" onClick={() => props.clipboard.dismiss()}>
            {DISMISS_CLIPBOARD_ERROR_LABEL}
          </button>
        </div>
      )}
    </Show>
  );
}
