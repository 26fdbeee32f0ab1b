// The notifications panel: where notifications appear and how long they stay.
import type { JSX } from 'solid-js';
import { defaultToastDurationSeconds, defaultToastPosition, toastPositions } from './UserSettings';
import { Help, type PanelProps, Slider, MemberSelect } from './settingsControls';

export const toastPositionText = (position: string) => {
  const spaced = position.replace('-', ' ');
  return spaced.charAt(0).toUpperCase() + spaced.slice(1);
};

export function NotificationsPanel(props: PanelProps): JSX.Element {
  return (
    <>
      <Slider
        id="toast-duration"
        label="Vanish timeout"
        unit=" seconds"
        min={1}
        max={60}
        value={props.settings().toastDurationSeconds ?? defaultToastDurationSeconds}
        onValue={(value) => props.set('toastDurationSeconds', value)}
      />
      <MemberSelect
        {...props}
        member="toastPosition"
        id="toast-position"
        label="Toast position"
        fallback={defaultToastPosition}
        choices={toastPositions.map((value) => ({ value, text: toastPositionText(value) }))}
      />
      <Help>
        The countdown bar empties as the timeout runs down. Hover or focus pauses it; notifications fade out when dismissed. Timeout
        changes apply to new notifications; position changes apply immediately.
      </Help>
    </>
  );
}
