// A custom role's direct privileges, edited either as rows of a resource and
// its allowed actions or as the BSON text of the array. Whatever the rows
// cannot show faithfully stays in the text; nothing typed is lost by a switch.
import { For, Index, Show, createEffect, createMemo, createSignal, on, onCleanup, untrack, type JSX } from 'solid-js';
import { useClient } from '../clientContext';
import { failureText } from '../protection/rules';
import { counted } from '../kit/counted';
import { ModalDialog } from '../kit/ModalDialog';
import type { BsonValue } from '../values/bsonValue';
import { DatabaseField } from '../workspace/DatabaseField';
import { SCOPES, actionNote, catalogueAction, catalogueIndex, groupByHeading, type PrivilegeScope } from './actionCatalogue';
import {
  PRIVILEGE_TEXTS,
  addPicked,
  checkRows,
  offeredActions,
  privilegesSource,
  readParsedPrivileges,
  readPrivileges,
  reportedText,
  serializeRows,
  type PrivilegeRow,
} from './privilegeRows';
import { delayedLookup } from './delayedLookup';
import { twoTabTarget } from '../kit/tabKeys';
import './access.css';

export const VISUAL_NOTE =
  'Each entry grants its selected actions on one resource. Database/all-database scopes exclude system collections. Use Advanced BSON for other resource patterns or unlisted actions. MongoDB validates permissions and server/edition support on Save.';
export const NO_VERSION_NOTE = 'Server version unavailable. Version-labelled actions may not be supported by this server.';
export const DATABASES_UNAVAILABLE = 'Database suggestions unavailable. You can still type a database name.';
export const COLLECTIONS_UNAVAILABLE = 'Collection suggestions unavailable. You can still type a collection name.';

export interface PrivilegeEditorProps {
  id: string;
  /** The role's own database. */
  database: string;
  version?: string | null;
  /** The privileges text at mount. */
  text: string;
  /** The loaded role's privileges value; absent for a new role. */
  loaded?: BsonValue;
  disabled?: boolean;
  onValidity: (valid: boolean) => void;
  onChange: (text: string) => void;
}

type Mode = 'visual' | 'source';

