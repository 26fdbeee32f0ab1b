// The panel of an aggregation tab: one pipeline over one collection or view,
// edited as stage drafts or as source text, run in full or up to the selected
// stage through the workspace model, and the selected stage's input compared
// with its output by the tab's own runner. The pipeline, its drafts and the
// run are the model's; the panel keeps only what a redraw may forget: the
// validation of the text, a mode switch being parsed, the copy status and the
// comparison.
import { Show, createEffect, createMemo, createSignal, on, onCleanup, type JSX } from 'solid-js';
import { useClient } from '../clientContext';
import { BsonSourceEditor } from '../editor/BsonSourceEditor';
import { writeClipboard } from '../kit/clipboard';
import { failureText } from '../protection/rules';
import { ResultGrid } from '../results/ResultGrid';
import { DOCUMENTS_VIEW_TEXT } from '../results/QueryTab';
import { RunRow } from '../results/RunRow';
import { orderedColumns, shownColumns } from '../results/gridLayout';
import { formatBsonSource } from '../values/bsonSource';
import type { BsonValue } from '../values/bsonValue';
import { useValueDisplay } from '../values/ValueDisplay';
import { rewriteLegacyUuidCalls } from '../values/legacyUuid';
import type { QueryRun, WorkspaceModel } from '../workspace/WorkspaceModel';
import type { AggregationDraft, StoredTab } from '../workspace/storedWorkspace';
import { AggregationErrorNotice } from './AggregationErrorNotice';
import { ComparisonPane, RAW_VIEW_TEXT } from './ComparisonPane';
import {
  aggregateCommandText,
  comparisonHeading,
  comparisonNotice,
  enabledThrough,
  INPUT_LABEL,
  inputDetail,
  OUTPUT_LABEL,
  outputDetail,
  parseAggregationSource,
  pipelineSourceOf,
  restoreDisabled,
  stageDraftsOf,
  stageFieldSuggestions,
  stageNameOf,
  type FieldSuggestions,
} from './aggregationTab';
import { AggregationRunner, createAggregationApi, type AggregationApi, type ComparisonTarget } from './aggregationRunner';
import { cellShortcutActions, collectShortcutFields, shortcutInsertionPosition, type ShortcutAction } from './cellShortcuts';
import { PipelineOutline } from './PipelineOutline';
import { StageShortcutDialog, type ShortcutDraft } from './StageShortcutDialog';
import { StagePicker } from './StagePicker';
import { newStageId, type StageRecord } from './stageCatalog';
import { VisualStageEditor } from './VisualStageEditor';
import './aggregation.css';

export { EMPTY_PREFIX_TEXT, NOTHING_LOADED_TEXT, RAW_HELP_TEXT, RAW_VIEW_TEXT, WAITING_TEXT } from './ComparisonPane';

export { STOP_TEXT } from '../results/RunRow';

export const HEADING_SUFFIX = ' · Aggregation';
export const MODE_GROUP_LABEL = 'Pipeline editor mode';
export const STAGES_MODE_TEXT = 'Stages';
export const SOURCE_MODE_TEXT = 'Source';
export const COPY_PIPELINE_TEXT = 'Copy pipeline';
export const COPY_COMMAND_TEXT = 'Copy aggregate command';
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

export const SAVE_VIEW_TEXT = 'Save as view…';
export const COPIED_TEXT = 'Copied.';
export const COPY_FAILED_TEXT = 'Could not copy to the clipboard. Try again.';
export const OUTPUT_LIMIT_LABEL = 'Output limit';
export const RUN_PIPELINE_TEXT = 'Run pipeline';
export const AGGREGATION_HELP =
  'Ctrl/Command+Enter runs the full pipeline. Output is read-only. The output limit applies after the executed stages; grouping and totals use all input documents. Runs have a five-second server time limit.';
export const DISABLED_IN_SOURCE_TEXT =
  'Source includes enabled stages only. Disabled stage drafts are retained when returning to Stages.';
