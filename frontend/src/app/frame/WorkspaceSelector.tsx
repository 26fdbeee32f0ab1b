// The header's workspace selector: the saved connections and the named
// workspaces in one drop-down list, with the active connection's colour mark
// before it. The list shows the frame's state, never the pick itself: the
// frame decides what a pick selects.
import { For, Show, type JSX } from 'solid-js';
import type { ConnectionSummary } from '../commandTypes';
import { ConnectionColorDot } from '../kit/ConnectionColorDot';
import { SelectControl } from '../kit/SelectControl';
import { namedWorkspaceKey } from '../workspace/storedWorkspace';
import type { NamedWorkspace } from '../workspace/namedWorkspaces';

export const SELECTOR_PLACEHOLDER = 'Choose a connection or workspace';

export function WorkspaceSelector(props: {
  connections: readonly ConnectionSummary[];
  workspaces: readonly NamedWorkspace[];
  /** The value shown: a named workspace's key, a connection id or empty. */
  value: string;
  /** The connection whose colour mark stands before the list, if any. */
  marked: string | undefined;
  connectionName: (id: string) => string;
  connectionColor: (id: string) => string | undefined;
  onChange: (value: string) => void;
}): JSX.Element {
  let refocus = false;
  return (
    <label class="workspace-chooser">
      Workspace
      <Show when={props.marked}>
        {(id) => <ConnectionColorDot color={props.connectionColor(id())} title={`${props.connectionName(id())} connection colour`} />}
      </Show>
      {/* WebKit fires `change` on a drop-down list only for an index other
          than the one it last reported, whatever scripts set since; the
          list is therefore a fresh element for every value it shows. */}
      <For each={[props.value]}>
        {(shown) => (
          <SelectControl
            class="workspace-selector"
            ref={(select) => {
              if (!refocus) return;
              refocus = false;
              queueMicrotask(() => select.focus());
            }}
            onChange={(event) => {
              const value = event.currentTarget.value;
              refocus = document.activeElement === event.currentTarget;
              // The shown value follows the state, not the pick.
              event.currentTarget.value = shown;
              props.onChange(value);
            }}
          >
            <option value="" selected={shown === ''}>
              {SELECTOR_PLACEHOLDER}
            </option>
            <optgroup label="Connections">
              <For each={props.connections}>
                {(connection) => (
                  <option value={connection.id} selected={shown === connection.id}>
                    {`🔌 ${connection.name}`}
                  </option>
                )}
              </For>
            </optgroup>
            <optgroup label="Workspaces">
              <For each={props.workspaces}>
                {(workspace) => (
                  <option value={namedWorkspaceKey(workspace.id)} selected={shown === namedWorkspaceKey(workspace.id)}>
                    {`▦ ${workspace.name}`}
                  </option>
                )}
              </For>
            </optgroup>
          </SelectControl>
        )}
      </For>
    </label>
  );
}
