// The form for one user or custom role: name, password (users), assigned
// roles as rows, the privilege editor (roles) and the other definition fields
// as BSON text. It hands the manager a definition holding only what changed.
import { For, Index, Show, createEffect, createMemo, createSignal, on, onCleanup, type JSX } from 'solid-js';
import { useClient } from '../clientContext';
import type { AccessKind } from '../commandTypes';
import { SecretRevealToggle } from '../connections/SecretRevealToggle';
import { ActionRow, sendingButton } from '../kit/ActionRow';
import { focusFirst } from '../kit/focus';
import { formatBsonSource } from '../values/bsonSource';
import type { BsonValue } from '../values/bsonValue';
import { DatabaseField } from '../workspace/DatabaseField';
import {
  DEFINITION_FIELDS,
  FIELD_LABELS,
  accessName,
  assignedRoles,
  definitionText,
  fieldValue,
  formSnapshot,
  initialFieldText,
  passwordApplies,
  saveBlocked,
  sentPassword,
  type DefinitionField,
  type FormState,
  type RoleRow,
} from './accessForm';
import { PrivilegeEditor } from './PrivilegeEditor';
import { delayedLookup } from './delayedLookup';
import './access.css';

export const ROLE_ROWS_NOTE =
  'Source Database is where the role is defined. It does not restrict where its privileges apply; those resources are defined by the role. Removing a row revokes that direct assignment when saved.';
export const SOURCE_DATABASES_UNAVAILABLE = 'Database suggestions unavailable. You can still type a source database name.';
export const ROLES_UNAVAILABLE = 'Role suggestions unavailable. You can still type a role name.';
export const RESTRICTIONS_NOTE =
  'Restrictions example: [{ clientSource: ["192.0.2.0/24"], serverAddress: ["198.51.100.1"] }]. [] clears restrictions. Mechanisms use ["SCRAM-SHA-256"] or ["SCRAM-SHA-1", "SCRAM-SHA-256"]; MongoDB validates server/edition support. Unchanged fields are preserved. Saving edited grants replaces that direct grant list.';

export interface AccessEditorProps {
  kind: AccessKind;
  id: string;
  version?: string | null;
  database: string;
  loaded?: BsonValue;
  readOnly: boolean;
  locked: boolean;
  busy: boolean;
  /** The server's refusal of the last save, shown by the button that sent it. */
  refusal?: string;
  onDirty: (dirty: boolean) => void;
  onCancel: () => void;
  onSave: (name: string, definition: string, password: string | null) => Promise<void>;
}

const word = (kind: AccessKind) => (kind === 'user' ? 'user' : 'role');
const title = (kind: AccessKind) => (kind === 'user' ? 'User' : 'Role');

