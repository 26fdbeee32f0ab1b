// The flow every dialog button that waits for an answer shares: the dialog is
// busy (with a label of what it does) while the work runs, a second press in
// the meantime does nothing, a failure stays in the dialog as its error text,
// and nothing the work learns after the dialog has closed is set any more.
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
