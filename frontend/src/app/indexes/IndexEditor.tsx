// The index editor, shown by the manager in place of its list: properties to
// pick from (remembered ones, at once, then those of a sample of documents),
// the ordered keys, the options, the matching shell command and the first
// rule the form breaks. It hands one save request to the manager.
import {
  For,
  Match,
  Show,
  Switch,
  createEffect,
  createMemo,
  createSignal,
  createUniqueId,
  onCleanup,
  onMount,
  type JSX,
} from 'solid-js';
import { createStore, produce, unwrap } from 'solid-js/store';
import type { IndexInfo, IndexKind } from '../commandTypes';
import { ActionRow, sendingButton } from '../kit/ActionRow';
import { StateSelect } from '../kit/SelectControl';
import { failureText } from '../protection/rules';
import type { WorkspaceModel } from '../workspace/WorkspaceModel';
import {
  INDEX_KINDS,
  KIND_LABELS,
  TTL_UNITS,
  changeKind,
  commandPreview,
  defaultIndexName,
  emptyForm,
  filterEntries,
  formFromIndex,
  formProblem,
  propertyEntries,
  saveRequest,
  ttlInvalid,
  typedPathProblem,
  type IndexForm,
  type SaveRequest,
  type TtlUnit,
} from './indexForm';
import { TARGET_CHANGED_TEXT, indexAnswer, type IndexManager } from './indexManager';

export const SAMPLE_STATUS = 'Reading documents to list their properties…';
export const sampleFailedText = (error: string) =>
  `Could not read documents to list properties: ${error} Type a property path instead.`;
export const NO_MATCH_TEXT = 'No matching properties.';
export const NO_KEYS_HINT =
  'Choose properties on the left. Order matters: queries and sorts can use a compound index for its leading properties.';
export const PATH_PLACEHOLDER = 'Other path, such as address.city or $**';
export const MODIFY_NOTE = 'Saved in place; the index is not rebuilt.';
export const renameNote = (name: string) =>
  `The new index is built first, and ${name} is dropped once it's ready. If MongoDB won't allow both at once, ${name} is dropped first and restored if the new definition is rejected.`;
export const rebuildNote = (unique: boolean) =>
  `Queries can't use it while it builds${unique ? ", and its unique constraint isn't enforced until the build finishes" : ''}. If MongoDB rejects the new definition, the original is restored. To build the new index before dropping the old one, give it a new name.`;

const HINTS = {
  unique: "Reject documents whose values for these properties match another document's.",
  sparse: 'Only index documents that have the indexed properties.',
  hidden: 'Keep the index up to date but stop queries from using it, to test the effect of dropping it.',
  background: 'MongoDB 4.2 and later ignore this: every build locks the collection only briefly at its start and end.',
  ttl: 'MongoDB deletes each document this long after the date in the indexed property. Needs a single date property.',
  partialFilter: 'Only index documents that match this query, such as { status: "active" }.',
  collation:
    'Language rules for comparing strings, such as { locale: "en", strength: 2 } to ignore case. Queries must use the same collation to use the index.',
  options:
    'Any other createIndex option as a document, such as { weights: { title: 10 }, default_language: "english" } for text indexes or { wildcardProjection: { details: 1 } } for wildcard indexes.',
};

export interface IndexEditorProps {
  manager: IndexManager;
  model: WorkspaceModel;
  /** The listed index being edited; none for a new one. */
  index?: IndexInfo;
  /** Reports whether the form differs from the one it opened with. */
  onDirty: (dirty: boolean) => void;
  onSave: (request: SaveRequest) => void;
  /** Cancel, Escape and the dialog's close all come here. */
  onCancel: () => void;
}

