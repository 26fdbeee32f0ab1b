// The filter editor with three modes: Source (the text), Visual (a tree of
// groups and condition rows) and Chips (the same tree as compact chips, each
// edited in a small dialog). The text is the truth: the tree is read from it
// only when a visual mode opens, and each tree change is written back at once.
import { batch, createEffect, createSignal, createUniqueId, For, Match, on, onCleanup, Show, Switch, type JSX } from 'solid-js';
import { createMutable, createStore, unwrap } from 'solid-js/store';
import { Portal } from 'solid-js/web';
import { SelectControl } from '../kit/SelectControl';
import type { BsonValue } from '../values/bsonValue';
import { bsonTypeLabels } from '../values/bsonTypes';
import { DateTimePicker } from '../values/DateTimePicker';
import { filterModes, type FilterMode } from '../values/displayOptions';
import { carriesQueryCondition, QUERY_CONDITION_DRAG_TYPE, readQueryCondition } from '../values/queryConditionDrag';
import {
  builderToSource,
  describeRule,
  MAX_GROUP_DEPTH,
  newGroup,
  newRule,
  resolveFilterMode,
  ruleOperators,
  ruleValueTypes,
  SOURCE_TYPE_LABEL,
  sourceToBuilder,
  validateBuilder,
  type BuilderGroup,
  type BuilderNode,
  type BuilderRule,
  type RuleOperator,
  type RuleValueType,
} from './builder';
import type { FieldCatalogue } from '../workspace/fieldCatalogue';
import { QueryInput } from './QueryInput';
import { usesDateShortcut } from './tokenizer';
import './query.css';

export const OPENING_TEXT = 'Opening…';
export const DATE_SHORTCUT_TEXT = 'Keep relative date shortcuts in Source mode so they resolve when you run the query.';
export const SOURCE_FALLBACK_TEXT = 'Source is temporarily available to correct this filter before opening an enabled mode.';
export const FILTER_OPENING_TEXT = 'The filter is opening. Try this action again when it is ready.';
export const BUILDER_NOTE_TEXT =
  'Drag a column heading or property name for a blank condition; drag a value to prefill it. Run query to apply changes.';
export const DROP_HINT_TEXT = 'Drop a property or value here';
export const SOURCE_ONLY_TEXT = 'Preserved as BSON. Switch to Source to edit.';
export const CHIP_DIALOG_TITLE = 'Edit filter condition';
export const CHIP_NOTE_TEXT = 'Apply updates the filter. Run query to refresh results.';
export const openFailedText = (mode: string, error: string) => `Could not open ${mode} mode: ${error}`;
export const dragFailedText = (error: string) => `Could not add the dragged value: ${error}`;

/** How long the tree rests before its text is checked by the host's parser. */
export const VALIDATION_DELAY_MS = 250;

export interface FilterActions {
  /** Adds a condition on the property path, prefilled with the value when given. */
  add(path: readonly string[], value?: BsonValue, negate?: boolean): void;
}

export interface QueryBuilderProps {
  stateKey: string;
  text: string;
  catalogue: FieldCatalogue;
  enabledModes: readonly FilterMode[];
  defaultMode: FilterMode;
  /** Parses filter text into its document; rejects with the failure text. */
  parse: (text: string) => Promise<BsonValue>;
  onChange: (text: string) => void;
  onValid: (valid: boolean) => void;
  onRun: () => void;
  actions?: (actions: FilterActions | undefined) => void;
  /** The host's own source input; a filter input with completion otherwise. */
  attach?: JSX.Element;
  header?: JSX.Element;
}

interface BuilderState {
  root: BuilderGroup;
  source: string;
  mode: FilterMode;
}

// Kept across re-renders (a tab switched away and back) by the host's key.
const builderStates = new Map<string, BuilderState>();

/** Drops the kept tree of a host that is gone for good (a closed tab). */
export function forgetFilterState(stateKey: string): void {
  builderStates.delete(stateKey);
}