export function PrivilegeEditor(props: PrivilegeEditorProps): JSX.Element {
  const client = useClient();
  // eslint-disable-next-line solid/reactivity -- the editor is mounted afresh for each role it edits; its starting rows and text are read once
  const initial = readPrivileges(props.loaded ?? { type: 'array', values: [] });
  const initialRows = 'rows' in initial ? initial.rows : [];
  // eslint-disable-next-line solid/reactivity -- the editor is mounted afresh for each role it edits; its starting rows and text are read once
  const initialProblem = 'error' in initial ? initial.error : checkRows(initialRows, props.database);

  const [rows, setRows] = createSignal<PrivilegeRow[]>(initialRows);
  const [mode, setMode] = createSignal<Mode>(initialProblem === undefined ? 'visual' : 'source');
  const [error, setError] = createSignal(initialProblem ?? '');
  const [reading, setReading] = createSignal(false);
  // eslint-disable-next-line solid/reactivity -- the editor is mounted afresh for each role it edits; its starting rows and text are read once
  const [source, setSource] = createSignal(props.text);
  const [databases, setDatabases] = createSignal<string[]>([]);
  const [suggestionMessage, setSuggestionMessage] = createSignal('');
  const [picker, setPicker] = createSignal<number>();
  let baseline = serializeRows(initialRows);
  // eslint-disable-next-line solid/reactivity -- the editor is mounted afresh for each role it edits; its starting rows and text are read once
  let baselineSource = props.text;
  let counter = 0;
  let unmounted = false;
  const tabs: Partial<Record<Mode, HTMLButtonElement>> = {};
  onCleanup(() => (unmounted = true));

  const rowProblem = () => (mode() === 'visual' ? checkRows(rows(), props.database) : undefined);
  const valid = createMemo(() => !reading() && rowProblem() === undefined);
  createEffect(on(valid, (flag) => props.onValidity(flag)));

  // eslint-disable-next-line solid/reactivity -- the databases are listed once, for the connection the editor was opened on
  void client.call('list_databases', { id: props.id }).then(
    // eslint-disable-next-line solid/reactivity -- runs later, on an answer or an action, and reads the values of that moment
    (names) => {
      if (!unmounted && !props.disabled) setDatabases(names);
    },
    () => {
      if (!unmounted) setSuggestionMessage(DATABASES_UNAVAILABLE);
    },
  );

  const editRows = (next: PrivilegeRow[]) => {
    if (props.disabled) return;
    setRows(next);
    setError('');
    props.onChange(reportedText(next, baseline, baselineSource));
  };
  const editRow = (index: number, change: Partial<PrivilegeRow>) =>
    editRows(rows().map((row, at) => (at === index ? { ...row, ...change } : row)));

  const currentText = () => (mode() === 'visual' ? reportedText(rows(), baseline, baselineSource) : source());

  const toSource = () => {
    if (props.disabled || mode() === 'source') return;
    if (checkRows(rows(), props.database) !== undefined) {
      setError(PRIVILEGE_TEXTS.incomplete);
      return;
    }
    counter++;
    setReading(false);
    setError('');
    setSource(currentText());
    setMode('source');
  };

  const toVisual = async () => {
    if (props.disabled || mode() === 'visual' || reading()) return;
    const mine = ++counter;
    const text = source();
    setReading(true);
    setError('');
    const current = () => !unmounted && counter === mine && source() === text && !props.disabled;
    let outcome: { rows: PrivilegeRow[] } | { error: string };
    try {
      const parsed = await client.call('parse_document_edit', { source: privilegesSource(text) });
      outcome = readParsedPrivileges(parsed, props.database);
    } catch (failure) {
      outcome = { error: failureText(failure) };
    }
    // The read has ended even when its answer is dropped (the editor was
    // locked meanwhile): the tab then reads the text again when clicked. A
    // later switch or edit has ended it already and started its own.
    if (counter === mine) setReading(false);
    if (!current()) return;
    if ('error' in outcome) {
      setError(outcome.error);
      return;
    }
    baseline = serializeRows(outcome.rows);
    baselineSource = text;
    setRows(outcome.rows);
    setMode('visual');
  };

  const select = (wanted: Mode) => {
    const before = document.activeElement;
    const settled = () => {
      const active = document.activeElement;
      if (active === before || active === document.body || active === null) tabs[mode()]?.focus();
    };
    if (wanted === 'source') {
      toSource();
      settled();
    } else void toVisual().then(settled);
  };

  const onTabKey = (event: KeyboardEvent) => {
    const target = twoTabTarget<Mode>(event.key, mode(), 'visual', 'source');
    if (!target) return;
    event.preventDefault();
    select(target);
  };

  const tab = (value: Mode, label: string) => (
    <button
      ref={(element) => (tabs[value] = element)}
      type="button"
      role="tab"
      aria-selected={mode() === value ? 'true' : 'false'}
      aria-disabled={props.disabled ? 'true' : undefined}
      tabindex={mode() === value ? 0 : -1}
      onClick={() => {
        if (!props.disabled) select(value);
      }}
    >
      {label}
    </button>
  );

  return (
    <section class="privilege-editor" aria-label="Privilege editor">
      <h3>Direct privileges</h3>
      <div class="editor-mode-tabs" role="tablist" aria-label="Privilege entry mode" onKeyDown={onTabKey}>
        {tab('visual', 'Visual')}
        {tab('source', 'Advanced BSON')}
      </div>
      <Show
        when={mode() === 'visual'}
        fallback={
          <label class="privilege-source">
            <span aria-hidden="true">Direct privileges (BSON)</span>
            <textarea
              rows={7}
              spellcheck={false}
              aria-label="Direct privileges"
              disabled={props.disabled}
              value={source()}
              onInput={(event) => {
                const text = event.currentTarget.value;
                counter++;
                setReading(false);
                setError('');
                setSource(text);
                props.onChange(text);
              }}
            />
          </label>
        }
      >
        <p class="muted">{VISUAL_NOTE}</p>
        <Show when={props.version == null}>
          <p class="muted">{NO_VERSION_NOTE}</p>
        </Show>
        <Show when={suggestionMessage()}>
          <p class="muted">{suggestionMessage()}</p>
        </Show>
        <Show
          when={rows().length > 0}
          fallback={<p class="muted">No direct privileges. Permissions may still be inherited from assigned roles.</p>}
        >
          <Index each={rows()}>
            {(row, index) => (
              <PrivilegeRowView
                id={props.id}
                number={index + 1}
                row={row()}
                version={props.version}
                disabled={props.disabled}
                databases={databases()}
                onChange={(change) => editRow(index, change)}
                onRemove={() => editRows(rows().filter((_, at) => at !== index))}
                onPick={() => setPicker(index)}
              />
            )}
          </Index>
        </Show>
        <div>
          <button
            type="button"
            class="secondary-action"
            disabled={props.disabled}
            onClick={() => editRows([...rows(), { scope: 'collection', database: props.database, collection: '', actions: [] }])}
          >
            Add privilege
          </button>
        </div>
      </Show>
      <Show when={reading()}>
        <p class="muted" role="status">
          Reading privileges…
        </p>
      </Show>
      <Show when={error() || rowProblem()}>
        <p class="connection-error" role="alert">
          {error() || rowProblem()}
        </p>
      </Show>
      <Show when={picker() !== undefined}>
        {(_) => (
          <ActionPicker
            number={picker()! + 1}
            version={props.version}
            current={() => rows()[picker()!]}
            disabled={() => Boolean(props.disabled)}
            onClose={() => setPicker(undefined)}
            onAdd={(checked) => {
              const index = picker()!;
              setPicker(undefined);
              editRow(index, { actions: addPicked(rows()[index], checked, props.version) });
            }}
          />
        )}
      </Show>
    </section>
  );
}

