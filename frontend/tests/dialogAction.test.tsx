import { cleanup, fireEvent, render, screen } from '@solidjs/testing-library';
import { Show, createRoot, createSignal } from 'solid-js';
import { afterEach, describe, expect, it } from 'vitest';
import { applyConfirmed, createDialogAction, type DialogAction } from '../src/app/kit/dialogAction';

afterEach(cleanup);

/** A promise the test settles by hand, and how often the work started. */
function pending() {
  let resolve!: () => void;
  let reject!: (failure: unknown) => void;
  const promise = new Promise<void>((yes, no) => {
    resolve = yes;
    reject = no;
  });
  return { promise, resolve, reject };
}

/** A dialog with one Apply button whose work is the test's promise. */
function setUp() {
  const calls: ReturnType<typeof pending>[] = [];
  const tidied: unknown[] = [];
  let action!: DialogAction<string>;
  let running: Promise<void> | undefined;
  const result = render(() => {
    action = createDialogAction<string>((failure) => `Failed: ${(failure as Error).message}`);
    const apply = () => {
      running = action.run(
        'Applying…',
        () => {
          const call = pending();
          calls.push(call);
          return call.promise;
        },
        (failure) => tidied.push(failure),
      );
    };
    return (
      <div role="dialog">
        <button type="button" onClick={apply}>
          {action.busy() ?? 'Apply'}
        </button>
        <Show when={action.error()}>
          <p role="alert">{action.error()}</p>
        </Show>
      </div>
    );
  });
  const button = () => screen.getByRole('button');
  const settle = async () => {
    await running;
  };
  return { calls, tidied, action: () => action, button, settle, unmount: result.unmount };
}

describe('createDialogAction', () => {
  it('is busy with its label while the work runs, ignores a second press meanwhile and is idle again afterwards', async () => {
    const dialog = setUp();
    fireEvent.click(dialog.button());
    expect(dialog.button().textContent).toBe('Applying…');
    fireEvent.click(dialog.button());
    fireEvent.click(dialog.button());
    expect(dialog.calls).toHaveLength(1);

    dialog.calls[0].resolve();
    await dialog.settle();
    expect(dialog.button().textContent).toBe('Apply');
    expect(screen.queryByRole('alert')).toBeNull();

    fireEvent.click(dialog.button());
    expect(dialog.calls).toHaveLength(2);
  });

  it('keeps a failure as the error shown in the dialog, after tidying up, until the dialog clears it', async () => {
    const dialog = setUp();
    fireEvent.click(dialog.button());
    const failure = new Error('connection lost');
    dialog.calls[0].reject(failure);
    await dialog.settle();
    expect(screen.getByRole('alert').textContent).toBe('Failed: connection lost');
    expect(dialog.tidied).toEqual([failure]);
    expect(dialog.button().textContent).toBe('Apply');

    // A later run that succeeds leaves the shown error to the dialog.
    fireEvent.click(dialog.button());
    dialog.calls[1].resolve();
    await dialog.settle();
    expect(screen.getByRole('alert').textContent).toBe('Failed: connection lost');
    dialog.action().setError('');
    expect(screen.queryByRole('alert')).toBeNull();
  });

  it.each([
    ['closes itself while still on the screen', (dialog: ReturnType<typeof setUp>) => expect(dialog.action().close()).toBe(true)],
    ['is unmounted', (dialog: ReturnType<typeof setUp>) => dialog.unmount()],
  ])('sets nothing once the dialog %s: no error, no busy change, no tidying, no new run', async (_, closeDialog) => {
    const dialog = setUp();
    fireEvent.click(dialog.button());
    const action = dialog.action();
    closeDialog(dialog);
    expect(action.closed()).toBe(true);
    expect(action.close()).toBe(false);

    dialog.calls[0].reject(new Error('too late'));
    await dialog.settle();
    expect(action.error()).toBe('');
    expect(action.busy()).toBe('Applying…');
    expect(dialog.tidied).toEqual([]);

    await action.run('Again', () => Promise.reject(new Error('never')));
    expect(dialog.calls).toHaveLength(1);
    expect(action.error()).toBe('');
  });
});

describe('applyConfirmed', () => {
  /** A dialog's confirmed step over a hand-settled answer, with what the step was told. */
  function confirmedStep(confirmed: string | undefined) {
    return createRoot((dispose) => {
      const action = createDialogAction<string>((failure) => `Failed: ${(failure as Error).message}`);
      const [pending, setPending] = createSignal(confirmed);
      let resolve!: (outcome: { applied: boolean }) => void;
      let reject!: (failure: unknown) => void;
      const promise = new Promise<{ applied: boolean }>((yes, no) => {
        resolve = yes;
        reject = no;
      });
      const answer = { promise, resolve, reject };
      const seen = { applied: [] as string[], done: 0, stopped: 0 };
      const run = applyConfirmed(action, 'Applying…', pending, {
        apply: (value) => {
          seen.applied.push(value);
          return answer.promise;
        },
        dismiss: () => setPending(undefined),
        shortfall: (outcome) => (outcome.applied ? undefined : 'Not applied.'),
        done: () => seen.done++,
        stopped: () => seen.stopped++,
      });
      return { action, pending, answer, seen, run, dispose };
    });
  }

  it.each([
    ['a done outcome closes the dialog', { applied: true }, { error: '', done: 1, stopped: 0 }],
    [
      'an outcome that falls short stays as the error and stops the step',
      { applied: false },
      { error: 'Not applied.', done: 0, stopped: 1 },
    ],
    ['a failure stays as the error', new Error('connection lost'), { error: 'Failed: connection lost', done: 0, stopped: 0 }],
  ])('%s; the confirmation goes once the answer is in', async (_, outcome, expected) => {
    const step = confirmedStep('a → b');
    expect(step.action.busy()).toBe('Applying…');
    expect(step.seen.applied).toEqual(['a → b']);
    expect(step.pending()).toBe('a → b');

    if (outcome instanceof Error) step.answer.reject(outcome);
    else step.answer.resolve(outcome);
    await step.run;
    expect(step.pending()).toBeUndefined();
    expect({ error: step.action.error(), done: step.seen.done, stopped: step.seen.stopped }).toEqual(expected);
    expect(step.action.busy()).toBeUndefined();
    step.dispose();
  });

  it('applies nothing without a confirmation, and sets nothing when the dialog closed before the answer', async () => {
    const idle = confirmedStep(undefined);
    await idle.run;
    expect(idle.seen.applied).toEqual([]);
    expect(idle.action.busy()).toBeUndefined();
    idle.dispose();

    const late = confirmedStep('a → b');
    late.dispose();
    late.answer.resolve({ applied: false });
    await late.run;
    expect(late.pending()).toBe('a → b');
    expect({ error: late.action.error(), done: late.seen.done, stopped: late.seen.stopped }).toEqual({
      error: '',
      done: 0,
      stopped: 0,
    });
  });
});
