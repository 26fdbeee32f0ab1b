// The controls the settings panels are built from: each is bound to one
// member of the settings and stores a change the moment it is made.
import { For, type JSX } from 'solid-js';
import { SelectControl } from '../kit/SelectControl';
import type { UserSettings } from './UserSettings';

export interface Choice {
  value: string;
  text: string;
}

/** A select whose options carry the selection themselves (a value set before the options exist would be lost). */
export function ChoiceSelect(props: {
  id: string;
  choices: readonly Choice[];
  value: string;
  describedBy?: string;
  onChoose: (value: string) => void;
}): JSX.Element {
  return (
    <SelectControl id={props.id} aria-describedby={props.describedBy} onChange={(event) => props.onChoose(event.currentTarget.value)}>
      <For each={props.choices}>
        {(choice) => (
          <option value={choice.value} selected={choice.value === props.value}>
            {choice.text}
          </option>
        )}
      </For>
    </SelectControl>
  );
}

export function Checkbox(props: {
  id?: string;
  label: string;
  checked: boolean;
  disabled?: boolean;
  accessibleName?: string;
  describedBy?: string;
  onToggle: (checked: boolean) => void;
}): JSX.Element {
  return (
    <label class="settings-checkbox">
      <input
        type="checkbox"
        id={props.id}
        checked={props.checked}
        disabled={props.disabled}
        aria-label={props.accessibleName}
        aria-describedby={props.describedBy}
        onChange={(event) => props.onToggle(event.currentTarget.checked)}
      />
      <span>{props.label}</span>
    </label>
  );
}

export function Help(props: { id?: string; children: JSX.Element }): JSX.Element {
  return (
    <p class="settings-help muted" id={props.id}>
      {props.children}
    </p>
  );
}

export interface PanelProps {
  settings: () => UserSettings;
  set: <K extends keyof UserSettings>(member: K, value: UserSettings[K]) => void;
}

export function Slider(props: {
  id: string;
  label: string;
  unit: string;
  min: number;
  max: number;
  value: number;
  onValue: (value: number) => void;
}): JSX.Element {
  return (
    <div class="settings-field">
      <label for={props.id}>
        {props.label} <output for={props.id}>{`${props.value}${props.unit}`}</output>
      </label>
      <input
        type="range"
        id={props.id}
        min={props.min}
        max={props.max}
        step={1}
        value={props.value}
        onInput={(event) => props.onValue(Number(event.currentTarget.value))}
      />
    </div>
  );
}

export type TextChoiceMember =
  | 'rowDensity'
  | 'legacyUuidRepresentation'
  | 'valueQuotes'
  | 'propertyOrder'
  | 'dateFormat'
  | 'explorerSingleClick'
  | 'explorerDoubleClick'
  | 'explorerNameDisplay'
  | 'toastPosition';

/** A select bound to one member of the settings, showing `fallback` while the member is absent. */
export function MemberSelect(
  props: PanelProps & {
    member: TextChoiceMember;
    id: string;
    label: string;
    choices: readonly Choice[];
    fallback?: string;
    helpId?: string;
    children?: JSX.Element;
  },
): JSX.Element {
  return (
    <Field for={props.id} label={props.label}>
      <ChoiceSelect
        id={props.id}
        describedBy={props.helpId}
        choices={props.choices}
        value={props.settings()[props.member] ?? props.fallback ?? ''}
        onChoose={(value) => props.set(props.member, value as never)}
      />
      {props.children}
    </Field>
  );
}

export function Field(props: { for?: string; label: string; children: JSX.Element }): JSX.Element {
  return (
    <div class="settings-field">
      <label for={props.for}>{props.label}</label>
      {props.children}
    </div>
  );
}
