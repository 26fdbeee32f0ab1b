// The active connection in the status bar: its name, and whether it is
// connecting, not connected, or which server answers it.
import { Show, type JSX } from 'solid-js';
import type { WorkspaceModel } from './WorkspaceModel';
import { serverInfoSummary } from './replicaSet';

export const CONNECTING_STATE = 'connecting…';
export const NOT_CONNECTED_STATE = 'not connected';
export const SERVER_DETAILS_UNAVAILABLE = 'server details unavailable';

export interface StatusBarConnectionProps {
  model: WorkspaceModel;
  /** The active workspace owner. */
  owner: string;
  name: (id: string) => string;
}

export function StatusBarConnection(props: StatusBarConnectionProps): JSX.Element {
  const connection = () => (props.model.changes.read('layout'), props.model.activeConnection(props.owner));
  const stateText = (id: string): string => {
    props.model.changes.read('connections');
    const session = props.model.session(id);
    if (session.connecting) return CONNECTING_STATE;
    if (!session.connected) return NOT_CONNECTED_STATE;
    const entry = props.model.connectionStore.serverInfo(id);
    if (entry?.info) return serverInfoSummary(entry.info);
    if (entry?.failed) return SERVER_DETAILS_UNAVAILABLE;
    return '';
  };
  return (
    <Show when={connection()} keyed>
      {(id) => (
        <span
          class="status-bar-item status-bar-connection"
          aria-label="Active connection"
          data-state={(props.model.changes.read('connections'), props.model.session(id).connected) ? 'connected' : 'disconnected'}
        >
          <span class="status-bar-dot" aria-hidden="true" />
          <span class="status-bar-connection-text">
            <strong>{props.name(id)}</strong>
            {stateText(id) === '' ? '' : ` · ${stateText(id)}`}
          </span>
        </span>
      )}
    </Show>
  );
}
