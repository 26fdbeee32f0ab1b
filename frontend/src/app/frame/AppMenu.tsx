// The application menu: the header's button and the menu it opens under the
// button's right edge, which the frame places after the header. A click opens
// or closes it, and so does ArrowDown on the button.
import { Show, createSignal, type JSX } from 'solid-js';
import { ContextMenu, type MenuAnchor, type MenuEntry } from '../kit/ContextMenu';

export function createAppMenu(entries: () => MenuEntry[]): { Button: () => JSX.Element; Menu: () => JSX.Element } {
  const [anchor, setAnchor] = createSignal<MenuAnchor>();
  const open = (button: HTMLElement) => {
    const box = button.getBoundingClientRect();
    setAnchor({ trigger: button, x: box.right, y: box.bottom + 6 });
  };
  const Button = () => (
    <button
      type="button"
      class="secondary-action app-menu-toggle"
      aria-label="Application menu"
      title="Application menu"
      aria-haspopup="menu"
      aria-expanded={anchor() ? 'true' : 'false'}
      // The menu closes on presses outside it; this press toggles it instead.
      onPointerDown={(event) => event.stopPropagation()}
      onClick={(event) => (anchor() ? setAnchor(undefined) : open(event.currentTarget))}
      onKeyDown={(event) => {
        if (event.key === 'ArrowDown' && !anchor()) {
          event.preventDefault();
          open(event.currentTarget);
        }
      }}
    >
      <svg viewBox="0 0 24 24" aria-hidden="true">
        <path d="M4 7h16 M4 12h16 M4 17h16" />
      </svg>
    </button>
  );
  const Menu = () => (
    <Show when={anchor()} keyed>
      {(at) => <ContextMenu anchor={at} label="Application menu" actions={entries()} onClose={() => setAnchor(undefined)} />}
    </Show>
  );
  return { Button, Menu };
}