export const NO_STAGES_TEXT = 'Add a stage to start building.';
export const ENABLED_TEXT = 'Enabled';
export const MOVE_UP_TEXT = 'Move up';
export const MOVE_DOWN_TEXT = 'Move down';
export const DUPLICATE_TEXT = 'Duplicate stage';
export const REMOVE_TEXT = 'Remove stage';
export const PREVIEW_TEXT = 'Preview through this stage';
export const NO_SELECTION_TEXT = 'Select a stage to edit. Results appear below after Run.';
export const CONNECT_TEXT = 'Connect to run this pipeline.';
export const PIPELINE_SOURCE_LABEL = 'Pipeline source';
export const COMPARE_TEXT = 'Compare stage input/output';
export const STOP_COMPARISON_TEXT = 'Stop comparison';
export const CLEAR_COMPARISON_TEXT = 'Clear comparison';
export const COMPARISON_LABEL = 'Stage input/output comparison';
export const NO_TARGET_TEXT = 'Select an enabled stage in Stages mode to compare its input and output.';
export const COMPARED_SOURCE_TEXT = 'Compared stage source';
export const SHORTCUT_HINT =
  'Right-click a column, value or object property to add a filter, group, summary, sort, projection or unwind stage.';
export const PREPARING_TEXT = 'Preparing stage shortcut…';
export const prepareFailedText = (error: string) =>
  `Could not prepare this stage: ${error} Correct the pipeline source and try again.`;
export const SHORTCUT_SCOPE = 'pipeline results';
export const CHANGED_TEXT = 'Pipeline changed — showing results from the previous run. Run pipeline to refresh.';
export const EXPORT_LOADED_TEXT = 'Export loaded results…';
export const EXPORT_FULL_TEXT = 'Export full results…';
export const PIPELINE_RUN_SCOPE = 'Pipeline run';
export const PIPELINE_RESULTS_SCOPE = 'Pipeline results';
export const RETAINED_EMPTY_TEXT = 'The retained earlier run returned no documents.';
export const FAILED_EMPTY_TEXT = 'No documents were loaded before this run failed.';
export const EMPTY_RESULT_TEXT = 'The last executed pipeline returned no documents.';
export const LOADING_SUFFIX = ' · Loading…';
export const STOPPED_SUFFIX = ' · Stopped';
export const budgetSuffix = (budgetMib: number) => ` · Result size reached ${budgetMib} MB`;
export const statusLine = (run: Pick<QueryRun, 'aggregationLabel' | 'result' | 'loading' | 'status' | 'budgetMib'>) =>
  `${run.aggregationLabel ?? PIPELINE_RESULTS_SCOPE} · ${run.result?.documents.length ?? 0} documents loaded` +
  (run.loading ? LOADING_SUFFIX : '') +
  (run.status === 'stopped' ? STOPPED_SUFFIX : '') +
  (run.status === 'byte-limit' ? budgetSuffix(run.budgetMib) : '');

export const VALIDATION_DELAY_MS = 250;
export const SUGGESTION_DELAY_MS = 150;

/** The field names of documents in order of first appearance. */
export function fieldNames(documents: readonly BsonValue[]): string[] {
  const names = new Set<string>();
  for (const document of documents) if (document.type === 'object') for (const field of document.fields) names.add(field.name);
  return [...names];
}

export interface AggregationTabProps {
  model: WorkspaceModel;
  owner: string;
  tab: StoredTab;
  /** The comparison's road to the back end; the bridge's by default. */
  api?: AggregationApi;
}

