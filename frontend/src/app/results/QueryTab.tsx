// The panel of a query tab: the find being edited, its run and its current
// page. Nothing of the query lives here; the tab's draft and its run are the
// model's, read again on every change, so switching tabs keeps results,
// scroll positions and open rows.
import { For, Show, createMemo, createSignal, type JSX } from 'solid-js';
import { insideDesktop } from '../bridge';
import { useClient } from '../clientContext';
import { reportDiagnostic, type DiagnosticEvent } from '../diagnostics/diagnostics';
import { keyName } from '../kit/focus';
import { QueryBuilder, type FilterActions } from '../query/QueryBuilder';
import { documentEditParser } from '../query/filterParse';
import { WriteProtectionChip } from '../protection/WriteProtection';
import { effectiveFilterMode } from '../values/displayOptions';
import { JsonResultView } from '../values/JsonResultView';
import type { BsonObject } from '../values/bsonValue';
import { useValueDisplay } from '../values/ValueDisplay';
import type { WorkspaceModel } from '../workspace/WorkspaceModel';
import { pagePosition, type PageAction } from '../workspace/pagePosition';
import type { StoredTab } from '../workspace/storedWorkspace';
import { DeletionNotice } from '../editing/DeletionNotice';
import { CompletionField } from './CompletionField';
import { RunRow } from './RunRow';
import { ResultGrid, type GridEditing } from './ResultGrid';
import { orderedColumns, shownColumns } from './gridLayout';
import {
  SORT_NOTE,
  countChangeText,
  boundariesHold,
  boundaryText,
  cutShort,
  firstRow,
  positionText,
  shortPage,
  shortPageText,
  showsSortNote,
} from './pager';
import './results.css';

export { STOP_TEXT, pageSize } from './RunRow';

export const CONNECTING_TEXT = 'Connecting…';
export const DISCONNECTED_TEXT = 'Disconnected';
export const VIEW_NOTICE =
  'Read-only MongoDB view. Edit its definition from Explorer; document changes belong in the source collection.';
export const FILTER_LABEL = 'Filter';
export const SORT_LABEL = 'Server sort';
export const PROJECTION_LABEL = 'Server projection';
export const QUERY_HINT =
  'Ctrl/Command + Enter runs the query. Field suggestions use loaded documents. Ctrl/Command + Space opens suggestions; Tab accepts, Esc dismisses.';
export const PAGE_SIZE_LABEL = 'Page size';
export const RUN_TEXT = 'Run query';
export const RUNNING_TEXT = 'Running...';
export const RUN_TITLE = 'Run query (Ctrl/Command + Enter)';
export const HELP_TITLE = 'Query and editing help';
export const DOCUMENTS_VIEW_TEXT = 'Documents';
export const JSON_VIEW_TEXT = 'JSON';
export const INSERT_TEXT = 'Insert document…';
export const EXPORT_TEXT = 'Export query results…';
export const IMPORT_TEXT = 'Import documents…';
export const EMPTY_PAGE_TEXT = 'The last executed query returned no documents.';
export const STOPPED_TEXT = 'Stopped. Loaded results retained.';
export const RELOAD_ADVICE = 'Reload and reconcile with the database before trying again.';
export const SAVE_NOTICES: Readonly<Record<string, readonly string[]>> = {
  saving: ['Saving document…'],
  conflict: ['Document not saved: it was changed or deleted in the database. Your edits are retained.', RELOAD_ADVICE],
  unknown: [
    'Could not confirm the save outcome. The write may have committed; your edits are retained. No retry was sent.',
    RELOAD_ADVICE,
  ],
};
export const DRAFT_NOTICES = {
  checking: 'Checking query changes — existing results retained.',
  changed: 'Query changed — showing results from the previous run.',
} as const;
export const REFRESH_ADVICE = ' Run query to refresh.';
export const PAGER_LABELS: Readonly<Record<PageAction, string>> = {
  first: '« First',
  previous: '‹ Previous',
  next: 'Next ›',
  last: 'Last »',
};
export const byteLimitText = (limit: number, budgetMib: number) =>
  `This page stopped before ${new Intl.NumberFormat().format(limit)} documents: results are capped at ${budgetMib} MB (Settings → Queries). Next continues from the next document. Use a projection to leave out large fields, or narrow the filter.`;

