// Samples the first documents of a collection or view and lists every field
// path seen in them with its types, missing keys, nulls and array lengths.
// It only reads, and nothing is read until the user submits the form.
import { For, Show, createMemo, createSignal, type JSX } from 'solid-js';
import type { SchemaAnalysis, SchemaField } from '../commandTypes';
import { ModalDialog } from '../kit/ModalDialog';
import type { CollectionTarget } from '../workspace/explorerRequests';
import { createSchemaAnalysis, type InsightsModel } from './insightsStore';
import {
  DEFAULT_SAMPLE_SIZE,
  FILTER_LABEL,
  MAX_SAMPLE_SIZE,
  MIXED_BADGE,
  MIXED_ONLY_LABEL,
  NO_FIELDS_TEXT,
  NO_MATCH_TEXT,
  SCHEMA_BUSY_TEXT,
  SCHEMA_DEPTH_TEXT,
  SCHEMA_LEGEND,
  SCHEMA_NOTE_LEAD,
  SCHEMA_NOTE_REST,
  SCHEMA_TARGET_CHANGED_TEXT,
  SCHEMA_TITLE,
  STOP_REASON_TEXTS,
  averageText,
  byteText,
  countText,
  filterFields,
  isMixed,
  nothingAnalyzedText,
  pathText,
  ratioText,
  validSampleSize,
} from './schemaTexts';
import './insights.css';

export interface SchemaDialogProps {
  target: CollectionTarget;
  model: InsightsModel;
  name: (id: string) => string;
  onClose: () => void;
  /** True while the application's exit question covers the dialog. */
  hidden?: boolean;
}

export function SchemaDialog(props: SchemaDialogProps): JSX.Element {
  /* eslint-disable solid/reactivity -- mounted afresh for each request (keyed host): what it was opened on is read once */
  const target = { ...props.target };
  const analysis = createSchemaAnalysis(props.model, target);
  /* eslint-enable solid/reactivity */
  const [sampleSize, setSampleSize] = createSignal(DEFAULT_SAMPLE_SIZE);
  const busyHere = () => analysis.busy() && analysis.current();
  const buttonText = () => (busyHere() ? 'Analyzing…' : analysis.result() ? 'Analyze again' : 'Analyze');

  return (
    <ModalDialog
      title={SCHEMA_TITLE}
      spacious
      hidden={props.hidden}
      class="insights-dialog schema-dialog"
      onClose={() => props.onClose()}
    >
      <dl class="namespace-target">
        <dt>Connection</dt>
        <dd>{props.name(target.id)}</dd>
        <dt>Database</dt>
        <dd>{target.database}</dd>
        <dt>Collection / view</dt>
        <dd>{target.collection}</dd>
      </dl>
      <form
        class="schema-analysis-controls"
        onSubmit={(event) => {
          event.preventDefault();
          void analysis.run(sampleSize());
        }}
      >
        <label>
          <span>Sample size</span>
          <input
            type="number"
            min="1"
            max={MAX_SAMPLE_SIZE}
            step="1"
            required
            value={DEFAULT_SAMPLE_SIZE}
            disabled={analysis.busy() || !analysis.current()}
            onInput={(event) => setSampleSize(event.currentTarget.valueAsNumber)}
          />
        </label>
        <button
          type="submit"
          class="primary-action"
          disabled={analysis.busy() || !analysis.current() || !validSampleSize(sampleSize())}
        >
          {buttonText()}
        </button>
      </form>
      <p class="muted">
        <strong>{SCHEMA_NOTE_LEAD}</strong>
        {SCHEMA_NOTE_REST}
      </p>
      <Show
        when={analysis.current()}
        fallback={
          <p class="connection-error" role="alert">
            {SCHEMA_TARGET_CHANGED_TEXT}
          </p>
        }
      >
        <Show when={analysis.busy()}>
          <p role="status">{SCHEMA_BUSY_TEXT}</p>
        </Show>
        <Show when={analysis.error() !== ''}>
          <p class="connection-error" role="alert">
            {analysis.error()}
          </p>
        </Show>
        <Show when={analysis.result()}>{(result) => <SchemaResult result={result()} completed={analysis.completed()} />}</Show>
      </Show>
      <div class="connection-actions dialog-actions">
        <button type="button" class="secondary-action" onClick={() => props.onClose()}>
          Close
        </button>
      </div>
    </ModalDialog>
  );
}

