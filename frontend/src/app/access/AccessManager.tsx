// The users and roles manager: lists the users or roles of one authentication
// database, opens one in the editor, creates and deletes. One change runs at a
// time; while it runs, or while the editor holds unsaved changes, its
// registration tells the workspace's guards and keeps the application open.
// Once the connection is replaced or dropped the dialog stays frozen: its
// answers would belong to another target.
import { For, Show, createEffect, createSignal, onCleanup, type JSX } from 'solid-js';
import type { CommandClient } from '../bridge';
import type { ChangeOutcome } from '../changeOutcome';
import type { AccessKind } from '../commandTypes';
import { createDialogAction } from '../kit/dialogAction';
import { ModalDialog, returnFocus } from '../kit/ModalDialog';
import { Question } from '../kit/Question';
import { RemovalConfirm } from '../kit/RemovalConfirm';
import { createSessionBinding } from '../kit/sessionBinding';
import { twoTabTarget } from '../kit/tabKeys';
import { failureText } from '../protection/rules';
import type { BsonValue } from '../values/bsonValue';
import { rewriteLegacyUuidCalls } from '../values/legacyUuid';
import { idleAccess, type AccessWork } from '../workspace/featureWork';
import type { WorkspaceModel } from '../workspace/WorkspaceModel';
import { EXTERNAL_DATABASE, accessName, assignedRoles, isBuiltin } from './accessForm';
import { accessOutcomeText, accessRefused } from './accessOutcome';
import { AccessEditor } from './AccessEditor';
import './access.css';

export interface AccessRequest {
  id: string;
  database: string;
}

export const ACCESS_TEXTS = {
  stale: 'The connection changed or disconnected. Close and reopen this manager to reload its current target.',
  staleDeletion: 'Connection changed. Close and reopen on the intended connection.',
  gone: 'This user or role no longer exists. Refresh the list.',
  lost: 'The reply was lost. Reload and check the user or role before making another change.',
  applying: 'Applying access change…',
  atlas: 'Atlas-managed users and roles must be managed through Atlas.',
  chooserNote:
    'Users belong to their authentication database, often admin or $external. Enter any database, even if it has no collections.',
} as const;

/** The two commands of the manager, as it calls them. */
export function accessApi(client: CommandClient) {
  return {
    list: (target: AccessRequest, kind: AccessKind, name?: string) =>
      client.call('access_info', { id: target.id, database: target.database, kind, name: name ?? null }),
    change: (
      target: AccessRequest,
      edit: { kind: AccessKind; action: 'create' | 'update' | 'drop'; name: string; definition: string; password: string | null },
    ) =>
      client.call('change_access', {
        id: target.id,
        database: target.database,
        edit: { ...edit, definition: rewriteLegacyUuidCalls(edit.definition) },
      }),
  };
}

export interface AccessManagerProps {
  model: WorkspaceModel;
  client: CommandClient;
  request: AccessRequest;
  connectionName: string;
  /** True while the application's exit question covers the dialogs. */
  hidden?: boolean;
  /** Told when a change starts being sent and when it has ended. */
  onChanging: (changing: boolean) => void;
  /** Told whether the editor holds changes that are not saved. */
  onDraft: (draft: boolean) => void;
  onClose: () => void;
}

interface OpenEditor {
  loaded?: BsonValue;
  readOnly: boolean;
}

const plural = (kind: AccessKind) => (kind === 'user' ? 'users' : 'roles');

