// The storage statistics of one collection: exact totals over the rows the
// server returned (one per shard), the average document size, the index
// count and one section per row. It reads on opening and on Refresh only.
import { For, Show, createMemo, onMount, type JSX } from 'solid-js';
import type { CollectionStatistics, StorageStatistics } from '../commandTypes';
import { ModalDialog } from '../kit/ModalDialog';
import type { CollectionTarget } from '../workspace/explorerRequests';
import { createStatisticsReader, type InsightsModel } from './insightsStore';
import {
  AVERAGE_DESCRIPTION,
  AVERAGE_LABEL,
  INDEXES_DESCRIPTION,
  INDEXES_LABEL,
  METRICS,
  STATISTICS_LOADING_TEXT,
  STATISTICS_NOTE,
  STATISTICS_TARGET_CHANGED_TEXT,
  STATISTICS_TITLE,
  TIMESERIES_NOTE,
  averageSizeText,
  cappedText,
  countText,
  exactText,
  indexCountText,
  metricText,
  rowValue,
  sectionSummary,
  shardName,
  sizeText,
  sumMetric,
} from './statisticsTexts';
import './insights.css';

export interface StatisticsDialogProps {
  target: CollectionTarget;
  model: InsightsModel;
  name: (id: string) => string;
  onClose: () => void;
  /** True while the application's exit question covers the dialog. */
  hidden?: boolean;
}

export function StatisticsDialog(props: StatisticsDialogProps): JSX.Element {
  /* eslint-disable solid/reactivity -- mounted afresh for each request (keyed host): what it was opened on is read once */
  const target = { ...props.target };
  const reader = createStatisticsReader(props.model, target);
  /* eslint-enable solid/reactivity */
  onMount(() => void reader.load());

  return (
    <ModalDialog
      title={STATISTICS_TITLE}
      spacious
      hidden={props.hidden}
      class="insights-dialog statistics-dialog"
      onClose={() => props.onClose()}
    >
      <dl class="namespace-target">
        <dt>Connection</dt>
        <dd>{props.name(target.id)}</dd>
        <dt>Database</dt>
        <dd>{target.database}</dd>
        <dt>Collection</dt>
        <dd>{target.collection}</dd>
      </dl>
      <div class="connection-actions insights-refresh">
        <button
          type="button"
          class="secondary-action"
          disabled={reader.loading() || !reader.current()}
          onClick={() => void reader.load()}
        >
          {reader.loading() && reader.current() ? 'Refreshing…' : 'Refresh'}
        </button>
        <Show when={reader.current() && reader.updated() !== ''}>
          <span class="muted">Updated {reader.updated()}</span>
        </Show>
      </div>
      <Show
        when={reader.current()}
        fallback={
          <p class="connection-error" role="alert">
            {STATISTICS_TARGET_CHANGED_TEXT}
          </p>
        }
      >
        <Show when={reader.loading()}>
          <p role="status">{STATISTICS_LOADING_TEXT}</p>
        </Show>
        <Show when={reader.error() !== ''}>
          <p class="connection-error" role="alert">
            {reader.error()}
          </p>
        </Show>
        <Show when={reader.result()}>{(result) => <Statistics result={result()} />}</Show>
      </Show>
      <div class="connection-actions dialog-actions">
        <button type="button" class="secondary-action" onClick={() => props.onClose()}>
          Close
        </button>
      </div>
    </ModalDialog>
  );
}

function Statistics(props: { result: CollectionStatistics }): JSX.Element {
  const rows = () => props.result.rows;
  const totals = createMemo(() => new Map(METRICS.map((metric) => [metric.key, sumMetric(rows(), metric.key)])));
  return (
    <>
      <dl class="statistics-totals">
        <For each={METRICS}>
          {(metric) => (
            <div>
              <dt title={metric.description}>{metric.label}</dt>
              <dd title={exactText(totals().get(metric.key), metric.unit)}>{metricText(totals().get(metric.key), metric.unit)}</dd>
              <dd class="muted">{metric.description}</dd>
            </div>
          )}
        </For>
        <div>
          <dt>{AVERAGE_LABEL}</dt>
          <dd>{averageSizeText(totals().get('size'), totals().get('count'))}</dd>
          <dd class="muted">{AVERAGE_DESCRIPTION}</dd>
        </div>
        <div>
          <dt>{INDEXES_LABEL}</dt>
          <dd>{indexCountText(rows())}</dd>
          <dd class="muted">{INDEXES_DESCRIPTION}</dd>
        </div>
      </dl>
      <p class="muted">{STATISTICS_NOTE}</p>
      <Show when={rows().some((row) => row.timeseries)}>
        <p role="status">{TIMESERIES_NOTE}</p>
      </Show>
      <h3>Server / shard details</h3>
      <For each={rows()}>{(row) => <ShardSection row={row} open={rows().length === 1} />}</For>
    </>
  );
}

function ShardSection(props: { row: StorageStatistics; open: boolean }): JSX.Element {
  // eslint-disable-next-line solid/reactivity -- a section lives for one row of one reading (For over the rows)
  const row = props.row;
  const name = shardName(row);
  return (
    <details class="statistics-shard" open={props.open}>
      <summary>{sectionSummary(row)}</summary>
      <p>
        {`Server time: ${row.localTime ?? 'Not reported'} · Capped: ${cappedText(row.capped)} · Indexes: ` + countText(nindexes(row))}
      </p>
      <table class="insights-table" aria-label={`${name} storage statistics`}>
        <thead>
          <tr>
            <th scope="col">Metric</th>
            <th scope="col">Value</th>
            <th scope="col">Exact count / bytes</th>
          </tr>
        </thead>
        <tbody>
          <For each={METRICS}>
            {(metric) => (
              <tr>
                <th scope="row">{metric.label}</th>
                <td>{metricText(rowValue(row, metric.key), metric.unit)}</td>
                <td>{countText(rowValue(row, metric.key))}</td>
              </tr>
            )}
          </For>
        </tbody>
      </table>
      <h4>Index sizes</h4>
      <Show when={row.indexes} fallback={<p class="muted">Index sizes were not reported.</p>}>
        {(indexes) => (
          <Show when={indexes().length > 0} fallback={<p class="muted">No indexes reported.</p>}>
            <table class="insights-table" aria-label={`${name} index sizes`}>
              <thead>
                <tr>
                  <th scope="col">Index</th>
                  <th scope="col">Allocated storage</th>
                  <th scope="col">Bytes</th>
                </tr>
              </thead>
              <tbody>
                <For each={indexes()}>
                  {(index) => {
                    const size = index.size === null ? undefined : BigInt(index.size);
                    return (
                      <tr>
                        <th scope="row">{index.name}</th>
                        <td>{sizeText(size)}</td>
                        <td>{countText(size)}</td>
                      </tr>
                    );
                  }}
                </For>
              </tbody>
            </table>
          </Show>
        )}
      </Show>
    </details>
  );
}

const nindexes = (row: StorageStatistics) => (row.nindexes === null ? undefined : BigInt(row.nindexes));
