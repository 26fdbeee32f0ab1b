// A dialog's action row sticks to the bottom edge of its scrolling box and is
// drawn over the content. Its height is not fixed: the answer to the last
// change stands in it above the buttons, several lines of it at times. So the
// box measures the row: its scroll padding (which decides where the browser
// scrolls a control that takes the focus) follows the row's height, and the
// box scrolls again whenever the row, the box or the focus changes, so that
// - the focused control stands whole between the box's top edge and the row,
//   with its label: the browser brings only the control itself into view, and
//   a field reached by Tab from below stops with its label cut off above;
// - a control the dialog cannot be left without (an acknowledgement that
//   unlocks Close, marked with REQUIRED_CONTROL_ATTRIBUTE) stands above the
//   row too, as far as that keeps the focused control in view: the row grows
//   with the answer that brought the box, and the focus may be elsewhere.
// A user's own scrolling is left alone: nothing here runs on a scroll.
// A dialog that draws a frame of its own and scrolls a part of it (the
// settings' content area) keeps that part clear the same way; its bottom edge
// stands where a row would.
import { isRendered } from './focus';

/** Space kept between a control and the top of the action row, and the box's top edge. */
export const ACTION_ROW_GAP_PX = 12;
/** The custom property holding the measured height of the box's action row. */
export const ACTION_ROW_HEIGHT_PROPERTY = '--dialog-action-row-height';
/** Marks the control (or its label) that the user must be able to reach to leave the dialog. */
export const REQUIRED_CONTROL_ATTRIBUTE = 'data-dialog-required';

const ROW_SELECTOR = '.dialog-actions';
// The ends of a press: a drag ends it with a cancel, and mouseup covers an engine that sends no pointerup.
const RELEASES = ['pointerup', 'pointercancel', 'mouseup'] as const;
const REQUIRED_SELECTOR = `[${REQUIRED_CONTROL_ATTRIBUTE}]`;

/** A vertical extent in the viewport's coordinates. */
export interface Span {
  top: number;
  bottom: number;
}

/** What the box shows: its content's top edge and the top of its action row (its bottom edge without a row). */
export interface ScrollView {
  top: number;
  rowTop: number;
}

/** The focused control: alone, and together with its label. */
export interface FocusedSpans {
  control: Span;
  labelled: Span;
}

/** The scroll offsets (added to scrollTop) at which `span` stands clear of both edges, when it fits at all. */
function clearRange(view: ScrollView, span: Span, gap: number): [number, number] | undefined {
  const low = span.bottom - (view.rowTop - gap);
  const high = span.top - (view.top + gap);
  return low <= high ? [low, high] : undefined;
}

const nearestTo = (value: number, [low, high]: [number, number]) => Math.min(Math.max(value, low), high);

/**
 * How far the box must scroll (a change of scrollTop; 0 leaves it) so that
 * the focused control stands clear of the edges with its label, or alone when
 * the two do not fit together, and the required control stands clear too as
 * far as the focused one stays so. A focused control too tall for the room
 * (an editor) is left where the user has it, and nothing moves it then.
 */
export function clearanceScroll(
  view: ScrollView,
  focused: FocusedSpans | undefined,
  required: Span | undefined,
  gap = ACTION_ROW_GAP_PX,
): number {
  let range: [number, number] = [-Infinity, Infinity];
  if (focused) {
    const found = clearRange(view, focused.labelled, gap) ?? clearRange(view, focused.control, gap);
    if (!found) return 0;
    range = found;
  }
  if (required) {
    const wanted = clearRange(view, required, gap);
    if (wanted) {
      const low = Math.max(range[0], wanted[0]);
      const high = Math.min(range[1], wanted[1]);
      // Where both cannot be had, as near to the required control as the focused one allows.
      range = low <= high ? [low, high] : [nearestTo(wanted[0], range), nearestTo(wanted[0], range)];
    }
  }
  const move = nearestTo(0, range);
  return move > 0 ? Math.ceil(move) : Math.floor(move);
}

const spanOf = (elements: Element[]): Span => {
  const rects = elements.map((element) => element.getBoundingClientRect());
  return { top: Math.min(...rects.map((rect) => rect.top)), bottom: Math.max(...rects.map((rect) => rect.bottom)) };
};

/** The elements that name `control` on the screen: its rendered labels, whether they wrap it or point at it. */
export function labelsOf(control: Element): HTMLElement[] {
  const labels =
    'labels' in control && control.labels instanceof NodeList ? Array.from(control.labels as NodeListOf<HTMLElement>) : [];
  return labels.filter(isRendered);
}

const scrollsItself = (element: HTMLElement) => /auto|scroll/.test(getComputedStyle(element).overflowY);

/** Whether `row` scrolls with `box` itself, not inside a scrolling part of the dialog. */
function scrollsWithBox(row: HTMLElement, box: HTMLElement): boolean {
  for (let node = row.parentElement; node && node !== box; node = node.parentElement) if (scrollsItself(node)) return false;
  return true;
}

/** The rows of `box` that stick to its bottom edge, as they are drawn now. */
function stickyRows(box: HTMLElement): HTMLElement[] {
  const view = box.ownerDocument.defaultView;
  return Array.from(box.querySelectorAll<HTMLElement>(ROW_SELECTOR)).filter(
    (row) => view?.getComputedStyle(row).position === 'sticky' && isRendered(row) && scrollsWithBox(row, box),
  );
}

