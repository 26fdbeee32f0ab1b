// Sets up one import or export of documents: file format, CSV cell format,
// export columns and the file. It checks what it can before the back end
// does, hands the request to the job manager and closes at once; progress,
// Stop and the outcome are in the background jobs panel.
import { For, Show, createSignal, type JSX } from 'solid-js';
import type { TransferFormat, TransferRequest } from '../commandTypes';
import { createDialogAction } from '../kit/dialogAction';
import { ModalDialog } from '../kit/ModalDialog';
import { SelectControl } from '../kit/SelectControl';
import { failureText } from '../protection/rules';
import { randomUuid } from '../values/typedValues';
import type { TransferSelection, WorkspaceModel } from '../workspace/WorkspaceModel';
import { jobManager } from './JobManager';
import './jobs.css';

export const TRANSFER_REASONS = {
  view: 'Views are read-only. Import into a source collection instead.',
  generation: 'Connection changed. Close and reopen this dialog on the intended connection.',
  internal: 'Documents cannot be imported into internal namespaces.',
  access: 'Wait for the user or role change to finish.',
  viewDialog: 'Finish the view definition dialog first.',
} as const;

export const COLUMN_TEXTS = {
  none: 'Enter at least one field name to export.',
  repeated: 'Each column name must be unique. Remove repeated field names.',
} as const;

/** The notice for a column list that leaves out fields the loaded documents have. */
export function omittedColumnsText(omitted: readonly string[]): string {
  const shown = omitted.slice(0, 10).join(', ');
  const more = omitted.length > 10 ? ` and ${omitted.length - 10} more` : '';
  return omitted.length === 1
    ? `The list leaves out 1 field of the loaded documents, which will not be exported: ${shown}.`
    : `The list leaves out ${omitted.length} fields of the loaded documents, which will not be exported: ${shown}${more}.`;
}

/** The loaded documents' fields that the column list leaves out, in their order. */
export function omittedColumns(loaded: readonly string[] | undefined, columns: readonly string[]): string[] {
  const listed = new Set(columns);
  return (loaded ?? []).filter((field) => !listed.has(field));
}

export const FORMAT_LABELS: Readonly<Record<TransferFormat, string>> = {
  json: 'JSON array (Extended JSON)',
  jsonLines: 'JSON Lines (Extended JSON)',
  csv: 'CSV',
  xlsx: 'Excel workbook (.xlsx)',
};

const EXPORT_LIMITS =
  ' Page size and the display memory budget do not limit this export. Concurrent database changes may affect the output; unsaved local document edits are not exported.';
const IMPORT_TEXT =
  'Append documents to this collection. Missing _id values receive new ObjectIds. Existing documents are retained; duplicate keys, invalid records or server errors stop the import. Earlier inserts remain after errors or cancellation.';
const XLSX_NOTE =
  'Excel uses numeric and boolean cells where precision permits. Large or high-precision numbers, Decimal128, dates and ObjectIds are text; nested values use Extended JSON in one cell. Missing fields are blank and null is the text null. Additional sheets are created after 1,048,575 documents. Cells longer than 32,767 characters stop the export; choose JSON for those results.';
const CSV_NOTES = {
  typed:
    'Each cell contains a JSON value, including quoted strings. Empty cells mean missing fields; null means BSON null. This preserves BSON types when importing with the same setting.',
  plainImport: 'Every cell imports as a string, including numbers, dates and empty cells. No automatic type guessing.',
  plainExport:
    'Strings, numbers, booleans, dates and ObjectIds export as plain values; nested and other BSON values use Extended JSON. Plain-text CSV is not a lossless BSON round-trip.',
  headers: ' Headers are literal top-level field names, including any dots. CSV uses commas and quotes multiline cells.',
} as const;
const COLUMNS_NOTE =
  'Only listed fields are exported, in this order. Add fields absent from the loaded results if needed. Nested objects and arrays stay together in one cell.';
const JSON_NOTE =
  'MongoDB Extended JSON preserves ObjectId, dates, Long, Decimal128, binary and nested values. JSON array uses [{…}, …]; JSON Lines uses one document per line. Imports also accept ordinary JSON.';
