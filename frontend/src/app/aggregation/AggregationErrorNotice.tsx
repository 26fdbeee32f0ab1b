// A failed aggregation read as the user reads it: what kind of failure, where
// it happened, the server's code, what to try, which stages the server's
// message points at, and what the results still on screen are.
import { For, Show, type JSX } from 'solid-js';
import { aggregationFailureHelp, findMentionedStages, type AggregationFailure } from './failures';
import './aggregation.css';

export const NOTICE_LABEL = 'Aggregation error';
export const BATCH_PHASE_TEXT = ' · reading a result batch';
export const START_PHASE_TEXT = ' · starting execution';
export const LOCATION_NOTE_TEXT =
  'These are location hints, not confirmed failing stages. Nested pipelines may contain the same operator.';
export const RETAINED_TEXT = 'Previous results retained. They belong to an earlier run, not this failed attempt.';
export const RETAINED_PARTIAL_TEXT = 'The retained results are partial; the earlier read did not complete.';
export const PARTIAL_TEXT = 'Loaded results are partial; the read did not complete.';
export const SERVER_MESSAGE_TEXT = 'MongoDB message';
export const DETAILS_TEXT = 'Error details';
export const SHORTENED_TEXT = 'Message shortened to its first 2,000 characters.';

export const codeLine = (code: number, codeName?: string) => `MongoDB code ${code}${codeName ? ` · ${codeName}` : ''}`;
export const mentionText = (operator: string, positions: readonly number[]) =>
  `Server mentions ${operator}. Matching enabled stage positions in this executed prefix: ${positions.join(', ')}.`;

export interface AggregationErrorNoticeProps {
  diagnostic: AggregationFailure;
  scope: string;
  retained?: boolean;
  partial?: boolean;
}

export function AggregationErrorNotice(props: AggregationErrorNoticeProps): JSX.Element {
  const help = () => aggregationFailureHelp[props.diagnostic.category] ?? aggregationFailureHelp.server;
  const phase = () =>
    props.diagnostic.phase === 'batch' ? BATCH_PHASE_TEXT : props.diagnostic.phase === 'start' ? START_PHASE_TEXT : '';
  const mentions = () => findMentionedStages(props.diagnostic);
  const hasCode = () => props.diagnostic.code !== undefined;
  return (
    <section class="aggregation-error-notice connection-error" role="alert" aria-label={NOTICE_LABEL}>
      <strong class="aggregation-error-title">{help().title}</strong>
      <p class="aggregation-error-scope">
        {props.scope}
        {phase()}
      </p>
      <Show when={hasCode()}>
        <p class="aggregation-error-code">{codeLine(props.diagnostic.code!, props.diagnostic.codeName)}</p>
      </Show>
      <p class="aggregation-error-hint">{help().hint}</p>
      <Show when={mentions().length > 0}>
        <For each={mentions()}>
          {(entry) => <p class="aggregation-error-mention">{mentionText(entry.operator, entry.positions)}</p>}
        </For>
        <p class="aggregation-error-muted">{LOCATION_NOTE_TEXT}</p>
      </Show>
      <Show when={props.retained}>
        <p>{RETAINED_TEXT}</p>
      </Show>
      <Show when={props.partial}>
        <p>{props.retained ? RETAINED_PARTIAL_TEXT : PARTIAL_TEXT}</p>
      </Show>
      <details class="aggregation-error-details">
        <summary>{hasCode() ? SERVER_MESSAGE_TEXT : DETAILS_TEXT}</summary>
        <pre>{props.diagnostic.message}</pre>
        <Show when={props.diagnostic.messageTruncated}>
          <p>{SHORTENED_TEXT}</p>
        </Show>
      </details>
    </section>
  );
}