export function AccessEditor(props: AccessEditorProps): JSX.Element {
  const client = useClient();
  /* eslint-disable solid/reactivity -- the editor is mounted afresh for each account it edits (keyed host) */
  const kind = props.kind;
  const loaded = props.loaded;
  /* eslint-enable solid/reactivity */
  const fields = DEFINITION_FIELDS[kind];
  const [name, setName] = createSignal(loaded ? accessName(loaded, kind) : '');
  const [rows, setRows] = createSignal<RoleRow[]>(assignedRoles(loaded));
  const [texts, setTexts] = createSignal<Record<string, string>>(
    Object.fromEntries(fields.map((field) => [field, initialFieldText(loaded, field)])),
  );
  const [privilegesValid, setPrivilegesValid] = createSignal(true);
  const [password, setPassword] = createSignal('');
  const [revealed, setRevealed] = createSignal(false);
  const [databaseNames, setDatabaseNames] = createSignal<string[]>([]);
  const [databaseMessage, setDatabaseMessage] = createSignal('');
  const openedSources = assignedRoles(loaded).map((row) => row.db);
  let box!: HTMLFormElement;
  let unmounted = false;

  const form = (): FormState => ({
    kind,
    database: props.database,
    ...(loaded ? { loaded } : {}),
    name: name(),
    rows: rows(),
    fields: texts() as Partial<Record<DefinitionField, string>>,
    password: password(),
  });
  // eslint-disable-next-line solid/reactivity -- the form as opened: later edits are compared against it
  const snapshot = formSnapshot(form());
  const dirty = createMemo(() => !props.readOnly && formSnapshot(form()) !== snapshot);
  createEffect(on(dirty, (flag) => props.onDirty(flag)));
  onCleanup(() => {
    unmounted = true;
    setPassword('');
    props.onDirty(false);
  });
  // The editor opens as the manager ends the read that brought it, its
  // fields still disabled: the first field takes the focus once they are
  // enabled. Before that the first focusable element is the details summary
  // at the end, and focusing it scrolled the dialog to its end.
  let focused = false;
  createEffect(() => {
    if (focused || props.locked) return;
    focused = true;
    focusFirst(box);
  });

  const showsPassword = () => passwordApplies(kind, props.database) && !props.readOnly;
  const blocked = () => saveBlocked(form(), privilegesValid());

  // Database names for the role rows: asked when the rows appear unlocked and after every locked period.
  let databaseAsks = 0;
  createEffect(
    on(
      () => props.locked,
      (locked) => {
        if (locked || props.readOnly) return;
        const mine = ++databaseAsks;
        client.call('list_databases', { id: props.id }).then(
          (names) => {
            if (!unmounted && mine === databaseAsks) {
              setDatabaseNames(names);
              setDatabaseMessage('');
            }
          },
          () => {
            if (!unmounted && mine === databaseAsks) setDatabaseMessage(SOURCE_DATABASES_UNAVAILABLE);
          },
        );
      },
    ),
  );
  const databaseChoices = createMemo(() =>
    [...new Set([props.database, ...openedSources, ...databaseNames()].filter((text) => text !== ''))].sort(),
  );

  const editRow = (index: number, change: Partial<RoleRow>) =>
    setRows(rows().map((row, at) => (at === index ? { ...row, ...change } : row)));

  let passwordField: HTMLInputElement | undefined;
  const save = async () => {
    if (blocked() || props.locked || props.readOnly) return;
    try {
      await props.onSave(name(), definitionText(form()), sentPassword(form()));
    } finally {
      if (!unmounted) {
        const sender = document.activeElement;
        setPassword('');
        setRevealed(false);
        // A new user's emptied password disables the button that sent it:
        // the focus goes to the password, the one thing to fill in again.
        if (sender instanceof HTMLButtonElement && sender.disabled && box.contains(sender)) passwordField?.focus();
      }
    }
  };

  const heading = () => {
    if (props.readOnly) return 'View built-in role';
    return `${loaded ? 'Edit' : 'Create'} ${word(kind)}`;
  };

  return (
    <form
      ref={box}
      class="access-editor"
      noValidate
      onSubmit={(event) => {
        event.preventDefault();
        void save();
      }}
    >
      <h3>{heading()}</h3>
      <div class="access-identity-row">
        <label class="access-field">
          <span>{title(kind)} name</span>
          <input
            type="text"
            required
            spellcheck={false}
            autocomplete="off"
            disabled={props.locked || loaded !== undefined}
            value={name()}
            onInput={(event) => setName(event.currentTarget.value)}
          />
        </label>
        <Show when={showsPassword()}>
          <div class="access-field">
            <label for={`access-password-${props.id}`}>New password</label>
            <span class="connection-secret-input">
              <input
                ref={passwordField}
                id={`access-password-${props.id}`}
                type={revealed() ? 'text' : 'password'}
                autocomplete="new-password"
                spellcheck={false}
                required={loaded === undefined}
                disabled={props.locked}
                value={password()}
                onInput={(event) => setPassword(event.currentTarget.value)}
              />
              <SecretRevealToggle
                label="password"
                revealed={revealed()}
                disabled={props.locked}
                onToggle={() => setRevealed(!revealed())}
              />
            </span>
            <small class="muted">
              {loaded ? 'Leave blank to keep the existing password.' : 'A password is required for this new user.'}
            </small>
          </div>
        </Show>
      </div>
      <Show when={!props.readOnly}>
        <h4>{kind === 'user' ? 'Assigned roles' : 'Inherited roles (direct assignments)'}</h4>
        <div class="role-assignments">
          <p class="muted">{ROLE_ROWS_NOTE}</p>
          <Show when={databaseMessage()}>
            <p class="muted">{databaseMessage()}</p>
          </Show>
          <Index each={rows()}>
            {(row, index) => (
              <RoleRowView
                id={props.id}
                number={index + 1}
                row={row()}
                locked={props.locked}
                databases={databaseChoices()}
                onChange={(change) => editRow(index, change)}
                onRemove={() => setRows(rows().filter((_, at) => at !== index))}
              />
            )}
          </Index>
          <div>
            <button
              type="button"
              class="secondary-action"
              disabled={props.locked}
              onClick={() => setRows([...rows(), { db: props.database, role: '' } as RoleRow])}
            >
              Add role
            </button>
          </div>
        </div>
        <For each={fields}>
          {(field) =>
            field === 'privileges' ? (
              <PrivilegeEditor
                id={props.id}
                database={props.database}
                version={props.version}
                text={texts().privileges}
                loaded={fieldValue(loaded, 'privileges')}
                disabled={props.locked}
                onValidity={setPrivilegesValid}
                onChange={(text) => setTexts({ ...texts(), privileges: text })}
              />
            ) : (
              <label class="access-field index-spec">
                <span aria-hidden="true">{FIELD_LABELS[field]} (BSON)</span>
                <textarea
                  rows={3}
                  spellcheck={false}
                  aria-label={FIELD_LABELS[field]}
                  disabled={props.locked}
                  value={texts()[field]}
                  onInput={(event) => setTexts({ ...texts(), [field]: event.currentTarget.value })}
                />
              </label>
            )
          }
        </For>
        <p class="muted">{RESTRICTIONS_NOTE}</p>
      </Show>
      <Show when={loaded}>
        {(document) => (
          <details class="access-details" open={props.readOnly}>
            <summary>Server details and effective permissions (read-only)</summary>
            <pre>{formatBsonSource(document())}</pre>
          </details>
        )}
      </Show>
      <ActionRow answer={props.refusal ? { text: props.refusal, refused: true } : undefined}>
        <button type="button" class="secondary-action" disabled={props.busy} onClick={() => props.onCancel()}>
          {props.readOnly ? 'Back' : 'Cancel'}
        </button>
        <Show when={!props.readOnly}>
          <button type="submit" class="primary-action" {...sendingButton(props.busy, props.locked || blocked())}>
            {loaded ? 'Save changes' : `Create ${word(kind)}`}
          </button>
        </Show>
      </ActionRow>
    </form>
  );
}