const modeLabel = (mode: FilterMode) => filterModes.find((entry) => entry.mode === mode)?.label ?? mode;

const failureText = (error: unknown) => (error instanceof Error ? error.message : String(error));

function containsNode(group: BuilderGroup, target: BuilderNode): boolean {
  return group.children.some((child) => child === target || (child.kind === 'group' && containsNode(child, target)));
}

/** What the chip dialog edits: an existing rule, or a new one for a group. */
interface ChipEdit {
  anchor: HTMLElement;
  group: BuilderGroup;
  rule?: BuilderRule;
  draft: BuilderRule;
}

export function QueryBuilder(props: QueryBuilderProps): JSX.Element {
  const listId = `query-fields-${createUniqueId()}`;
  let element!: HTMLDivElement;

  /* eslint-disable solid/reactivity -- the state kept for the tab or stage it is mounted for; the effects below follow later text and modes */
  const kept = builderStates.get(props.stateKey);
  const reused = kept !== undefined && kept.source === props.text;
  const state: BuilderState = reused ? kept : { root: newGroup(), source: props.text, mode: 'source' };
  builderStates.set(props.stateKey, state);
  /* eslint-enable solid/reactivity */

  // Nodes are edited in place through this reactive tree, so that a row keeps
  // its inputs (and their focus) while its values change.
  const tree = createMutable<{ root: BuilderGroup }>({ root: state.root });
  const [mode, setModeSignal] = createSignal<FilterMode>(state.mode);
  const [opening, setOpening] = createSignal(false);
  const [error, setErrorText] = createSignal('');
  // Whether the shown error is the tree check's own: a late check clears only
  // that, never a refusal shown after it began (a dropped value, an opening).
  let checkError = false;
  const setError = (text: string, fromCheck = false) => {
    checkError = fromCheck;
    setErrorText(text);
  };
  const [chip, setChip] = createSignal<ChipEdit>();
  let openRun = 0;
  let validationRun = 0;
  let validationTimer: ReturnType<typeof setTimeout> | undefined;
  let disposed = false;

  const setMode = (next: FilterMode) => {
    state.mode = next;
    setModeSignal(next);
  };
  const replaceRoot = (root: BuilderGroup) => {
    // eslint-disable-next-line solid/reactivity -- the tree is a mutable store, edited in place on purpose so that rows keep their inputs
    tree.root = root;
    state.root = unwrap(tree.root);
  };

  const cancelValidation = () => {
    validationRun++;
    clearTimeout(validationTimer);
  };

  const validate = () => {
    cancelValidation();
    const run = validationRun;
    props.onValid(false);
    const problem = validateBuilder(tree.root);
    setError(problem, true);
    if (problem) return;
    const text = builderToSource(tree.root);
    validationTimer = setTimeout(() => {
      props.parse(text).then(
        // eslint-disable-next-line solid/reactivity -- runs later, on an answer or an action, and reads the values of that moment
        () => {
          if (run !== validationRun || disposed) return;
          if (checkError) setError('', true);
          props.onValid(true);
        },
        (failure) => {
          if (run === validationRun && !disposed && checkError) setError(failureText(failure), true);
        },
      );
    }, VALIDATION_DELAY_MS);
  };

  /** Applies an edit to the tree, writes the tree back as the text and checks it. */
  const change = (edit: () => void) => {
    batch(edit);
    state.root = unwrap(tree.root);
    state.source = builderToSource(tree.root);
    props.onChange(state.source);
    validate();
  };

  const toSource = () => {
    openRun++;
    setOpening(false);
    cancelValidation();
    setError('');
    props.onValid(true);
    setMode('source');
  };

  /** Opens Visual or Chips; resolves whether the mode is now open. */
  const openVisual = async (target: Exclude<FilterMode, 'source'>): Promise<boolean> => {
    if (opening()) return false;
    if (mode() !== 'source') {
      setMode(target);
      return true;
    }
    const text = props.text;
    if (usesDateShortcut(text)) {
      setError(DATE_SHORTCUT_TEXT);
      return false;
    }
    if (state.source === text && tree.root.children.length > 0) {
      setMode(target);
      validate();
      return true;
    }
    const run = ++openRun;
    setOpening(true);
    try {
      const document = await props.parse(text.trim() === '' ? '{}' : text);
      if (run !== openRun || disposed || props.text !== text) return false;
      replaceRoot(sourceToBuilder(document));
      state.source = text;
      setMode(target);
      validate();
      return true;
    } catch (failure) {
      if (run === openRun && !disposed) setError(openFailedText(modeLabel(target), failureText(failure)));
      return false;
    } finally {
      if (run === openRun) setOpening(false);
    }
  };

  const moveTo = (target: FilterMode) => (target === 'source' ? toSource() : void openVisual(target));

  // Outside text changes: the tree was built from another text, so Source shows the new one.
  // eslint-disable-next-line solid/reactivity -- the starting text only; the effect below follows later changes
  let lastText = props.text;
  const followText = (text: string) => {
    if (text === lastText) return;
    lastText = text;
    if (state.source === text) return;
    state.source = text;
    replaceRoot(newGroup());
    toSource();
  };

  // eslint-disable-next-line solid/reactivity -- the starting modes only; the effect below follows later changes
  let lastEnabled = props.enabledModes.join();
  const followEnabled = () => {
    const enabled = props.enabledModes.join();
    if (enabled === lastEnabled) return;
    lastEnabled = enabled;
    if (props.enabledModes.includes(mode())) return;
    openRun++;
    setOpening(false);
    moveTo(resolveFilterMode(props.defaultMode, props.enabledModes));
  };

  createEffect(on(() => props.text, followText, { defer: true }));
  createEffect(on(() => props.enabledModes.join(), followEnabled, { defer: true }));

  /* eslint-disable solid/reactivity -- the mode to open in, chosen once at mount; the effects below follow later changes */
  if (reused) {
    const current = state.mode;
    if (!props.enabledModes.includes(current)) moveTo(resolveFilterMode(props.defaultMode, props.enabledModes));
    else if (current === 'source') props.onValid(true);
    else validate();
  } else {
    const target = resolveFilterMode(props.defaultMode, props.enabledModes);
    if (target === 'source') props.onValid(true);
    else void openVisual(target);
  }
  /* eslint-enable solid/reactivity */

  const openChip = (anchor: HTMLElement, group: BuilderGroup, rule?: BuilderRule, field = '') => {
    const draft = rule ? { ...unwrap(rule) } : { ...newRule(field), type: knownType(props.catalogue, field) ?? 'string' };
    setChip({ anchor, group, rule, draft });
  };

  const add: FilterActions['add'] = async (path, value, negate = false) => {
    if (opening()) {
      setError(FILTER_OPENING_TEXT);
      return;
    }
    const target: FilterMode = props.enabledModes.includes('chips')
      ? 'chips'
      : props.enabledModes.includes('visual')
        ? 'visual'
        : 'source';
    if (target === 'source' || !(await openVisual(target))) return;
    if (!props.enabledModes.includes(target) || disposed) return;
    const rule = { ...newRule(path.join('.'), value), operator: (negate ? '$ne' : '$eq') as RuleOperator };
    const root = unwrap(tree.root);
    if (root.match === '$or' && root.children.length > 0) replaceRoot({ ...newGroup(), children: [root] });
    // eslint-disable-next-line solid/reactivity -- runs later, on an answer or an action, and reads the values of that moment
    if (value) change(() => tree.root.children.push(rule));
    else openChip(element, tree.root, undefined, rule.field);
  };
  // eslint-disable-next-line solid/reactivity -- hands the builder's actions to the owner once
  props.actions?.({ add: (path, value, negate) => void add(path, value, negate) });

  onCleanup(() => {
    disposed = true;
    openRun++;
    cancelValidation();
    props.actions?.(undefined);
  });

  const dropOn = (group: BuilderGroup, data: string) => {
    const condition = readQueryCondition(data);
    if (!condition) return;
    const target = group;
    if (condition.source === undefined) {
      change(() => target.children.push(newRule(condition.field)));
      return;
    }
    props.parse(`{ value: ${condition.source} }`).then(
      // eslint-disable-next-line solid/reactivity -- runs later, on an answer or an action, and reads the values of that moment
      (document) => {
        if (disposed || mode() === 'source') return;
        if (target !== tree.root && !containsNode(tree.root, target)) return;
        if (document.type !== 'object' || document.fields.length !== 1 || document.fields[0].name !== 'value') return;
        change(() => target.children.push(newRule(condition.field, document.fields[0].value)));
      },
      (failure) => !disposed && setError(dragFailedText(failureText(failure))),
    );
  };

  const visibleModes = () =>
    filterModes.filter((entry) => props.enabledModes.includes(entry.mode) || (entry.mode === 'source' && mode() === 'source'));

  const context: GroupContext = {
    mode,
    catalogue: () => props.catalogue,
    listId,
    change,
    openChip,
    dropOn,
  };

  const onVisualKey = (event: KeyboardEvent) => {
    if (event.key !== 'Enter') return;
    const target = event.target as HTMLElement;
    const textInput = target instanceof HTMLInputElement || target instanceof HTMLTextAreaElement;
    if (!textInput && !event.ctrlKey && !event.metaKey) return;
    event.stopPropagation();
    if (textInput) event.preventDefault();
    if ((event.ctrlKey || event.metaKey) && !event.repeat && !event.shiftKey && !event.altKey) {
      event.preventDefault();
      props.onRun();
    }
  };

  return (
    <div class="query-builder" ref={element} data-mode={mode()}>
      <div class="query-builder-header">
        {props.header}
        <div class="query-builder-modes" role="tablist" aria-label="Filter mode">
          <For each={visibleModes()}>
            {(entry) => (
              <button
                type="button"
                role="tab"
                class="query-builder-mode"
                aria-selected={mode() === entry.mode}
                disabled={entry.mode !== 'source' && opening()}
                onClick={() => entry.mode !== mode() && moveTo(entry.mode)}
              >
                {entry.label}
              </button>
            )}
          </For>
          <Show when={opening()}>
            <span class="query-builder-opening" role="status">
              {OPENING_TEXT}
            </span>
          </Show>
        </div>
      </div>
      <Show when={mode() === 'source' && !props.enabledModes.includes('source')}>
        <p class="query-builder-note">{SOURCE_FALLBACK_TEXT}</p>
      </Show>
      <Switch>
        <Match when={mode() === 'source'}>
          {props.attach ?? (
            <QueryInput
              value={props.text}
              kind="filter"
              catalogue={props.catalogue}
              label="Filter"
              placeholder="{ }"
              onChange={(text) => props.onChange(text)}
              onRun={() => props.onRun()}
            />
          )}
        </Match>
        <Match when={mode() !== 'source'}>
          <div class="query-builder-visual" on:keydown={onVisualKey}>
            <GroupView group={tree.root} depth={0} context={context} />
            <datalist id={listId}>
              <For each={props.catalogue}>{(entry) => <option value={entry.path.join('.')} label={entry.types.join(', ')} />}</For>
            </datalist>
            <p class="query-builder-note">{BUILDER_NOTE_TEXT}</p>
            <details class="query-builder-preview">
              <summary>MongoDB filter preview</summary>
              <pre>{builderToSource(tree.root)}</pre>
            </details>
          </div>
        </Match>
      </Switch>
      <Show when={error()}>
        <p class="query-builder-error connection-error" role="alert">
          {error()}
        </p>
      </Show>
      <Show when={chip()} keyed>
        {(edit) => (
          <FilterChipEditor
            anchor={edit.anchor}
            rule={edit.draft}
            catalogue={props.catalogue}
            listId={listId}
            parse={props.parse}
            onApply={(rule) => {
              const group = edit.group;
              if (group !== tree.root && !containsNode(tree.root, group)) return;
              if (edit.rule) {
                const target = edit.rule;
                if (!group.children.includes(target)) return;
                change(() => Object.assign(target, rule));
              } else change(() => group.children.push(rule));
            }}
            onClose={() => setChip(undefined)}
          />
        )}
      </Show>
    </div>
  );
}

