// Dialogs, menus and notifications render into containers of their own at the
// end of the document body, outside the main frame, so that a layer opened
// later lies above the earlier ones.
import { onCleanup } from 'solid-js';

/** Appends an empty container to the body; it is removed with the calling owner. */
export function createLayer(): HTMLDivElement {
  const container = document.createElement('div');
  document.body.appendChild(container);
  onCleanup(() => container.remove());
  return container;
}
