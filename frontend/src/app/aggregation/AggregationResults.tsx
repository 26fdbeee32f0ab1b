// The aggregation tab's outcome: the run's failure, and its results with their
// status, view switch and exports, as a grid whose columns and values offer
// stage shortcuts, or as source text.
import { Show, createMemo, type JSX } from 'solid-js';
import type { MenuEntry } from '../kit/ContextMenu';
import { orderedColumns, shownColumns } from '../results/gridLayout';
import { DOCUMENTS_VIEW_TEXT } from '../results/QueryTab';
import { ResultGrid } from '../results/ResultGrid';
import { formatBsonSource } from '../values/bsonSource';
import type { BsonValue } from '../values/bsonValue';
import { rewriteLegacyUuidCalls } from '../values/legacyUuid';
import { useValueDisplay } from '../values/ValueDisplay';
import type { ConnectionRuntime, QueryRun, WorkspaceModel } from '../workspace/WorkspaceModel';
import type { StoredTab } from '../workspace/storedWorkspace';
import { AggregationErrorNotice } from './AggregationErrorNotice';
import {
  CHANGED_TEXT,
  EMPTY_RESULT_TEXT,
  EXPORT_FULL_TEXT,
  EXPORT_LOADED_TEXT,
  FAILED_EMPTY_TEXT,
  PIPELINE_RESULTS_SCOPE,
  PIPELINE_RUN_SCOPE,
  PREPARING_TEXT,
  RETAINED_EMPTY_TEXT,
  SHORTCUT_HINT,
  statusLine,
} from './aggregationTexts';
import { RAW_VIEW_TEXT } from './ComparisonPane';

/** What the export dialog of loaded results opens on: a snapshot of the shown results. */
export interface LoadedExportRequest {
  documents: BsonValue[];
  scope: string;
  changed: boolean;
  partial: boolean;
}

declare module '../dialogs/DialogRegistry' {
  interface DialogRequests {
    loadedExport: LoadedExportRequest;
  }
}

/** The field names of documents in order of first appearance. */
export function fieldNames(documents: readonly BsonValue[]): string[] {
  const names = new Set<string>();
  for (const document of documents) if (document.type === 'object') for (const field of document.fields) names.add(field.name);
  return [...names];
}

export interface AggregationResultsProps {
  model: WorkspaceModel;
  owner: string;
  tab: StoredTab;
  /** Reads the model's changes the tab follows. */
  watch: () => unknown;
  connection: string;
  session: ConnectionRuntime;
  run: QueryRun | undefined;
  /** The stage shortcuts' state and the menu entries that offer them. */
  preparing: boolean;
  prepareError: string;
  columnActions: (field: string) => MenuEntry[];
  propertyActions: (path: string[] | undefined, value: BsonValue) => MenuEntry[];
}

