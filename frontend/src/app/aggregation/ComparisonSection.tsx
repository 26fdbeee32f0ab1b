// The aggregation tab's comparison of the selected stage's input with its
// output: starting, stopping and clearing it, and the two panes of the last one.
import { Show, type Accessor, type JSX } from 'solid-js';
import { comparisonHeading, comparisonNotice, INPUT_LABEL, inputDetail, OUTPUT_LABEL, outputDetail } from './aggregationTab';
import {
  CLEAR_COMPARISON_TEXT,
  COMPARE_TEXT,
  COMPARED_SOURCE_TEXT,
  COMPARISON_LABEL,
  NO_TARGET_TEXT,
  STOP_COMPARISON_TEXT,
} from './aggregationTexts';
import type { AggregationRunner, ComparisonTarget } from './aggregationRunner';
import { ComparisonPane } from './ComparisonPane';

export interface ComparisonSectionProps {
  runner: AggregationRunner;
  /** Counts the runner's changes: its state is read again on each. */
  tick: Accessor<number>;
  /** What a comparison would compare now; nothing when no stage can be compared. */
  target: () => ComparisonTarget | undefined;
  comparing: boolean;
  disabled: boolean;
}

export function ComparisonSection(props: ComparisonSectionProps): JSX.Element {
  // eslint-disable-next-line solid/reactivity -- the runner and its tick signal are fixed for the tab's life; tick() is read where the values are shown
  const { runner, tick } = props;
  const comparison = () => (tick(), runner.current);
  let compareButton: HTMLButtonElement | undefined;
  let comparisonSection: HTMLElement | undefined;
  const compare = () => {
    const chosen = props.target();
    if (!props.disabled && chosen) void runner.run(chosen);
  };
  const clearComparison = () => {
    runner.clear();
    queueMicrotask(() => (compareButton && !compareButton.disabled ? compareButton : comparisonSection)?.focus());
  };
  return (
    <section ref={comparisonSection} class="aggregation-comparison" aria-label={COMPARISON_LABEL} tabindex={-1}>
      <div class="aggregation-comparison-actions">
        <button ref={compareButton} type="button" disabled={props.disabled} onClick={compare}>
          {COMPARE_TEXT}
        </button>
        <Show when={props.comparing}>
          <button type="button" onClick={() => runner.stop()}>
            {STOP_COMPARISON_TEXT}
          </button>
        </Show>
        <Show when={comparison()}>
          <button type="button" onClick={clearComparison}>
            {CLEAR_COMPARISON_TEXT}
          </button>
        </Show>
      </div>
      <Show when={!props.target() && !comparison()}>
        <p class="query-hint">{NO_TARGET_TEXT}</p>
      </Show>
      <Show when={comparison()}>
        {(current) => (
          <div class="aggregation-comparison-body">
            <h3>
              {comparisonHeading(
                current().target.position,
                current().target.stageName,
                current().target.database,
                current().target.collection,
              )}
            </h3>
            <p class="query-hint">{comparisonNotice(current().target.limit, current().target.budgetMib)}</p>
            {/* The runner marks the shown comparison in place: read it again on each of its changes. */}
            <Show when={(tick(), current().stale)}>
              {(stale) => (
                <p class="query-notice" role="status">
                  {stale()}
                </p>
              )}
            </Show>
            <details class="aggregation-compared-source">
              <summary>{COMPARED_SOURCE_TEXT}</summary>
              <pre>{current().target.stageSource}</pre>
            </details>
            <div class="aggregation-panes">
              <ComparisonPane label={INPUT_LABEL} detail={inputDetail(current().target.through)} side={current().input} tick={tick} />
              <ComparisonPane
                label={OUTPUT_LABEL}
                detail={outputDetail(current().target.through)}
                side={current().output}
                tick={tick}
              />
            </div>
          </div>
        )}
      </Show>
    </section>
  );
}