interface GroupContext {
  mode: () => FilterMode;
  catalogue: () => FieldCatalogue;
  listId: string;
  change: (edit: () => void) => void;
  openChip: (anchor: HTMLElement, group: BuilderGroup, rule?: BuilderRule) => void;
  dropOn: (group: BuilderGroup, data: string) => void;
}

function GroupView(props: { group: BuilderGroup; depth: number; context: GroupContext; onRemove?: () => void }): JSX.Element {
  const [over, setOver] = createSignal(false);
  // eslint-disable-next-line solid/reactivity -- the builder's one context, fixed for its life
  const context = props.context;
  const raw = () => props.group;
  const removeChild = (child: BuilderNode) =>
    // eslint-disable-next-line solid/reactivity -- runs later, on an answer or an action, and reads the values of that moment
    context.change(() => {
      const children = props.group.children;
      const index = children.indexOf(child);
      if (index >= 0) children.splice(index, 1);
    });
  let addButton!: HTMLButtonElement;

  return (
    <fieldset
      class="query-group"
      classList={{ 'drop-target': over() }}
      data-depth={props.depth}
      on:dragover={(event: DragEvent) => {
        if (!carriesQueryCondition(event.dataTransfer)) return;
        event.preventDefault();
        event.stopPropagation();
        event.dataTransfer!.dropEffect = 'copy';
        setOver(true);
      }}
      on:dragleave={(event: DragEvent) => {
        if (!(event.currentTarget as HTMLElement).contains(event.relatedTarget as Node | null)) setOver(false);
      }}
      on:drop={(event: DragEvent) => {
        if (!carriesQueryCondition(event.dataTransfer)) return;
        event.preventDefault();
        event.stopPropagation();
        setOver(false);
        context.dropOn(raw(), event.dataTransfer!.getData(QUERY_CONDITION_DRAG_TYPE));
      }}
    >
      <legend class="query-group-legend">
        <span>Match</span>
        <SelectControl
          aria-label="Match"
          value={props.group.match}
          onChange={(event) => {
            const match = event.currentTarget.value as BuilderGroup['match'];
            // eslint-disable-next-line solid/reactivity -- runs later, on an answer or an action, and reads the values of that moment
            context.change(() => (raw().match = match));
          }}
        >
          <option value="$and" selected={props.group.match === '$and'}>
            all
          </option>
          <option value="$or" selected={props.group.match === '$or'}>
            any
          </option>
        </SelectControl>
        <span>of these conditions</span>
        <Show when={props.onRemove}>
          <button type="button" class="icon-action" aria-label="Remove group" onClick={() => props.onRemove?.()}>
            ×
          </button>
        </Show>
      </legend>
      <div class="query-group-children" classList={{ chips: context.mode() === 'chips' }}>
        <For each={props.group.children}>
          {(child) => (
            <Switch>
              <Match when={child.kind === 'group' && (child as BuilderGroup)}>
                {(group) => (
                  <GroupView group={group()} depth={props.depth + 1} context={context} onRemove={() => removeChild(child)} />
                )}
              </Match>
              <Match when={child.kind === 'source' && child}>
                {(node) => (
                  <details class="query-source-only" open={context.mode() !== 'chips'}>
                    <summary>Source-only condition</summary>
                    <pre>{(node() as { source: string }).source}</pre>
                    <p class="muted">{SOURCE_ONLY_TEXT}</p>
                    <button
                      type="button"
                      class="icon-action"
                      aria-label="Remove source-only condition"
                      onClick={() => removeChild(child)}
                    >
                      ×
                    </button>
                  </details>
                )}
              </Match>
              <Match when={child.kind === 'rule' && context.mode() === 'chips' && (child as BuilderRule)}>
                {(rule) => {
                  const text = () => describeRule(rule());
                  let chipButton!: HTMLButtonElement;
                  return (
                    <span class="query-chip" classList={{ incomplete: validateBuilder(rule(), false) !== '' }}>
                      <button
                        type="button"
                        class="query-chip-text"
                        ref={chipButton}
                        title={text()}
                        aria-label={`Edit condition: ${text()}`}
                        onClick={() => context.openChip(chipButton, raw(), rule())}
                      >
                        {text()}
                      </button>
                      <button
                        type="button"
                        class="icon-action"
                        aria-label={`Remove condition: ${text()}`}
                        onClick={() => removeChild(child)}
                      >
                        ×
                      </button>
                    </span>
                  );
                }}
              </Match>
              <Match when={child.kind === 'rule' && (child as BuilderRule)}>
                {(rule) => (
                  <div class="query-rule-row">
                    <QueryRuleEditor
                      rule={rule()}
                      catalogue={context.catalogue()}
                      listId={context.listId}
                      onChange={(patch) => context.change(() => Object.assign(rule(), patch))}
                    />
                    <button type="button" class="icon-action" aria-label="Remove condition" onClick={() => removeChild(child)}>
                      ×
                    </button>
                  </div>
                )}
              </Match>
            </Switch>
          )}
        </For>
      </div>
      <div class="query-group-actions">
        <button
          type="button"
          class="secondary-action"
          ref={addButton}
          onClick={() => {
            if (context.mode() === 'chips') context.openChip(addButton, raw());
            // eslint-disable-next-line solid/reactivity -- runs later, on an answer or an action, and reads the values of that moment
            else context.change(() => raw().children.push(newRule()));
          }}
        >
          + Add condition
        </button>
        <button
          type="button"
          class="secondary-action"
          disabled={props.depth >= MAX_GROUP_DEPTH}
          // eslint-disable-next-line solid/reactivity -- runs later, on an answer or an action, and reads the values of that moment
          onClick={() => context.change(() => raw().children.push(newGroup()))}
        >
          + Add group
        </button>
        <span class="query-drop-hint muted">{DROP_HINT_TEXT}</span>
      </div>
    </fieldset>
  );
}