const CONSTRUCTOR_NOTE =
  'Imports also accept BSON constructor values such as UUID("…"), CSUUID("…"), LUUID("…") and MD5("…"), including lowercase names. LUUID uses your legacy UUID preference at import start. Keep JSON field names and ordinary strings double-quoted.';
const PATH_NOTES = {
  import: 'Choose a local file, or enter its absolute path.',
  export: 'Choose a new file. Existing files are never overwritten; the completed export is published only after it succeeds.',
  follow:
    ' Follow progress or Stop in Background jobs. Stop waits for the current bounded database request. Keep the app open until the transfer finishes.',
} as const;

const internalDatabases = new Set(['admin', 'local', 'config']);
const columnFormats = new Set<TransferFormat>(['csv', 'xlsx']);

export function transferTitle(selection: TransferSelection): string {
  if (selection.direction === 'import') return 'Import documents';
  if (selection.aggregation) return 'Export full aggregation results';
  return selection.query ? 'Export query results' : 'Export documents';
}

/** The first reason the transfer cannot start now, or "". */
export function transferBlockingReason(model: WorkspaceModel, selection: TransferSelection, generation: number): string {
  const { id, database, collection } = selection;
  const importing = selection.direction === 'import';
  if (importing && model.isView(id, database, collection)) return TRANSFER_REASONS.view;
  if (model.session(id).generation !== generation) return TRANSFER_REASONS.generation;
  if (importing && (internalDatabases.has(database.toLowerCase()) || collection.startsWith('system.')))
    return TRANSFER_REASONS.internal;
  if (model.accessBusy()) return TRANSFER_REASONS.access;
  if (model.viewRequest !== undefined || model.viewBusy()) return TRANSFER_REASONS.viewDialog;
  return model.backupReason(id);
}

/** The export columns, one per line as typed (blank lines dropped), and their problem. */
export function exportColumns(text: string): { columns: string[]; error: string } {
  const columns = text.split('\n').filter((line) => line !== '');
  if (columns.length === 0) return { columns, error: COLUMN_TEXTS.none };
  if (new Set(columns).size !== columns.length) return { columns, error: COLUMN_TEXTS.repeated };
  return { columns, error: '' };
}

export interface TransferChoices {
  format: TransferFormat;
  path: string;
  typedCsv: boolean;
  columnsText: string;
}

/** Whether the dialog asks for export columns. */
export const asksColumns = (selection: TransferSelection, format: TransferFormat) =>
  selection.direction === 'export' && columnFormats.has(format);

export function buildTransferRequest(selection: TransferSelection, choices: TransferChoices, jobId = randomUuid()): TransferRequest {
  const request: TransferRequest = {
    jobId,
    id: selection.id,
    database: selection.database,
    collection: selection.collection,
    direction: selection.direction,
    format: choices.format,
    path: choices.path.trim(),
    typedCsv: choices.typedCsv,
    columns: asksColumns(selection, choices.format) ? exportColumns(choices.columnsText).columns : [],
    filter: selection.query?.filter ?? '{}',
    sort: selection.query?.sort ?? '{}',
    projection: selection.query?.projection ?? '{}',
  };
  // The job manager's wrapper sends only the pipeline text and stage count of it.
  return selection.aggregation ? { aggregation: selection.aggregation, ...request } : request;
}

/** A copy of the selection, so that later edits of the caller's own do not reach the dialog. */
export function transferSelection(selection: TransferSelection): TransferSelection {
  const copy: TransferSelection = { ...selection };
  if (selection.query) copy.query = { ...selection.query };
  if (selection.columns) copy.columns = [...selection.columns];
  if (selection.loadedFields) copy.loadedFields = [...selection.loadedFields];
  return copy;
}

/**
 * Registers the import/export dialog with the frame's request dialogs, after
 * the relation dialogs (so it stacks over them): "Export documents…", "Import documents (JSON/CSV)…"
 * and the tabs' export and import buttons open it on a copy of their
 * selection. Answers the unregistration.
 */
