// Saves the documents an aggregation tab has already loaded: a snapshot taken
// when the dialog opened, written by the back end to a file the user picks in
// the save dialog. Nothing reaches the database again.
import { For, Show, createMemo, createSignal, type JSX } from 'solid-js';
import type { CommandClient } from '../bridge';
import type { TransferFormat } from '../commandTypes';
import { createDialogAction } from '../kit/dialogAction';
import { ModalDialog } from '../kit/ModalDialog';
import { SelectControl } from '../kit/SelectControl';
import { failureText } from '../protection/rules';
import type { WorkspaceModel } from '../workspace/WorkspaceModel';
import { fieldNames, type LoadedExportRequest } from './AggregationResults';
import { pluralOf } from '../kit/counted';
import '../jobs/jobs.css';

export const LOADED_EXPORT_TITLE = 'Export loaded aggregation results';
export const LOADED_EXPORT_TEXTS = {
  snapshot: 'This exports a snapshot of the loaded output only. It does not rerun the pipeline or fetch beyond its output limit.',
  changed: 'The pipeline changed after these results were produced. This export uses the previous run.',
  partial: 'This run stopped, failed or reached its result-size budget. Only the documents already loaded are included.',
  columns:
    'CSV and Excel need 1–1000 nonempty field names of at most 1024 bytes without null characters. Choose JSON for this output.',
  typedCells: 'Each cell uses Canonical Extended JSON.',
  plainCells:
    'Strings, numbers, booleans, dates and ObjectIds export as plain values; nested and other BSON values use Extended JSON.',
  excel:
    'Excel uses numeric and boolean cells where precision permits. Large or high-precision numbers, Decimal128, dates and ObjectIds are text; nested values use Extended JSON in one cell. Missing fields are blank and null is the text null. Additional sheets are created after 1,048,575 documents. Cells longer than 32,767 characters stop the export; choose JSON for those results.',
  export: 'Choose file and export',
  saving: 'Saving…',
  close: 'Close',
} as const;

export const LOADED_FORMAT_LABELS: Readonly<Record<TransferFormat, string>> = {
  json: 'JSON array (Extended JSON)',
  jsonLines: 'JSON Lines (Extended JSON)',
  csv: 'CSV',
  xlsx: 'Excel workbook (.xlsx)',
};

const noun = (count: number) => pluralOf(count, 'document');

/** Whether CSV and Excel can take these columns. */
export function columnsUsable(columns: readonly string[]): boolean {
  if (columns.length === 0 || columns.length > 1000) return false;
  const encoder = new TextEncoder();
  return columns.every((name) => name !== '' && !name.includes('\0') && encoder.encode(name).length <= 1024);
}

/** The paragraph under the CSV cell-format select. */
export function csvColumnsText(count: number, typed: boolean): string {
  const cells = typed ? LOADED_EXPORT_TEXTS.typedCells : LOADED_EXPORT_TEXTS.plainCells;
  const suffix = typed ? '' : ' or an empty string';
  return `Includes all ${count} top-level fields across the loaded output, in first-seen order. ${cells} An empty cell means a missing field${suffix}. Nested values remain in one cell.`;
}

export const excelColumnsText = (count: number) =>
  `Includes all ${count} top-level fields across the loaded output, in first-seen order. ${LOADED_EXPORT_TEXTS.excel}`;

export const exportedText = (count: number, path: string) => `Exported ${count} ${noun(count)} to ${path}.`;

export interface LoadedExportDialogProps {
  request: LoadedExportRequest;
  client: Pick<CommandClient, 'call'>;
  hidden?: boolean;
  onClose: () => void;
}

