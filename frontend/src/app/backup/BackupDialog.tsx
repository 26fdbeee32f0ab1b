// The backup and restore form: a database, one collection or (for exports)
// several collections, written by mongodump or read back by mongorestore in
// archive or folder form. The form builds the request; its registration hands it to
// the job manager, which starts the job and follows it in the jobs panel.
// A restore that drops collections asks once more before it starts.
import { For, Show, createSignal, createUniqueId, onCleanup, type Accessor, type JSX } from 'solid-js';
import type { CommandClient } from '../bridge';
import type { BackupRequest } from '../commandTypes';
import { ModalDialog } from '../kit/ModalDialog';
import { RemovalConfirm } from '../kit/RemovalConfirm';
import { SelectControl } from '../kit/SelectControl';
import { failureText } from '../protection/rules';
import type { ToolPaths } from '../settings/SettingsDialog';
import type { WorkspaceModel } from '../workspace/WorkspaceModel';
import {
  CONNECTION_CHANGED_TEXT,
  backupReady,
  buildBackupRequest,
  changeSelection,
  confirmationText,
  initialBackupForm,
  shownCollections,
  type BackupForm,
  type BackupScope,
  type BackupSelection,
} from './backupForm';
import { jobManager } from '../jobs/JobManager';
import './backup.css';

export const EXPORT_HINT =
  'Choose a new file/folder beneath an existing directory. Existing outputs are never overwritten. Export includes the full database or collection(s), regardless of explorer filters. Multiple collections are written to one archive or dump folder.';
export const IMPORT_HINT =
  'Enter the original database/collection names stored inside the backup. Restore a multiple-collection export with Whole database scope.';
export const DROP_ON_TEXT =
  'Collections present in this backup are dropped before being restored. Unrelated destination collections are retained.';
export const DROP_OFF_TEXT =
  'Existing collections are retained and documents are inserted. Duplicate keys or other errors stop the restore.';
export const NOT_ATOMIC_TEXT = ' Restore is not atomic: errors or cancellation can leave partial changes.';

export interface BackupDialogProps {
  selection: BackupSelection;
  model: WorkspaceModel;
  client: CommandClient;
  tools: Accessor<ToolPaths>;
  connectionName: string;
  onStart: (request: BackupRequest) => void;
  onClose: () => void;
}

