// Edits one pipeline stage: its source in the source editor, or on request a
// form for the common operators. The form writes the source back on every
// change, so the source stays the only truth; a stage the form cannot show
// exactly is refused and left as it is.
import { createEffect, createSignal, createUniqueId, For, Index, on, onCleanup, Show, type JSX } from 'solid-js';
import { useClient } from '../clientContext';
import { BsonSourceEditor } from '../editor/BsonSourceEditor';
import { forgetFilterState, QueryBuilder } from '../query/QueryBuilder';
import type { FieldCatalogue } from '../workspace/fieldCatalogue';
import { SelectControl } from '../kit/SelectControl';
import { formatBsonSource } from '../values/bsonSource';
import type { BsonValue } from '../values/bsonValue';
import { parseAggregation } from './stageCatalog';
import {
  changeAccumulator,
  formToStageSource,
  FULL_EXPRESSION,
  groupAccumulators,
  newFormRow,
  stageToForm,
  validateStageForm,
  type StageForm,
  type StageFormRow,
} from './stageForm';
import './aggregation.css';

export { formToStageSource, stageToForm, validateStageForm } from './stageForm';

export const EDITOR_MODE_LABEL = 'Stage editor mode';
export const STAGE_SOURCE_TEXT = 'Stage source';
export const VISUAL_FORM_TEXT = 'Visual form';
export const OPENING_FORM_TEXT = 'Opening form…';
export const SINGLE_STAGE_TEXT = 'Select a single stage to edit visually.';
export const SOURCE_KEPT_TEXT = ' Your source has not been changed.';
export const MATCH_OBJECT_TEXT = 'Match must be an object.';
export const formHeaderText = (operator: string) =>
  `${operator} · Changes update the draft. Run pipeline to refresh results. BSON expressions remain editable for computed values.`;
export const FIELDS_NOTE_TEXT = 'Field suggestions follow enabled stages before this one and sampled collection fields. ';
export const UNCERTAIN_TEXT = 'An unsupported or invalid earlier stage makes some fields unknown. ';
export const MANUAL_FIELD_TEXT = 'You can always enter a field manually.';
export const DOCUMENT_COUNT_LABEL = 'Document count';
export const UNWIND_PATH_LABEL = 'Array field path';
export const UNWIND_PRESERVE_LABEL = 'Keep null, missing and empty arrays';
export const UNWIND_INDEX_LABEL = 'Array index output field (optional)';
export const ADD_FIELD_LABEL = 'Add stage field';
export const removeFieldLabel = (n: number) => `Remove stage field ${n}`;

export interface VisualStageEditorProps {
  source: string;
  fields?: readonly (readonly string[])[];
  uncertain?: boolean;
  onChange: (source: string) => void;
  onValid?: (valid: boolean) => void;
  onRun?: () => void;
}

const failureText = (error: unknown) => (error instanceof Error ? error.message : String(error)).replace(/^Error: /, '');

