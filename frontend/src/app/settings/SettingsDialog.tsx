// The preferences window opened from the application menu. Every control
// stores its change the moment it is made; closing saves nothing. So far it
// offers the colour theme and the reset of the display preferences.
import { For, Show, onMount, type JSX } from 'solid-js';
import { ModalDialog } from '../kit/ModalDialog';
import { SelectControl } from '../kit/SelectControl';
import type { ThemeController, ThemeRecord } from '../theme/ThemeController';
import type { UserSettingsStore } from './UserSettings';
import './settings.css';

export interface SettingsDialogProps {
  model: UserSettingsStore;
  themes: ThemeController;
  onClose: () => void;
}

export function SettingsDialog(props: SettingsDialogProps): JSX.Element {
  const bundled = () => props.themes.themes().filter((theme) => !theme.custom);
  const custom = () => props.themes.themes().filter((theme) => theme.custom);

  // Marked on the option itself: a value set on the select before its options
  // exist would leave the first option shown.
  const option = (theme: ThemeRecord) => (
    <option value={theme.id} selected={theme.id === props.themes.selected().id}>
      {theme.name}
    </option>
  );

  onMount(() => props.themes.reload());

  return (
    <ModalDialog title="Settings" class="settings-dialog" onClose={props.onClose}>
      <p id="display-settings-help">Changes apply immediately and are saved on this device.</p>
      <Show when={props.model.error()}>
        <p class="connection-error" role="alert">
          {props.model.error()}
        </p>
      </Show>
      <div class="settings-field">
        <label for="appearance-theme">Theme</label>
        <SelectControl
          id="appearance-theme"
          onChange={(event) => props.model.update({ ...props.model.settings(), theme: event.currentTarget.value })}
        >
          <optgroup label="Bundled">
            <For each={bundled()}>{(theme) => option(theme)}</For>
          </optgroup>
          <Show when={custom().length > 0}>
            <optgroup label="Custom">
              <For each={custom()}>{(theme) => option(theme)}</For>
            </optgroup>
          </Show>
        </SelectControl>
      </div>
      <Show when={props.themes.missing()}>
        <p class="connection-error" role="status">
          {`The saved theme “${props.model.settings().theme ?? ''}” is unavailable. Default is active until it is restored or you choose another theme.`}
        </p>
      </Show>
      <For each={props.themes.errors()}>
        {(text) => (
          <p class="connection-error" role="status">
            {text}
          </p>
        )}
      </For>
      <p id="settings-reset-help" class="muted">
        Reset restores display, query, notification and update preferences. Workspace state, immediate-save
        behaviour and all tool paths are kept.
      </p>
      <div class="connection-actions dialog-actions">
        <button type="button" class="secondary-action" onClick={() => props.onClose()}>
          Close
        </button>
        <button
          type="button"
          class="secondary-action settings-reset"
          aria-describedby="settings-reset-help"
          onClick={() => props.model.reset()}
        >
          Reset display defaults
        </button>
      </div>
    </ModalDialog>
  );
}
