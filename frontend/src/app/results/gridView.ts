// Which rows of a result page are drawn and where: the rows' heights as they
// are measured, the rows in view of the scroll position, the open rows, and
// holding the document at the top of the view while the font size changes.
import { createMemo, createSignal, onCleanup, onMount, type Accessor } from 'solid-js';
import { focusInView } from '../kit/focus';
import type { BsonValue } from '../values/bsonValue';
import {
  ESTIMATED_ROW_HEIGHT,
  EXPANDED_EXTRA_HEIGHT,
  FIRST_VIEWPORT_HEIGHT,
  VIRTUAL_THRESHOLD,
  rowOffsets,
  rowsInView,
  type RowRange,
} from './gridLayout';
import { rowKey } from './gridRows';

/** What the view reads of the grid's owner; the maps are the owner's and outlive a redraw. */
export interface GridViewSource {
  documents: readonly BsonValue[];
  expansion: Map<string, boolean>;
  heights: Map<string, number>;
  layoutKey?: string;
  scrollTop?: number;
  onScroll?: (top: number) => void;
  onChanged?: () => void;
}

export interface GridView {
  /** The scrolling element's ref. */
  attach: (element: HTMLDivElement) => void;
  scroller: () => HTMLDivElement;
  documents: Accessor<readonly BsonValue[]>;
  keys: Accessor<string[]>;
  virtual: () => boolean;
  viewport: Accessor<number>;
  range: Accessor<RowRange>;
  /** The indexes of the rows drawn. */
  rows: Accessor<number[]>;
  firstDrawn: Accessor<number>;
  isOpen: (key: string) => boolean;
  toggle: (index: number, open?: boolean) => void;
  /** Records a drawn row's height. */
  measure: (element: HTMLElement, index: number) => void;
  onScroll: () => void;
  rowElement: (index: number) => HTMLElement | null;
  /** Focuses a row, scrolling it in first when it is not drawn. */
  focusRow: (index: number) => void;
  /** Brings a row or tree line into view, clear of the sticky heading. */
  reveal: (element: HTMLElement) => void;
}

