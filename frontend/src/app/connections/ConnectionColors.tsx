// The picker of the connection form; the colour marker shown beside a
// connection's name is the kit's.
import { For, type JSX } from 'solid-js';
import { ConnectionColorDot } from '../kit/ConnectionColorDot';
import { connectionColorPresets, defaultCustomColor } from '../kit/connectionColors';

export { ConnectionColorDot };

export interface ConnectionColorPickerProps {
  value: string | null;
  onChange: (color: string | null) => void;
  disabled?: boolean;
}

export function ConnectionColorPicker(props: ConnectionColorPickerProps): JSX.Element {
  const selectedLabel = () => connectionColorPresets.find((preset) => preset.value === props.value)?.name || props.value || 'None';
  return (
    <fieldset class="connection-color-picker" disabled={props.disabled}>
      <legend>Connection colour</legend>
      <div class="connection-color-options">
        <button
          type="button"
          class="secondary-action"
          aria-pressed={!props.value ? 'true' : 'false'}
          onClick={() => props.onChange(null)}
        >
          None
        </button>
        <For each={connectionColorPresets}>
          {(preset) => (
            <button
              type="button"
              class="secondary-action"
              aria-label={`${preset.name} connection colour`}
              title={`${preset.name} (${preset.value})`}
              aria-pressed={props.value === preset.value ? 'true' : 'false'}
              onClick={() => props.onChange(preset.value)}
            >
              <ConnectionColorDot color={preset.value} />
              {preset.name}
            </button>
          )}
        </For>
        <label class="connection-color-custom">
          Custom
          <input
            type="color"
            aria-label="Custom connection colour"
            value={props.value ?? defaultCustomColor}
            onInput={(event) => props.onChange(event.currentTarget.value)}
          />
        </label>
      </div>
      <p class="muted">
        {`Selected: ${selectedLabel()}. This is a visual label; it does not change database permissions or write protection.`}
      </p>
    </fieldset>
  );
}
