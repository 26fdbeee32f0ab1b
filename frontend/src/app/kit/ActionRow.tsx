// The action row of a dialog that sends changes to the server, and the answer
// to the last change it sent. The answer stands in the row itself, above its
// buttons: the row sticks to the bottom edge of the scrolling dialog, so a
// refusal is in view beside the button that sent it however far the form was
// scrolled. The button that sends keeps the focus while its change runs
// (`sendingButton`), so the answer finds the user where they pressed.
import { Show, type JSX } from 'solid-js';

export interface ActionAnswer {
  text: string;
  /** A refusal or any other outcome short of done: shown as an alert. */
  refused: boolean;
}

export interface ActionRowProps {
  /** The answer to the last change sent from this row, if it is to be shown. */
  answer?: ActionAnswer | undefined;
  /** Further class names of the answer's paragraph. */
  answerClass?: string;
  children?: JSX.Element;
}

export function ActionRow(props: ActionRowProps): JSX.Element {
  return (
    <div class="connection-actions dialog-actions">
      <Show when={props.answer}>
        {(answer) => (
          <p
            class={['dialog-answer', answer().refused ? 'connection-error' : undefined, props.answerClass].filter(Boolean).join(' ')}
            role={answer().refused ? 'alert' : 'status'}
          >
            {answer().text}
          </p>
        )}
      </Show>
      {props.children}
    </div>
  );
}

/**
 * The state of the button that sends a change. While its change runs it is
 * marked busy instead of disabled: a disabled control loses the focus, which
 * the dialog would then hand to another control, far from the answer. Its
 * press handler must ignore presses while busy.
 */
export function sendingButton(
  busy: boolean,
  disabled: boolean,
): { disabled: boolean; 'aria-disabled'?: 'true'; 'aria-busy'?: 'true' } {
  return busy ? { disabled: false, 'aria-disabled': 'true', 'aria-busy': 'true' } : { disabled };
}
