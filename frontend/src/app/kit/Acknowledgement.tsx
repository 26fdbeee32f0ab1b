// The box a user must tick before a dialog lets them leave an outcome that
// may or may not have changed the server. It is the one control such a dialog
// cannot do without, so the frame keeps it in view above the action row
// (see actionRowClearance), whichever control has the focus.
import type { JSX } from 'solid-js';
import { REQUIRED_CONTROL_ATTRIBUTE } from './actionRowClearance';
import './kit.css';

export interface AcknowledgementProps {
  checked: boolean;
  onChange: (checked: boolean) => void;
  /** The sentence the user agrees to. */
  children: JSX.Element;
  /** Receives the box itself, for a dialog that gives it the focus. */
  ref?: (box: HTMLInputElement) => void;
}

export function Acknowledgement(props: AcknowledgementProps): JSX.Element {
  return (
    <label class="dialog-acknowledgement" {...{ [REQUIRED_CONTROL_ATTRIBUTE]: '' }}>
      <input
        ref={(box) => props.ref?.(box)}
        type="checkbox"
        checked={props.checked}
        onChange={(event) => props.onChange(event.currentTarget.checked)}
      />
      {props.children}
    </label>
  );
}
