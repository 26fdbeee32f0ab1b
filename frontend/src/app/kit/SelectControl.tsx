// A styled select: the wrapper draws the theme's arrow beside the native
// control, which keeps all of its own behaviour.
import { splitProps, type JSX } from 'solid-js';
import './kit.css';

export function SelectControl(props: JSX.SelectHTMLAttributes<HTMLSelectElement>): JSX.Element {
  const [local, rest] = splitProps(props, ['children']);
  return (
    <span class="select-control">
      <select {...rest}>{local.children}</select>
    </span>
  );
}
