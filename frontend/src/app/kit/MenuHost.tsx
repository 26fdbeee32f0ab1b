// The context menu of a place that opens one menu at a time: the place keeps
// what is open (where, under which label, with which entries) and the host
// mounts a fresh menu for each; `shown` may leave entries out before they
// reach the menu.
import { Show, type JSX } from 'solid-js';
import { ContextMenu, type MenuAnchor, type MenuEntry } from './ContextMenu';

export interface OpenMenu {
  anchor: MenuAnchor;
  label: string;
  entries: MenuEntry[];
}

export function MenuHost(props: {
  menu: OpenMenu | undefined;
  shown?: (entries: MenuEntry[]) => MenuEntry[];
  onClose: () => void;
}): JSX.Element {
  return (
    <Show when={props.menu} keyed>
      {(open) => (
        <ContextMenu
          anchor={open.anchor}
          label={open.label}
          actions={props.shown ? props.shown(open.entries) : open.entries}
          onClose={props.onClose}
        />
      )}
    </Show>
  );
}
