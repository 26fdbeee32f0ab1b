// A dialog that reads from a connection belongs to the session it read from.
// It keeps that session's record and generation from the moment it binds;
// once the connection reconnects, disconnects or has its target edited the
// generation moves on for good, and what the dialog read no longer describes
// the connection's target: nothing it read may be applied any more, and
// nothing may be sent on the strength of it. The dialog says so and may offer
// to bind again to the connection's current session and read afresh.
//
// Reads overlap: each takes the next number, and only the latest one's answer
// (while the dialog is open and still bound to its session) reaches the
// dialog; an older answer that arrives late is dropped, whatever it says.
import { createMemo, createSignal, getOwner, onCleanup, untrack, type Accessor } from 'solid-js';

/** A connection's live state as the page keeps it. */
export interface BoundSession {
  readonly connected: boolean;
  /** Only grows: every connect, reconnect, disconnect and target change moves it. */
  readonly generation: number;
}

/** Where the binding looks the connection up, and the signal that moves whenever a connection's state does. */
export interface SessionSource {
  /** The connection's live record, the same object for as long as the page keeps the connection. */
  session(id: string): BoundSession;
  changes: { read(...concerns: 'connections'[]): void };
}

/** Where the dialog keeps its one error text (a dialog action has one already). */
export interface ErrorSlot {
  error: Accessor<string>;
  setError: (text: string) => void;
}

export interface ReadSteps<T> {
  /** Runs once the read is allowed, before it is sent (clears what the read replaces). */
  start?: () => void;
  /** The answer, when it still belongs to the dialog. */
  value: (value: T) => void;
  /** The failure's text, when it still belongs to the dialog; by default it becomes the error text. */
  failed?: (text: string) => void;
}

export interface SessionBinding {
  readonly id: string;
  /** Whether the bound session is still the connection's live one: reactive. */
  current: Accessor<boolean>;
  /** The same test, checked now (after an await, or outside any reactive scope). */
  isCurrent: () => boolean;
  /** True once the dialog has closed (or unmounted). */
  closed: () => boolean;
  close: () => void;
  error: Accessor<string>;
  setError: (text: string) => void;
  /** True while the latest read is out. */
  loading: Accessor<boolean>;
  /**
   * Sends one read, unless the dialog has closed or is no longer bound to the
   * live session. Resolves true when its answer or failure reached the dialog.
   */
  read: <T>(call: () => Promise<T>, steps: ReadSteps<T>) => Promise<boolean>;
  /** Binds to the connection's current session; false (and still unbound) while it is not connected. */
  rebind: () => boolean;
}

export interface BindingOptions {
  /** Turns a failed read into the text the dialog shows. */
  errorText: (failure: unknown) => string;
  /** Keeps the error in this slot instead of one of the binding's own. */
  errors?: ErrorSlot;
}

/** Binds to the connection's session as it is now; must be made under the dialog's owner, which closes it when disposed. */
export function createSessionBinding(source: SessionSource, id: string, options: BindingOptions): SessionBinding {
  const take = () => {
    const session = source.session(id);
    return { session, generation: session.generation };
  };
  const [bound, setBound] = createSignal(take());
  const live = (at: { session: BoundSession; generation: number }) =>
    source.session(id) === at.session && at.session.connected && at.session.generation === at.generation;
  const isCurrent = () => live(untrack(bound));
  const current = createMemo(() => (source.changes.read('connections'), live(bound())));

  const [ownError, setOwnError] = createSignal('');
  const error = options.errors?.error ?? ownError;
  const setError = options.errors?.setError ?? ((text: string) => setOwnError(text));
  const [loading, setLoading] = createSignal(false);
  let sequence = 0;
  let closed = false;
  const close = () => {
    closed = true;
    sequence += 1;
  };
  if (getOwner()) onCleanup(close);

  const latest = (mine: number) => !closed && mine === sequence;
  const wanted = (mine: number) => latest(mine) && isCurrent();

  const read = async <T>(call: () => Promise<T>, steps: ReadSteps<T>): Promise<boolean> => {
    if (closed || !isCurrent()) return false;
    const mine = ++sequence;
    setLoading(true);
    setError('');
    steps.start?.();
    try {
      const value = await call();
      if (!wanted(mine)) return false;
      steps.value(value);
      return true;
    } catch (failure) {
      if (!wanted(mine)) return false;
      const text = options.errorText(failure);
      if (steps.failed) steps.failed(text);
      else setError(text);
      return true;
    } finally {
      // A dropped answer still ends the wait, unless a newer read is out.
      if (latest(mine)) setLoading(false);
    }
  };

  return {
    id,
    current,
    isCurrent,
    closed: () => closed,
    close,
    error,
    setError,
    loading,
    read,
    rebind() {
      if (closed || !source.session(id).connected) return false;
      // What is out belongs to the old session: its answers are dropped.
      sequence += 1;
      setLoading(false);
      setBound(take());
      return true;
    },
  };
}