export interface QueryTabProps {
  model: WorkspaceModel;
  owner: string;
  tab: StoredTab;
  /** The saved connection's name, or the id without one; the protection chip names its target with it. */
  connectionName?: (id: string) => string;
}

export function QueryTab(props: QueryTabProps): JSX.Element {
  const client = useClient();
  const display = useValueDisplay();
  /* eslint-disable solid/reactivity -- a tab's views are mounted once per tab: its model and tab never change */
  const model = props.model;
  const tab = props.tab;
  /* eslint-enable solid/reactivity */
  const [filterValid, setFilterValid] = createSignal(true);
  const [limitValid, setLimitValid] = createSignal(true);
  let filterActions: FilterActions | undefined;
  let runButton: HTMLButtonElement | undefined;

  // Each read follows the part of the workspace it shows: this tab's query
  // and run, the layout, the connection, the field names, or open work.
  const changes = model.changes;
  const ownTab = () => changes.tab(tab.id);
  const connection = () => (changes.read('layout'), model.tabs.connectionFor(props.owner, tab));
  const session = () => (changes.read('connections'), model.session(connection()));
  const run = () => (ownTab(), model.tabs.queryRuntime(props.owner, tab));
  const fields = () => (changes.read('fields'), model.queryFields(connection(), tab.database, tab.collection ?? ''));
  const isView = () => (changes.read('connections'), model.isView(connection(), tab.database, tab.collection ?? ''));
  const restoring = () => (changes.read('work'), model.restoring(connection()));
  const loading = () => run()?.loading === true;
  const canRun = () => filterValid() && limitValid() && session().connected && !loading() && !restoring();
  const view = () => (changes.read('layout'), tab.view ?? 'tree');
  // Document edit reasons and drafts depend on the run, the connection and the edits under way.
  const editState = () => (ownTab(), changes.read('connections', 'work'));

  const submit = (event?: Event) => {
    event?.preventDefault();
    if (canRun()) void model.run(props.owner, tab.id);
  };
  // Ctrl/Command + Enter in any query field presses the run button, so its disabled state decides.
  const pressRun = () => runButton?.click();

  const target = () => ({ id: connection(), database: tab.database, collection: tab.collection ?? '' });
  // The export runs the executed query again from its start, not the draft in the fields.
  const exportResults = () => {
    const executed = run()?.executed;
    if (!executed) return;
    const { filter, sort, projection } = executed;
    void model.dialogs.open('transfer', {
      ...target(),
      direction: 'export',
      query: { filter, sort, projection },
      ...model.exportFields(connection(), tab.database, tab.collection ?? '', run()?.result?.documents ?? []),
    });
  };

  const record = (action: DiagnosticEvent) => reportDiagnostic(action, undefined, { client });

  const settings = () => (changes.read('layout'), model.columnSettings(props.owner, tab.database, tab.collection ?? ''));
  const columns = createMemo(() => {
    changes.read('layout');
    const documents = run()?.result?.documents ?? [];
    const pinned = model.columns(props.owner, tab.database, tab.collection ?? '');
    return orderedColumns(shownColumns(documents, pinned), settings()?.order);
  });
  const pinned = (field: string) => (
    changes.read('layout'),
    model.columns(props.owner, tab.database, tab.collection ?? '').some((column) => column.field === field)
  );
  // eslint-disable-next-line solid/reactivity -- a tab's views are mounted once per tab: its owner never changes
  const references = model.relationStore.referenceActions(props.owner, tab, () => (ownTab(), changes.read('layout', 'connections')));
  const widths = (field: string) => (
    changes.read('layout'),
    settings()?.widths?.find((entry) => entry.id === `field:${field}`)?.width
  );

  const insertReason = () => (editState(), model.documentInsertReason(connection(), tab.database, tab.collection ?? ''));
  const editing: GridEditing = {
    draft: (document) => (editState(), model.documentDraft(connection(), tab.database, tab.collection, document)),
    reason: (document) => (editState(), model.documentEditReason(connection(), tab, document)),
    open: (document, path = []) => model.openDocumentEditor(connection(), tab, document, path),
    rename: (document, path) => model.openPropertyRename(connection(), tab, document, path),
    inline: (document, path) => model.beginInlineEdit(connection(), tab, document, path, editState),
    remove: (document) => model.requestDocumentDelete(connection(), tab, document),
    removeReason: (document) => (editState(), model.documentDeleteReason(connection(), tab, document)),
    duplicate: (document) => model.requestDocumentInsert(connection(), tab.database, tab.collection, { tab, document }),
    duplicateReason: (document) => (editState(), model.documentDuplicateReason(connection(), tab, document)),
    save: (document) => {
      const key = model.documentKey(connection(), tab.database, tab.collection, document);
      if (key !== undefined) void model.saveDocument(key);
    },
    discard: (document) => {
      const key = model.documentKey(connection(), tab.database, tab.collection, document);
      if (key !== undefined) model.discardDocument(key);
    },
    connected: () => session().connected,
    immediate: (document) => (editState(), model.immediatePropertySave(connection(), tab.database, tab.collection, document)),
    setImmediate: (document, value) => model.setImmediatePropertySave(connection(), tab.database, tab.collection, document, value),
  };

  const filterModes = () => display.settings().enabledFilterModes ?? ['source', 'visual', 'chips'];

  return (
    <div class="query-tab">
      <Show when={tab.connectionId !== undefined && !session().connected}>
        <p class="query-tab-connection" role="status">
          {session().connecting ? CONNECTING_TEXT : DISCONNECTED_TEXT}
        </p>
      </Show>
      <Show when={isView()}>
        <p class="query-tab-view" role="note">
          {VIEW_NOTICE}
        </p>
      </Show>
      <form class="query-form" onSubmit={submit}>
        <QueryBuilder
          header={
            // On the filter modes' line, at its end: a line of its own took the grid's room.
            <div class="query-form-protection">
              <WriteProtectionChip
                inline
                scope={{ id: connection(), database: tab.database, collection: (changes.read('layout'), tab.collection ?? null) }}
                name={
                  `${props.connectionName?.(connection()) ?? connection()} / ${tab.database}` +
                  ((changes.read('layout'), tab.collection) ? `.${tab.collection}` : '')
                }
              />
            </div>
          }
          stateKey={tab.id}
          text={tab.filter}
          catalogue={fields()}
          enabledModes={filterModes()}
          defaultMode={effectiveFilterMode(display.settings().defaultFilterMode, filterModes())}
          parse={documentEditParser(client)}
          onChange={(filter) => model.edit(props.owner, tab, { filter })}
          onValid={setFilterValid}
          onRun={pressRun}
          actions={(actions) => (filterActions = actions)}
          attach={
            <CompletionField
              kind="filter"
              label={FILTER_LABEL}
              hiddenLabel
              placeholder="{ }"
              value={(ownTab(), tab.filter)}
              fields={fields()}
              onChange={(filter) => model.edit(props.owner, tab, { filter })}
              onRun={pressRun}
            />
          }
        />
        <div class="query-server-options">
          <CompletionField
            kind="sort"
            label={SORT_LABEL}
            placeholder="{}"
            value={(ownTab(), tab.sort ?? '{}')}
            fields={fields()}
            onChange={(sort) => model.edit(props.owner, tab, { sort })}
            onRun={pressRun}
          />
          <CompletionField
            kind="projection"
            label={PROJECTION_LABEL}
            placeholder="{}"
            value={(ownTab(), tab.projection ?? '{}')}
            fields={fields()}
            onChange={(projection) => model.edit(props.owner, tab, { projection })}
            onRun={pressRun}
          />
        </div>
        <RunRow
          limitLabel={PAGE_SIZE_LABEL}
          limit={(ownTab(), tab.limit)}
          onLimit={(limit) => model.edit(props.owner, tab, { limit })}
          onLimitValid={setLimitValid}
          onLimitKeyDown={(event) => {
            if (keyName(event) === 'Enter' && (event.ctrlKey || event.metaKey)) {
              event.preventDefault();
              pressRun();
            }
          }}
          loading={loading()}
          onStop={() => model.stop(props.owner, tab.id)}
        >
          <button ref={runButton} type="submit" class="query-run" title={RUN_TITLE} disabled={!canRun()}>
            {loading() ? RUNNING_TEXT : RUN_TEXT}
          </button>
        </RunRow>
      </form>
      <details class="query-help">
        <summary>{HELP_TITLE}</summary>
        {/* With the help, not in the form: a line of its own there took the grid's room. */}
        <p class="query-hint">{QUERY_HINT}</p>
        <p>
          Date shortcuts in Source: <code>{'{ createdAt: { $gte: #Today, $lt: #Tomorrow } }'}</code>. Type # for suggestions.
          #Last7Days is seven days ago; #NextMonth is the start of next month. Calendar boundaries use UTC; weeks start Monday.
          Shortcuts resolve on each run.
        </p>
        <p>
          Pages of up to 10,000 documents, each within the result size set in Settings → Queries. Right-click a row or use its
          top-right pencil icon to edit a document; Save writes immediately. Double-click scalar properties to edit in place: Enter or
          leave the field to apply, Escape to cancel. Complex values use the source popup. The document's top-right Immediate save
          switch controls whether property edits write immediately or remain marked local changes. Editing requires an empty projection
          and an _id. Unsaved changes stay in memory. Idle sessions expire after 60 seconds; rerun to continue.
        </p>
      </details>
      <div class="result-toolbar">
        <Show when={run()?.result}>
          <Pager model={model} owner={props.owner} tab={tab} run={() => run()!} />
        </Show>
        <div class="result-view-switch" role="group">
          <button
            type="button"
            aria-pressed={view() === 'tree' ? 'true' : 'false'}
            onClick={() => {
              void record('documents');
              model.tabs.setView(props.owner, tab.id, 'tree');
            }}
          >
            {DOCUMENTS_VIEW_TEXT}
          </button>
          <button
            type="button"
            aria-pressed={view() === 'raw' ? 'true' : 'false'}
            onClick={async () => {
              // The raw view shows only once its report has been made (or has failed).
              if (insideDesktop()) await record('raw-typed-json');
              model.tabs.setView(props.owner, tab.id, 'raw');
            }}
          >
            {JSON_VIEW_TEXT}
          </button>
        </div>
        <div class="result-actions">
          <button
            type="button"
            title={insertReason() || INSERT_TEXT}
            aria-label={INSERT_TEXT}
            disabled={insertReason() !== '' || (changes.read('work'), model.insertion !== undefined)}
            onClick={() => model.requestDocumentInsert(connection(), tab.database, tab.collection ?? '')}
          >
            +
          </button>
          <button
            type="button"
            title={EXPORT_TEXT}
            aria-label={EXPORT_TEXT}
            disabled={!run()?.executed || loading() || !session().connected}
            onClick={exportResults}
          >
            ⇩
          </button>
          <button
            type="button"
            title={IMPORT_TEXT}
            aria-label={IMPORT_TEXT}
            disabled={!session().connected || isView()}
            onClick={() => void model.dialogs.open('transfer', { ...target(), direction: 'import' })}
          >
            ⇧
          </button>
        </div>
      </div>
      <Show when={run()?.error}>
        <p class="query-error" role="alert">
          {run()!.error}
        </p>
      </Show>
      <DeletionNotice model={model} tab={tab.id} connectionName={(id) => props.connectionName?.(id)} />
      <Show when={SAVE_NOTICES[run()?.saveStatus ?? '']}>
        {(texts) => (
          <div class="query-notice" role={run()!.saveStatus === 'saving' ? 'status' : 'alert'}>
            <For each={texts()}>{(text) => <p>{text}</p>}</For>
          </div>
        )}
      </Show>
      <Show
        when={!(run()?.saveStatus && run()!.saveStatus !== 'saved') && (run()?.status === 'stopped' || run()?.status === 'byte-limit')}
      >
        <p class="query-notice" role="status">
          {run()!.status === 'stopped' ? STOPPED_TEXT : byteLimitText(run()!.limit, run()!.budgetMib)}
        </p>
      </Show>
      <Show when={run()?.countFailure}>
        {(failure) => (
          <p class="query-notice" role="status">
            {failure()}
          </p>
        )}
      </Show>
      <Show when={run() && shortPage(run()!)}>
        {(short) => (
          <p class="query-notice" role="status">
            {shortPageText(short())}
          </p>
        )}
      </Show>
      <Show when={!run()?.loading && run()?.boundaryMove}>
        {(move) => (
          <p class="query-notice" role="status">
            {boundaryText(move())}
          </p>
        )}
      </Show>
      <Show when={run() && countChangeText(run()!)}>
        {(text) => (
          <p class="query-notice" role="status">
            {text()}
          </p>
        )}
      </Show>
      <Show when={run()?.result}>
        {(_) => {
          const current = () => run()!;
          return (
            <>
              <Show when={current().draftStatus}>
                {(status) => (
                  <p class="query-notice" role="status">
                    {DRAFT_NOTICES[status()]}
                    {REFRESH_ADVICE}
                  </p>
                )}
              </Show>
              <Show
                when={current().result!.documents.length > 0}
                fallback={
                  <Show when={!cutShort(current())}>
                    <p class="query-empty">{EMPTY_PAGE_TEXT}</p>
                  </Show>
                }
              >
                <Show
                  when={view() === 'tree'}
                  fallback={
                    <JsonResultView
                      documents={current().result!.documents as BsonObject[]}
                      shownDocument={(document) => editing.draft(document)?.replacement ?? document}
                    />
                  }
                >
                  <ResultGrid
                    documents={current().result!.documents}
                    firstRow={firstRow(current())}
                    columns={columns()}
                    widths={widths}
                    expansion={current().expansion}
                    heights={current().heights}
                    layoutKey={String(display.settings().resultFontSize ?? '')}
                    scrollTop={current().scroll?.top}
                    onScroll={(top) => model.saveScroll(props.owner, tab.id, 'results', { top: Math.max(0, top), left: 0 })}
                    editing={editing}
                    pinned={pinned}
                    onToggleField={(field) => model.toggleColumn(props.owner, tab.database, tab.collection ?? '', field)}
                    onLayout={(order) => model.setColumnLayout(props.owner, tab.database, tab.collection ?? '', { order })}
                    references={references}
                    onFilter={(path, value, negate) => filterActions?.add(path, value, negate)}
                    onResize={(field, width) =>
                      model.setColumnLayout(props.owner, tab.database, tab.collection ?? '', {
                        width: { id: `field:${field}`, width },
                      })
                    }
                  />
                </Show>
              </Show>
            </>
          );
        }}
      </Show>
    </div>
  );
}

function Pager(props: {
  model: WorkspaceModel;
  owner: string;
  tab: StoredTab;
  /** Read through the tab's own changes, so the pager follows the run. */
  run: () => NonNullable<ReturnType<WorkspaceModel['tabs']['queryRuntime']>>;
}): JSX.Element {
  const actions: PageAction[] = ['first', 'previous', 'next', 'last'];
  return (
    <nav class="result-pager" aria-label="Pages">
      <For each={actions}>
        {(action) => (
          <button
            type="button"
            disabled={props.run().loading || pagePosition(action, props.run()) === undefined}
            onClick={() => void props.model.goToPage(props.owner, props.tab.id, action)}
          >
            {PAGER_LABELS[action]}
          </button>
        )}
      </For>
      <span class="result-position" role="status">
        {positionText(props.run())}
      </span>
      <Show when={showsSortNote(props.run().executed?.sort) && boundariesHold(props.run())}>
        <p class="result-sort-note">{SORT_NOTE}</p>
      </Show>
    </nav>
  );
}
