// The flow every dialog button that waits for an answer shares: the dialog is
// busy (with a label of what it does) while the work runs, a second press in
// the meantime does nothing, a failure stays in the dialog as its error text,
// and nothing the work learns after the dialog has closed is set any more.
//
// A step the user confirmed after seeing what it would touch (a count, a
// list) ends the same way in every such dialog: the confirmation goes once the
// answer or the failure is in, an outcome that completes the step closes the
// dialog, and any other stays in it as its error text.
import { createSignal, getOwner, onCleanup, type Accessor } from 'solid-js';

export interface DialogAction<Label> {
  /** What the dialog is doing now, or undefined while it waits for the user. */
  busy: Accessor<Label | undefined>;
  /** The error the dialog shows; kept until the dialog clears or replaces it. */
  error: Accessor<string>;
  setError: (text: string) => void;
  /** True once the dialog has closed (or unmounted). */
  closed: () => boolean;
  /** Marks the dialog closed; false when it already was. */
  close: () => boolean;
  /**
   * Runs `work` while busy with `label`, unless the dialog is busy or closed.
   * A failure becomes the error text (after `failed`, which may tidy up
   * first), unless the dialog closed meanwhile.
   */
  run: (label: Label, work: () => Promise<void>, failed?: (failure: unknown) => void) => Promise<void>;
}

export function createDialogAction<Label = true>(errorText: (failure: unknown) => string): DialogAction<Label> {
  const [busy, setBusy] = createSignal<Label>();
  const [error, setError] = createSignal('');
  let closed = false;
  const close = () => {
    if (closed) return false;
    closed = true;
    return true;
  };
  if (getOwner()) onCleanup(close);

  const run = async (label: Label, work: () => Promise<void>, failed?: (failure: unknown) => void) => {
    if (closed || busy() !== undefined) return;
    setBusy(() => label);
    try {
      await work();
    } catch (failure) {
      if (!closed) {
        failed?.(failure);
        setError(errorText(failure));
      }
    } finally {
      if (!closed) setBusy(undefined);
    }
  };

  return { busy, error, setError: (text) => setError(text), closed: () => closed, close, run };
}

export interface ConfirmedStep<Pending, Outcome> {
  /** The work the user confirmed. */
  apply: (pending: Pending) => Promise<Outcome>;
  /** Drops the confirmation. */
  dismiss: () => void;
  /** The text to keep when the outcome falls short of done; undefined when done. */
  shortfall: (outcome: Outcome) => string | undefined;
  /** Called after a done outcome (usually closes the dialog). */
  done: () => void;
  /** Called after an outcome that fell short, once its text is shown. */
  stopped: () => void;
}

/**
 * Runs the confirmed step with what `pending` holds while busy with `label`;
 * does nothing when nothing is confirmed or the dialog is busy or closed.
 */
export async function applyConfirmed<Label, Pending, Outcome>(
  action: DialogAction<Label>,
  label: Label,
  pending: Accessor<Pending | undefined>,
  step: ConfirmedStep<Pending, Outcome>,
): Promise<void> {
  const confirmed = pending();
  if (confirmed === undefined || action.busy() !== undefined) return;
  await action.run(
    label,
    async () => {
      const outcome = await step.apply(confirmed);
      if (action.closed()) return;
      step.dismiss();
      const text = step.shortfall(outcome);
      if (text === undefined) {
        step.done();
        return;
      }
      action.setError(text);
      step.stopped();
    },
    step.dismiss,
  );
}