interface RowViewProps {
  id: string;
  number: number;
  row: PrivilegeRow;
  version?: string | null;
  disabled?: boolean;
  databases: string[];
  onChange: (change: Partial<PrivilegeRow>) => void;
  onRemove: () => void;
  onPick: () => void;
}

function PrivilegeRowView(props: RowViewProps): JSX.Element {
  const client = useClient();
  const [collections, setCollections] = createSignal<string[]>([]);
  const [lookupMessage, setLookupMessage] = createSignal('');
  delayedLookup(
    // eslint-disable-next-line solid/reactivity -- the first function is watched by delayedLookup's effect
    () => [props.row.database, props.row.scope, props.disabled] as const,
    ([database, scope, disabled]) => {
      setLookupMessage('');
      if (scope !== 'collection' || disabled || database === '') return undefined;
      // eslint-disable-next-line solid/reactivity -- runs later, on an answer or an action, and reads the values of that moment
      return () => client.call('list_collections', { id: props.id, database });
    },
    (names) => {
      if (names) setCollections(names);
      else setLookupMessage(COLLECTIONS_UNAVAILABLE);
    },
  );

  const listed = () => props.row.actions.map((name) => ({ name, action: catalogueAction(name) }));
  const known = () =>
    groupByHeading(
      listed()
        .filter((entry) => entry.action !== undefined)
        .map((entry) => entry.action!)
        .sort((a, b) => catalogueIndex(a.name) - catalogueIndex(b.name)),
    );
  const unlisted = () => listed().filter((entry) => entry.action === undefined);
  const remove = (name: string) => props.onChange({ actions: props.row.actions.filter((action) => action !== name) });

  return (
    <fieldset class="privilege-row" disabled={props.disabled}>
      <legend>Privilege {props.number}</legend>
      <div class="privilege-resources">
        <label class="access-field">
          <span>Resource</span>
          <select
            aria-label={`Resource ${props.number}`}
            value={props.row.scope}
            onChange={(event) => props.onChange({ scope: event.currentTarget.value as PrivilegeScope })}
          >
            <For each={SCOPES}>{(scope) => <option value={scope.scope}>{scope.label}</option>}</For>
          </select>
        </label>
        <Show when={props.row.scope === 'collection' || props.row.scope === 'database'}>
          <DatabaseField
            label="Database"
            accessibleLabel={`Privilege database ${props.number}`}
            value={props.row.database}
            choices={props.databases}
            searchable
            disabled={props.disabled}
            onChange={(database) => props.onChange({ database })}
          />
        </Show>
        <Show when={props.row.scope === 'collection'}>
          <DatabaseField
            label="Collection"
            accessibleLabel={`Privilege collection ${props.number}`}
            choicesLabel="Collections"
            value={props.row.collection}
            choices={collections()}
            searchable
            disabled={props.disabled}
            onChange={(collection) => props.onChange({ collection })}
          />
        </Show>
      </div>
      <Show when={lookupMessage()}>
        <p class="muted">{lookupMessage()}</p>
      </Show>
      <div class="privilege-assigned-actions">
        <p class="privilege-heading">Allowed actions</p>
        <Show when={props.row.actions.length > 0} fallback={<p class="muted">No allowed actions yet.</p>}>
          <For each={known()}>
            {(group) => (
              <div class="privilege-action-list" role="group" aria-label={group.group}>
                <p class="privilege-group">{group.group}</p>
                <For each={group.entries}>
                  {(action) => (
                    <div class="privilege-action">
                      <div>
                        <strong>{action.label}</strong> <code>{action.name}</code>{' '}
                        <small class="muted">{actionNote(action, props.row.scope, props.version)}</small>
                      </div>
                      <button
                        type="button"
                        class="secondary-action"
                        aria-label={`Remove ${action.name} from privilege ${props.number}`}
                        onClick={() => remove(action.name)}
                      >
                        Remove
                      </button>
                    </div>
                  )}
                </For>
              </div>
            )}
          </For>
          <Show when={unlisted().length > 0}>
            <div class="privilege-action-list" role="group" aria-label="Unlisted actions">
              <p class="privilege-group">Unlisted actions</p>
              <For each={unlisted()}>
                {(entry) => (
                  <div class="privilege-action">
                    <div>
                      Unlisted action preserved: <code>{entry.name}</code>
                    </div>
                    <button
                      type="button"
                      class="secondary-action"
                      aria-label={`Remove ${entry.name} from privilege ${props.number}`}
                      onClick={() => remove(entry.name)}
                    >
                      Remove
                    </button>
                  </div>
                )}
              </For>
            </div>
          </Show>
        </Show>
      </div>
      <div class="connection-actions">
        <button type="button" class="secondary-action" onClick={() => props.onPick()}>
          Add allowed action
        </button>
        <span class="muted privilege-count">{`${counted(props.row.actions.length, 'action')} assigned`}</span>
        <button
          type="button"
          class="secondary-action"
          aria-label={`Remove privilege ${props.number}`}
          onClick={() => props.onRemove()}
        >
          Remove privilege
        </button>
      </div>
    </fieldset>
  );
}