export function registerTransfer(model: WorkspaceModel, name: (id: string) => string): () => void {
  let open: TransferSelection | undefined;
  return model.dialogs.register({
    name: 'transfer',
    place: 'requests',
    open: (selection) => {
      open = transferSelection(selection);
      model.changed(false, { concerns: ['work'] });
    },
    current: () => open,
    clear: () => (open = undefined),
    render: (selection, close) => <TransferDialog model={model} selection={selection} name={name} onClose={close} />,
  });
}

export interface TransferDialogProps {
  model: WorkspaceModel;
  selection: TransferSelection;
  /** The saved connection's name. */
  name: (id: string) => string;
  onClose: () => void;
}

export function TransferDialog(props: TransferDialogProps): JSX.Element {
  // eslint-disable-next-line solid/reactivity -- mounted afresh for each request (keyed host): what it was opened on is read once
  const { model, selection } = props;
  const importing = selection.direction === 'import';
  const generation = model.session(selection.id).generation;
  const [format, setFormat] = createSignal<TransferFormat>('json');
  const [path, setPath] = createSignal('');
  const [typedCsv, setTypedCsv] = createSignal(!selection.aggregation);
  const [columnsText, setColumnsText] = createSignal(
    selection.columns && selection.columns.length > 0 ? selection.columns.join('\n') : '_id',
  );
  // The file chooser is the dialog's one action that waits for an answer.
  const action = createDialogAction(failureText);
  const choosing = () => action.busy() !== undefined;
  const chooserError = action.error;

  const close = () => {
    if (action.close()) props.onClose();
  };

  const reason = () => (props.model.changes.read('connections', 'work'), transferBlockingReason(model, selection, generation));
  const columns = () => (asksColumns(selection, format()) ? exportColumns(columnsText()) : undefined);
  const canStart = () => !choosing() && reason() === '' && path().trim() !== '' && !columns()?.error;

  const browse = async () => {
    // eslint-disable-next-line solid/reactivity -- runs later, on an answer or an action, and reads the values of that moment
    await action.run(true, async () => {
      action.setError('');
      const chosen = await jobManager(model).apis.transferApi.choose(importing, format());
      if (!action.closed() && chosen !== null) setPath(chosen);
    });
  };

  const start = (event?: Event) => {
    event?.preventDefault();
    if (!canStart()) return;
    jobManager(model).startTransfer(
      buildTransferRequest(selection, {
        format: format(),
        path: path(),
        typedCsv: typedCsv(),
        columnsText: columnsText(),
      }),
    );
    close();
  };

  const scopeSentence = () => {
    const aggregation = selection.aggregation;
    if (aggregation)
      return `Re-runs the last executed pipeline (${aggregation.scope}), exporting all output from the beginning. The grid output limit is removed; explicit $limit stages still apply. Exports have a 30-second server time limit.`;
    if (selection.query)
      return 'Re-runs the last executed filter, sort and projection, exporting all matching documents from the beginning.';
    return 'Exports all documents in this collection.';
  };
  const csvSentence = () => (typedCsv() ? CSV_NOTES.typed : importing ? CSV_NOTES.plainImport : CSV_NOTES.plainExport);
  const showsConstructors = () => importing && (format() === 'json' || format() === 'jsonLines' || (format() === 'csv' && typedCsv()));
  const alertText = () => chooserError() || reason();

  return (
    <ModalDialog title={transferTitle(selection)} class="transfer-dialog" onClose={close}>
      <form onSubmit={start}>
        <p class="transfer-target">
          <strong>{props.name(selection.id)}</strong>
          {' / '}
          <strong>{`${selection.database}.${selection.collection}`}</strong>
        </p>
        <Show when={!importing} fallback={<p class="muted">{IMPORT_TEXT}</p>}>
          <p class="muted">{scopeSentence() + EXPORT_LIMITS}</p>
          <Show when={selection.aggregation}>
            {(aggregation) => (
              <details class="transfer-details">
                <summary>Export pipeline</summary>
                <pre>{aggregation().pipeline}</pre>
                <Show when={aggregation().through !== undefined}>
                  <p class="muted">{`Executes only the first ${aggregation().through} stages.`}</p>
                </Show>
              </details>
            )}
          </Show>
          <Show when={!selection.aggregation && selection.query}>
            {(query) => (
              <details class="transfer-details">
                <summary>Export query</summary>
                <pre>{`Filter: ${query().filter}\nSort: ${query().sort}\nProjection: ${query().projection}`}</pre>
              </details>
            )}
          </Show>
        </Show>
        <div class="transfer-field">
          <label for="transfer-format">File format</label>
          <SelectControl
            id="transfer-format"
            disabled={choosing()}
            onChange={(event) => setFormat(event.currentTarget.value as TransferFormat)}
          >
            <For each={importing ? (['json', 'jsonLines', 'csv'] as const) : (['json', 'jsonLines', 'csv', 'xlsx'] as const)}>
              {(option) => (
                <option value={option} selected={format() === option}>
                  {FORMAT_LABELS[option]}
                </option>
              )}
            </For>
          </SelectControl>
        </div>
        <Show when={format() === 'xlsx'}>
          <p class="muted">{XLSX_NOTE}</p>
        </Show>
        <Show when={format() === 'csv'}>
          <div class="transfer-field">
            <label for="transfer-csv-cells">CSV cell format</label>
            <SelectControl id="transfer-csv-cells" onChange={(event) => setTypedCsv(event.currentTarget.value === 'typed')}>
              <option value="typed" selected={typedCsv()}>
                Typed — Extended JSON per cell
              </option>
              <option value="plain" selected={!typedCsv()}>
                Plain text — spreadsheet cells
              </option>
            </SelectControl>
          </div>
          <p class="muted">{csvSentence() + CSV_NOTES.headers}</p>
        </Show>
        <Show when={columns()}>
          {(checked) => (
            <>
              <div class="transfer-field">
                <label for="transfer-columns">Columns (one field name per line)</label>
                <textarea
                  id="transfer-columns"
                  aria-label="Export columns"
                  rows={5}
                  spellcheck={false}
                  value={columnsText()}
                  aria-invalid={checked().error !== ''}
                  aria-describedby={checked().error ? 'transfer-columns-error' : undefined}
                  onInput={(event) => setColumnsText(event.currentTarget.value)}
                />
              </div>
              <Show when={checked().error}>
                <p id="transfer-columns-error" class="connection-error" role="alert">
                  {checked().error}
                </p>
              </Show>
              <Show when={omittedColumns(selection.loadedFields, checked().columns).length > 0}>
                <p class="transfer-omitted" role="status">
                  {omittedColumnsText(omittedColumns(selection.loadedFields, checked().columns))}
                </p>
              </Show>
              <p class="muted">{COLUMNS_NOTE}</p>
            </>
          )}
        </Show>
        <Show when={format() === 'json' || format() === 'jsonLines'}>
          <p class="muted">{JSON_NOTE}</p>
        </Show>
        <Show when={showsConstructors()}>
          <p class="muted">{CONSTRUCTOR_NOTE}</p>
        </Show>
        <div class="transfer-field">
          <label for="transfer-path">{importing ? 'Input file' : 'Output file'}</label>
          <div class="transfer-path">
            <input
              id="transfer-path"
              type="text"
              required
              spellcheck={false}
              autocomplete="off"
              value={path()}
              onInput={(event) => setPath(event.currentTarget.value)}
            />
            <button type="button" class="secondary-action" disabled={choosing()} onClick={() => void browse()}>
              {choosing() ? 'Choosing…' : 'Browse…'}
            </button>
          </div>
        </div>
        <p class="muted">{(importing ? PATH_NOTES.import : PATH_NOTES.export) + PATH_NOTES.follow}</p>
        <Show when={alertText()}>
          <p class="connection-error" role="alert">
            {alertText()}
          </p>
        </Show>
        <div class="connection-actions dialog-actions">
          <button type="button" class="secondary-action" onClick={close}>
            Cancel
          </button>
          <button type="submit" class="primary-action" disabled={!canStart()}>
            {importing ? 'Start import' : 'Start export'}
          </button>
        </div>
      </form>
    </ModalDialog>
  );
}