export interface QueryRuleEditorProps {
  rule: BuilderRule;
  catalogue: FieldCatalogue;
  listId: string;
  onChange: (patch: Partial<BuilderRule>) => void;
}

const fitsType = (operator: RuleOperator, type: RuleValueType) => {
  if (operator === 'contains' || operator === 'starts') return type === 'string';
  if (operator === '$gt' || operator === '$gte' || operator === '$lt' || operator === '$lte') {
    return type !== 'boolean' && type !== 'null';
  }
  return true;
};

/** The first type the catalogue knows for the path, when a rule can hold it. */
function knownType(catalogue: FieldCatalogue, field: string): RuleValueType | undefined {
  const known = catalogue.find((entry) => entry.path.join('.') === field)?.types[0];
  return known && (ruleValueTypes as readonly string[]).includes(known) ? (known as RuleValueType) : undefined;
}

const typeLabel = (type: RuleValueType) => (type === 'source' ? SOURCE_TYPE_LABEL : bsonTypeLabels[type]);

function valuePlaceholder(rule: BuilderRule): string {
  if (rule.type === 'source') return rule.operator === '$in' || rule.operator === '$nin' ? '["first", "second"]' : 'BSON value';
  return rule.type === 'date' ? '2026-09-23T00:00:00.000Z' : 'Value';
}

