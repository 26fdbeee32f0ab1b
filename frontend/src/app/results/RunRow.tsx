// The row under a query or a pipeline: how many documents a run reads, the
// tab's own run button and, while a run is going, Stop.
import { Show, createSignal, createUniqueId, type JSX } from 'solid-js';
import { MAXIMUM_TAB_LIMIT } from '../workspace/storedWorkspace';

export const STOP_TEXT = 'Stop';
export const LIMIT_INVALID_TEXT = `Enter a whole number from 1 to ${MAXIMUM_TAB_LIMIT.toLocaleString('en-US')}.`;

/** A page size the tab may store: an integer from 1 to 10,000; anything else stays in the field. */
export function pageSize(text: string): number | undefined {
  if (!/^\s*\d+\s*$/.test(text)) return undefined;
  const value = Number(text);
  return value >= 1 && value <= MAXIMUM_TAB_LIMIT ? value : undefined;
}

export interface RunRowProps {
  /** The limit field's label. */
  limitLabel: string;
  limit: number;
  /** A limit the tab may store, typed into the field. */
  onLimit: (limit: number) => void;
  onLimitKeyDown: (event: KeyboardEvent) => void;
  /** Whether the field holds a limit the tab may store; the run waits for one. */
  onLimitValid: (valid: boolean) => void;
  loading: boolean;
  onStop: () => void;
  /** The tab's run button. */
  children: JSX.Element;
}

export function RunRow(props: RunRowProps): JSX.Element {
  const errorId = `limit-error-${createUniqueId()}`;
  // What the field holds is what a run would read: a value the tab cannot
  // store stops the run and says why, instead of running with another one.
  const [invalid, setInvalid] = createSignal(false);
  const mark = (bad: boolean) => {
    if (bad === invalid()) return;
    setInvalid(bad);
    props.onLimitValid(!bad);
  };
  return (
    <div class="query-run-row">
      {/* The error hangs under the field: the row keeps its width. */}
      <div class="query-page-size-field">
        <label class="query-page-size">
          <span>{props.limitLabel}</span>
          <input
            type="number"
            min={1}
            max={MAXIMUM_TAB_LIMIT}
            step={1}
            value={props.limit}
            aria-invalid={invalid() ? 'true' : undefined}
            aria-describedby={invalid() ? errorId : undefined}
            onInput={(event) => {
              const limit = pageSize(event.currentTarget.value);
              mark(limit === undefined);
              if (limit !== undefined) props.onLimit(limit);
            }}
            onKeyDown={(event) => props.onLimitKeyDown(event)}
          />
        </label>
        <Show when={invalid()}>
          <p class="connection-error query-limit-error" id={errorId} role="alert">
            {LIMIT_INVALID_TEXT}
          </p>
        </Show>
      </div>
      {props.children}
      <Show when={props.loading}>
        <button type="button" class="query-stop" onClick={() => props.onStop()}>
          {STOP_TEXT}
        </button>
      </Show>
    </div>
  );
}
