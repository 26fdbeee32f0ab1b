// The dialog a result-cell shortcut opens: the stage it will add, rebuilt on
// every choice, and where in the pipeline it goes. Whether the tab still
// shows what the shortcut was taken from is asked on every draw and again on
// submit, so nothing is inserted into a pipeline that moved on meanwhile.
import { createMemo, createSignal, createUniqueId, For, Index, Show, type JSX } from 'solid-js';
import { ModalDialog } from '../kit/ModalDialog';
import { SelectControl } from '../kit/SelectControl';
import type { BsonValue } from '../values/bsonValue';
import {
  buildShortcutStage,
  stageShortcutLabels,
  type ShortcutAction,
  type ShortcutField,
  type Summary,
  type SummaryOperator,
} from './cellShortcuts';
import { stageName, type StageRecord } from './stageCatalog';
import './aggregation.css';

export const PROPERTY_TEXT = 'Property: ';
export const fromScopeText = (scope: string) => `From ${scope}. This adds one stage to the draft; Run pipeline refreshes the results.`;
export const RESULTS_CHANGED_TEXT =
  'These results are from an earlier pipeline or changed collection. Check that this property exists at the insertion point.';
export const INSERT_LABEL = 'Insert stage';
export const AT_BEGINNING_TEXT = 'At the beginning';
export const afterStageText = (position: number, name: string, disabled: boolean, last: boolean) =>
  `After stage ${position}: ${name}${disabled ? ' (disabled)' : ''}${last ? ' — end of pipeline' : ''}`;
export const CHOICES_NOTE =
  'Property choices come from the displayed results. A different insertion point may have different properties.';
export const GROUP_BY_LABEL = 'Group by';
export const ALL_DOCUMENTS_TEXT = 'All documents';
export const SUMMARIES_LABEL = 'Summaries';
export const OUTPUT_NAME_LABEL = 'Output name';
export const CALCULATION_LABEL = 'Calculation';
export const SUMMARY_PROPERTY_LABEL = 'Property';
export const REMOVE_LABEL = 'Remove';
export const removeSummaryLabel = (n: number) => `Remove summary ${n}`;
export const ADD_SUMMARY_TEXT = 'Add summary';
export const KEEP_EMPTY_LABEL = 'Keep null, missing and empty arrays';
export const KEEP_LEGEND = 'Properties to keep';
export const KEEP_NOTE = '_id is excluded unless selected. Keeping a parent also keeps its nested properties.';
export const STALE_TEXT = 'The pipeline, results or connection changed. Cancel and reopen this shortcut.';
export const STAGE_PREVIEW_LABEL = 'Stage preview';
export const CANCEL_TEXT = 'Cancel';
export const ADD_STAGE_TEXT = 'Add stage';
export const DEFAULT_SCOPE = 'pipeline results';

export const calculationLabels: Readonly<Record<SummaryOperator, string>> = {
  count: 'Count documents',
  $sum: 'Sum',
  $avg: 'Average',
  $min: 'Minimum',
  $max: 'Maximum',
};

export interface ShortcutDraft {
  action: ShortcutAction;
  path: string[];
  value?: BsonValue;
  stages: readonly StageRecord[];
  fields: readonly ShortcutField[];
  insertion: number;
  resultsChanged: boolean;
  scope?: string;
  fresh: () => boolean;
  focus?: HTMLElement;
}

export interface StageShortcutDialogProps {
  draft: ShortcutDraft;
  onClose: () => void;
  onApply: (source: string, position: number) => void;
}

/** "count", or the first of "count2", "count3"… that no summary uses yet. */
export function nextCountName(summaries: readonly Pick<Summary, 'name'>[]): string {
  const used = new Set(summaries.map((summary) => summary.name));
  if (!used.has('count')) return 'count';
  for (let n = 2; ; n++) if (!used.has(`count${n}`)) return `count${n}`;
}

const errorText = (message: string) => message.replace(/^Error: /, '');