function SchemaResult(props: { result: SchemaAnalysis; completed: string }): JSX.Element {
  const [filter, setFilter] = createSignal('');
  const [mixedOnly, setMixedOnly] = createSignal(false);
  const shown = createMemo(() => filterFields(props.result.fields, filter(), mixedOnly()));
  return (
    <>
      <p class="schema-sample-summary" role="status">
        <strong>{`${countText(props.result.sampled)} documents analyzed`}</strong>
        {` · requested ${countText(props.result.requested)} · ${byteText(props.result.bytes)} BSON · ` +
          `${countText(props.result.fields.length)} observed paths · completed ${props.completed}.`}
      </p>
      <p class="muted">{STOP_REASON_TEXTS[props.result.stopReason]}</p>
      <Show when={props.result.depthLimited}>
        <p role="status">{SCHEMA_DEPTH_TEXT}</p>
      </Show>
      <Show when={props.result.sampled > 0} fallback={<p class="muted">{nothingAnalyzedText(props.result.stopReason)}</p>}>
        <div class="schema-filters">
          <input
            type="search"
            aria-label={FILTER_LABEL}
            placeholder={FILTER_LABEL}
            value={filter()}
            onInput={(event) => setFilter(event.currentTarget.value)}
          />
          <label class="schema-mixed-only">
            <input type="checkbox" checked={mixedOnly()} onChange={(event) => setMixedOnly(event.currentTarget.checked)} />
            {MIXED_ONLY_LABEL}
          </label>
        </div>
        <p class="muted">{SCHEMA_LEGEND}</p>
        <Show
          when={shown().length > 0}
          fallback={<p class="muted">{props.result.fields.length > 0 ? NO_MATCH_TEXT : NO_FIELDS_TEXT}</p>}
        >
          <div class="schema-table-scroll">
            <table class="schema-table" aria-label="Observed schema">
              <thead>
                <tr>
                  <th scope="col">Field path</th>
                  <th scope="col">Documents</th>
                  <th scope="col">BSON types / occurrences</th>
                  <th scope="col">Missing in parent objects</th>
                  <th scope="col">Explicit nulls</th>
                  <th scope="col">Array lengths</th>
                </tr>
              </thead>
              <tbody>
                <For each={shown()}>{(field) => <SchemaRow field={field} sampled={props.result.sampled} />}</For>
              </tbody>
            </table>
          </div>
        </Show>
      </Show>
    </>
  );
}

function SchemaRow(props: { field: SchemaField; sampled: number }): JSX.Element {
  // eslint-disable-next-line solid/reactivity -- a row lives for one field of one result (For over the fields)
  const field = props.field;
  return (
    <tr>
      <th scope="row">
        <code>{pathText(field.path)}</code>
        <Show when={isMixed(field)}>
          {' '}
          <span class="index-badge">{MIXED_BADGE}</span>
        </Show>
      </th>
      <td title={`Not observed in ${props.sampled - field.documents} sampled root documents`}>
        {ratioText(field.documents, props.sampled)}
      </td>
      <td>
        <ul class="schema-type-list">
          <For each={Object.entries(field.types)}>
            {([name, count]) => (
              <li>
                <strong>{name}</strong> {ratioText(count, field.occurrences)}
              </li>
            )}
          </For>
        </ul>
      </td>
      <td>{field.missing === null ? '—' : ratioText(field.missing, field.parentObjects ?? 0)}</td>
      <td>{ratioText(field.types.null ?? 0, field.occurrences)}</td>
      <td>
        <Show when={field.arrays} fallback="—">
          {(arrays) => (
            <>
              <div>{`${countText(arrays().min)}–${countText(arrays().max)} elements`}</div>
              <div>{`Average ${averageText(arrays().total, arrays().count)}`}</div>
              <div>{`${countText(arrays().count)} arrays`}</div>
            </>
          )}
        </Show>
      </td>
    </tr>
  );
}