export function BackupDialog(props: BackupDialogProps): JSX.Element {
  // One dialog for one selection: the host makes a new one for the next.
  // eslint-disable-next-line solid/reactivity -- mounted afresh for each request (keyed host): what it was opened on is read once
  const { selection, model, client } = props;
  const importing = selection.direction === 'import';
  const uid = createUniqueId();
  const generation = model.session(selection.id).generation;

  const [form, setForm] = createSignal<BackupForm>(initialBackupForm(selection));
  const change = (patch: Partial<BackupForm>) => setForm((current) => ({ ...current, ...patch }));
  const [filter, setFilter] = createSignal('');
  const [collectionsError, setCollectionsError] = createSignal('');
  const [databases, setDatabases] = createSignal<string[]>([]);
  const [databasesError, setDatabasesError] = createSignal('');
  const [confirming, setConfirming] = createSignal(false);
  let loads = 0;
  let disposed = false;
  onCleanup(() => (disposed = true));

  const reason = () => {
    props.model.changes.read('connections', 'work');
    if (model.session(selection.id).generation !== generation) return CONNECTION_CHANGED_TEXT;
    return model.backupReason(selection.id);
  };
  const ready = () => backupReady(selection, form(), reason());

  // ------------------------------------------------------------- loading
  const loadCollections = () => {
    const mine = ++loads;
    const database = form().database.trim();
    change({ loaded: undefined });
    setCollectionsError('');
    if (!database) return;
    client.call('list_collections', { id: selection.id, database }).then(
      // eslint-disable-next-line solid/reactivity -- runs later, on an answer or an action, and reads the values of that moment
      (names) => {
        if (disposed || mine !== loads) return;
        const loaded = names.filter((name) => !name.startsWith('system.'));
        change({ loaded, selected: changeSelection(loaded, form().selected, [], true) });
      },
      (error) => {
        if (!disposed && mine === loads) setCollectionsError(failureText(error));
      },
    );
  };
  /** Typing a new database name: the list and any load under way belong to the old one. */
  const forgetCollections = () => {
    loads++;
    change({ loaded: undefined });
    setCollectionsError('');
  };
  const loadDatabases = () => {
    setDatabasesError('');
    client.call('list_databases', { id: selection.id }).then(
      (names) => {
        if (!disposed) setDatabases(names);
      },
      (error) => {
        if (!disposed) setDatabasesError(failureText(error));
      },
    );
  };
  if (importing) loadDatabases();

  const chooseScope = (scope: BackupScope) => {
    change({ scope });
    if (scope === 'collections') loadCollections();
  };
  const shown = () => shownCollections(form().loaded ?? [], filter());
  const select = (names: readonly string[], add: boolean) =>
    change({ selected: changeSelection(form().loaded ?? [], form().selected, names, add) });

  // ------------------------------------------------------------ starting
  const start = () => {
    if (!ready()) return;
    props.onStart(buildBackupRequest(selection, form(), props.tools()));
  };
  const submit = (event: Event) => {
    event.preventDefault();
    if (!ready()) return;
    if (importing && form().drop) setConfirming(true);
    else start();
  };

  // -------------------------------------------------------------- fields
  const field = (name: string, label: string, control: (id: string) => JSX.Element) => {
    const id = `backup-${name}-${uid}`;
    return (
      <div class="backup-field">
        <label for={id}>{label}</label>
        {control(id)}
      </div>
    );
  };
  const text =
    (value: () => string, set: (value: string) => void, extra: JSX.InputHTMLAttributes<HTMLInputElement> = {}) =>
    (id: string) => (
      <input
        id={id}
        type="text"
        required
        autocomplete="off"
        spellcheck={false}
        value={value()}
        onInput={(event) => set(event.currentTarget.value)}
        {...extra}
      />
    );
  const radios = <T extends string>(
    legend: string,
    name: string,
    choices: { value: T; label: string }[],
    value: () => T,
    set: (value: T) => void,
  ) => (
    <fieldset class="backup-choice">
      <legend>{legend}</legend>
      <For each={choices}>
        {(choice) => (
          <label class="backup-option">
            <input
              type="radio"
              name={`${name}-${uid}`}
              value={choice.value}
              checked={value() === choice.value}
              onChange={() => set(choice.value)}
            />
            {choice.label}
          </label>
        )}
      </For>
    </fieldset>
  );
  const checkbox = (label: string, value: () => boolean, set: (value: boolean) => void) => (
    <label class="backup-check">
      <input type="checkbox" checked={value()} onChange={(event) => set(event.currentTarget.checked)} />
      {label}
    </label>
  );

  const scopes = (): { value: BackupScope; label: string }[] => [
    { value: 'database', label: 'Whole database' },
    { value: 'collection', label: 'Individual collection' },
    ...(importing ? [] : [{ value: 'collections' as const, label: 'Multiple collections' }]),
  ];

  const picker = () => (
    <div class="backup-picker" role="group" aria-label="Collections to export">
      <p class="backup-picker-heading">Collections to export</p>
      <Show
        when={form().loaded}
        fallback={
          <div class="backup-picker-row">
            <Show when={!collectionsError()}>
              <span class="muted">{form().database.trim() ? 'Loading collections…' : 'Enter a source database.'}</span>
            </Show>
            <button type="button" class="secondary-action" disabled={!form().database.trim()} onClick={loadCollections}>
              Load collections
            </button>
          </div>
        }
      >
        {(loaded) => (
          <>
            <div class="backup-picker-row">
              <input
                type="search"
                class="backup-picker-filter"
                aria-label="Filter collections"
                placeholder="Filter collections"
                autocomplete="off"
                spellcheck={false}
                value={filter()}
                onInput={(event) => setFilter(event.currentTarget.value)}
              />
              <button type="button" class="secondary-action" disabled={shown().length === 0} onClick={() => select(shown(), true)}>
                Select shown
              </button>
              <button
                type="button"
                class="secondary-action"
                disabled={form().selected.length === 0}
                onClick={() => change({ selected: [] })}
              >
                Clear
              </button>
              <button type="button" class="secondary-action" onClick={loadCollections}>
                Reload
              </button>
            </div>
            <div class="backup-picker-list" role="group" aria-label="Collections">
              <For
                each={shown()}
                fallback={
                  <p class="muted">{loaded().length > 0 ? 'No collections match the filter.' : 'This database has no collections.'}</p>
                }
              >
                {(name) => (
                  <label class="backup-check">
                    <input
                      type="checkbox"
                      checked={form().selected.includes(name)}
                      onChange={(event) => select([name], event.currentTarget.checked)}
                    />
                    {name}
                  </label>
                )}
              </For>
            </div>
            <p class="backup-picker-count" role="status">
              {`${form().selected.length} of ${loaded().length} selected`}
            </p>
          </>
        )}
      </Show>
      <Show when={collectionsError()}>
        <p class="connection-error" role="alert">
          {collectionsError()}
        </p>
      </Show>
    </div>
  );

  const existingDatabase = () =>
    field('destination-database', 'Existing database', (id) => (
      <SelectControl id={id} required onChange={(event) => change({ destinationDatabase: event.currentTarget.value })}>
        <option value="" selected={form().destinationDatabase === ''}>
          Choose a database
        </option>
        {/* The chosen name stays listed while the list loads or when it does not hold it. */}
        <For
          each={
            form().destinationDatabase && !databases().includes(form().destinationDatabase)
              ? [form().destinationDatabase, ...databases()]
              : databases()
          }
        >
          {(name) => (
            <option value={name} selected={form().destinationDatabase === name}>
              {name}
            </option>
          )}
        </For>
      </SelectControl>
    ));
  const newDatabase = () =>
    field(
      'new-database',
      'New database name',
      text(
        // eslint-disable-next-line solid/reactivity -- text() makes a field from this getter and setter; the getter is read in the field's JSX
        () => form().destinationDatabase,
        (value) => change({ destinationDatabase: value }),
      ),
    );

  return (
    <>
      <ModalDialog
        title={importing ? 'Import MongoDB backup' : 'Export MongoDB backup'}
        class="backup-dialog"
        hidden={confirming()}
        onClose={() => props.onClose()}
      >
        <form class="backup-form" onSubmit={submit} noValidate>
          <p class="backup-connection">
            Connection: <strong>{props.connectionName}</strong>
          </p>
          {radios('Scope', 'backup-scope', scopes(), () => form().scope, chooseScope)}
          {field(
            'database',
            importing ? 'Source database in backup' : 'Source database',
            text(
              () => form().database,
              (value) => {
                change({ database: value });
                if (form().scope === 'collections') forgetCollections();
              },
              {
                onChange: () => {
                  if (form().scope === 'collections') loadCollections();
                },
              },
            ),
          )}
          <Show when={form().scope === 'collections'}>{picker()}</Show>
          <Show when={form().scope === 'collection'}>
            {field(
              'collection',
              importing ? 'Source collection in backup' : 'Source collection',
              text(
                () => form().collection,
                (value) => change({ collection: value }),
              ),
            )}
          </Show>
          {radios(
            'Backup format',
            'backup-format',
            [
              { value: 'archive', label: 'MongoDB archive file' },
              { value: 'directory', label: 'MongoDB dump folder' },
            ],
            () => form().format,
            (format) => change({ format }),
          )}
          {field(
            'path',
            importing ? 'Backup input path' : 'Backup output path',
            text(
              () => form().path,
              (value) => change({ path: value }),
              {
                get placeholder() {
                  return form().format === 'archive' ? '/path/to/backup.archive' : '/path/to/dump';
                },
                'aria-describedby': `backup-path-hint-${uid}`,
              },
            ),
          )}
          <p class="backup-hint" id={`backup-path-hint-${uid}`}>
            {'Use an absolute path. ' +
              (form().format === 'archive'
                ? 'MongoDB archive format, not ZIP or tar.'
                : 'A dump root contains database subfolders with BSON and metadata files.') +
              ' ' +
              (importing ? IMPORT_HINT : EXPORT_HINT)}
          </p>
          {checkbox(
            importing ? 'Backup uses gzip compression' : 'Compress with gzip',
            () => form().gzip,
            (gzip) => change({ gzip }),
          )}
          <Show when={importing}>
            {radios(
              'Destination database mode',
              'backup-destination',
              [
                { value: 'existing', label: 'Existing database' },
                { value: 'new', label: 'New database' },
              ],
              () => form().destinationMode,
              (destinationMode) =>
                change(
                  // A new database needs a name that is not taken: the one the existing choice held is.
                  destinationMode === 'new' &&
                    (databases().includes(form().destinationDatabase) || form().destinationDatabase === selection.database)
                    ? { destinationMode, destinationDatabase: '' }
                    : { destinationMode },
                ),
            )}
            <Show when={form().destinationMode === 'existing'} fallback={newDatabase()}>
              {existingDatabase()}
            </Show>
            <Show when={databasesError()}>
              <p class="connection-error backup-reload" role="alert">
                {databasesError()}{' '}
                <button type="button" class="secondary-action" onClick={loadDatabases}>
                  Reload databases
                </button>
              </p>
            </Show>
            <Show when={form().scope === 'collection'}>
              {field(
                'destination-collection',
                'Destination collection',
                text(
                  () => form().destinationCollection,
                  (value) => change({ destinationCollection: value }),
                ),
              )}
            </Show>
            {checkbox(
              'Drop existing destination collections before restoring',
              () => form().drop,
              (drop) => change({ drop }),
            )}
            <p class="backup-hint">{(form().drop ? DROP_ON_TEXT : DROP_OFF_TEXT) + NOT_ATOMIC_TEXT}</p>
          </Show>
          <Show when={reason()}>
            <p class="connection-error" role="alert">
              {reason()}
            </p>
          </Show>
          <p class="backup-hint">
            {`Uses ${importing ? 'mongorestore' : 'mongodump'} from Settings → MongoDB backup / restore tools. Keep the app open until the job completes or stops.`}
          </p>
          <div class="connection-actions dialog-actions">
            <button type="button" class="secondary-action" onClick={() => props.onClose()}>
              Cancel
            </button>
            <button type="submit" class="primary-action" disabled={!ready()}>
              {importing ? 'Start import' : 'Start export'}
            </button>
          </div>
        </form>
      </ModalDialog>
      <Show when={confirming()}>
        <RemovalConfirm
          title="Confirm restore deletion"
          action="Drop and import"
          disabled={!ready()}
          onCancel={() => setConfirming(false)}
          onConfirm={start}
        >
          <p>
            {'Drop '}
            {form().scope === 'collection' ? 'collection' : 'collections present in the backup in database'}{' '}
            <strong>{confirmationText(form())}</strong>
            {' on '}
            <strong>{props.connectionName}</strong>
            {' before restoring? Existing data in those collections will be permanently deleted. This cannot be undone.'}
          </p>
          <p>Unrelated collections are retained. Errors or cancellation can leave partial changes.</p>
          <Show when={reason()}>
            <p class="connection-error">{reason()}</p>
          </Show>
        </RemovalConfirm>
      </Show>
    </>
  );
}

/**
 * Registers the dialog: the explorer's backup entries open it on a copy of
 * their selection, and a start closes it and goes to the job manager.
 */
export function registerBackup(
  model: WorkspaceModel,
  client: CommandClient,
  tools: Accessor<ToolPaths>,
  connectionName: (id: string) => string,
): () => void {
  const [shown, setShown] = createSignal<BackupSelection>();
  return model.dialogs.register({
    name: 'backup',
    open: (selection) => setShown({ ...selection }),
    current: shown,
    clear: () => setShown(undefined),
    render: (selection, close) => (
      <BackupDialog
        selection={selection}
        model={model}
        client={client}
        tools={tools}
        connectionName={connectionName(selection.id)}
        onClose={close}
        onStart={(request) => {
          // Something may have started since the form last looked: it then stays open and says what.
          if (model.backupReason(request.id)) return;
          close();
          jobManager(model).startBackup(request);
        }}
      />
    ),
  });
}
