// The updates panel: when and where the program looks for a new version.
import type { JSX } from 'solid-js';
import { Checkbox, Help, type PanelProps } from './settingsControls';

/** The host the update check asks, taken from the program's build configuration. */
export const UPDATE_SERVICE_HOST = __VELNOR_UPDATE_HOST__;

export function UpdatesPanel(props: PanelProps): JSX.Element {
  return (
    <>
      <Checkbox
        label="Check for updates automatically"
        checked={props.settings().checkForUpdates !== false}
        describedBy="updates-help"
        onToggle={(checked) => props.set('checkForUpdates', checked)}
      />
      <Help id="updates-help">
        {`Velnor asks ${UPDATE_SERVICE_HOST} for a newer version 10 seconds after it starts and every 6 hours, sending only its version, operating system and architecture. Updates are installed only when you choose Install and restart, from the version in the status bar.`}
      </Help>
    </>
  );
}
