// The explorer panel: how collections and views are displayed and opened.
import type { JSX } from 'solid-js';
import { Checkbox, Help, type PanelProps, MemberSelect } from './settingsControls';

export function ExplorerPanel(props: PanelProps): JSX.Element {
  return (
    <>
      <MemberSelect
        {...props}
        member="explorerSingleClick"
        id="explorer-single-click"
        label="Single-click a collection or view"
        fallback="select"
        choices={[
          { value: 'select', text: 'Select only' },
          { value: 'existing', text: 'Activate an existing tab' },
          { value: 'open', text: 'Open or activate a tab' },
        ]}
      />
      <MemberSelect
        {...props}
        member="explorerDoubleClick"
        id="explorer-double-click"
        label="Double-click a collection or view"
        helpId="explorer-double-click-note"
        fallback="reuse"
        choices={[
          { value: 'reuse', text: 'Open or activate a tab' },
          { value: 'new', text: 'Always open a new tab' },
        ]}
      >
        <Help id="explorer-double-click-note">
          Ctrl+click (Linux/Windows) or Command+click (macOS) always opens a new tab. Reuse matches connection, database and collection
          in document-query tabs, preferring the active pane and then the most recently used match. Opening never runs a query
          automatically.
        </Help>
      </MemberSelect>
      <Checkbox
        id="sync-explorer"
        label="Follow active tab in Explorer"
        checked={props.settings().syncExplorer !== false}
        describedBy="sync-explorer-note"
        onToggle={(checked) => props.set('syncExplorer', checked)}
      />
      <Help id="sync-explorer-note">
        Reveal, select and scroll to the active tab's collection without moving keyboard focus. Clears Explorer search when it hides
        that collection; workspace namespace filters still apply.
      </Help>
      <MemberSelect
        {...props}
        member="explorerNameDisplay"
        id="explorer-name-display"
        label="Explorer collection and view names"
        helpId="explorer-name-display-note"
        fallback="wrap"
        choices={[
          { value: 'wrap', text: 'Wrap onto multiple lines' },
          { value: 'truncate', text: 'Truncate with ellipsis' },
        ]}
      >
        <Help id="explorer-name-display-note">
          Truncated names stay on one line. Hover over a collection or view name to see its full name.
        </Help>
      </MemberSelect>
    </>
  );
}
