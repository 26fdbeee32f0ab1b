// The panel of an aggregation tab: one pipeline over one collection or view,
// edited as stage drafts or as source text, run in full or up to the selected
// stage through the workspace model, and the selected stage's input compared
// with its output by the tab's own runner. The pipeline, its drafts and the
// run are the model's; the panel keeps only what a redraw may forget: the
// validation of the text, a mode switch being parsed, the copy status and the
// comparison. The parts: the toolbar, the stages pane, the comparison section
// and the results, with the text's validation, the drafts, the field
// suggestions and the stage shortcuts each in a file of its own.
import { Show, createEffect, createMemo, createSignal, onCleanup, type JSX } from 'solid-js';
import { useClient } from '../clientContext';
import { BsonSourceEditor } from '../editor/BsonSourceEditor';
import { RunRow } from '../results/RunRow';
import { rewriteLegacyUuidCalls } from '../values/legacyUuid';
import type { WorkspaceModel } from '../workspace/WorkspaceModel';
import type { AggregationDraft, StoredTab } from '../workspace/storedWorkspace';
import { AggregationResults } from './AggregationResults';
import { AggregationToolbar } from './AggregationToolbar';
import { enabledThrough, stageNameOf } from './aggregationTab';
import {
  AGGREGATION_HELP,
  CONNECT_TEXT,
  DISABLED_IN_SOURCE_TEXT,
  HEADING_SUFFIX,
  OUTPUT_LIMIT_LABEL,
  PIPELINE_SOURCE_LABEL,
  RUN_PIPELINE_TEXT,
} from './aggregationTexts';
import { AggregationRunner, createAggregationApi, type AggregationApi, type ComparisonTarget } from './aggregationRunner';
import { ComparisonSection } from './ComparisonSection';
import { createSourceValidation } from './sourceValidation';
import { createStageDrafts } from './stageDrafts';
import { StageShortcutDialog } from './StageShortcutDialog';
import { createStageShortcuts } from './stageShortcuts';
import { createStageSuggestions } from './stageSuggestions';
import { StagesPane } from './StagesPane';
import './aggregation.css';

export * from './aggregationTexts';
export { fieldNames, type LoadedExportRequest } from './AggregationResults';
export { EMPTY_PREFIX_TEXT, NOTHING_LOADED_TEXT, RAW_HELP_TEXT, RAW_VIEW_TEXT, WAITING_TEXT } from './ComparisonPane';
export { STOP_TEXT } from '../results/RunRow';

export interface AggregationTabProps {
  model: WorkspaceModel;
  owner: string;
  tab: StoredTab;
  /** The comparison's road to the back end; the bridge's by default. */
  api?: AggregationApi;
}