export function StageShortcutDialog(props: StageShortcutDialogProps): JSX.Element {
  const id = createUniqueId();
  // eslint-disable-next-line solid/reactivity -- mounted afresh for each request (keyed host): what it was opened on is read once
  const draft = props.draft;
  const dotted = draft.path.join('.');
  const paths = draft.fields.map((field) => field.path.join('.'));
  const [insertion, setInsertion] = createSignal(draft.insertion);
  const [groupBy, setGroupBy] = createSignal(draft.action === 'group' ? dotted : '');
  const [summaries, setSummaries] = createSignal<Summary[]>([
    draft.action === 'group'
      ? { name: 'count', operator: 'count', field: dotted }
      : { name: 'total', operator: '$sum', field: dotted },
  ]);
  const [keep, setKeep] = createSignal<string[]>([dotted]);
  const [preserveEmpty, setPreserveEmpty] = createSignal(false);
  // Freshness is the tab's, not a signal: asked on every draw (the tab redraws on each change) and at submit.
  const fresh = () => draft.fresh();

  const built = createMemo(() =>
    buildShortcutStage(draft.action, draft.path, draft.value, {
      groupBy: groupBy(),
      summaries: summaries(),
      keep: keep(),
      preserveEmpty: preserveEmpty(),
    }),
  );
  const error = () => {
    const stage = built();
    return 'error' in stage ? errorText(stage.error) : '';
  };
  const source = () => {
    const stage = built();
    return 'source' in stage ? stage.source : '';
  };
  const grouping = draft.action === 'group' || draft.action === 'summarize';

  const close = () => {
    props.onClose();
    queueMicrotask(() => draft.focus?.focus());
  };
  const submit = (event: Event) => {
    event.preventDefault();
    if (!fresh() || error() !== '') return;
    props.onApply(source(), insertion());
    queueMicrotask(() => draft.focus?.focus());
  };
  const changeSummary = (index: number, change: Partial<Summary>) =>
    setSummaries((current) => current.map((summary, at) => (at === index ? { ...summary, ...change } : summary)));

  return (
    <ModalDialog title={stageShortcutLabels[draft.action]} class="stage-shortcut-dialog" onClose={close}>
      <form class="stage-shortcut-form" onSubmit={submit}>
        <p>
          {PROPERTY_TEXT}
          <code>{dotted}</code>
        </p>
        <p class="muted">{fromScopeText(draft.scope ?? DEFAULT_SCOPE)}</p>
        <Show when={draft.resultsChanged}>
          <p class="query-notice" role="note">
            {RESULTS_CHANGED_TEXT}
          </p>
        </Show>
        <label class="stage-shortcut-field">
          <span>{INSERT_LABEL}</span>
          <SelectControl value={String(insertion())} onChange={(event) => setInsertion(Number(event.currentTarget.value))}>
            <option value="0" selected={insertion() === 0}>
              {AT_BEGINNING_TEXT}
            </option>
            <For each={draft.stages}>
              {(stage, index) => (
                <option value={String(index() + 1)} selected={insertion() === index() + 1}>
                  {afterStageText(index() + 1, stageName(stage), !stage.enabled, index() === draft.stages.length - 1)}
                </option>
              )}
            </For>
          </SelectControl>
        </label>
        <p class="muted">{CHOICES_NOTE}</p>
        <Show when={grouping}>
          <label class="stage-shortcut-field">
            <span>{GROUP_BY_LABEL}</span>
            <SelectControl value={groupBy()} onChange={(event) => setGroupBy(event.currentTarget.value)}>
              <option value="" selected={groupBy() === ''}>
                {ALL_DOCUMENTS_TEXT}
              </option>
              <For each={paths}>
                {(path) => (
                  <option value={path} selected={groupBy() === path}>
                    {path}
                  </option>
                )}
              </For>
            </SelectControl>
          </label>
          <fieldset class="stage-shortcut-summaries">
            <legend>{SUMMARIES_LABEL}</legend>
            <Index each={summaries()}>
              {(summary, index) => (
                <div class="stage-shortcut-summary">
                  <label>
                    <span>{OUTPUT_NAME_LABEL}</span>
                    <input
                      type="text"
                      value={summary().name}
                      spellcheck={false}
                      autocomplete="off"
                      onInput={(event) => changeSummary(index, { name: event.currentTarget.value })}
                    />
                  </label>
                  <label>
                    <span>{CALCULATION_LABEL}</span>
                    <SelectControl
                      value={summary().operator}
                      onChange={(event) => changeSummary(index, { operator: event.currentTarget.value as SummaryOperator })}
                    >
                      <For each={Object.entries(calculationLabels)}>
                        {([operator, label]) => (
                          <option value={operator} selected={summary().operator === operator}>
                            {label}
                          </option>
                        )}
                      </For>
                    </SelectControl>
                  </label>
                  <label>
                    <span>{SUMMARY_PROPERTY_LABEL}</span>
                    <SelectControl
                      value={summary().field}
                      disabled={summary().operator === 'count'}
                      onChange={(event) => changeSummary(index, { field: event.currentTarget.value })}
                    >
                      <For each={paths}>
                        {(path) => (
                          <option value={path} selected={summary().field === path}>
                            {path}
                          </option>
                        )}
                      </For>
                    </SelectControl>
                  </label>
                  <button
                    type="button"
                    aria-label={removeSummaryLabel(index + 1)}
                    onClick={() => setSummaries((current) => current.filter((_, at) => at !== index))}
                  >
                    {REMOVE_LABEL}
                  </button>
                </div>
              )}
            </Index>
            <button
              type="button"
              onClick={() =>
                setSummaries((current) => [...current, { name: nextCountName(current), operator: 'count', field: dotted }])
              }
            >
              {ADD_SUMMARY_TEXT}
            </button>
          </fieldset>
        </Show>
        <Show when={draft.action === 'unwind'}>
          <label class="stage-shortcut-check">
            <input type="checkbox" checked={preserveEmpty()} onChange={(event) => setPreserveEmpty(event.currentTarget.checked)} />
            {KEEP_EMPTY_LABEL}
          </label>
        </Show>
        <Show when={draft.action === 'project'}>
          <fieldset class="stage-shortcut-keep">
            <legend>{KEEP_LEGEND}</legend>
            <For each={paths}>
              {(path) => (
                <label class="stage-shortcut-check">
                  <input
                    type="checkbox"
                    checked={keep().includes(path)}
                    onChange={(event) => {
                      const checked = event.currentTarget.checked;
                      setKeep((current) => (checked ? [...current, path] : current.filter((kept) => kept !== path)));
                    }}
                  />
                  {path}
                </label>
              )}
            </For>
            <p class="muted">{KEEP_NOTE}</p>
          </fieldset>
        </Show>
        <Show when={error()}>
          <p class="query-error" role="alert">
            {error()}
          </p>
        </Show>
        <Show when={!fresh()}>
          <p class="query-notice" role="alert">
            {STALE_TEXT}
          </p>
        </Show>
        <div class="stage-shortcut-preview">
          <span id={`${id}-preview`}>{STAGE_PREVIEW_LABEL}</span>
          <pre aria-labelledby={`${id}-preview`}>{source()}</pre>
        </div>
        <div class="connection-actions dialog-actions">
          <button type="button" class="secondary-action" onClick={close}>
            {CANCEL_TEXT}
          </button>
          <button type="submit" class="primary-action" disabled={!fresh() || error() !== ''}>
            {ADD_STAGE_TEXT}
          </button>
        </div>
      </form>
    </ModalDialog>
  );
}