interface PickerProps {
  number: number;
  version?: string | null;
  current: () => PrivilegeRow | undefined;
  disabled: () => boolean;
  onClose: () => void;
  onAdd: (checked: string[]) => void;
}

function ActionPicker(props: PickerProps): JSX.Element {
  // The row as it was when the picker opened: a change to it closes the picker.
  // eslint-disable-next-line solid/reactivity -- the row as the picker opened on it, on purpose: a change to it closes the picker
  const row = untrack(props.current)!;
  const opened = JSON.stringify(row);
  const [search, setSearch] = createSignal('');
  const [checked, setChecked] = createSignal<string[]>([]);
  const offered = createMemo(() => offeredActions(row, props.version, search()));
  const stillOffered = () => {
    const names = new Set(offeredActions(row, props.version).map((action) => action.name));
    return checked().filter((name) => names.has(name));
  };
  const changed = () => JSON.stringify(props.current()) !== opened || props.disabled();
  createEffect(() => {
    if (changed()) props.onClose();
  });

  return (
    <ModalDialog title="Add allowed actions" class="privilege-action-picker" onClose={() => props.onClose()}>
      <p class="muted">Choose actions for privilege {props.number}. Already assigned actions are omitted.</p>
      <label class="access-field">
        <span>Search actions</span>
        <input
          type="search"
          placeholder="Search actions…"
          spellcheck={false}
          value={search()}
          onInput={(event) => setSearch(event.currentTarget.value)}
        />
      </label>
      <div class="privilege-action-grid">
        <Show
          when={offered().length > 0}
          fallback={<p class="muted">No matching actions available for this resource and server version.</p>}
        >
          <For each={groupByHeading(offered())}>
            {(group) => (
              <fieldset class="privilege-action-list">
                <legend>{group.group}</legend>
                <For each={group.entries}>
                  {(action) => (
                    <label class="privilege-action">
                      <input
                        type="checkbox"
                        checked={checked().includes(action.name)}
                        onChange={(event) =>
                          setChecked(
                            event.currentTarget.checked
                              ? [...checked().filter((name) => name !== action.name), action.name]
                              : checked().filter((name) => name !== action.name),
                          )
                        }
                      />
                      <span>
                        <strong>{action.label}</strong> <code>{action.name}</code>{' '}
                        <small class="muted">{actionNote(action, row.scope, props.version)}</small>
                      </span>
                    </label>
                  )}
                </For>
              </fieldset>
            )}
          </For>
        </Show>
      </div>
      <div class="connection-actions dialog-actions">
        <button type="button" class="secondary-action" onClick={() => props.onClose()}>
          Cancel
        </button>
        <span class="muted">{stillOffered().length} actions selected</span>
        <button
          type="button"
          class="primary-action"
          disabled={stillOffered().length === 0}
          onClick={() => {
            if (!changed()) props.onAdd(stillOffered());
          }}
        >
          Add selected actions
        </button>
      </div>
    </ModalDialog>
  );
}
