// What the frame warns of above the main area: a saved-connection list that
// could not be read (with "Retry"), what could not be kept in the page's
// storage (the workspace, the named workspaces and the settings), and what
// the program's start could not do.
import { For, Show, type JSX } from 'solid-js';
import type { UserSettingsStore } from '../settings/UserSettings';
import type { NamedWorkspaceStore } from '../workspace/namedWorkspaces';
import type { WorkspaceModel } from '../workspace/WorkspaceModel';
import type { ConnectionList } from './connectionList';

/** The saved-connection list's failure, before the error text. */
export const CONNECTIONS_FAILED_TEXT = 'Could not load saved connections: ';

export function ConnectionListError(props: { connections: ConnectionList }): JSX.Element {
  return (
    <Show when={props.connections.error()}>
      <p class="connection-error" role="alert">
        {CONNECTIONS_FAILED_TEXT + props.connections.error() + ' '}
        <button type="button" class="secondary-action" onClick={() => void props.connections.load()}>
          Retry
        </button>
      </p>
    </Show>
  );
}

/** Why the workspace or the named workspaces could not be read or kept, joined by a space ("" when nothing failed). */
export function workspaceStorageError(model: WorkspaceModel, named: NamedWorkspaceStore): string {
  model.changes.read('layout');
  return [model.storageError, named.error].filter((text) => text).join(' ');
}

export interface StorageWarningsProps {
  model: WorkspaceModel;
  named: NamedWorkspaceStore;
  settings: UserSettingsStore;
  /** While the settings dialog is open it shows the settings' own problem itself. */
  settingsOpen: () => boolean;
}

function WarningLines(props: { warnings: readonly string[]; class: string }): JSX.Element {
  return (
    <For each={props.warnings}>
      {(warning) => (
        <p class={`connection-error ${props.class}`} role="alert">
          {warning}
        </p>
      )}
    </For>
  );
}

export function StorageWarnings(props: StorageWarningsProps): JSX.Element {
  const warnings = () => {
    props.model.changes.read('layout');
    return [props.model.storageError, props.named.error, props.settingsOpen() ? undefined : props.settings.error()].filter(
      (text): text is string => !!text,
    );
  };
  return <WarningLines warnings={warnings()} class="storage-warning" />;
}

/** What the program's start could not do, as the program said it; it holds for as long as the program runs. */
export function StartWarnings(props: { warnings: readonly string[] }): JSX.Element {
  return <WarningLines warnings={props.warnings} class="start-warning" />;
}