export function IndexEditor(props: IndexEditorProps): JSX.Element {
  // eslint-disable-next-line solid/reactivity -- mounted afresh for each request (keyed host): what it was opened on is read once
  const { manager, model, index } = props;
  const target = manager.target;
  const ids = createUniqueId();
  const made = index ? formFromIndex(index) : { form: emptyForm() };
  const opened: IndexForm = 'form' in made ? made.form : emptyForm();
  const original = index ? { name: index.name, form: structuredClone(opened) } : undefined;
  const openedText = JSON.stringify(opened);
  const openedUnique = opened.unique;
  const [form, setForm] = createStore<IndexForm>(structuredClone(opened));
  const current = () => unwrap(form);
  const snapshot = createMemo(() => JSON.parse(JSON.stringify(form)) as IndexForm);

  const [filter, setFilter] = createSignal('');
  const [catalogue, setCatalogue] = createSignal(model.queryFields(target.id, target.database, target.collection));
  const [sampleStatus, setSampleStatus] = createSignal(SAMPLE_STATUS);
  const [path, setPath] = createSignal('');
  const [pathError, setPathError] = createSignal('');
  let filterBox!: HTMLInputElement;
  let keyList!: HTMLOListElement;
  let disposed = false;
  onCleanup(() => (disposed = true));

  onMount(() => {
    filterBox.focus();
    // The sample describes the target of the session the list was read on:
    // read after a reconnect or an edit of the connection, or answered after
    // one, its fields would be remembered for another target.
    const bound = () => {
      if (!manager.current()) setSampleStatus('');
      return manager.current();
    };
    if (!bound()) return;
    manager.api
      .sample(target)
      .then((documents) => {
        if (disposed || !bound()) return;
        model.rememberQueryFields(target.id, target.database, target.collection, documents);
        setCatalogue(model.queryFields(target.id, target.database, target.collection));
        setSampleStatus('');
      })
      .catch((error) => {
        if (!disposed) setSampleStatus(sampleFailedText(failureText(error)));
      });
  });

  const entries = createMemo(() => propertyEntries(catalogue(), manager.list() ?? []));
  const shown = createMemo(() => filterEntries(entries(), filter()));
  const inKeys = (field: string) => form.keys.some((key) => key.field === field);
  const change = createMemo(() => (original ? changeKind(original.form, snapshot()) : undefined));
  const problem = createMemo(() => formProblem(snapshot(), original?.form));
  const preview = createMemo(() => commandPreview(target.collection, snapshot()));
  const dirty = createMemo(() => JSON.stringify(snapshot()) !== openedText);
  const busy = () => manager.busy() !== '';
  const renaming = () => {
    const kind = change();
    return kind?.kind === 'rebuild' && kind.renaming;
  };
  createEffect(() => props.onDirty(dirty()));

  const addKey = (field: string) => setForm('keys', (keys) => [...keys, { field, kind: 'asc' }]);
  const addTyped = () => {
    const problem = typedPathProblem(path(), form.keys);
    if (problem) return setPathError(problem);
    addKey(path().trim());
    setPath('');
  };

  const keyButton = (position: number, action: 'up' | 'down' | 'remove') =>
    keyList.querySelector<HTMLButtonElement>(`[data-key="${position}"] [data-action="${action}"]`);
  const move = (position: number, step: -1 | 1) => {
    const other = position + step;
    setForm(
      'keys',
      produce((keys) => {
        [keys[position], keys[other]] = [keys[other], keys[position]];
      }),
    );
    const same = keyButton(other, step < 0 ? 'up' : 'down');
    (same && !same.disabled ? same : keyButton(other, step < 0 ? 'down' : 'up'))?.focus();
  };
  const remove = (position: number) => {
    setForm('keys', (keys) => keys.filter((_, at) => at !== position));
    if (form.keys.length === 0) filterBox.focus();
    else keyButton(Math.min(position, form.keys.length - 1), 'remove')?.focus();
  };

  const keyAction = (action: 'up' | 'down' | 'remove', label: string, symbol: string, disabled: () => boolean, run: () => void) => (
    <button
      type="button"
      class="index-key-action"
      data-action={action}
      aria-label={label}
      title={label}
      disabled={disabled()}
      onClick={run}
    >
      {symbol}
    </button>
  );

  const submit = () => {
    if (busy() || problem() || !manager.current()) return;
    const request = saveRequest(current(), original);
    if (request) props.onSave(request);
  };
  const submitLabel = () => {
    if (busy()) return 'Working…';
    if (!original) return 'Create index';
    return change()?.kind === 'rebuild' ? 'Rebuild index' : 'Save changes';
  };

  const check = (name: 'unique' | 'sparse' | 'hidden' | 'background' | 'ttl', label: string) => (
    <div class="index-option">
      <label class="index-check">
        <input
          type="checkbox"
          checked={form[name]}
          aria-describedby={`${ids}-${name}-hint`}
          onChange={(event) => setForm(name, event.currentTarget.checked)}
        />
        {label}
      </label>
      <p class="muted index-hint" id={`${ids}-${name}-hint`}>
        {HINTS[name]}
      </p>
    </div>
  );
  const text = (name: 'partialFilter' | 'collation' | 'options', label: string) => (
    <div class="index-option">
      <label for={`${ids}-${name}`}>{label}</label>
      <textarea
        id={`${ids}-${name}`}
        rows={2}
        spellcheck={false}
        value={form[name]}
        aria-describedby={`${ids}-${name}-hint`}
        onInput={(event) => setForm(name, event.currentTarget.value)}
      />
      <p class="muted index-hint" id={`${ids}-${name}-hint`}>
        {HINTS[name]}
      </p>
    </div>
  );

  return (
    <div class="index-editor">
      <h3>{index ? `Edit index ${index.name}` : 'Create index'}</h3>
      <div class="index-builder">
        <section class="index-properties" aria-label="Properties">
          <h4>Properties</h4>
          <input
            ref={filterBox}
            type="search"
            aria-label="Filter properties"
            placeholder="Filter properties"
            value={filter()}
            onInput={(event) => setFilter(event.currentTarget.value)}
          />
          <Show when={sampleStatus()}>
            <p class="muted index-sample" role="status">
              {sampleStatus()}
            </p>
          </Show>
          <ul class="index-property-list">
            <For each={shown()} fallback={<li class="muted">{NO_MATCH_TEXT}</li>}>
              {(entry) => (
                <li>
                  <button
                    type="button"
                    class="index-property"
                    aria-label={`Add ${entry.path}`}
                    title={inKeys(entry.path) ? 'Already in the index' : 'Add to the index'}
                    disabled={inKeys(entry.path)}
                    onClick={() => addKey(entry.path)}
                  >
                    <span class="index-property-path">{entry.path}</span>
                    <Show when={entry.types.length > 0}>
                      <span class="index-property-types">{entry.types.join(', ')}</span>
                    </Show>
                  </button>
                </li>
              )}
            </For>
          </ul>
          <div class="index-path">
            <input
              type="text"
              aria-label="Property path"
              placeholder={PATH_PLACEHOLDER}
              spellcheck={false}
              value={path()}
              aria-invalid={pathError() !== ''}
              aria-describedby={`${ids}-path-error`}
              onInput={(event) => {
                setPath(event.currentTarget.value);
                setPathError('');
              }}
              onKeyDown={(event) => {
                if (event.key === 'Enter') {
                  event.preventDefault();
                  addTyped();
                }
              }}
            />
            <button type="button" class="secondary-action" onClick={addTyped}>
              Add
            </button>
          </div>
          <Show when={pathError()}>
            <p class="connection-error index-path-error" id={`${ids}-path-error`} role="alert">
              {pathError()}
            </p>
          </Show>
        </section>
        <section class="index-keys" aria-label="Index keys">
          <h4>Index keys, in order</h4>
          <Show when={form.keys.length > 0} fallback={<p class="muted">{NO_KEYS_HINT}</p>}>
            <ol ref={keyList} class="index-key-list">
              <For each={form.keys}>
                {(key, position) => (
                  <li data-key={position()}>
                    <code class="index-key-field">{key.field}</code>
                    <StateSelect
                      aria-label={`Order or type for ${key.field}`}
                      value={key.kind}
                      onPick={(kind) => setForm('keys', position(), 'kind', kind as IndexKind)}
                    >
                      {(value) => (
                        <For each={INDEX_KINDS}>
                          {(kind) => (
                            <option value={kind} selected={kind === value}>
                              {KIND_LABELS[kind]}
                            </option>
                          )}
                        </For>
                      )}
                    </StateSelect>
                    {keyAction(
                      'up',
                      `Move ${key.field} up`,
                      '↑',
                      () => position() === 0,
                      () => move(position(), -1),
                    )}
                    {keyAction(
                      'down',
                      `Move ${key.field} down`,
                      '↓',
                      () => position() === form.keys.length - 1,
                      () => move(position(), 1),
                    )}
                    {keyAction(
                      'remove',
                      `Remove ${key.field}`,
                      '✕',
                      () => false,
                      () => remove(position()),
                    )}
                  </li>
                )}
              </For>
            </ol>
          </Show>
        </section>
      </div>
      <section class="index-options" aria-label="Options">
        <h4>Options</h4>
        <div class="index-option">
          <label for={`${ids}-name`}>Name</label>
          <input
            id={`${ids}-name`}
            type="text"
            spellcheck={false}
            placeholder={form.keys.length > 0 ? defaultIndexName(form.keys) : 'Generated from the keys'}
            value={form.name}
            onInput={(event) => setForm('name', event.currentTarget.value)}
          />
        </div>
        <div class="index-checks">
          {check('unique', 'Unique')}
          {check('sparse', 'Sparse')}
          {check('hidden', 'Hidden')}
          {check('background', 'Build in background')}
          {check('ttl', 'Expire documents (TTL)')}
        </div>
        <Show when={form.ttl}>
          <div class="index-ttl">
            <input
              type="text"
              inputmode="numeric"
              aria-label="Expire after"
              placeholder="Expire after"
              value={form.ttlValue}
              aria-invalid={ttlInvalid(snapshot())}
              onInput={(event) => setForm('ttlValue', event.currentTarget.value)}
            />
            <StateSelect aria-label="Expire after unit" value={form.ttlUnit} onPick={(unit) => setForm('ttlUnit', unit as TtlUnit)}>
              {(value) => (
                <For each={TTL_UNITS}>
                  {(unit) => (
                    <option value={unit} selected={unit === value}>
                      {unit}
                    </option>
                  )}
                </For>
              )}
            </StateSelect>
          </div>
        </Show>
        {text('partialFilter', 'Partial filter')}
        {text('collation', 'Collation')}
        {text('options', 'Other options')}
      </section>
      <Switch>
        <Match when={change()?.kind === 'modify'}>
          <p class="muted index-change-note">{MODIFY_NOTE}</p>
        </Match>
        <Match when={change()?.kind === 'rebuild' && renaming()}>
          <p class="muted index-change-note">{renameNote(index?.name ?? '')}</p>
        </Match>
        <Match when={change()?.kind === 'rebuild'}>
          <p class="index-change-note index-rebuild-warning" role="alert">
            <strong>{`${index?.name ?? ''} will be dropped and rebuilt.`}</strong> {rebuildNote(openedUnique)}
          </p>
        </Match>
      </Switch>
      <pre class="index-preview" aria-label="Command preview">
        {preview()}
      </pre>
      <p class="index-rule" aria-live="polite">
        {problem() ?? ''}
      </p>
      <ActionRow answer={indexAnswer(manager)} answerClass="index-outcome">
        <button type="button" class="secondary-action" onClick={() => props.onCancel()}>
          {busy() ? 'Close' : 'Cancel'}
        </button>
        <button
          type="button"
          class="primary-action"
          {...sendingButton(busy(), problem() !== undefined || !manager.current())}
          title={manager.current() ? undefined : TARGET_CHANGED_TEXT}
          onClick={submit}
        >
          {submitLabel()}
        </button>
      </ActionRow>
    </div>
  );
}
