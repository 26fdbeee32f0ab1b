// The colour marker shown beside a connection's name.
import { Show, type JSX } from 'solid-js';
import { normalizeConnectionColor } from './connectionColors';

export function ConnectionColorDot(props: { color: unknown; title?: string }): JSX.Element {
  const color = () => normalizeConnectionColor(props.color);
  return (
    <Show when={color()}>
      {(value) => (
        <span
          class="connection-color-dot"
          aria-hidden="true"
          style={{ '--connection-color': value() }}
          title={props.title ?? `Connection colour ${value()}`}
        />
      )}
    </Show>
  );
}
