// One side of a stage comparison: the documents that went into the compared
// stage or came out of it, as a grid or as read-only BSON source.
import { Show, createSignal, type Accessor, type JSX } from 'solid-js';
import { BsonSourceEditor } from '../editor/BsonSourceEditor';
import { ResultGrid } from '../results/ResultGrid';
import { DOCUMENTS_VIEW_TEXT } from '../results/QueryTab';
import { shownColumns } from '../results/gridLayout';
import { formatBsonSource } from '../values/bsonSource';
import { useValueDisplay } from '../values/ValueDisplay';
import { AggregationErrorNotice } from './AggregationErrorNotice';
import { documentCountText } from './aggregationTab';
import { sideStatusTexts, type ComparisonSide } from './aggregationRunner';

export const RAW_VIEW_TEXT = 'BSON source';
export const RAW_HELP_TEXT = 'Read-only BSON. Folding affects display only.';
export const WAITING_TEXT = 'Waiting for documents…';
export const EMPTY_PREFIX_TEXT = 'This prefix returned no documents.';
export const NOTHING_LOADED_TEXT = 'No documents were loaded.';

interface ComparisonPaneProps {
  label: string;
  detail: string;
  side: ComparisonSide;
  /** Moves whenever the runner changed a side in place. */
  tick: Accessor<number>;
}

/** One side of a comparison: its status, its failure and what it read. */
export function ComparisonPane(props: ComparisonPaneProps): JSX.Element {
  const display = useValueDisplay();
  const [raw, setRaw] = createSignal(false);
  const [widthsByField, setWidths] = createSignal<Record<string, number>>({});
  const expansion = new Map<string, boolean>();
  const heights = new Map<string, number>();
  const side = () => (props.tick(), props.side);
  const documents = () => (props.tick(), [...props.side.documents]);
  const emptyText = () =>
    side().status === 'loading' ? WAITING_TEXT : side().status === 'complete' ? EMPTY_PREFIX_TEXT : NOTHING_LOADED_TEXT;
  const scope = () => `${props.label} · ${props.detail}`;
  return (
    <section class="aggregation-pane" aria-label={props.label} data-request-id={props.side.requestId}>
      <h4>
        {props.label} <span class="aggregation-pane-detail">{props.detail}</span>
      </h4>
      <p class="aggregation-pane-status" role="status">
        {documentCountText(documents().length)}
        {sideStatusTexts[side().status]}
      </p>
      <div class="result-view-switch" role="group">
        <button type="button" aria-pressed={raw() ? 'false' : 'true'} onClick={() => setRaw(false)}>
          {DOCUMENTS_VIEW_TEXT}
        </button>
        <button type="button" aria-pressed={raw() ? 'true' : 'false'} onClick={() => setRaw(true)}>
          {RAW_VIEW_TEXT}
        </button>
      </div>
      <Show when={side().diagnostic}>
        {(diagnostic) => <AggregationErrorNotice diagnostic={diagnostic()} scope={scope()} partial={documents().length > 0} />}
      </Show>
      <Show when={documents().length > 0} fallback={<p class="query-empty">{emptyText()}</p>}>
        <Show
          when={raw()}
          fallback={
            <ResultGrid
              documents={documents()}
              firstRow={1}
              columns={shownColumns(documents(), [])}
              widths={(field) => widthsByField()[field]}
              expansion={expansion}
              heights={heights}
              layoutKey={String(display.settings().resultFontSize ?? '')}
              onResize={(field, width) => setWidths((current) => ({ ...current, [field]: width }))}
            />
          }
        >
          <BsonSourceEditor
            source={formatBsonSource({ type: 'array', values: documents() }, 0, true)}
            readOnly
            autoFocus={false}
            label={`${props.label} ${RAW_VIEW_TEXT}`}
            helpText={RAW_HELP_TEXT}
            onChange={() => {}}
          />
        </Show>
      </Show>
    </section>
  );
}