/** One condition's property, operator, value type and value. */
export function QueryRuleEditor(props: QueryRuleEditorProps): JSX.Element {
  const rule = () => props.rule;
  const hasValue = () => rule().operator !== '$exists' && rule().operator !== 'missing';
  const typeFixed = () => ['contains', 'starts', '$in', '$nin'].includes(rule().operator);

  const setField = (field: string) => {
    const patch: Partial<BuilderRule> = { field };
    const known = knownType(props.catalogue, field);
    if (!rule().filled && known && !typeFixed()) patch.type = known;
    props.onChange(patch);
  };

  const setOperator = (operator: RuleOperator) => {
    if (operator === '$in' || operator === '$nin') props.onChange({ operator, type: 'source', text: '', filled: false });
    else if (operator === 'contains' || operator === 'starts') props.onChange({ operator, type: 'string' });
    else props.onChange({ operator });
  };

  return (
    <div class="query-rule">
      <input
        class="query-rule-field"
        aria-label="Property"
        placeholder="Property path"
        list={props.listId}
        spellcheck={false}
        value={rule().field}
        onInput={(event) => setField(event.currentTarget.value)}
      />
      <SelectControl
        aria-label="Operator"
        value={rule().operator}
        onChange={(event) => setOperator(event.currentTarget.value as RuleOperator)}
      >
        <For each={ruleOperators.filter((entry) => entry.operator === rule().operator || fitsType(entry.operator, rule().type))}>
          {(entry) => (
            <option value={entry.operator} selected={entry.operator === rule().operator}>
              {entry.label}
            </option>
          )}
        </For>
      </SelectControl>
      <Show when={hasValue()}>
        <SelectControl
          aria-label="Value type"
          value={rule().type}
          disabled={typeFixed()}
          onChange={(event) => props.onChange({ type: event.currentTarget.value as RuleValueType, text: '', filled: false })}
        >
          <For each={ruleValueTypes}>
            {(type) => (
              <option value={type} selected={type === rule().type}>
                {typeLabel(type)}
              </option>
            )}
          </For>
        </SelectControl>
        <Switch>
          <Match when={rule().type === 'null'}>
            <input class="query-rule-value" aria-label="Value" value="null" readOnly />
          </Match>
          <Match when={rule().type === 'boolean'}>
            <SelectControl
              aria-label="Value"
              value={rule().filled ? rule().text : ''}
              onChange={(event) => props.onChange({ text: event.currentTarget.value, filled: true })}
            >
              <option value="" disabled selected={!rule().filled}>
                Choose…
              </option>
              <option value="true" selected={rule().filled && rule().text === 'true'}>
                true
              </option>
              <option value="false" selected={rule().filled && rule().text === 'false'}>
                false
              </option>
            </SelectControl>
          </Match>
          <Match when={true}>
            <span class="query-rule-value-field">
              <input
                class="query-rule-value"
                aria-label="Value"
                placeholder={valuePlaceholder(rule())}
                spellcheck={false}
                value={rule().text}
                onInput={(event) => props.onChange({ text: event.currentTarget.value, filled: true })}
              />
              <Show when={rule().type === 'date'}>
                <DateTimePicker
                  version={rule().text}
                  read={() => (rule().text.trim() ? rule().text : new Date().toISOString())}
                  onChange={(iso) => props.onChange({ text: iso, filled: true })}
                />
              </Show>
            </span>
          </Match>
        </Switch>
      </Show>
    </div>
  );
}

