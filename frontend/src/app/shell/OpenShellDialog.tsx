// The application menu's way to a shell: a saved connection and a database,
// then a new shell tab in that connection's workspace. Automatic routing or a
// replica-set member is chosen inside the tab.
import { For, Show, createSignal, createUniqueId, onCleanup, type JSX } from 'solid-js';
import { useClient } from '../clientContext';
import type { ConnectionSummary } from '../commandTypes';
import { ModalDialog } from '../kit/ModalDialog';
import { StateSelect } from '../kit/SelectControl';
import { DatabaseField } from '../workspace/DatabaseField';
import { DEFAULT_SHELL_DATABASE } from './shellModel';
import './shell.css';

export const OPEN_SHELL_TITLE = 'Open Shell';
export const CONNECTION_LABEL = 'Connection';
export const DATABASE_LABEL = 'Database';
export const ROUTING_NOTE = 'Choose Automatic routing or a replica-set member inside the shell tab.';
export const CANCEL_TEXT = 'Cancel';
export const OPEN_TAB_TEXT = 'Open shell tab';

/** The database a new shell on the connection starts in: its connection string's, or "admin". */
export const startingDatabase = (connection: ConnectionSummary | undefined) => connection?.uriInfo.database || DEFAULT_SHELL_DATABASE;

/** Whether "Open shell tab" may be pressed. */
export const canOpenShell = (connectionId: string, database: string) => connectionId !== '' && database.trim() !== '';

export interface OpenShellDialogProps {
  connections: readonly ConnectionSummary[];
  /** The connection chosen at first; the first saved one when absent or unknown. */
  initial?: string;
  onOpen: (id: string, database: string) => void;
  onClose: () => void;
}

export function OpenShellDialog(props: OpenShellDialogProps): JSX.Element {
  const client = useClient();
  const formId = `open-shell-${createUniqueId()}`;
  // eslint-disable-next-line solid/reactivity -- mounted afresh for each request (keyed host): what it was opened on is read once
  const first = props.connections.find((connection) => connection.id === props.initial) ?? props.connections[0];
  const [chosen, setChosen] = createSignal(first?.id ?? '');
  const [database, setDatabase] = createSignal(startingDatabase(first));
  const [databases, setDatabases] = createSignal<string[]>([]);
  let listing = 0;
  onCleanup(() => listing++);

  const list = (id: string) => {
    const attempt = ++listing;
    setDatabases([]);
    if (id === '') return;
    client.call('list_databases', { id }).then(
      (names) => attempt === listing && setDatabases(names),
      () => {},
    );
  };
  // eslint-disable-next-line solid/reactivity -- lists the first choice's databases once; a new choice lists them again
  list(chosen());

  const choose = (id: string) => {
    setChosen(id);
    setDatabase(startingDatabase(props.connections.find((connection) => connection.id === id)));
    list(id);
  };
  const ready = () => canOpenShell(chosen(), database());
  const submit = (event: Event) => {
    event.preventDefault();
    if (ready()) props.onOpen(chosen(), database());
  };

  return (
    <ModalDialog title={OPEN_SHELL_TITLE} class="open-shell-dialog" onClose={() => props.onClose()}>
      <form id={formId} class="open-shell-form" onSubmit={submit}>
        <label class="open-shell-connection">
          <span>{CONNECTION_LABEL}</span>
          <StateSelect value={chosen()} onPick={choose}>
            {(shown) => (
              <>
                <Show when={shown === ''}>
                  <option value="" selected />
                </Show>
                <For each={props.connections}>
                  {(connection) => (
                    <option value={connection.id} selected={connection.id === shown}>
                      {connection.name}
                    </option>
                  )}
                </For>
              </>
            )}
          </StateSelect>
        </label>
        <DatabaseField label={DATABASE_LABEL} value={database()} choices={databases()} searchable onChange={setDatabase} />
        <p class="muted">{ROUTING_NOTE}</p>
      </form>
      {/* The dialog's actions stay its last child, where its frame lays them out. */}
      <div class="connection-actions dialog-actions">
        <button type="button" class="secondary-action" onClick={() => props.onClose()}>
          {CANCEL_TEXT}
        </button>
        <button type="submit" form={formId} class="primary-action" disabled={!ready()}>
          {OPEN_TAB_TEXT}
        </button>
      </div>
    </ModalDialog>
  );
}
