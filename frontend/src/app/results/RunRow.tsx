// The row under a query or a pipeline: how many documents a run reads, the
// tab's own run button and, while a run is going, Stop.
import { Show, type JSX } from 'solid-js';
import { MAXIMUM_TAB_LIMIT } from '../workspace/storedWorkspace';

export const STOP_TEXT = 'Stop';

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
  loading: boolean;
  onStop: () => void;
  /** The tab's run button. */
  children: JSX.Element;
}

export function RunRow(props: RunRowProps): JSX.Element {
  return (
    <div class="query-run-row">
      <label class="query-page-size">
        <span>{props.limitLabel}</span>
        <input
          type="number"
          min={1}
          max={MAXIMUM_TAB_LIMIT}
          step={1}
          value={props.limit}
          onInput={(event) => {
            const limit = pageSize(event.currentTarget.value);
            if (limit !== undefined) props.onLimit(limit);
          }}
          onKeyDown={(event) => props.onLimitKeyDown(event)}
        />
      </label>
      {props.children}
      <Show when={props.loading}>
        <button type="button" class="query-stop" onClick={() => props.onStop()}>
          {STOP_TEXT}
        </button>
      </Show>
    </div>
  );
}