export interface FilterChipEditorProps {
  anchor: HTMLElement;
  rule: BuilderRule;
  catalogue: FieldCatalogue;
  listId: string;
  parse: (text: string) => Promise<BsonValue>;
  /** Takes the checked condition into the tree. */
  onApply: (rule: BuilderRule) => void;
  onClose: () => void;
}

/** The gap between the anchor and the dialog, and the least distance from the window's edges. */
export const CHIP_DIALOG_GAP = 6;
export const CHIP_DIALOG_MARGIN = 8;

/** The small dialog that edits one condition of the chips. */
export function FilterChipEditor(props: FilterChipEditorProps): JSX.Element {
  // eslint-disable-next-line solid/reactivity -- the editor opens on a copy of the rule and applies it on OK
  const [draft, setDraft] = createStore<BuilderRule>({ ...props.rule });
  const [problem, setProblem] = createSignal('');
  const [checking, setChecking] = createSignal(false);
  const [place, setPlace] = createSignal({ left: 0, top: 0 });
  let dialog!: HTMLDivElement;
  let checkRun = 0;
  let closed = false;

  const position = () => {
    const anchor = props.anchor.getBoundingClientRect();
    const box = dialog.getBoundingClientRect();
    const maxLeft = window.innerWidth - box.width - CHIP_DIALOG_MARGIN;
    const maxTop = window.innerHeight - box.height - CHIP_DIALOG_MARGIN;
    setPlace({
      left: Math.max(CHIP_DIALOG_MARGIN, Math.min(anchor.left, maxLeft)),
      top: Math.max(CHIP_DIALOG_MARGIN, Math.min(anchor.bottom + CHIP_DIALOG_GAP, maxTop)),
    });
  };

  const close = (returnFocus: boolean) => {
    if (closed) return;
    closed = true;
    checkRun++;
    props.onClose();
    if (returnFocus && props.anchor.isConnected) props.anchor.focus();
  };

  const apply = async () => {
    if (checking()) return;
    const rule = { ...unwrap(draft) };
    const invalid = validateBuilder(rule, false);
    if (invalid) {
      setProblem(invalid);
      return;
    }
    const run = ++checkRun;
    setChecking(true);
    try {
      await props.parse(builderToSource(rule));
      if (run !== checkRun) return;
      props.onApply(rule);
      close(true);
    } catch (failure) {
      if (run === checkRun) setProblem(failureText(failure));
    } finally {
      if (run === checkRun) setChecking(false);
    }
  };

  const onPointerDown = (event: PointerEvent) => {
    const target = event.target as Node;
    if (!dialog.contains(target) && !props.anchor.contains(target)) close(false);
  };
  const reposition = () => position();
  const resizes = typeof ResizeObserver === 'undefined' ? undefined : new ResizeObserver(reposition);
  // eslint-disable-next-line solid/reactivity -- runs later, on an answer or an action, and reads the values of that moment
  queueMicrotask(() => {
    if (closed) return;
    position();
    resizes?.observe(dialog);
    dialog.querySelector<HTMLElement>('input, select, button')?.focus();
  });
  document.addEventListener('pointerdown', onPointerDown, true);
  window.addEventListener('resize', reposition);
  window.addEventListener('scroll', reposition, true);
  onCleanup(() => {
    closed = true;
    checkRun++;
    resizes?.disconnect();
    document.removeEventListener('pointerdown', onPointerDown, true);
    window.removeEventListener('resize', reposition);
    window.removeEventListener('scroll', reposition, true);
  });

  return (
    <Portal>
      <div
        class="filter-chip-editor"
        role="dialog"
        aria-label={CHIP_DIALOG_TITLE}
        ref={dialog}
        style={{ left: `${place().left}px`, top: `${place().top}px` }}
        on:keydown={(event: KeyboardEvent) => {
          if (event.key === 'Escape') {
            event.preventDefault();
            event.stopPropagation();
            close(true);
            return;
          }
          if (event.key !== 'Enter' || event.isComposing) return;
          const inText = event.target instanceof HTMLInputElement && event.target.type !== 'button';
          if (inText || event.ctrlKey || event.metaKey) {
            event.preventDefault();
            event.stopPropagation();
            void apply();
          }
        }}
      >
        <h3 class="filter-chip-title">{CHIP_DIALOG_TITLE}</h3>
        <QueryRuleEditor
          rule={draft}
          catalogue={props.catalogue}
          listId={props.listId}
          onChange={(patch) => {
            checkRun++;
            setChecking(false);
            setProblem('');
            setDraft(patch);
          }}
        />
        <Show when={problem()}>
          <p class="connection-error" role="alert">
            {problem()}
          </p>
        </Show>
        <p class="muted">{CHIP_NOTE_TEXT}</p>
        <div class="filter-chip-actions">
          <button type="button" class="secondary-action" onClick={() => close(true)}>
            Cancel
          </button>
          <button type="button" class="primary-action" disabled={checking()} onClick={() => void apply()}>
            {checking() ? 'Checking…' : 'Apply'}
          </button>
        </div>
      </div>
    </Portal>
  );
}