interface RoleRowProps {
  id: string;
  number: number;
  row: RoleRow;
  locked: boolean;
  databases: string[];
  onChange: (change: Partial<RoleRow>) => void;
  onRemove: () => void;
}

function RoleRowView(props: RoleRowProps): JSX.Element {
  const client = useClient();
  const [roles, setRoles] = createSignal<string[]>([]);
  const [loading, setLoading] = createSignal('');
  const [message, setMessage] = createSignal('');
  delayedLookup(
    // eslint-disable-next-line solid/reactivity -- the first function is watched by delayedLookup's effect
    () => [props.row.db, props.locked] as const,
    ([database, locked]) => {
      setRoles([]);
      setMessage('');
      setLoading('');
      if (locked || database === '') return undefined;
      setLoading(`Loading roles from ${database}…`);
      // eslint-disable-next-line solid/reactivity -- runs later, on an answer or an action, and reads the values of that moment
      return () => client.call('access_info', { id: props.id, database, kind: 'role', name: null });
    },
    (listed) => {
      setLoading('');
      if (!listed) {
        setMessage(ROLES_UNAVAILABLE);
        return;
      }
      const names = listed.map((document) => accessName(document, 'role')).filter((text) => text !== '');
      setRoles([...new Set(names)].sort());
    },
  );

  return (
    <div class="role-assignment access-role-row">
      <DatabaseField
        label="Source Database"
        accessibleLabel={`Source Database ${props.number}`}
        value={props.row.db}
        choices={props.databases}
        searchable
        disabled={props.locked}
        onChange={(db) => props.onChange({ db })}
      />
      <DatabaseField
        label="Role"
        accessibleLabel={`Role name ${props.number}`}
        choicesLabel="Roles"
        value={props.row.role}
        choices={roles()}
        searchable
        disabled={props.locked}
        onChange={(role) => props.onChange({ role })}
      />
      <button
        type="button"
        class="secondary-action"
        aria-label={`Remove role ${props.number}`}
        disabled={props.locked}
        onClick={() => props.onRemove()}
      >
        Remove
      </button>
      <Show when={loading()}>
        <small class="muted" role="status">
          {loading()}
        </small>
      </Show>
      <Show when={message()}>
        <small class="muted">{message()}</small>
      </Show>
    </div>
  );
}
