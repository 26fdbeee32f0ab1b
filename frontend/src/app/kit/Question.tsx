// A question asked before work is thrown away or a step is taken ("Discard
// …?", "Close tabs …?"): a title ending in a question mark, one paragraph,
// and an action row that opens with the choice that keeps things as they are
// focused and has the choice that goes ahead second. Every such question has
// this one look, in a box narrower than the dialog it is asked over.
import type { JSX } from 'solid-js';
import { ModalDialog } from './ModalDialog';
import './kit.css';

export interface QuestionProps {
  title: string;
  /** The question's one paragraph. */
  children: JSX.Element;
  /** The choice that keeps things as they are; also Escape and the close control. */
  keep: string;
  onKeep: () => void;
  /** The choice that discards, removes or goes ahead. */
  go: string;
  onGo: () => void;
  /** How the going-ahead choice looks: "danger" (the default) for a loss, "primary" for a step that loses nothing. */
  tone?: 'danger' | 'primary';
  /** Further class names of the box. */
  class?: string;
}

export function Question(props: QuestionProps): JSX.Element {
  return (
    <ModalDialog title={props.title} class={['question-dialog', props.class].filter(Boolean).join(' ')} onClose={() => props.onKeep()}>
      <p>{props.children}</p>
      <div class="connection-actions dialog-actions">
        <button type="button" class="secondary-action" onClick={() => props.onKeep()}>
          {props.keep}
        </button>
        <button type="button" class={props.tone === 'primary' ? 'primary-action' : 'danger-action'} onClick={() => props.onGo()}>
          {props.go}
        </button>
      </div>
    </ModalDialog>
  );
}