export function createGridView(props: GridViewSource): GridView {
  let scroller!: HTMLDivElement;
  // eslint-disable-next-line solid/reactivity -- the scroll position to start from; the grid's own scrolling moves it from there
  const [scrollTop, setScrollTop] = createSignal(props.scrollTop ?? 0);
  const [viewport, setViewport] = createSignal(FIRST_VIEWPORT_HEIGHT);
  const [measured, setMeasured] = createSignal(0);
  const [expanded, setExpanded] = createSignal(0);
  // eslint-disable-next-line solid/reactivity -- the layout key as the grid started; the layout effect compares each new one with it
  let layoutKey = props.layoutKey;

  // The owner's props may be getters that look the run up on every read: the
  // grid reads each once per change. A page may grow in place, so every
  // change of the owner's reaches the readers.
  const documents = createMemo(() => props.documents, undefined, { equals: false });
  const virtual = () => documents().length > VIRTUAL_THRESHOLD;
  const keys = createMemo(() => documents().map(rowKey));
  const isOpen = (key: string) => (expanded(), props.expansion.get(key) === true);
  // A row not measured yet is as tall as the last measured header row (plus
  // the tree's estimate when open), so rows drawn as they scroll in usually
  // match their estimate and move nothing.
  const [rowEstimate, setRowEstimate] = createSignal(ESTIMATED_ROW_HEIGHT);
  /** Heights by row key, with the owner's maps read once for a walk over many rows. */
  const heightsNow = () => {
    const heights = props.heights;
    const expansion = props.expansion;
    const estimate = rowEstimate();
    return (key: string) => heights.get(key) ?? estimate + (expansion.get(key) ? EXPANDED_EXTRA_HEIGHT : 0);
  };
  const heightOf = (key: string) => heightsNow()(key);
  /** The top of a row from the heights as they are now (also between a measurement and its redraw). */
  const topOf = (index: number) => {
    const height = heightsNow();
    const list = keys();
    let top = 0;
    for (let row = 0; row < index; row++) top += height(list[row]);
    return top;
  };

  // The rows' offsets change only when a height does; a scrolled frame only
  // searches them.
  const offsets = createMemo(() => {
    measured();
    expanded();
    if (props.layoutKey !== layoutKey) {
      layoutKey = props.layoutKey;
      if (scroller) anchorTopRow();
      props.heights.clear();
    }
    return virtual() ? rowOffsets(keys().map(heightsNow())) : undefined;
  });
  const range = createMemo((): RowRange => {
    const tops = offsets();
    if (!tops) return { start: 0, end: documents().length, before: 0, after: 0 };
    return rowsInView(tops, scrollTop(), viewport());
  });
  const firstDrawn = createMemo(() => range().start);
  const rows = createMemo(
    () => {
      const { start, end } = range();
      const list: number[] = [];
      for (let index = start; index < end; index++) list.push(index);
      return list;
    },
    undefined,
    { equals: (before, after) => before.length === after.length && before[0] === after[0] },
  );

  // Rows drawn report their height; a row above the view that grows or
  // shrinks moves the scroll position by as much, so the rows in view stay put.
  const measure = (element: HTMLElement, index: number) => {
    const key = keys()[index];
    if (key === undefined) return;
    const height = element.getBoundingClientRect().height;
    if (height <= 0) return;
    const header = element.firstElementChild?.getBoundingClientRect().height ?? 0;
    if (header > 0 && header !== rowEstimate()) changeEstimate(header);
    const before = heightOf(key);
    if (Math.abs(before - height) < 0.5 && props.heights.has(key)) return;
    props.heights.set(key, height);
    if (anchor) {
      setMeasured((n) => n + 1);
      holdAnchor();
      return;
    }
    // A first measurement that matches the estimate moves nothing.
    if (height === before) return;
    if (virtual() && element.offsetTop + before <= scroller.scrollTop) scroller.scrollTop += height - before;
    setMeasured((n) => n + 1);
  };

  // The rows above the drawn ones that are not measured yet change height with
  // the estimate: the scroll position moves by as much, so the rows in view stay put.
  const changeEstimate = (estimate: number) => {
    const change = estimate - rowEstimate();
    setRowEstimate(estimate);
    if (!virtual() || anchor) return;
    const heights = props.heights;
    const list = keys();
    const start = range().start;
    let unmeasured = 0;
    for (let row = 0; row < start; row++) if (!heights.has(list[row])) unmeasured++;
    if (unmeasured > 0) scroller.scrollTop += change * unmeasured;
  };

  // When the layout key changes (the font size), every height changes at
  // once and the estimates stand in for rows out of view: the document at the
  // top of the view is held where it was until the drawn rows have settled.
  let anchor: { index: number; offset: number; quiet: number; frames: number } | undefined;
  const headHeight = () => scroller.querySelector('thead')?.getBoundingClientRect().height ?? 0;
  // The offset is from the heading's bottom, which moves with the font too.
  const viewTop = () => scroller.getBoundingClientRect().top + headHeight();
  const anchorTopRow = () => {
    const top = viewTop();
    for (const element of scroller.querySelectorAll<HTMLElement>('tbody.result-document')) {
      const box = element.getBoundingClientRect();
      if (box.bottom <= top) continue;
      const index = Number(element.querySelector('[data-row-index]')?.getAttribute('data-row-index'));
      if (Number.isInteger(index)) anchor = { index, offset: box.top - top, quiet: 0, frames: 0 };
      break;
    }
    if (anchor) requestAnimationFrame(settle);
  };
  const holdAnchor = () => {
    if (!anchor) return false;
    let row = rowElement(anchor.index);
    if (!row && virtual()) {
      scroller.scrollTop = topOf(anchor.index) - anchor.offset;
      setScrollTop(Math.max(0, scroller.scrollTop));
      row = rowElement(anchor.index);
    }
    const body = row?.parentElement;
    if (!body) return false;
    const shift = body.getBoundingClientRect().top - viewTop() - anchor.offset;
    if (Math.abs(shift) < 0.5) return false;
    scroller.scrollTop += shift;
    setScrollTop(Math.max(0, scroller.scrollTop));
    return true;
  };
  const settle = () => {
    if (!anchor) return;
    const moved = holdAnchor();
    anchor.quiet = moved ? 0 : anchor.quiet + 1;
    if (anchor.quiet >= 3 || ++anchor.frames > 120) anchor = undefined;
    else requestAnimationFrame(settle);
  };

  let frame = 0;
  const onScroll = () => {
    if (frame) return;
    frame = requestAnimationFrame(() => {
      frame = 0;
      const top = Math.max(0, scroller.scrollTop);
      setScrollTop(top);
      props.onScroll?.(top);
    });
  };
  onMount(() => {
    if (props.scrollTop) scroller.scrollTop = props.scrollTop;
    const observer = new ResizeObserver(() => setViewport(scroller.clientHeight || FIRST_VIEWPORT_HEIGHT));
    observer.observe(scroller);
    onCleanup(() => observer.disconnect());
  });
  onCleanup(() => cancelAnimationFrame(frame));

  const toggle = (index: number, open?: boolean) => {
    const key = keys()[index];
    const next = open ?? !props.expansion.get(key);
    if (next) props.expansion.set(key, true);
    else props.expansion.delete(key);
    props.heights.delete(key);
    setExpanded((n) => n + 1);
    props.onChanged?.();
  };

  // Rows and tree lines come into view vertically only, clear of the sticky heading.
  const reveal = (element: HTMLElement) => focusInView(element, scroller.querySelector('thead')?.getBoundingClientRect().height ?? 0);

  const rowElement = (index: number) => scroller.querySelector<HTMLElement>(`[data-row-index="${index}"]`);

  const focusRow = (index: number) => {
    if (index < 0 || index >= documents().length) return;
    let element = rowElement(index);
    if (!element && virtual()) {
      const top = topOf(index);
      scroller.scrollTop = index > range().start ? top - viewport() + heightOf(keys()[index]) : top;
      setScrollTop(Math.max(0, scroller.scrollTop));
      element = rowElement(index);
    }
    if (element) reveal(element);
  };

  return {
    attach: (element) => (scroller = element),
    scroller: () => scroller,
    documents,
    keys,
    virtual,
    viewport,
    range,
    rows,
    firstDrawn,
    isOpen,
    toggle,
    measure,
    onScroll,
    rowElement,
    focusRow,
    reveal,
  };
}