export function AggregationResults(props: AggregationResultsProps): JSX.Element {
  const display = useValueDisplay();
  // eslint-disable-next-line solid/reactivity -- a tab's views are mounted once per tab: its model, owner and tab never change
  const { model, owner, tab, watch } = props;
  const run = () => props.run;
  const loading = () => run()?.loading === true;
  const documents = () => run()?.result?.documents ?? [];
  const settings = () => (watch(), model.columnSettings(owner, tab.database, tab.collection));
  const columns = createMemo(() => {
    watch();
    const pinned = model.columns(owner, tab.database, tab.collection);
    return orderedColumns(shownColumns(documents(), pinned), settings()?.order);
  });
  const widths = (field: string) => (watch(), settings()?.widths?.find((entry) => entry.id === `field:${field}`)?.width);
  const view = () => (watch(), tab.view ?? 'tree');
  const scope = () => run()?.aggregationLabel ?? PIPELINE_RESULTS_SCOPE;
  const partial = () => {
    const current = run();
    if (!current) return false;
    return (
      current.status === 'stopped' ||
      current.status === 'byte-limit' ||
      current.aggregationResultPartial === true ||
      (current.error !== undefined && current.aggregationRetainedResults !== true)
    );
  };
  const exportLoaded = () => {
    const current = run();
    if (!current?.result || current.loading) return;
    void model.dialogs.open('loadedExport', {
      // The dialog keeps its own copy: a later run or page may change the tab's documents.
      documents: structuredClone(current.result.documents),
      scope: scope(),
      changed: current.draftStatus !== undefined,
      partial: partial(),
    });
  };
  const exportFull = () => {
    const current = run();
    if (!current?.executed || current.loading || !props.session.connected) return;
    const aggregation: { pipeline: string; through?: number; scope: string } = {
      pipeline: rewriteLegacyUuidCalls(current.executed.filter),
      scope: scope(),
    };
    if (current.aggregationThrough !== undefined) aggregation.through = current.aggregationThrough;
    void model.dialogs.open('transfer', {
      id: props.connection,
      database: tab.database,
      collection: tab.collection ?? '',
      direction: 'export',
      columns: fieldNames(documents()),
      aggregation,
    });
  };
  const emptyText = () => {
    const current = run();
    if (current?.aggregationRetainedResults) return RETAINED_EMPTY_TEXT;
    if (current?.error !== undefined) return FAILED_EMPTY_TEXT;
    return EMPTY_RESULT_TEXT;
  };
  const noticeShown = () => {
    const current = run();
    return !!current?.error && current.aggregationDiagnostic?.message === current.error;
  };

  return (
    <>
      <Show when={run()?.error}>
        <Show
          when={noticeShown()}
          fallback={
            <p class="query-error" role="alert">
              {run()!.error}
            </p>
          }
        >
          <AggregationErrorNotice
            diagnostic={run()!.aggregationDiagnostic!}
            scope={run()!.aggregationFailureScope ?? PIPELINE_RUN_SCOPE}
            retained={run()!.aggregationRetainedResults}
            partial={run()!.aggregationResultPartial}
          />
        </Show>
      </Show>
      <Show when={run()?.result}>
        <div class="aggregation-results">
          <p class="query-hint">{SHORTCUT_HINT}</p>
          <Show when={props.preparing}>
            <p class="query-notice" role="status">
              {PREPARING_TEXT}
            </p>
          </Show>
          <Show when={props.prepareError}>
            <p class="query-error" role="alert">
              {props.prepareError}
            </p>
          </Show>
          <Show when={run()!.draftStatus}>
            <p class="query-notice" role="status">
              {CHANGED_TEXT}
            </p>
          </Show>
          <div class="result-toolbar">
            <span class="aggregation-status" role="status">
              {statusLine(run()!)}
            </span>
            <div class="result-view-switch" role="group">
              <button
                type="button"
                aria-pressed={view() === 'tree' ? 'true' : 'false'}
                onClick={() => model.tabs.setView(owner, tab.id, 'tree')}
              >
                {DOCUMENTS_VIEW_TEXT}
              </button>
              <button
                type="button"
                aria-pressed={view() === 'raw' ? 'true' : 'false'}
                onClick={() => model.tabs.setView(owner, tab.id, 'raw')}
              >
                {RAW_VIEW_TEXT}
              </button>
            </div>
            <div class="result-actions">
              <Show when={model.dialogs.has('loadedExport')}>
                <button type="button" disabled={loading() || !run()?.result} onClick={exportLoaded}>
                  {EXPORT_LOADED_TEXT}
                </button>
              </Show>
              <button type="button" disabled={loading() || !run()?.executed || !props.session.connected} onClick={exportFull}>
                {EXPORT_FULL_TEXT}
              </button>
            </div>
          </div>
          <Show when={documents().length > 0} fallback={<p class="query-empty">{emptyText()}</p>}>
            <Show
              when={view() === 'tree'}
              fallback={
                <pre class="aggregation-raw">
                  {documents()
                    .map((document) => formatBsonSource(document))
                    .join('\n\n')}
                </pre>
              }
            >
              <ResultGrid
                documents={documents()}
                firstRow={1}
                columns={columns()}
                widths={widths}
                expansion={run()!.expansion}
                heights={run()!.heights}
                layoutKey={String(display.settings().resultFontSize ?? '')}
                scrollTop={run()!.scroll?.top}
                onScroll={(top) => model.saveScroll(owner, tab.id, 'results', { top: Math.max(0, top), left: 0 })}
                onResize={(field, width) =>
                  model.setColumnLayout(owner, tab.database, tab.collection, { width: { id: `field:${field}`, width } })
                }
                columnActions={props.columnActions}
                propertyActions={props.propertyActions}
              />
            </Show>
          </Show>
        </div>
      </Show>
    </>
  );
}
