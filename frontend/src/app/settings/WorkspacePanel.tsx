// The workspace panel: whether the workspace is remembered across restarts.
import { Show, type JSX } from 'solid-js';
import { Checkbox, Help } from './settingsControls';

/** Whether the workspace is remembered across restarts. */
export interface WorkspacePreference {
  remember(): boolean;
  setRemember(remember: boolean): void;
  error(): string;
}

export function WorkspacePanel(props: { workspace: WorkspacePreference }): JSX.Element {
  return (
    <>
      <h4>Privacy and restoration</h4>
      <Checkbox
        label="Remember workspace state"
        checked={props.workspace.remember()}
        describedBy="remember-workspace-help"
        onToggle={(checked) => props.workspace.setRemember(checked)}
      />
      <Help id="remember-workspace-help">
        Query drafts may contain sensitive data. Remember saves workspace names, connection memberships, namespace selections/regex
        patterns, query filters, and layout in local storage on this device, not encrypted. Results, errors, and connection credentials
        are never saved here. Turning it off clears saved workspace state but keeps this session in memory. Selecting a connection or
        workspace, or restoring it on restart, automatically connects using saved profiles. Queries only run when you choose Run query.
      </Help>
      <h4>Keyboard shortcuts</h4>
      <dl class="settings-shortcuts">
        <dt>Next / previous tab</dt>
        <dd>Ctrl/⌘ + Alt + → / ←</dd>
        <dt>Close tab</dt>
        <dd>Ctrl/⌘ + Alt + W</dd>
        <dt>Switch editor group</dt>
        <dd>Ctrl/⌘ + Alt + ↓</dd>
      </dl>
      <Show when={props.workspace.error()}>
        <p class="connection-error" role="alert">
          {props.workspace.error()}
        </p>
      </Show>
    </>
  );
}