export function AggregationTab(props: AggregationTabProps): JSX.Element {
  const client = useClient();
  /* eslint-disable solid/reactivity -- a tab's views are mounted once per tab: its model, owner, tab and api never change */
  const model = props.model;
  const tab = props.tab;
  const [tick, setTick] = createSignal(0);
  const runner = new AggregationRunner(props.api ?? createAggregationApi(client), () => setTick((n) => n + 1));
  /* eslint-enable solid/reactivity */
  onCleanup(() => runner.dispose());

  // What the tab shows: its own pipeline and run, the layout, the connection,
  // the field names and the work that may block a run; not other tabs' runs.
  const watch = () => (model.changes.tab(tab.id), model.changes.read('layout', 'connections', 'fields', 'work'));
  const read =
    <T,>(value: () => T) =>
    () => (watch(), value());
  // A memo: the text is validated again only when it changed, not on every change the tab reads.
  const source = createMemo(() => (watch(), tab.filter));
  const draft = read((): AggregationDraft => tab.aggregation ?? { mode: 'source', stages: [] });
  // eslint-disable-next-line solid/reactivity -- read() returns an accessor; the value is read where the accessor is called
  const connection = read(() => model.tabs.connectionFor(props.owner, tab));
  const session = read(() => model.session(connection()));
  // eslint-disable-next-line solid/reactivity -- read() returns an accessor; the value is read where the accessor is called
  const run = read(() => model.tabs.queryRuntime(props.owner, tab));
  const loading = () => run()?.loading === true;

  // eslint-disable-next-line solid/reactivity -- the memo itself is handed over, not its value
  const validation = createSourceValidation(client, source);
  const { whenValid } = validation;
  const drafts = createStageDrafts({
    client,
    model,
    // eslint-disable-next-line solid/reactivity -- a tab's views are mounted once per tab: its owner never changes
    owner: props.owner,
    tab,
    draft,
    source,
    setParseError: validation.setParseError,
  });
  const { mode, stages, selectedId, selected, selectedIndex } = drafts;
  const [stageValid, setStageValid] = createSignal(true);
  const [limitValid, setLimitValid] = createSignal(true);

  const comparing = () => (tick(), runner.running());
  const blocked = () =>
    (!validation.valid() && !validation.checking()) ||
    (mode() === 'stages' && selected()?.enabled === true && !stageValid()) ||
    !limitValid() ||
    drafts.switching() ||
    !session().connected ||
    loading() ||
    (watch(), model.restoring(connection()) || model.namespacePending(connection()) || model.shell.busy(connection()));
  const runDisabled = () => blocked() || comparing();

  // ------------------------------------------------------------------ runs
  let runButton: HTMLButtonElement | undefined;
  const pressRun = () => runButton?.click();
  const runFull = () =>
    // eslint-disable-next-line solid/reactivity -- runs later, on an answer or an action, and reads the values of that moment
    whenValid(() => {
      if (!runDisabled()) void model.runAggregation(props.owner, tab.id);
    });
  const through = () => enabledThrough(stages(), selectedId());
  const preview = () =>
    // eslint-disable-next-line solid/reactivity -- runs later, on an answer or an action, and reads the values of that moment
    whenValid(() => {
      const count = through();
      if (!runDisabled() && count !== undefined) void model.runAggregation(props.owner, tab.id, count);
    });
  const runKeys = (event: KeyboardEvent) => {
    if (event.key === 'Enter' && (event.ctrlKey || event.metaKey)) {
      event.preventDefault();
      pressRun();
    }
  };

  const suggestions = createStageSuggestions(
    client,
    () => {
      const index = selectedIndex();
      return index < 0 ? [] : stages().slice(0, index);
    },
    read(() => model.queryFields(connection(), tab.database, tab.collection)),
  );

  const saveAsView = () => whenValid(openViewRequest);
  const openViewRequest = () => {
    if (runDisabled()) return;
    void model.dialogs.open('view', {
      id: connection(),
      database: tab.database,
      name: '',
      action: 'create',
      source: tab.collection,
      pipeline: source(),
    });
  };

  // ------------------------------------------------------------ comparison
  // Everything a comparison depends on: when it changes, the runner marks the
  // shown comparison stale.
  const context = createMemo(() =>
    JSON.stringify([
      connection(),
      tab.database,
      tab.collection,
      rewriteLegacyUuidCalls(source()),
      draft(),
      (watch(), tab.limit),
      (watch(), model.resultBudgetMib),
      session().generation,
      session().namespaceRevision ?? 0,
      session().connected,
      (watch(), model.restoring(connection())),
      (watch(), model.namespacePending(connection())),
      (watch(), model.shell.busy(connection())),
      loading(),
      run()?.error ?? null,
    ]),
  );
  createEffect(() => runner.observe(context()));
  const target = (): ComparisonTarget | undefined => {
    const stage = selected();
    const count = through();
    if (mode() !== 'stages' || !stage || count === undefined) return undefined;
    return {
      id: connection(),
      database: tab.database,
      collection: tab.collection,
      pipeline: source(),
      through: count,
      position: selectedIndex() + 1,
      stageName: stageNameOf(stage),
      stageSource: stage.source,
      limit: (watch(), tab.limit),
      budgetMib: (watch(), model.resultBudgetMib),
      context: context(),
    };
  };

  const shortcuts = createStageShortcuts({
    client,
    run,
    source,
    draft,
    limit: () => (watch(), tab.limit),
    generation: () => session().generation,
    documents: () => run()?.result?.documents ?? [],
    setDrafts: drafts.setDrafts,
  });

  return (
    <div class="aggregation-tab query-tab">
      <h2 class="aggregation-heading">
        {/* Read through the layout: a rename changes the tab's collection in place. */}
        {tab.database}.{(watch(), tab.collection)}
        {HEADING_SUFFIX}
      </h2>
      <AggregationToolbar
        mode={mode()}
        switching={drafts.switching()}
        onStages={() => void drafts.toStages()}
        onSource={drafts.toSource}
        source={source}
        database={tab.database}
        collection={tab.collection}
        viewOffered={model.dialogs.has('view')}
        viewDisabled={runDisabled()}
        onSaveView={saveAsView}
      />
      <RunRow
        limitLabel={OUTPUT_LIMIT_LABEL}
        limit={(watch(), tab.limit)}
        onLimit={(limit) => model.edit(props.owner, tab, { limit })}
        onLimitValid={setLimitValid}
        onLimitKeyDown={runKeys}
        loading={loading()}
        onStop={() => model.stop(props.owner, tab.id)}
      >
        <button ref={runButton} type="button" class="query-run" disabled={runDisabled()} onClick={runFull}>
          {RUN_PIPELINE_TEXT}
        </button>
      </RunRow>
      <p class="query-hint">{AGGREGATION_HELP}</p>
      <Show when={!session().connected}>
        <p class="query-tab-connection" role="status">
          {CONNECT_TEXT}
        </p>
      </Show>
      <Show
        when={mode() === 'stages'}
        fallback={
          <div class="aggregation-source">
            <Show when={stages().some((stage) => !stage.enabled)}>
              <p class="query-notice" role="note">
                {DISABLED_IN_SOURCE_TEXT}
              </p>
            </Show>
            <BsonSourceEditor
              source={source()}
              label={PIPELINE_SOURCE_LABEL}
              autoFocus={false}
              onChange={(text) => {
                if (text !== source()) drafts.editSource(text);
              }}
              onRun={pressRun}
            />
          </div>
        }
      >
        <StagesPane
          drafts={drafts}
          stageSource={(id) => (watch(), stages().find((candidate) => candidate.id === id)?.source ?? '')}
          suggestions={suggestions()}
          version={(watch(), model.connectionStore.serverInfo(connection())?.info?.version ?? undefined)}
          runDisabled={runDisabled()}
          onPreview={preview}
          onRun={pressRun}
          onStageValid={setStageValid}
        />
      </Show>
      <Show when={validation.parseError()}>
        <p class="query-error" role="alert">
          {validation.parseError()}
        </p>
      </Show>
      <ComparisonSection
        runner={runner}
        tick={tick}
        target={target}
        comparing={comparing()}
        disabled={blocked() || comparing() || target() === undefined}
      />
      <AggregationResults
        model={model}
        owner={props.owner}
        tab={tab}
        watch={watch}
        connection={connection()}
        session={session()}
        run={run()}
        preparing={shortcuts.preparing()}
        prepareError={shortcuts.prepareError()}
        columnActions={shortcuts.columnActions}
        propertyActions={shortcuts.propertyActions}
      />
      <Show when={shortcuts.shortcut()} keyed>
        {(chosen) => <StageShortcutDialog draft={chosen} onClose={shortcuts.close} onApply={shortcuts.apply} />}
      </Show>
    </div>
  );
}