export function VisualStageEditor(props: VisualStageEditorProps): JSX.Element {
  const client = useClient();
  const id = createUniqueId();
  const [form, setForm] = createSignal<StageForm>();
  const [opening, setOpening] = createSignal(false);
  const [message, setMessage] = createSignal('');
  const [matchValid, setMatchValid] = createSignal(true);
  // The text the editor last saw or wrote; any other text handed in is an outside change.
  // eslint-disable-next-line solid/reactivity -- the starting text only; the effect on props.source follows later changes
  let known = props.source;
  let sequence = 0;
  let alive = true;

  const problem = () => {
    const current = form();
    return current ? validateStageForm(current) : '';
  };
  const valid = () => form() === undefined || (problem() === '' && (form()?.operator !== '$match' || matchValid()));
  createEffect(() => props.onValid?.(valid()));
  const matchKey = `stage-match-${id}`;
  onCleanup(() => {
    forgetFilterState(matchKey);
    alive = false;
    sequence++;
    props.onValid?.(true);
  });

  const toSource = () => {
    sequence++;
    setOpening(false);
    setForm(undefined);
    setMessage('');
    setMatchValid(true);
  };

  createEffect(
    on(
      () => props.source,
      (source) => {
        if (source === known) return;
        known = source;
        toSource();
      },
      { defer: true },
    ),
  );

  const openForm = async () => {
    if (form() || opening()) return;
    const text = props.source;
    const run = ++sequence;
    setOpening(true);
    setMessage('');
    const current = () => alive && run === sequence && props.source === text;
    let result: { form: StageForm } | { error: string };
    try {
      const stages = await parseAggregation(client, `[${text}]`);
      result = stages.length === 1 ? stageToForm(stages[0]) : { error: SINGLE_STAGE_TEXT };
    } catch (error) {
      result = { error: failureText(error) };
    }
    if (!current()) return;
    setOpening(false);
    if ('error' in result) {
      setMessage(result.error + SOURCE_KEPT_TEXT);
      return;
    }
    setMatchValid(true);
    setForm(result.form);
  };

  const update = (next: StageForm) => {
    setForm(next);
    const text = formToStageSource(next);
    known = text;
    props.onChange(text);
  };
  const patch = (changes: Partial<StageForm>) => {
    const current = form();
    if (current) update({ ...current, ...changes });
  };
  const patchRow = (index: number, row: StageFormRow) => {
    const rows = [...(form()?.rows ?? [])];
    rows[index] = row;
    patch({ rows });
  };

  const dotted = () => (props.fields ?? []).map((path) => path.join('.'));
  const catalogue = (): FieldCatalogue => (props.fields ?? []).map((path) => ({ path: [...path], types: [] }));
  const namesList = `${id}-names`;
  const expressionsList = `${id}-expressions`;
  const pathsList = `${id}-paths`;

  const parseMatch = async (text: string): Promise<BsonValue> => {
    const stages = await parseAggregation(client, `[{ $match: ${text} }]`);
    const stage = stages[0];
    const value = stage?.type === 'object' ? stage.fields[0]?.value : undefined;
    if (value?.type !== 'object') throw new Error(MATCH_OBJECT_TEXT);
    return value;
  };

  const onKeyDown = (event: KeyboardEvent) => {
    if (event.key !== 'Enter' || !(event.ctrlKey || event.metaKey) || event.isComposing || event.defaultPrevented) return;
    event.preventDefault();
    props.onRun?.();
  };

  return (
    <div class="visual-stage-editor" onKeyDown={onKeyDown}>
      <div class="visual-stage-modes" role="group" aria-label={EDITOR_MODE_LABEL}>
        <button type="button" class="secondary-action" aria-pressed={form() === undefined} onClick={toSource}>
          {STAGE_SOURCE_TEXT}
        </button>
        <button
          type="button"
          class="secondary-action"
          aria-pressed={form() !== undefined}
          disabled={opening()}
          onClick={() => void openForm()}
        >
          {opening() ? OPENING_FORM_TEXT : VISUAL_FORM_TEXT}
        </button>
      </div>
      <Show when={message()}>
        <p class="visual-stage-message" role="alert">
          {message()}
        </p>
      </Show>
      <Show
        when={form()}
        fallback={
          <div class="visual-stage-source">
            <BsonSourceEditor
              source={props.source}
              onChange={(text) => {
                known = text;
                props.onChange(text);
              }}
              onRun={() => props.onRun?.()}
            />
          </div>
        }
      >
        {(current) => (
          <div class="visual-stage-form">
            <p class="visual-stage-form-header">{formHeaderText(current().operator)}</p>
            <p class="visual-stage-form-note">
              {FIELDS_NOTE_TEXT}
              {props.uncertain ? UNCERTAIN_TEXT : ''}
              {MANUAL_FIELD_TEXT}
            </p>
            <datalist id={namesList}>
              <For each={dotted()}>{(path) => <option value={path} />}</For>
            </datalist>
            <datalist id={expressionsList}>
              <For each={dotted()}>{(path) => <option value={formatBsonSource({ type: 'string', value: `$${path}` })} />}</For>
            </datalist>
            <datalist id={pathsList}>
              <For each={dotted()}>{(path) => <option value={`$${path}`} />}</For>
            </datalist>
            <Show when={current().operator === '$match'}>
              <QueryBuilder
                stateKey={matchKey}
                text={current().match ?? '{}'}
                catalogue={catalogue()}
                enabledModes={['visual', 'source', 'chips']}
                defaultMode="visual"
                parse={parseMatch}
                onChange={(text) => patch({ match: text })}
                onValid={setMatchValid}
                onRun={() => props.onRun?.()}
              />
            </Show>
            <Show when={current().operator === '$skip' || current().operator === '$limit'}>
              <label class="visual-stage-field">
                <span>{DOCUMENT_COUNT_LABEL}</span>
                <input
                  type="text"
                  inputMode="numeric"
                  value={current().amount ?? ''}
                  onInput={(event) => patch({ amount: event.currentTarget.value })}
                />
              </label>
            </Show>
            <Show when={current().operator === '$unwind'}>
              <label class="visual-stage-field">
                <span>{UNWIND_PATH_LABEL}</span>
                <input
                  type="text"
                  placeholder="$items"
                  list={pathsList}
                  value={current().path ?? ''}
                  onInput={(event) => patch({ path: event.currentTarget.value })}
                />
              </label>
              <label class="visual-stage-check">
                <input
                  type="checkbox"
                  checked={current().preserve ?? false}
                  onChange={(event) => patch({ preserve: event.currentTarget.checked, hasPreserve: true })}
                />
                <span>{UNWIND_PRESERVE_LABEL}</span>
              </label>
              <label class="visual-stage-field">
                <span>{UNWIND_INDEX_LABEL}</span>
                <input
                  type="text"
                  list={namesList}
                  value={current().index ?? ''}
                  onInput={(event) => {
                    const index = event.currentTarget.value;
                    patch({ index, hasIndex: index !== '' });
                  }}
                />
              </label>
            </Show>
            <Show when={current().rows !== undefined}>
              <div class="visual-stage-rows">
                <Index each={current().rows ?? []}>
                  {(row, index) => (
                    <StageRowEditor
                      row={row()}
                      index={index}
                      operator={current().operator}
                      namesList={namesList}
                      expressionsList={expressionsList}
                      onChange={(next) => patchRow(index, next)}
                      onRemove={() => patch({ rows: (current().rows ?? []).filter((_, at) => at !== index) })}
                    />
                  )}
                </Index>
                <button
                  type="button"
                  class="secondary-action"
                  onClick={() => patch({ rows: [...(current().rows ?? []), newFormRow(current().operator)] })}
                >
                  {ADD_FIELD_LABEL}
                </button>
              </div>
            </Show>
            <Show when={problem()}>
              <p class="visual-stage-problem" role="alert">
                {problem()}
              </p>
            </Show>
          </div>
        )}
      </Show>
    </div>
  );
}

