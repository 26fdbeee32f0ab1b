// The appearance panel: the theme, text size and spacing.
import { For, Show, type JSX } from 'solid-js';
import { SelectControl } from '../kit/SelectControl';
import type { ThemeController, ThemeRecord } from '../theme/ThemeController';
import { Checkbox, Help, type PanelProps, Slider, MemberSelect, Field } from './settingsControls';

export const missingThemeText = (id: string) =>
  `The saved theme “${id}” is unavailable. Default is active until it is restored or you choose another theme.`;

export function AppearancePanel(props: PanelProps & { themes?: ThemeController }): JSX.Element {
  return (
    <>
      <Show when={props.themes}>{(themes) => <ThemeBlock themes={themes()} set={props.set} settings={props.settings} />}</Show>
      <Slider
        id="ui-font-size"
        label="UI font size"
        unit=" px"
        min={12}
        max={18}
        value={props.settings().uiFontSize}
        onValue={(value) => props.set('uiFontSize', value)}
      />
      <Slider
        id="result-font-size"
        label="Result font size"
        unit=" px"
        min={11}
        max={18}
        value={props.settings().resultFontSize}
        onValue={(value) => props.set('resultFontSize', value)}
      />
      <MemberSelect
        {...props}
        member="rowDensity"
        id="row-density"
        label="Row density"
        choices={[
          { value: 'comfortable', text: 'Comfortable' },
          { value: 'compact', text: 'Compact' },
        ]}
      />
      <Checkbox
        label="Show BSON type badges"
        checked={props.settings().showBsonTypes}
        onToggle={(checked) => props.set('showBsonTypes', checked)}
      />
    </>
  );
}

export function ThemeBlock(props: PanelProps & { themes: ThemeController }): JSX.Element {
  const bundled = () => props.themes.themes().filter((theme) => !theme.custom);
  const custom = () => props.themes.themes().filter((theme) => theme.custom);
  const option = (theme: ThemeRecord) => (
    <option value={theme.id} selected={theme.id === props.themes.selected().id}>
      {theme.name}
    </option>
  );
  return (
    <>
      <Field for="appearance-theme" label="Theme">
        <SelectControl id="appearance-theme" onChange={(event) => props.set('theme', event.currentTarget.value)}>
          <optgroup label="Bundled">
            <For each={bundled()}>{option}</For>
          </optgroup>
          <Show when={custom().length > 0}>
            <optgroup label="Custom">
              <For each={custom()}>{option}</For>
            </optgroup>
          </Show>
        </SelectControl>
      </Field>
      <Show when={props.themes.native} fallback={<Help>Custom theme files are available in the desktop app.</Help>}>
        <div class="settings-actions">
          <button type="button" class="secondary-action" onClick={() => props.themes.openFolder()}>
            Open themes folder
          </button>
          <button type="button" class="secondary-action" disabled={props.themes.loading()} onClick={() => props.themes.reload()}>
            {props.themes.loading() ? 'Loading themes…' : 'Reload themes'}
          </button>
        </div>
        <Help>
          Add JSON theme files to the themes folder, then reload. Missing colours inherit from the theme's dark or light base.
        </Help>
        <Show when={props.themes.directory()}>
          <p class="theme-directory">
            <code>{props.themes.directory()}</code>
          </p>
        </Show>
      </Show>
      <Show when={props.themes.missing()}>
        <p class="connection-error" role="status">
          {missingThemeText(props.settings().theme ?? '')}
        </p>
      </Show>
      <For each={props.themes.errors()}>
        {(text) => (
          <p class="connection-error" role="status">
            {text}
          </p>
        )}
      </For>
    </>
  );
}