export function AccessManager(props: AccessManagerProps): JSX.Element {
  /* eslint-disable solid/reactivity -- mounted afresh for each request (keyed host): what it was opened on is read once */
  const api = accessApi(props.client);
  const { model } = props;
  const id = props.request.id;
  const [database, setDatabase] = createSignal(props.request.database);
  const [draft, setDraft] = createSignal(props.request.database);
  /* eslint-enable solid/reactivity */
  const [chooserOpen, setChooserOpen] = createSignal(false);
  const [kind, setKind] = createSignal<AccessKind>('user');
  const [list, setList] = createSignal<BsonValue[]>([]);
  const [loaded, setLoaded] = createSignal(false);
  const [filter, setFilter] = createSignal('');
  // Applying a change is the manager's action that waits for an answer; a
  // failed reply is an outcome of its own, so the action never fails.
  const change = createDialogAction(failureText);
  const applying = () => change.busy() !== undefined;
  const { error, setError } = change;
  // Reads share one sequence and the action's error line. Once the session
  // is replaced or disconnected the manager is frozen: a reconnect is a new
  // target, and the new session does not revive it.
  const binding = createSessionBinding(model, id, { errorText: failureText, errors: change });
  const { loading } = binding;
  const frozen = () => !binding.current();
  const [notice, setNotice] = createSignal('');
  const [editor, setEditor] = createSignal<OpenEditor>();
  const [deleting, setDeleting] = createSignal<string>();
  const [dirty, setDirty] = createSignal(false);
  const [discarding, setDiscarding] = createSignal(false);
  let changeButton: HTMLButtonElement | undefined;
  let closeButton: HTMLButtonElement | undefined;
  let chooserField: HTMLInputElement | undefined;
  const tabs: Partial<Record<AccessKind, HTMLButtonElement>> = {};

  const locked = () => applying() || loading() || frozen();
  const version = () => (props.model.changes.read('connections', 'work'), model.connectionStore.serverInfo(id)?.info?.version ?? null);
  const target = (): AccessRequest => ({ id, database: database() });

  createEffect(() => props.onDraft(editor() !== undefined && dirty()));
  onCleanup(() => props.onDraft(false));

  const readList = () =>
    // eslint-disable-next-line solid/reactivity -- runs later, on an answer or an action, and reads the values of that moment
    binding.read(() => api.list(target(), kind()), {
      start: () => {
        setLoaded(false);
        setList([]);
      },
      value: (listed) => {
        setList(listed);
        setLoaded(true);
      },
    });
  void readList();

  const open = async (name: string) => {
    if (locked()) return;
    // eslint-disable-next-line solid/reactivity -- runs later, on an answer or an action, and reads the values of that moment
    await binding.read(() => api.list(target(), kind(), name), {
      start: () => setNotice(''),
      value: (found) => {
        if (found.length === 0) setError(ACCESS_TEXTS.gone);
        else setEditor({ loaded: found[0], readOnly: kind() === 'role' && isBuiltin(found[0]) });
      },
    });
  };

  const closeEditor = () => {
    setEditor(undefined);
    setError('');
    setDirty(false);
    setDiscarding(false);
    queueMicrotask(() => returnFocus(closeButton ?? null));
  };

  const apply = async (action: 'create' | 'update' | 'drop', name: string, definition: string, password: string | null) => {
    if (applying() || !binding.isCurrent()) return;
    // eslint-disable-next-line solid/reactivity -- runs later, on an answer or an action, and reads the values of that moment
    await change.run(true, async () => {
      props.onChanging(true);
      setError('');
      setNotice('');
      let outcome: ChangeOutcome;
      try {
        outcome = await api.change(target(), { kind: kind(), action, name, definition, password });
      } catch {
        outcome = { status: 'unknown', message: ACCESS_TEXTS.lost };
      }
      if (accessRefused(outcome)) {
        if (!change.closed()) setError(accessOutcomeText(outcome));
      } else if (!change.closed()) {
        setNotice(accessOutcomeText(outcome));
        setDeleting(undefined);
        if (editor()) closeEditor();
        if (outcome.status === 'applied') void readList();
        else {
          setList([]);
          setLoaded(false);
        }
      }
      props.onChanging(false);
    });
  };

  const switchKind = (next: AccessKind) => {
    if (locked() || kind() === next) return;
    setKind(next);
    setDeleting(undefined);
    setFilter('');
    setNotice('');
    void readList();
  };

  const onTabKey = (event: KeyboardEvent) => {
    const next = twoTabTarget<AccessKind>(event.key, kind(), 'user', 'role');
    if (!next) return;
    event.preventDefault();
    switchKind(next);
    tabs[kind()]?.focus();
  };

  const toggleChooser = () => {
    if (locked()) return;
    if (chooserOpen()) {
      closeChooser();
      return;
    }
    setDraft(database());
    setChooserOpen(true);
    chooserField?.focus();
  };
  const closeChooser = () => {
    setChooserOpen(false);
    setDraft(database());
    changeButton?.focus();
  };
  const submitChooser = () => {
    const next = draft().trim();
    if (locked() || next === '') return;
    setDatabase(next);
    setChooserOpen(false);
    setDeleting(undefined);
    setNotice('');
    void readList();
  };

  const leaveEditor = () => {
    if (applying()) return;
    if (dirty()) setDiscarding(true);
    else closeEditor();
  };
  const closeRequest = () => {
    if (applying()) return;
    if (editor()) leaveEditor();
    else if (chooserOpen()) closeChooser();
    else props.onClose();
  };

  const shown = () => {
    const text = filter().toLowerCase();
    return list().filter((document) => accessName(document, kind()).toLowerCase().includes(text));
  };

  const tab = (value: AccessKind, label: string) => (
    <button
      ref={(element) => (tabs[value] = element)}
      type="button"
      role="tab"
      aria-selected={kind() === value ? 'true' : 'false'}
      aria-disabled={locked() ? 'true' : undefined}
      tabindex={kind() === value ? 0 : -1}
      onClick={() => switchKind(value)}
    >
      {label}
    </button>
  );

  return (
    <>
      <ModalDialog
        title="Users and roles"
        class="access-manager"
        spacious
        hidden={props.hidden || deleting() !== undefined || discarding()}
        onClose={closeRequest}
      >
        <p class="muted">
          {props.connectionName} / <code>{database()}</code> · MongoDB access management
        </p>
        <Show when={frozen()}>
          <p class="connection-error" role="alert">
            {ACCESS_TEXTS.stale}
          </p>
        </Show>
        {/* An open editor shows the refusal of its save by its buttons. */}
        <Show when={!editor() && error()}>
          <p class="connection-error" role="alert">
            {error()}
          </p>
        </Show>
        <Show when={notice()}>
          <p class="access-notice" role="status">
            {notice()}
          </p>
        </Show>
        <Show when={applying()}>
          <p class="muted" role="status">
            {ACCESS_TEXTS.applying}
          </p>
        </Show>
        <Show
          when={editor()}
          keyed
          fallback={
            <>
              <div class="connection-actions access-toolbar">
                <button
                  ref={changeButton}
                  type="button"
                  class="secondary-action"
                  aria-expanded={chooserOpen() ? 'true' : 'false'}
                  disabled={locked()}
                  onClick={toggleChooser}
                >
                  Change database
                </button>
                <button type="button" class="secondary-action" disabled={locked()} onClick={() => void readList()}>
                  Refresh
                </button>
              </div>
              <Show when={chooserOpen()}>
                <div
                  class="access-database-chooser"
                  onKeyDown={(event) => {
                    if (event.key === 'Escape') {
                      event.preventDefault();
                      event.stopPropagation();
                      closeChooser();
                    } else if (event.key === 'Enter' && event.target === chooserField) {
                      event.preventDefault();
                      submitChooser();
                    }
                  }}
                >
                  <label class="access-field">
                    <span>Authentication database</span>
                    <input
                      ref={chooserField}
                      type="text"
                      spellcheck={false}
                      autocomplete="off"
                      disabled={locked()}
                      value={draft()}
                      onInput={(event) => setDraft(event.currentTarget.value)}
                    />
                  </label>
                  <div class="connection-actions">
                    <button type="button" class="secondary-action" onClick={closeChooser}>
                      Cancel
                    </button>
                    <button type="button" class="primary-action" disabled={locked() || draft().trim() === ''} onClick={submitChooser}>
                      Open database
                    </button>
                  </div>
                  <p class="muted">{ACCESS_TEXTS.chooserNote}</p>
                </div>
              </Show>
              <p class="muted">{ACCESS_TEXTS.atlas}</p>
              <div class="editor-mode-tabs" role="tablist" aria-label="Access management" onKeyDown={onTabKey}>
                {tab('user', 'Users')}
                {tab('role', 'Roles')}
              </div>
              <div class="access-panel" role="tabpanel" aria-label={kind() === 'user' ? 'Users' : 'Roles'}>
                <div class="connection-actions access-toolbar">
                  <button
                    type="button"
                    class="primary-action"
                    disabled={locked() || !loaded() || (kind() === 'role' && database() === EXTERNAL_DATABASE)}
                    onClick={() => {
                      setError('');
                      setNotice('');
                      setEditor({ readOnly: false });
                    }}
                  >
                    Create {kind()}
                  </button>
                  <input
                    type="search"
                    class="access-filter"
                    placeholder="Filter by name"
                    aria-label="Filter by name"
                    spellcheck={false}
                    value={filter()}
                    onInput={(event) => setFilter(event.currentTarget.value)}
                  />
                </div>
                <Show when={loading()}>
                  <p class="muted" role="status">
                    Loading…
                  </p>
                </Show>
                <Show when={loaded()}>
                  <Show when={list().length > 0} fallback={<p class="empty-state">No {plural(kind())} in this database.</p>}>
                    <table class="index-table" aria-label={kind() === 'user' ? 'Users' : 'Roles'}>
                      <thead>
                        <tr>
                          <th scope="col">Name</th>
                          <th scope="col">Assigned roles</th>
                          <th scope="col">Actions</th>
                        </tr>
                      </thead>
                      <tbody>
                        <For each={shown()}>
                          {(document) => {
                            const name = accessName(document, kind());
                            const builtin = kind() === 'role' && isBuiltin(document);
                            const roles = assignedRoles(document);
                            return (
                              <tr>
                                <td>
                                  {name}
                                  <Show when={builtin}>
                                    {' '}
                                    <span class="index-badge">Built-in</span>
                                  </Show>
                                </td>
                                <td>{roles.length > 0 ? roles.map((row) => `${row.db}.${row.role}`).join(', ') : 'None'}</td>
                                <td class="index-actions">
                                  <button
                                    type="button"
                                    class="secondary-action"
                                    aria-label={`Open ${name}`}
                                    disabled={locked()}
                                    onClick={() => void open(name)}
                                  >
                                    {builtin ? 'View' : 'Edit'}
                                  </button>
                                  <button
                                    type="button"
                                    class="danger-action"
                                    aria-label={`Delete ${name}`}
                                    disabled={locked() || builtin}
                                    onClick={() => setDeleting(name)}
                                  >
                                    Delete
                                  </button>
                                </td>
                              </tr>
                            );
                          }}
                        </For>
                      </tbody>
                    </table>
                  </Show>
                </Show>
              </div>
              <div class="connection-actions dialog-actions">
                <button ref={closeButton} type="button" class="secondary-action" disabled={applying()} onClick={() => props.onClose()}>
                  Close
                </button>
              </div>
            </>
          }
        >
          {(open) => (
            <AccessEditor
              kind={kind()}
              id={id}
              version={version()}
              database={database()}
              {...(open.loaded ? { loaded: open.loaded } : {})}
              readOnly={open.readOnly}
              locked={locked()}
              busy={applying()}
              refusal={error()}
              onDirty={setDirty}
              onCancel={leaveEditor}
              onSave={(name, definition, password) => apply(open.loaded ? 'update' : 'create', name, definition, password)}
            />
          )}
        </Show>
      </ModalDialog>
      <Show when={!props.hidden && deleting()}>
        {(name) => (
          <RemovalConfirm
            title={`Confirm ${kind()} deletion`}
            action={`Delete ${kind()}`}
            busy={applying()}
            disabled={locked()}
            onCancel={() => setDeleting(undefined)}
            onConfirm={() => void apply('drop', name(), '{}', null)}
          >
            <p>
              Delete {kind()} <strong>{`${database()}.${name()}`}</strong> on <strong>{props.connectionName}</strong>?
            </p>
            <p>
              {kind() === 'role'
                ? 'It will be removed from users and roles that inherit it.'
                : "This removes the user's authentication and grants."}
            </p>
            <p>This cannot be undone.</p>
            <Show when={error()}>
              <p class="connection-error">{error()}</p>
            </Show>
            <Show when={frozen()}>
              <p class="connection-error">{ACCESS_TEXTS.staleDeletion}</p>
            </Show>
          </RemovalConfirm>
        )}
      </Show>
      <Show when={!props.hidden && discarding()}>
        <Question
          title="Discard changes?"
          keep="Keep editing"
          onKeep={() => setDiscarding(false)}
          go="Discard changes"
          onGo={closeEditor}
        >
          You have unsaved changes to this {kind()}. Discard them?
        </Question>
      </Show>
    </>
  );
}