export function LoadedExportDialog(props: LoadedExportDialogProps): JSX.Element {
  // eslint-disable-next-line solid/reactivity -- mounted afresh for each request (keyed host): what it was opened on is read once
  const request = props.request;
  const count = request.documents.length;
  const columns = fieldNames(request.documents);
  const usable = columnsUsable(columns);
  const [format, setFormat] = createSignal<TransferFormat>('json');
  const [typed, setTyped] = createSignal(false);
  const action = createDialogAction(failureText);
  const saving = () => action.busy() !== undefined;
  const { error, setError } = action;
  const [exported, setExported] = createSignal('');

  const tabular = createMemo(() => format() === 'csv' || format() === 'xlsx');
  const blocked = () => tabular() && !usable;
  const close = () => {
    if (!saving()) props.onClose();
  };
  const pickFormat = (value: TransferFormat) => {
    setFormat(value);
    setExported('');
  };
  const pickCells = (value: boolean) => {
    setTyped(value);
    setExported('');
  };
  const save = async () => {
    if (saving() || blocked()) return;
    // eslint-disable-next-line solid/reactivity -- runs later, on an answer or an action, and reads the values of that moment
    await action.run(true, async () => {
      setError('');
      setExported('');
      const path = await props.client.call('export_aggregation_results', {
        documents: request.documents,
        format: format(),
        columns,
        typedCsv: typed(),
      });
      if (!action.closed() && path !== null) setExported(exportedText(count, path));
    });
  };

  return (
    <ModalDialog title={LOADED_EXPORT_TITLE} class="transfer-dialog" hidden={props.hidden} onClose={close}>
      <p class="transfer-target">
        <strong>{String(count)}</strong>
        {` loaded ${noun(count)} · ${request.scope}`}
      </p>
      <p class="muted">{LOADED_EXPORT_TEXTS.snapshot}</p>
      <Show when={request.changed}>
        <p class="muted">{LOADED_EXPORT_TEXTS.changed}</p>
      </Show>
      <Show when={request.partial}>
        <p class="muted">{LOADED_EXPORT_TEXTS.partial}</p>
      </Show>
      <div class="transfer-field">
        <label for="loaded-export-format">Export format</label>
        <SelectControl
          id="loaded-export-format"
          disabled={saving()}
          onChange={(event) => pickFormat(event.currentTarget.value as TransferFormat)}
        >
          <For each={['json', 'jsonLines', 'csv', 'xlsx'] as const}>
            {(option) => (
              <option value={option} selected={format() === option}>
                {LOADED_FORMAT_LABELS[option]}
              </option>
            )}
          </For>
        </SelectControl>
      </div>
      <Show when={format() === 'csv'}>
        <div class="transfer-field">
          <label for="loaded-export-cells">CSV cell format</label>
          <SelectControl
            id="loaded-export-cells"
            disabled={saving()}
            onChange={(event) => pickCells(event.currentTarget.value === 'typed')}
          >
            <option value="plain" selected={!typed()}>
              Plain text — spreadsheet cells
            </option>
            <option value="typed" selected={typed()}>
              Typed — Extended JSON per cell
            </option>
          </SelectControl>
        </div>
        <p class="muted">{csvColumnsText(columns.length, typed())}</p>
      </Show>
      <Show when={format() === 'xlsx'}>
        <p class="muted">{excelColumnsText(columns.length)}</p>
      </Show>
      <Show when={blocked()}>
        <p class="connection-error" role="alert">
          {LOADED_EXPORT_TEXTS.columns}
        </p>
      </Show>
      <Show when={error()}>
        <p class="connection-error" role="alert">
          {error()}
        </p>
      </Show>
      <Show when={exported()}>
        <p class="muted" role="status">
          {exported()}
        </p>
      </Show>
      <div class="connection-actions dialog-actions">
        <button type="button" class="secondary-action" disabled={saving()} onClick={close}>
          {LOADED_EXPORT_TEXTS.close}
        </button>
        <button type="button" class="primary-action" disabled={saving() || blocked()} onClick={() => void save()}>
          {saving() ? LOADED_EXPORT_TEXTS.saving : LOADED_EXPORT_TEXTS.export}
        </button>
      </div>
    </ModalDialog>
  );
}

/**
 * Registers the dialog with the frame's dialogs: the aggregation tab's
 * "Export loaded results…" opens it with its snapshot, and closing it forgets
 * the snapshot. Answers the unregistration.
 */
export function registerLoadedExport(model: WorkspaceModel, client: Pick<CommandClient, 'call'>): () => void {
  const [snapshot, setSnapshot] = createSignal<LoadedExportRequest | undefined>(undefined);
  return model.dialogs.register({
    name: 'loadedExport',
    open: (request) => {
      if (snapshot() === undefined) setSnapshot(request);
    },
    current: snapshot,
    clear: () => setSnapshot(undefined),
    render: (request, close, hidden) => <LoadedExportDialog request={request} client={client} hidden={hidden()} onClose={close} />,
  });
}
