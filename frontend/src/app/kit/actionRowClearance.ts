// A dialog's action row sticks to the bottom edge of its scrolling box and is
// drawn over the content. Its height is not fixed: the answer to the last
// change stands in it above the buttons, several lines of it at times. So the
// box measures the row: its scroll padding (which decides where the browser
// scrolls a control that takes the focus) follows the row's height, and when
// the row grows over the control that has the focus, the box scrolls that
// control clear of it again.
import { isRendered } from './focus';

/** Space kept between a focused control and the top of the action row. */
export const ACTION_ROW_GAP_PX = 12;
/** The custom property holding the measured height of the box's action row. */
export const ACTION_ROW_HEIGHT_PROPERTY = '--dialog-action-row-height';

const ROW_SELECTOR = '.dialog-actions';

/** Whether `row` scrolls with `box` itself, not inside a scrolling part of the dialog. */
function scrollsWithBox(row: HTMLElement, box: HTMLElement): boolean {
  const view = box.ownerDocument.defaultView;
  for (let node = row.parentElement; node && node !== box; node = node.parentElement) {
    const overflow = view?.getComputedStyle(node).overflowY;
    if (overflow === 'auto' || overflow === 'scroll') return false;
  }
  return true;
}

/** The rows of `box` that stick to its bottom edge, as they are drawn now. */
function stickyRows(box: HTMLElement): HTMLElement[] {
  const view = box.ownerDocument.defaultView;
  return Array.from(box.querySelectorAll<HTMLElement>(ROW_SELECTOR)).filter(
    (row) => view?.getComputedStyle(row).position === 'sticky' && isRendered(row) && scrollsWithBox(row, box),
  );
}

/**
 * Scrolls `box` so that its focused control stands above `rowTop` (a
 * viewport coordinate), when the control fits above the row at all. A control
 * taller than that room (an editor) is left where the user has it.
 */
function scrollClear(box: HTMLElement, rowTop: number): void {
  const active = box.ownerDocument.activeElement;
  if (!(active instanceof HTMLElement) || active === box || !box.contains(active)) return;
  if (active.closest(ROW_SELECTOR)) return;
  const shown = active.getBoundingClientRect();
  const top = box.getBoundingClientRect().top + box.clientTop;
  if (shown.height + ACTION_ROW_GAP_PX > rowTop - top) return;
  const under = shown.bottom + ACTION_ROW_GAP_PX - rowTop;
  if (under > 0) box.scrollTop += Math.ceil(under);
}

/**
 * Keeps the focused control of `box` clear of its sticky action row for as
 * long as the box lives; the returned operation stops it.
 */
export function keepClearOfActionRow(box: HTMLElement): () => void {
  let rows: HTMLElement[] = [];
  let frame: number | undefined;

  const place = () => {
    if (rows.length === 0) {
      box.style.removeProperty(ACTION_ROW_HEIGHT_PROPERTY);
      return;
    }
    // The row drawn lowest is the one standing on the box's bottom edge.
    const shown = rows.map((row) => row.getBoundingClientRect()).reduce((low, rect) => (rect.bottom > low.bottom ? rect : low));
    box.style.setProperty(ACTION_ROW_HEIGHT_PROPERTY, `${Math.ceil(shown.height)}px`);
    scrollClear(box, shown.top);
  };

  const sizes = new ResizeObserver(() => refresh());
  const collect = () => {
    const found = stickyRows(box);
    for (const row of rows) if (!found.includes(row)) sizes.unobserve(row);
    for (const row of found) if (!rows.includes(row)) sizes.observe(row);
    rows = found;
  };
  const refresh = () => {
    collect();
    place();
  };

  // Rows come and go with the dialog's state; the lines an editor adds on
  // every key are passed over without a look at the layout.
  const holdsRow = (node: Node) =>
    node instanceof Element && (node.matches(ROW_SELECTOR) || node.querySelector(ROW_SELECTOR) !== null);
  const changes = new MutationObserver((records) => {
    if (records.some((record) => [...record.addedNodes, ...record.removedNodes].some(holdsRow))) refresh();
  });
  changes.observe(box, { subtree: true, childList: true });
  // The box itself changes size with the window (a row becomes sticky or
  // stops being so) and a control moved into focus by a script may lie
  // under the row: both are looked at once drawn.
  sizes.observe(box);
  const onFocus = () => {
    if (frame !== undefined) cancelAnimationFrame(frame);
    frame = requestAnimationFrame(() => {
      frame = undefined;
      refresh();
    });
  };
  box.addEventListener('focusin', onFocus);
  refresh();

  return () => {
    changes.disconnect();
    sizes.disconnect();
    box.removeEventListener('focusin', onFocus);
    if (frame !== undefined) cancelAnimationFrame(frame);
  };
}