/**
 * Registers the manager with the frame's dialogs: the explorer's "Manage users
 * and roles…" opens it, unless a change runs. The registration keeps the open
 * request, whether a change is being sent and whether the editor holds a
 * draft; it answers the workspace's guards with the last two, which also keep
 * the application open. Answers the unregistration.
 */
export function registerAccessManager(model: WorkspaceModel, client: CommandClient, name: (id: string) => string): () => void {
  const [shown, setShown] = createSignal<AccessRequest>();
  const [changing, setChanging] = createSignal(false);
  const [draft, setDraft] = createSignal(false);
  const work: AccessWork = { busy: changing, draft };
  model.access = work;
  const removeBusy = model.exitBlockers.add('accessBusy', () => model.accessBusy());
  const removeDraft = model.exitBlockers.add('accessDraft', () => model.access.draft());
  const unregister = model.dialogs.register({
    name: 'access',
    open: (request) => {
      if (model.accessBusy()) return;
      setShown({ id: request.id, database: request.database });
    },
    current: shown,
    clear: () => setShown(undefined),
    render: (request, close, hidden) => (
      <AccessManager
        model={model}
        client={client}
        request={request}
        connectionName={name(request.id)}
        hidden={hidden()}
        onChanging={setChanging}
        onDraft={setDraft}
        onClose={close}
      />
    ),
  });
  return () => {
    unregister();
    removeDraft();
    removeBusy();
    if (model.access === work) model.access = idleAccess;
  };
}
