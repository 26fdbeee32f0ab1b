// A colour field that needs no platform colour dialog: a preview, the hex text
// and eight preset swatches. Only a complete "#rrggbb" reaches the owner; any
// other text stays in the field, marked invalid, while the stored colour stays.
import { For, Show, createEffect, createSignal, on, type JSX } from 'solid-js';

export const hexColorPresets = ['#b7e9cf', '#7eecb1', '#a6bce4', '#c4a7e7', '#ffb1ad', '#f2cc8f', '#e8eaed', '#8993a3'] as const;

export const HEX_COLOR_ERROR_TEXT = 'Enter a colour as #RRGGBB (six hex digits).';

const hexColor = /^#[0-9a-fA-F]{6}$/;

export interface HexColorEditorProps {
  id: string;
  label: string;
  value: string;
  disabled?: boolean;
  onChange: (color: string) => void;
}

export function HexColorEditor(props: HexColorEditorProps): JSX.Element {
  // eslint-disable-next-line solid/reactivity -- the starting text only; the effect below follows later values
  const [entry, setEntry] = createSignal(props.value);
  createEffect(on([() => props.value, () => props.disabled], () => setEntry(props.value), { defer: true }));
  const valid = () => hexColor.test(entry());
  const errorId = () => `${props.id}-error`;

  const take = (text: string) => {
    if (props.disabled) return;
    setEntry(text);
    if (hexColor.test(text)) props.onChange(text.toLowerCase());
  };

  return (
    <div class="hex-color-editor">
      <div class="hex-color-field">
        <span
          class="hex-color-preview"
          role="img"
          aria-label={`${props.label}: ${props.value}`}
          style={{ 'background-color': props.value }}
        />
        <input
          id={props.id}
          type="text"
          spellcheck={false}
          autocomplete="off"
          value={entry()}
          disabled={props.disabled}
          aria-invalid={valid() ? undefined : 'true'}
          aria-describedby={valid() ? undefined : errorId()}
          onInput={(event) => {
            if (props.disabled) {
              event.currentTarget.value = entry();
              return;
            }
            take(event.currentTarget.value);
          }}
        />
      </div>
      <Show when={!valid()}>
        <p class="hex-color-error" id={errorId()} role="alert">
          {HEX_COLOR_ERROR_TEXT}
        </p>
      </Show>
      <div class="hex-color-presets" role="group" aria-label={`${props.label} presets`}>
        <For each={hexColorPresets}>
          {(color) => (
            <button
              type="button"
              class="hex-color-swatch"
              style={{ 'background-color': color }}
              title={color}
              aria-label={`Set ${props.label} to ${color}`}
              aria-pressed={props.value.toLowerCase() === color ? 'true' : 'false'}
              disabled={props.disabled}
              onClick={() => take(color)}
            />
          )}
        </For>
      </div>
    </div>
  );
}
