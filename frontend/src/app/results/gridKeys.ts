// The grid's keys: a row moves the focus between rows, opens and closes its
// document, edits it or its cell's value, and opens its menu; ArrowDown and
// ArrowUp on a tree line go on to the next or previous row or line.
import { contextMenuAnchor, type MenuAnchor } from '../kit/ContextMenu';
import { keyName } from '../kit/focus';
import { ESTIMATED_ROW_HEIGHT } from './gridLayout';
import type { GridEditing } from './GridEditControls';
import type { GridView } from './gridView';

export function createGridKeys(
  props: { editing?: GridEditing },
  view: GridView,
  openMenu: (anchor: MenuAnchor, index: number) => void,
  /** The inline-edit starter of a drawn cell: tells whether it started one. */
  cellStarter: (cell: Element) => (() => boolean) | undefined,
) {
  const rowKeys = (event: KeyboardEvent, index: number) => {
    const onCell = (event.target as Element).parentElement === event.currentTarget;
    if (event.target !== event.currentTarget && !onCell) return;
    if (event.target === event.currentTarget) {
      // Without editing the row itself has no document menu; its cells do.
      const anchor = props.editing ? contextMenuAnchor(event) : undefined;
      if (anchor) {
        openMenu(anchor, index);
        return;
      }
    }
    if (event.isComposing) return;
    if (event.ctrlKey || event.metaKey || event.altKey) return;
    const documents = view.documents();
    const page = Math.max(1, Math.floor(view.viewport() / ESTIMATED_ROW_HEIGHT) - 1);
    const last = documents.length - 1;
    const target: Record<string, number> = {
      ArrowDown: Math.min(last, index + 1),
      ArrowUp: Math.max(0, index - 1),
      Home: 0,
      End: last,
      PageDown: Math.min(last, index + page),
      PageUp: Math.max(0, index - page),
    };
    const key = keyName(event);
    const open = view.isOpen(view.keys()[index]);
    if (key in target) {
      event.preventDefault();
      view.focusRow(target[key]);
    } else if (key === 'Enter' && onCell) {
      // Enter on a cell edits its value in place, where that is offered.
      if (cellStarter(event.target as Element)?.()) event.preventDefault();
    } else if (key === 'Enter' && props.editing && props.editing.reason(documents[index]) === '') {
      event.preventDefault();
      props.editing.open(documents[index]);
    } else if (key === 'ArrowRight' || key === 'Enter') {
      event.preventDefault();
      if (!open) view.toggle(index, true);
      else if (key === 'ArrowRight') {
        const line = view.rowElement(index)?.parentElement?.querySelector<HTMLElement>('[data-bson-row][tabindex="0"]');
        if (line) view.reveal(line);
      }
    } else if (key === 'ArrowLeft' && open) {
      event.preventDefault();
      view.toggle(index, false);
    }
  };

  // ArrowDown and ArrowUp on a tree line go to the next or previous row or
  // tree line of the table in document order (the tree leaves them to the table).
  const treeLineKeys = (event: KeyboardEvent) => {
    const target = event.target as HTMLElement;
    const key = keyName(event);
    if ((key !== 'ArrowDown' && key !== 'ArrowUp') || event.ctrlKey || event.metaKey || event.altKey || event.shiftKey) return;
    if (event.isComposing || !target.matches('[data-bson-row]')) return;
    const lines = [...view.scroller().querySelectorAll<HTMLElement>('tr.result-row, [data-bson-row]')];
    const next = lines[lines.indexOf(target) + (key === 'ArrowDown' ? 1 : -1)];
    if (!next) return;
    event.preventDefault();
    view.reveal(next);
  };

  return { rowKeys, treeLineKeys };
}
