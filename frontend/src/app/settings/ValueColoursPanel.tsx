// The value colours panel: a colour per BSON type over the theme's own.
import { For, type JSX } from 'solid-js';
import type { ThemeController } from '../theme/ThemeController';
import { bsonTypeLabels, defaultValueColors, pickerBsonTypes, type PickerBsonType } from '../values/bsonTypes';
import { HexColorEditor } from './HexColorEditor';
import type { UserSettingsStore } from './UserSettings';
import { Checkbox } from './settingsControls';

export function ValueColoursPanel(props: { model: UserSettingsStore; themes?: ThemeController }): JSX.Element {
  const themeColour = (type: PickerBsonType) => props.themes?.selected().valueColors[type] ?? defaultValueColors[type];
  return (
    <For each={pickerBsonTypes}>
      {(type) => {
        const label = `${bsonTypeLabels[type]} value colour`;
        const custom = () => props.model.settings().valueColors?.[type];
        return (
          <div class="value-colour-row">
            <label for={`value-colour-${type}`}>{label}</label>
            <Checkbox
              label="Use custom colour"
              accessibleName={`Use custom ${label}`}
              checked={custom() !== undefined}
              onToggle={(checked) => props.model.setValueColor(type, checked ? themeColour(type) : undefined)}
            />
            <HexColorEditor
              id={`value-colour-${type}`}
              label={label}
              value={custom() ?? themeColour(type)}
              disabled={custom() === undefined}
              onChange={(color) => props.model.setValueColor(type, color)}
            />
            <button
              type="button"
              class="secondary-action"
              aria-label={`Reset ${label}`}
              disabled={custom() === undefined}
              onClick={() => props.model.setValueColor(type, undefined)}
            >
              Reset
            </button>
          </div>
        );
      }}
    </For>
  );
}
