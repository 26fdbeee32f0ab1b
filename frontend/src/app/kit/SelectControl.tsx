// A styled select: the wrapper draws the theme's arrow beside the native
// control, which keeps all of its own behaviour.
import { For, splitProps, type JSX } from 'solid-js';
import './kit.css';

export function SelectControl(props: JSX.SelectHTMLAttributes<HTMLSelectElement>): JSX.Element {
  const [local, rest] = splitProps(props, ['children']);
  return (
    <span class="select-control">
      <select {...rest}>{local.children}</select>
    </span>
  );
}

export interface StateSelectProps extends Omit<JSX.SelectHTMLAttributes<HTMLSelectElement>, 'children' | 'onChange' | 'value'> {
  /** The value the state holds; the list always shows it, whatever was picked. */
  value: string;
  onPick: (value: string) => void;
  /** The options, given the value shown. */
  children: (shown: string) => JSX.Element;
}

/**
 * A select whose shown value follows the caller's state, not the pick.
 * WebKit fires `change` on a drop-down list only for an index other than the
 * one it last reported, whatever scripts set since; the list is therefore a
 * fresh element for every value it shows.
 */
export function StateSelect(props: StateSelectProps): JSX.Element {
  const [local, rest] = splitProps(props, ['value', 'onPick', 'children']);
  return (
    <For each={[local.value]}>
      {(shown) => (
        <SelectControl
          {...rest}
          onChange={(event) => {
            const picked = event.currentTarget.value;
            event.currentTarget.value = shown;
            local.onPick(picked);
          }}
        >
          {local.children(shown)}
        </SelectControl>
      )}
    </For>
  );
}