/** The focused control of `box` outside its action row, with its label. */
function focusedSpans(box: HTMLElement): FocusedSpans | undefined {
  const active = box.ownerDocument.activeElement;
  if (!(active instanceof HTMLElement) || active === box || !box.contains(active)) return undefined;
  if (active.closest(ROW_SELECTOR)) return undefined;
  return { control: spanOf([active]), labelled: spanOf([active, ...labelsOf(active)]) };
}

/** Whether a press on `target` fell on the focused control of `box` or on a label of it. */
function pressesFocusedControl(box: HTMLElement, target: EventTarget | null): boolean {
  const active = box.ownerDocument.activeElement;
  if (!(target instanceof Node) || !(active instanceof HTMLElement) || active === box || !box.contains(active)) return false;
  return active.contains(target) || labelsOf(active).some((label) => label.contains(target));
}

/** The required controls of `box` as drawn now, together. */
function requiredSpan(box: HTMLElement): Span | undefined {
  const found = Array.from(box.querySelectorAll(REQUIRED_SELECTOR)).filter(
    (element) => isRendered(element) && !element.closest(ROW_SELECTOR),
  );
  return found.length > 0 ? spanOf(found) : undefined;
}

/**
 * Keeps the focused control of `box`, with its label, and its required
 * control clear of its sticky action row for as long as the box lives; the
 * returned operation stops it. `box` is the element that scrolls: a dialog's
 * box, or the part of a dialog that scrolls inside a fixed frame. While it
 * does not scroll (a style for another window size lets its dialog scroll
 * instead) it is left alone.
 */
export function keepClearOfActionRow(box: HTMLElement): () => void {
  let rows: HTMLElement[] = [];
  let frame: number | undefined;

  const place = () => {
    const frameRect = box.getBoundingClientRect();
    const top = frameRect.top + box.clientTop;
    let rowTop = top + box.clientHeight;
    if (rows.length === 0) {
      box.style.removeProperty(ACTION_ROW_HEIGHT_PROPERTY);
    } else {
      // The row drawn lowest is the one standing on the box's bottom edge.
      const shown = rows.map((row) => row.getBoundingClientRect()).reduce((low, rect) => (rect.bottom > low.bottom ? rect : low));
      box.style.setProperty(ACTION_ROW_HEIGHT_PROPERTY, `${Math.ceil(shown.height)}px`);
      rowTop = shown.top;
    }
    if (!scrollsItself(box)) return;
    const move = clearanceScroll({ top, rowTop }, focusedSpans(box), requiredSpan(box));
    if (move !== 0) box.scrollTop += move;
  };

  const sizes = new ResizeObserver(() => refresh());
  const collect = () => {
    const found = stickyRows(box);
    for (const row of rows) if (!found.includes(row)) sizes.unobserve(row);
    for (const row of found) if (!rows.includes(row)) sizes.observe(row);
    rows = found;
  };
  // A press focuses its control before the button is let go: the box moving
  // in between would take the control from under the pointer and the click
  // with it, so whatever asks for a look during a press waits for its end.
  // A press on the control that already has the focus (a box the user
  // scrolled half under the row) changes no focus, and is looked at on its
  // release too; a press elsewhere that keeps the focus (on the box's scroll
  // bar) is the user's own scrolling, and is not.
  let pressed = false;
  let waiting = false;
  let pressedOn: EventTarget | null = null;
  const refresh = () => {
    if (pressed) {
      waiting = true;
      return;
    }
    if (!isRendered(box)) return;
    collect();
    place();
  };

  // Rows and required controls come and go with the dialog's state; the
  // lines an editor adds on every key are passed over without a look at the
  // layout.
  const SELECTOR = `${ROW_SELECTOR}, ${REQUIRED_SELECTOR}`;
  const matters = (node: Node) => node instanceof Element && (node.matches(SELECTOR) || node.querySelector(SELECTOR) !== null);
  const changes = new MutationObserver((records) => {
    if (records.some((record) => [...record.addedNodes, ...record.removedNodes].some(matters))) refresh();
  });
  changes.observe(box, { subtree: true, childList: true });
  // The box itself changes size with the window (a row becomes sticky or
  // stops being so, a field no longer fits) and a control that takes the
  // focus, by a key or a script, was brought into view by the browser without
  // its label: both are looked at once drawn.
  sizes.observe(box);
  const onFocus = () => {
    if (frame !== undefined) cancelAnimationFrame(frame);
    frame = requestAnimationFrame(() => {
      frame = undefined;
      refresh();
    });
  };
  const onPress = (event: PointerEvent) => {
    pressed = true;
    pressedOn = event.target;
  };
  const onRelease = () => {
    pressed = false;
    const onFocused = pressesFocusedControl(box, pressedOn);
    pressedOn = null;
    if (!waiting && !onFocused) return;
    waiting = false;
    // Once the click that follows the release has gone to its control.
    onFocus();
  };
  const view = box.ownerDocument;
  box.addEventListener('focusin', onFocus);
  box.addEventListener('pointerdown', onPress);
  for (const ending of RELEASES) view.addEventListener(ending, onRelease, true);
  refresh();

  return () => {
    changes.disconnect();
    sizes.disconnect();
    box.removeEventListener('focusin', onFocus);
    box.removeEventListener('pointerdown', onPress);
    for (const ending of RELEASES) view.removeEventListener(ending, onRelease, true);
    if (frame !== undefined) cancelAnimationFrame(frame);
  };
}