export function AggregationTab(props: AggregationTabProps): JSX.Element {
  const client = useClient();
  const display = useValueDisplay();
  const model = props.model;
  const tab = props.tab;
  const [tick, setTick] = createSignal(0);
  const runner = new AggregationRunner(props.api ?? createAggregationApi(client), () => setTick((n) => n + 1));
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
  const mode = () => draft().mode;
  const stages = () => draft().stages;
  const selectedId = () => draft().selected;
  const selected = () => stages().find((stage) => stage.id === selectedId());
  const connection = read(() => model.connectionFor(props.owner, tab));
  const session = read(() => model.session(connection()));
  const run = read(() => model.queryRuntime(props.owner, tab));
  const loading = () => run()?.loading === true;

  // ------------------------------------------------------------ validation
  const [valid, setValid] = createSignal(false);
  // A change of the source waits for its parse; until then the run buttons
  // stay usable and a press waits for the parse instead of being lost.
  const [checking, setChecking] = createSignal(false);
  const [parseError, setParseError] = createSignal('');
  const [stageValid, setStageValid] = createSignal(true);
  const [switching, setSwitching] = createSignal(false);
  let validation = 0;
  let switchAttempt = 0;
  let validationTimer: ReturnType<typeof setTimeout> | undefined;
  let afterValidation: (() => void) | undefined;
  const check = (text: string, attempt: number) => {
    validationTimer = undefined;
    parseAggregationSource(client, text).then(
      () => {
        if (attempt !== validation) return;
        setValid(true);
        setChecking(false);
        setParseError('');
        const next = afterValidation;
        afterValidation = undefined;
        next?.();
      },
      (error) => {
        if (attempt !== validation) return;
        setChecking(false);
        afterValidation = undefined;
        setParseError(failureText(error));
      },
    );
  };
  createEffect(
    on(source, (text) => {
      const attempt = ++validation;
      setValid(false);
      setChecking(true);
      afterValidation = undefined;
      clearTimeout(validationTimer);
      validationTimer = setTimeout(() => check(text, attempt), VALIDATION_DELAY_MS);
    }),
  );
  onCleanup(() => {
    clearTimeout(validationTimer);
    validation++;
    switchAttempt++;
    afterValidation = undefined;
  });
  /** Does `action` once the current source is known valid: now, or when its pending check answers (started at once). */
  const whenValid = (action: () => void) => {
    if (valid()) return action();
    if (!checking()) return;
    afterValidation = action;
    if (validationTimer !== undefined) {
      clearTimeout(validationTimer);
      check(source(), validation);
    }
  };

  const comparing = () => (tick(), runner.running());
  const blocked = () =>
    (!valid() && !checking()) ||
    (mode() === 'stages' && selected()?.enabled === true && !stageValid()) ||
    switching() ||
    !session().connected ||
    loading() ||
    (watch(), model.restoring(connection()) || model.namespacePending(connection()) || model.shell.busy(connection()));
  const runDisabled = () => blocked() || comparing();

  // --------------------------------------------------------------- drafts
  /** Every change of the drafts rewrites the pipeline through the model, which stops the tab's run. */
  const setDrafts = (next: StageRecord[], selection: string | undefined) => {
    const aggregation: AggregationDraft = { mode: 'stages', stages: next };
    if (selection !== undefined && next.some((stage) => stage.id === selection)) aggregation.selected = selection;
    model.edit(props.owner, tab, { aggregation, filter: pipelineSourceOf(next) });
  };
  const select = (id: string) => {
    if (!tab.aggregation || tab.aggregation.selected === id) return;
    tab.aggregation = { ...tab.aggregation, selected: id };
    model.changed(true, { tab: tab.id });
  };
  const setMode = (next: 'source' | 'stages') => {
    tab.aggregation = { ...draft(), mode: next };
    model.changed(true, { tab: tab.id });
  };
  const selectedIndex = () => stages().findIndex((stage) => stage.id === selectedId());
  const updateSelected = (change: Partial<StageRecord>) => {
    const index = selectedIndex();
    if (index < 0) return;
    const next = stages().map((stage, at) => (at === index ? { ...stage, ...change } : stage));
    setDrafts(next, selectedId());
  };
  const move = (by: -1 | 1) => {
    const index = selectedIndex();
    const to = index + by;
    if (index < 0 || to < 0 || to >= stages().length) return;
    const next = [...stages()];
    [next[index], next[to]] = [next[to], next[index]];
    setDrafts(next, selectedId());
  };
  const duplicate = () => {
    const index = selectedIndex();
    if (index < 0) return;
    const copy = { ...stages()[index], id: newStageId() };
    const next = [...stages()];
    next.splice(index + 1, 0, copy);
    setDrafts(next, copy.id);
  };
  const remove = () => {
    const index = selectedIndex();
    if (index < 0) return;
    const next = stages().filter((_, at) => at !== index);
    setDrafts(next, next[0]?.id);
  };
  const addStage = (text: string) => {
    const stage = { id: newStageId(), source: text, enabled: true };
    setDrafts([...stages(), stage], stage.id);
  };

  const toSource = () => {
    switchAttempt++;
    setSwitching(false);
    if (mode() !== 'source') setMode('source');
  };
  const toStages = async () => {
    if (mode() === 'stages' || switching()) return;
    const text = source();
    const previous = stages();
    if (text === pipelineSourceOf(previous)) {
      setMode('stages');
      return;
    }
    const attempt = ++switchAttempt;
    setSwitching(true);
    try {
      const parsed = await parseAggregationSource(client, text);
      if (attempt !== switchAttempt || source() !== text) return;
      const next = restoreDisabled(stageDraftsOf(parsed), previous);
      const first = next[0]?.id;
      const aggregation: AggregationDraft = { mode: 'stages', stages: next };
      if (first !== undefined) aggregation.selected = first;
      model.edit(props.owner, tab, { aggregation, filter: pipelineSourceOf(next) });
    } catch (error) {
      if (attempt !== switchAttempt) return;
      setParseError(failureText(error));
    } finally {
      if (attempt === switchAttempt) setSwitching(false);
    }
  };
  const editSource = (text: string) => {
    switchAttempt++;
    setSwitching(false);
    model.edit(props.owner, tab, { filter: text });
  };

  // ------------------------------------------------------------------ runs
  let runButton: HTMLButtonElement | undefined;
  const pressRun = () => runButton?.click();
  const runFull = () =>
    whenValid(() => {
      if (!runDisabled()) void model.runAggregation(props.owner, tab.id);
    });
  const through = () => enabledThrough(stages(), selectedId());
  const preview = () =>
    whenValid(() => {
      const count = through();
      if (!runDisabled() && count !== undefined) void model.runAggregation(props.owner, tab.id, count);
    });

  // -------------------------------------------------------- field suggestions
  const [suggestions, setSuggestions] = createSignal<FieldSuggestions>({ fields: [], uncertain: false });
  const knownFields = read(() => model.queryFields(connection(), tab.database, tab.collection));
  const preceding = () => {
    const index = selectedIndex();
    return index < 0 ? [] : stages().slice(0, index);
  };
  let suggestionTimer: ReturnType<typeof setTimeout> | undefined;
  let suggestionAttempt = 0;
  createEffect(
    on(
      () => [pipelineSourceOf(preceding()), JSON.stringify(knownFields())] as const,
      ([prefix]) => {
        const attempt = ++suggestionAttempt;
        clearTimeout(suggestionTimer);
        suggestionTimer = setTimeout(() => {
          parseAggregationSource(client, prefix).then(
            (parsed) => attempt === suggestionAttempt && setSuggestions(stageFieldSuggestions(knownFields(), parsed)),
            () => attempt === suggestionAttempt && setSuggestions({ fields: [], uncertain: true }),
          );
        }, SUGGESTION_DELAY_MS);
      },
    ),
  );
  onCleanup(() => {
    clearTimeout(suggestionTimer);
    suggestionAttempt++;
  });

  // -------------------------------------------------------------- copying
  const [copyStatus, setCopyStatus] = createSignal('');
  let copyAttempt = 0;
  const copy = (text: string) => {
    const attempt = ++copyAttempt;
    writeClipboard(text).then(
      () => attempt === copyAttempt && setCopyStatus(COPIED_TEXT),
      () => attempt === copyAttempt && setCopyStatus(COPY_FAILED_TEXT),
    );
  };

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
  const comparison = () => (tick(), runner.current);
  let compareButton: HTMLButtonElement | undefined;
  let comparisonSection: HTMLElement | undefined;
  const compareDisabled = () => blocked() || comparing() || target() === undefined;
  const compare = () => {
    const chosen = target();
    if (!compareDisabled() && chosen) void runner.run(chosen);
  };
  const clearComparison = () => {
    runner.clear();
    queueMicrotask(() => (compareButton && !compareButton.disabled ? compareButton : comparisonSection)?.focus());
  };

  // --------------------------------------------------------------- results
  const documents = () => run()?.result?.documents ?? [];
  const settings = read(() => model.columnSettings(props.owner, tab.database, tab.collection));
  const columns = createMemo(() => {
    watch();
    const pinned = model.columns(props.owner, tab.database, tab.collection);
    return orderedColumns(shownColumns(documents(), pinned), settings()?.order);
  });
  const widths = (field: string) => (watch(), settings()?.widths?.find((entry) => entry.id === `field:${field}`)?.width);
  const view = read(() => tab.view ?? 'tree');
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
    if (!current?.executed || current.loading || !session().connected) return;
    const aggregation: { pipeline: string; through?: number; scope: string } = {
      pipeline: rewriteLegacyUuidCalls(current.executed.filter),
      scope: scope(),
    };
    if (current.aggregationThrough !== undefined) aggregation.through = current.aggregationThrough;
    model.requestTransfer({
      id: connection(),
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

  // ------------------------------------------------------ stage shortcuts
  const [shortcut, setShortcut] = createSignal<ShortcutDraft>();
  const [preparing, setPreparing] = createSignal(false);
  const [prepareError, setPrepareError] = createSignal('');
  let prepareAttempt = 0;
  onCleanup(() => prepareAttempt++);
  const finished = () => {
    const current = run();
    return !!current?.result && !current.loading;
  };
  /** The shown results belong to the pipeline text and limit as they stand, and are no failure. */
  const resultsMatch = () => {
    const current = run();
    return (
      !!current?.executed &&
      current.error === undefined &&
      current.executed.filter === source() &&
      current.executed.limit === (watch(), tab.limit)
    );
  };
  const snapshot = () => JSON.stringify([source(), draft().stages, (watch(), tab.limit), session().generation]);
  const prepare = async (action: ShortcutAction, path: string[], value: BsonValue | undefined, focus: HTMLElement | undefined) => {
    const current = run();
    if (!current?.result || current.loading) return;
    const attempt = ++prepareAttempt;
    const taken = snapshot();
    const result = current.result;
    const matches = resultsMatch();
    const previewed = matches ? current.aggregationThrough : undefined;
    setPrepareError('');
    setPreparing(true);
    try {
      const records =
        mode() === 'stages' ? [...stages()] : restoreDisabled(stageDraftsOf(await parseAggregationSource(client, source())), stages());
      if (attempt !== prepareAttempt) return;
      const fields = collectShortcutFields(result.documents);
      if (!fields.some((field) => field.path.join('.') === path.join('.'))) fields.push({ path, types: value ? [value.type] : [] });
      setShortcut({
        action,
        path,
        value,
        stages: records,
        fields,
        insertion: matches ? shortcutInsertionPosition(records, previewed) : records.length,
        resultsChanged: !matches,
        scope: current.aggregationLabel ?? SHORTCUT_SCOPE,
        fresh: () => snapshot() === taken && run()?.result === result,
        focus,
      });
    } catch (error) {
      if (attempt === prepareAttempt) setPrepareError(prepareFailedText(failureText(error).replace(/^Error: /, '')));
    } finally {
      if (attempt === prepareAttempt) setPreparing(false);
    }
  };
  const shortcutRun = (focus: Element | null) => (action: ShortcutAction, path: string[], value: BsonValue | undefined) =>
    void prepare(action, path, value, focus instanceof HTMLElement ? focus : undefined);
  const catalogue = createMemo(() => collectShortcutFields(documents()));
  const columnActions = (field: string) =>
    finished() ? cellShortcutActions([field], undefined, true, catalogue(), shortcutRun(document.activeElement)) : [];
  const propertyActions = (path: string[] | undefined, value: BsonValue) =>
    finished() && path ? cellShortcutActions(path, value, false, catalogue(), shortcutRun(document.activeElement)) : [];
  const applyShortcut = (text: string, position: number) => {
    const chosen = shortcut();
    if (!chosen || !chosen.fresh()) return;
    const stage = { id: newStageId(), source: text, enabled: true };
    const next = [...chosen.stages];
    next.splice(position, 0, stage);
    setShortcut(undefined);
    setDrafts(next, stage.id);
  };

  const runKeys = (event: KeyboardEvent) => {
    if (event.key === 'Enter' && (event.ctrlKey || event.metaKey)) {
      event.preventDefault();
      pressRun();
    }
  };

  return (
    <div class="aggregation-tab query-tab">
      <h2 class="aggregation-heading">
        {/* Read through the layout: a rename changes the tab's collection in place. */}
        {tab.database}.{(watch(), tab.collection)}
        {HEADING_SUFFIX}
      </h2>
      <div class="aggregation-toolbar" role="group" aria-label={MODE_GROUP_LABEL}>
        <button
          type="button"
          aria-pressed={mode() === 'stages' ? 'true' : 'false'}
          disabled={switching()}
          onClick={() => void toStages()}
        >
          {STAGES_MODE_TEXT}
        </button>
        <button type="button" aria-pressed={mode() === 'source' ? 'true' : 'false'} onClick={toSource}>
          {SOURCE_MODE_TEXT}
        </button>
        <button type="button" onClick={() => copy(source())}>
          {COPY_PIPELINE_TEXT}
        </button>
        <button type="button" onClick={() => copy(aggregateCommandText(tab.database, tab.collection, source()))}>
          {COPY_COMMAND_TEXT}
        </button>
        <Show when={model.dialogs.has('view')}>
          <button type="button" disabled={runDisabled()} onClick={saveAsView}>
            {SAVE_VIEW_TEXT}
          </button>
        </Show>
        <span class="aggregation-copy-status" role="status">
          {copyStatus()}
        </span>
      </div>
      <RunRow
        limitLabel={OUTPUT_LIMIT_LABEL}
        limit={(watch(), tab.limit)}
        onLimit={(limit) => model.edit(props.owner, tab, { limit })}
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
                if (text !== source()) editSource(text);
              }}
              onRun={pressRun}
            />
          </div>
        }
      >
        <div class="aggregation-stages">
          <div class="aggregation-outline">
            <Show when={stages().length > 0} fallback={<p class="query-hint">{NO_STAGES_TEXT}</p>}>
              <PipelineOutline
                stages={stages()}
                selected={selectedId()}
                onSelect={select}
                onReorder={(next, id) => setDrafts(next, id)}
              />
            </Show>
            <StagePicker
              version={(watch(), model.connectionStore.serverInfo(connection())?.info?.version ?? undefined)}
              onAdd={addStage}
            />
          </div>
          <div class="aggregation-stage-editor">
            {/* Keyed by the draft's id: a new editor for each selected stage, kept while its source changes. */}
            <Show when={selected()?.id} keyed fallback={<p class="query-hint">{NO_SELECTION_TEXT}</p>}>
              {(stageId) => (
                <>
                  <div class="aggregation-stage-actions">
                    <label>
                      <input
                        type="checkbox"
                        checked={selected()?.enabled ?? false}
                        onChange={(event) => updateSelected({ enabled: event.currentTarget.checked })}
                      />
                      {ENABLED_TEXT}
                    </label>
                    <button type="button" disabled={selectedIndex() <= 0} onClick={() => move(-1)}>
                      {MOVE_UP_TEXT}
                    </button>
                    <button type="button" disabled={selectedIndex() >= stages().length - 1} onClick={() => move(1)}>
                      {MOVE_DOWN_TEXT}
                    </button>
                    <button type="button" onClick={duplicate}>
                      {DUPLICATE_TEXT}
                    </button>
                    <button type="button" onClick={remove}>
                      {REMOVE_TEXT}
                    </button>
                  </div>
                  <VisualStageEditor
                    source={(watch(), stages().find((candidate) => candidate.id === stageId)?.source ?? '')}
                    fields={suggestions().fields}
                    uncertain={suggestions().uncertain}
                    onChange={(text) => {
                      if (text !== selected()?.source) updateSelected({ source: text });
                    }}
                    onValid={setStageValid}
                    onRun={pressRun}
                  />
                  <Show when={selected()?.enabled}>
                    <button type="button" class="aggregation-preview" disabled={runDisabled()} onClick={preview}>
                      {PREVIEW_TEXT}
                    </button>
                  </Show>
                </>
              )}
            </Show>
          </div>
        </div>
      </Show>
      <Show when={parseError()}>
        <p class="query-error" role="alert">
          {parseError()}
        </p>
      </Show>
      <section ref={comparisonSection} class="aggregation-comparison" aria-label={COMPARISON_LABEL} tabindex={-1}>
        <div class="aggregation-comparison-actions">
          <button ref={compareButton} type="button" disabled={compareDisabled()} onClick={compare}>
            {COMPARE_TEXT}
          </button>
          <Show when={comparing()}>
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
        <Show when={!target() && !comparison()}>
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
                <ComparisonPane
                  label={INPUT_LABEL}
                  detail={inputDetail(current().target.through)}
                  side={current().input}
                  tick={tick}
                />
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
          <Show when={preparing()}>
            <p class="query-notice" role="status">
              {PREPARING_TEXT}
            </p>
          </Show>
          <Show when={prepareError()}>
            <p class="query-error" role="alert">
              {prepareError()}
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
                onClick={() => model.setView(props.owner, tab.id, 'tree')}
              >
                {DOCUMENTS_VIEW_TEXT}
              </button>
              <button
                type="button"
                aria-pressed={view() === 'raw' ? 'true' : 'false'}
                onClick={() => model.setView(props.owner, tab.id, 'raw')}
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
              <button type="button" disabled={loading() || !run()?.executed || !session().connected} onClick={exportFull}>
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
                onScroll={(top) => model.saveScroll(props.owner, tab.id, 'results', { top: Math.max(0, top), left: 0 })}
                onResize={(field, width) =>
                  model.setColumnLayout(props.owner, tab.database, tab.collection, { width: { id: `field:${field}`, width } })
                }
                columnActions={columnActions}
                propertyActions={propertyActions}
              />
            </Show>
          </Show>
        </div>
      </Show>
      <Show when={shortcut()} keyed>
        {(chosen) => <StageShortcutDialog draft={chosen} onClose={() => setShortcut(undefined)} onApply={applyShortcut} />}
      </Show>
    </div>
  );
}