const projectionChoice = (value: string) =>
  value === '1' || value === 'true' ? 'include' : value === '0' || value === 'false' ? 'exclude' : 'expression';

function StageRowEditor(props: {
  row: StageFormRow;
  index: number;
  operator: StageForm['operator'];
  namesList: string;
  expressionsList: string;
  onChange: (row: StageFormRow) => void;
  onRemove: () => void;
}): JSX.Element {
  const set = (changes: Partial<StageFormRow>) => props.onChange({ ...props.row, ...changes });
  const hasExpression = () => props.operator === '$project' || props.operator === '$set' || props.operator === '$group';
  return (
    <div class="visual-stage-row" role="group" aria-label={`Stage field ${props.index + 1}`}>
      <label class="visual-stage-field">
        <span>{props.row.fixedName ? 'Group key' : 'Field name'}</span>
        <input
          type="text"
          list={props.namesList}
          value={props.row.name}
          readOnly={props.row.fixedName}
          onInput={(event) => set({ name: event.currentTarget.value })}
        />
      </label>
      <Show when={props.operator === '$sort'}>
        <label class="visual-stage-field">
          <span>Direction</span>
          <SelectControl value={props.row.value} onChange={(event) => set({ value: event.currentTarget.value })}>
            <option value="1">Ascending</option>
            <option value="-1">Descending</option>
          </SelectControl>
        </label>
      </Show>
      <Show when={props.operator === '$project'}>
        <label class="visual-stage-field">
          <span>Projection</span>
          <SelectControl
            value={projectionChoice(props.row.value)}
            onChange={(event) => {
              const choice = event.currentTarget.value;
              set({ value: choice === 'include' ? '1' : choice === 'exclude' ? '0' : JSON.stringify('$field') });
            }}
          >
            <option value="include">Include</option>
            <option value="exclude">Exclude</option>
            <option value="expression">Expression</option>
          </SelectControl>
        </label>
      </Show>
      <Show when={props.operator === '$group' && !props.row.fixedName}>
        <label class="visual-stage-field">
          <span>Accumulator</span>
          <SelectControl
            value={props.row.operator ?? FULL_EXPRESSION}
            onChange={(event) => props.onChange(changeAccumulator(props.row, event.currentTarget.value as StageFormRow['operator']))}
          >
            <option value={FULL_EXPRESSION}>Full expression</option>
            <For each={groupAccumulators}>{(name) => <option value={name}>{name}</option>}</For>
          </SelectControl>
        </label>
      </Show>
      <Show when={hasExpression()}>
        <label class="visual-stage-field visual-stage-expression">
          <span>BSON expression</span>
          <input
            type="text"
            spellcheck={false}
            list={props.expressionsList}
            value={props.row.value}
            onInput={(event) => set({ value: event.currentTarget.value })}
          />
        </label>
      </Show>
      <button
        type="button"
        class="secondary-action"
        aria-label={removeFieldLabel(props.index + 1)}
        disabled={props.row.fixedName}
        onClick={() => props.onRemove()}
      >
        Remove
      </button>
    </div>
  );
}
