// The main area: the named workspace shown, else the connection's workspace
// shown, else the connection manager.
import { Show, type JSX } from 'solid-js';
import { ConnectionManager, type ConnectionManagerProps } from '../connections/ConnectionManager';
import type { UserSettings } from '../settings/UserSettings';
import type { ExplorerSizing } from '../workspace/explorerViews';
import type { NamedWorkspace } from '../workspace/namedWorkspaces';
import { NamedWorkspaceExplorer } from '../workspace/NamedWorkspaceViews';
import type { WorkspaceModel } from '../workspace/WorkspaceModel';
import { WorkspaceView } from '../workspace/WorkspaceView';
import type { ConnectionList } from './connectionList';

export interface MainAreaProps {
  model: WorkspaceModel;
  settings: () => UserSettings;
  explorerSizing: ExplorerSizing;
  connections: ConnectionList;
  /** The named workspace shown, if one is. */
  named: () => NamedWorkspace | undefined;
  /** The connection whose workspace is shown, if one is and no named one is. */
  workspace: () => string | undefined;
  onEditNamed: (workspace: NamedWorkspace) => void;
  /** What the connection manager reports. */
  manager: ConnectionManagerProps;
}

export function MainArea(props: MainAreaProps): JSX.Element {
  // What a connection's workspace and a named workspace both take from the
  // settings and the connection list.
  const explorer = () => {
    const settings = props.settings();
    return {
      syncExplorer: settings.syncExplorer !== false,
      explorerClicks: settings,
      explorerSizing: props.explorerSizing,
      enabledFilterModes: settings.enabledFilterModes,
      defaultFilterMode: settings.defaultFilterMode,
      connectionName: props.connections.name,
      connectionColor: props.connections.color,
    };
  };
  return (
    <Show
      when={props.named()}
      keyed
      fallback={
        <Show
          when={props.workspace()}
          keyed
          fallback={
            <div class="workspace-body editor-only">
              <ConnectionManager {...props.manager} />
            </div>
          }
        >
          {(id) => <WorkspaceView id={id} model={props.model} {...explorer()} />}
        </Show>
      }
    >
      {(workspace) => (
        <NamedWorkspaceExplorer
          workspace={workspace}
          profiles={props.connections.connections()}
          model={props.model}
          onEdit={() => props.onEditNamed(workspace)}
          {...explorer()}
        />
      )}
    </Show>
  );
}
