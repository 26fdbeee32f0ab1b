// A page of documents as a table: the row number, `_id` and up to four field
// columns, each row opening into the document's tree. Pages over a hundred
// documents draw only the rows in view; heights are measured as rows are drawn
// and kept in the run, so switching tabs keeps the place.
import { For, Show, createEffect, createMemo, createSignal, on, onCleanup, onMount, type JSX } from 'solid-js';
import { ContextMenu, contextMenuAnchor, menuSections, type MenuAnchor, type MenuEntry } from '../kit/ContextMenu';
import { focusInView, keyName } from '../kit/focus';
import {
  BsonTree,
  EDIT_VALUE_LABEL,
  PREVIEW_TITLE,
  RENAME_PROPERTY_LABEL,
  ReferenceDisplay,
  type ExpansionMap,
  type TreeReferences,
} from '../values/BsonTree';
import { createInlineEdit } from '../values/BsonValueCell';
import { formatBsonSource } from '../values/bsonSource';
import { HiddenCharactersIndicator } from '../values/HiddenCharacters';
import {
  copyPropertyActions,
  createClipboardState,
  filterValueActions,
  isPlainFieldName,
  type FilterHook,
} from '../values/propertyActions';
import { ClipboardError } from '../values/ClipboardError';
import { queryConditionDrag } from '../values/queryConditionDrag';
import { valueChangedAt } from '../editing/documentEditTexts';
import type { BsonValue } from '../values/bsonValue';
import { useValueDisplay } from '../values/ValueDisplay';
import { TypeBadge, ValueText } from '../values/valueParts';
import { clampColumnWidth, defaultColumnWidth, maximumColumnWidth, minimumColumnWidth } from '../workspace/queryDefaults';
import {
  ESTIMATED_ROW_HEIGHT,
  EXPANDED_EXTRA_HEIGHT,
  FIRST_VIEWPORT_HEIGHT,
  VIRTUAL_THRESHOLD,
  rowNumberWidth,
  rowOffsets,
  rowsInView,
  type RowRange,
} from './gridLayout';
import { cellTitle, droppedOrder, field, rowKey } from './gridRows';
import {
  DELETE_TEXT,
  DUPLICATE_TEXT,
  EDIT_DOCUMENT_TEXT,
  EditControls,
  PENDING_TITLE,
  SAVING_MARK,
  UNSAVED_MARK_TEXT,
  type GridEditing,
} from './GridEditControls';

export { cellTitle, droppedOrder, rowKey } from './gridRows';
export {
  DELETE_TEXT,
  DISCARD_CHANGES_TEXT,
  DUPLICATE_TEXT,
  EDIT_DOCUMENT_TEXT,
  EDIT_DOCUMENT_TITLE,
  IMMEDIATE_OFF_TITLE,
  IMMEDIATE_ON_TITLE,
  IMMEDIATE_SAVE_TEXT,
  PENDING_TITLE,
  SAVE_CHANGES_TEXT,
  SAVING_MARK,
  UNSAVED_MARK_TEXT,
  UNSAVED_STATE_TEXT,
  type GridEditing,
} from './GridEditControls';

export const ABSENT_TEXT = '(absent)';
export const MISSING_TYPE = 'missing';
export const DOCUMENT_ACTIONS_LABEL = 'Document actions';
export const COLUMN_ACTIONS_LABEL = 'Column actions';
export const REORDER_COLUMN_LABEL = 'Reorder column';
export const MOVE_LEFT_TEXT = 'Move left';
export const MOVE_RIGHT_TEXT = 'Move right';
export const columnTitle = (field: string) => `${field}: drag to reorder or add a query condition; context menu for keyboard actions`;
export const unpinLabel = (field: string) => `Unpin ${field}`;
export const resizeLabel = (field: string) => `Resize ${field}`;
export const previewLabel = (field: string) => `Preview reference for ${field}`;
/** The column id a header drag carries as plain text. */
const COLUMN_DRAG_TYPE = 'text/plain';
const columnId = (field: string) => `field:${field}`;

export const RESULTS_LABEL = 'Query results';
export const EXPAND_LABEL = 'Expand document';
export const COLLAPSE_LABEL = 'Collapse document';

/** A refused action followed by its reason, shown as a disabled entry. */
function withReason(entry: MenuEntry & { disabled?: boolean }, reason: string): MenuEntry[] {
  return reason
    ? [
        { ...entry, disabled: true },
        { label: reason, disabled: true, run: () => {} },
      ]
    : [entry];
}
const COLUMN_KEY_STEP = 10;

export interface ResultGridProps {
  documents: readonly BsonValue[];
  /** The number of the first row; rows are unnumbered when it is unknown. */
  firstRow: number | undefined;
  columns: readonly string[];
  widths: (field: string) => number | undefined;
  /** Open rows by row key; kept by the host so they outlive a redraw. */
  expansion: Map<string, boolean>;
  heights: Map<string, number>;
  /** Changes the layout key (the font size): measured heights no longer hold. */
  layoutKey?: string;
  scrollTop?: number;
  onScroll?: (top: number) => void;
  onResize: (field: string, width: number) => void;
  onChanged?: () => void;
  actions?: (document: BsonValue, index: number) => MenuEntry[];
  editing?: GridEditing;
  /** The owner's property actions for a whole column (its heading's menu). */
  columnActions?: (field: string) => MenuEntry[];
  /** Menu entries of a property in an open document's tree. */
  propertyActions?: (path: string[] | undefined, value: BsonValue) => MenuEntry[];
  /** Receives the field columns' ids in their new order after a reorder. */
  onLayout?: (order: string[]) => void;
  /** Whether the field is a pinned column; such a heading offers to unpin it. */
  pinned?: (field: string) => boolean;
  onToggleField?: (field: string) => void;
  references?: TreeReferences;
  onFilter?: FilterHook;
  /** Which nodes of a row's tree are open (by its document and the tree's root key); the tree's own when absent. */
  treeExpansion?: (document: BsonValue, rootKey: string) => ExpansionMap | undefined;
}

export function ResultGrid(props: ResultGridProps): JSX.Element {
  const display = useValueDisplay();
  let scroller!: HTMLDivElement;
  const [scrollTop, setScrollTop] = createSignal(props.scrollTop ?? 0);
  const [viewport, setViewport] = createSignal(FIRST_VIEWPORT_HEIGHT);
  const [measured, setMeasured] = createSignal(0);
  const [expanded, setExpanded] = createSignal(0);
  const [menu, setMenu] = createSignal<{ anchor: MenuAnchor; entries: MenuEntry[]; label: string }>();
  const [resizing, setResizing] = createSignal<{ name: string; width: number }>();
  const clipboard = createClipboardState();
  /** The inline-edit starters of the drawn cells, by cell: each tells whether it started one. */
  const cellStarters = new WeakMap<Element, () => boolean>();
  const widthOf = (name: string) => (resizing()?.name === name ? resizing()!.width : (props.widths(name) ?? defaultColumnWidth));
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

  /** Focuses a row, scrolling it in first when it is not drawn. */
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

  /** The document as shown: its edited form while a draft exists. */
  const shown = (document: BsonValue) => props.editing?.draft(document)?.replacement ?? document;

  const editEntries = (document: BsonValue, name: string | undefined): MenuEntry[][] => {
    const editing = props.editing;
    if (!editing) return [];
    const reason = editing.reason(document);
    const current = shown(document);
    const position =
      name !== undefined && name !== '_id' && current.type === 'object'
        ? current.fields.findIndex((entry) => entry.name === name)
        : -1;
    const valueEntries: MenuEntry[] = [];
    if (position >= 0) {
      valueEntries.push({
        label: EDIT_VALUE_LABEL,
        icon: 'edit',
        disabled: reason !== '',
        run: () => editing.open(document, [position]),
      });
      if (editing.rename)
        valueEntries.push({ label: RENAME_PROPERTY_LABEL, disabled: reason !== '', run: () => editing.rename!(document, [position]) });
    }
    const duplicateReason = editing.duplicateReason(document);
    const removeReason = editing.removeReason(document);
    return [
      valueEntries,
      [
        { label: EDIT_DOCUMENT_TEXT, icon: 'edit', disabled: reason !== '', run: () => editing.open(document) },
        ...withReason({ label: DUPLICATE_TEXT, icon: 'copy', run: () => editing.duplicate(document) }, duplicateReason),
      ],
      withReason({ label: DELETE_TEXT, danger: true, run: () => editing.remove(document) }, removeReason),
    ];
  };

  /** The document menu of a row, or of one of its cells when `name` is the cell's field. */
  const openMenu = (anchor: MenuAnchor, index: number, name?: string) => {
    const document = documents()[index];
    const [valueEntries = [], documentEntries = [], removeEntries = []] = editEntries(document, name);
    const value = name === undefined ? undefined : field(shown(document), name)?.value;
    const cellEntries = (build: () => MenuEntry[]) => (name === undefined ? [] : build());
    const entries = menuSections(
      valueEntries,
      documentEntries,
      cellEntries(() => copyPropertyActions(clipboard, name, value)),
      cellEntries(() => filterValueActions(props.onFilter, isPlainFieldName(name!) ? [name!] : undefined, value)),
      cellEntries(() => (value === undefined ? [] : (props.propertyActions?.([name!], value) ?? []))),
      cellEntries(() => props.references?.actions([name!], value) ?? []),
      props.actions?.(document, index) ?? [],
      removeEntries,
    );
    if (entries.length > 0) setMenu({ anchor, entries, label: DOCUMENT_ACTIONS_LABEL });
  };

  const reorder = (moved: string, target: number) => {
    const order = droppedOrder(props.columns, moved, target);
    if (order && order.some((name, index) => name !== props.columns[index])) props.onLayout?.(order.map(columnId));
  };

  const openColumnMenu = (event: MouseEvent | KeyboardEvent, name: string) => {
    if ('key' in event && event.target !== event.currentTarget) return;
    const anchor = contextMenuAnchor(event);
    if (!anchor) return;
    const at = props.columns.indexOf(name);
    setMenu({
      anchor,
      label: props.columnActions ? COLUMN_ACTIONS_LABEL : REORDER_COLUMN_LABEL,
      entries: menuSections(
        [
          { label: MOVE_LEFT_TEXT, disabled: at <= 0, run: () => reorder(name, at - 1) },
          { label: MOVE_RIGHT_TEXT, disabled: at >= props.columns.length - 1, run: () => reorder(name, at + 1) },
        ],
        props.columnActions?.(name) ?? [],
        props.references?.actions([name]) ?? [],
      ),
    });
  };

  // A heading carries its column id for reordering and, for a name a query
  // can use as it stands, a blank condition for the filter editor.
  const headerDragStart = (event: DragEvent, name: string) => {
    const transfer = event.dataTransfer;
    if (resizing() || !transfer) {
      event.preventDefault();
      return;
    }
    transfer.setData(COLUMN_DRAG_TYPE, columnId(name));
    if (isPlainFieldName(name) && !/[\u007f-\u009f]/.test(name)) queryConditionDrag(transfer, [name]);
    else transfer.effectAllowed = 'move';
  };
  const headerDragOver = (event: DragEvent) => {
    if (!event.dataTransfer || !Array.from(event.dataTransfer.types).includes(COLUMN_DRAG_TYPE)) return;
    event.preventDefault();
    event.dataTransfer.dropEffect = 'move';
  };
  const headerDrop = (event: DragEvent, target: string) => {
    const id = event.dataTransfer?.getData(COLUMN_DRAG_TYPE) ?? '';
    if (!id.startsWith('field:')) return;
    event.preventDefault();
    // An id that is not one of the shown columns (another grid's, a stale one) is ignored.
    reorder(id.slice('field:'.length), props.columns.indexOf(target));
  };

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
    const page = Math.max(1, Math.floor(viewport() / ESTIMATED_ROW_HEIGHT) - 1);
    const last = documents().length - 1;
    const target: Record<string, number> = {
      ArrowDown: Math.min(last, index + 1),
      ArrowUp: Math.max(0, index - 1),
      Home: 0,
      End: last,
      PageDown: Math.min(last, index + page),
      PageUp: Math.max(0, index - page),
    };
    const key = keyName(event);
    if (key in target) {
      event.preventDefault();
      focusRow(target[key]);
    } else if (key === 'Enter' && onCell) {
      // Enter on a cell edits its value in place, where that is offered.
      if (cellStarters.get(event.target as Element)?.()) event.preventDefault();
    } else if (key === 'Enter' && props.editing && props.editing.reason(documents()[index]) === '') {
      event.preventDefault();
      props.editing.open(documents()[index]);
    } else if (key === 'ArrowRight' || key === 'Enter') {
      event.preventDefault();
      if (!isOpen(keys()[index])) toggle(index, true);
      else if (key === 'ArrowRight') {
        const line = rowElement(index)?.parentElement?.querySelector<HTMLElement>('[data-bson-row][tabindex="0"]');
        if (line) reveal(line);
      }
    } else if (key === 'ArrowLeft' && isOpen(keys()[index])) {
      event.preventDefault();
      toggle(index, false);
    }
  };

  // ArrowDown and ArrowUp on a tree line go to the next or previous row or
  // tree line of the table in document order (the tree leaves them to the table).
  const treeLineKeys = (event: KeyboardEvent) => {
    const target = event.target as HTMLElement;
    const key = keyName(event);
    if ((key !== 'ArrowDown' && key !== 'ArrowUp') || event.ctrlKey || event.metaKey || event.altKey || event.shiftKey) return;
    if (event.isComposing || !target.matches('[data-bson-row]')) return;
    const lines = [...scroller.querySelectorAll<HTMLElement>('tr.result-row, [data-bson-row]')];
    const next = lines[lines.indexOf(target) + (key === 'ArrowDown' ? 1 : -1)];
    if (!next) return;
    event.preventDefault();
    reveal(next);
  };

  const resizeKeys = (event: KeyboardEvent, name: string) => {
    if (event.altKey || event.ctrlKey || event.metaKey || event.shiftKey) return;
    const width = props.widths(name) ?? defaultColumnWidth;
    const next: Record<string, number> = {
      ArrowLeft: width - COLUMN_KEY_STEP,
      ArrowRight: width + COLUMN_KEY_STEP,
      Home: minimumColumnWidth,
      End: maximumColumnWidth,
    };
    const key = keyName(event);
    if (!(key in next)) return;
    event.preventDefault();
    const clamped = clampColumnWidth(next[key]);
    if (clamped !== width) props.onResize(name, clamped);
  };

  // Only a release reports the width; a cancelled drag or a lost capture drops it.
  const startResize = (event: PointerEvent, name: string) => {
    if (event.button !== 0) return;
    event.preventDefault();
    event.stopPropagation();
    const handle = event.currentTarget as HTMLElement;
    const origin = event.clientX;
    const width = props.widths(name) ?? defaultColumnWidth;
    setResizing({ name, width });
    const move = (moved: PointerEvent) => setResizing({ name, width: clampColumnWidth(width + moved.clientX - origin) });
    const finish = (report: boolean) => {
      handle.removeEventListener('pointermove', move);
      handle.removeEventListener('pointerup', release);
      handle.removeEventListener('pointercancel', cancel);
      handle.removeEventListener('lostpointercapture', cancel);
      const last = resizing()?.width ?? width;
      setResizing(undefined);
      if (report && last !== width) props.onResize(name, last);
    };
    const release = () => finish(true);
    const cancel = () => finish(false);
    handle.addEventListener('pointermove', move);
    handle.addEventListener('pointerup', release);
    handle.addEventListener('pointercancel', cancel);
    handle.addEventListener('lostpointercapture', cancel);
    handle.setPointerCapture?.(event.pointerId);
  };

  /**
   * One column's cell of a row: the document's first field of that name. The
   * row looks up the shown document and whether it may be edited once for all
   * its cells. The value is drawn straight into the cell (badge, value,
   * reference), with no box of its own around them: a grid draws hundreds of
   * such cells at a time, and every box in them is laid out again with each.
   */
  const Cell = (cell: { index: number; name: string; shown: () => BsonValue; allowed: () => boolean }): JSX.Element => {
    // eslint-disable-next-line solid/reactivity
    const { index, name, shown: shownDocument, allowed } = cell;
    const document = () => documents()[index];
    const position = createMemo(() => {
      const current = shownDocument();
      return current.type === 'object' ? current.fields.findIndex((entry) => entry.name === name) : -1;
    });
    const value = createMemo(() => {
      const current = shownDocument();
      const at = position();
      return current.type === 'object' && at >= 0 ? current.fields[at].value : undefined;
    });
    const editable = () => name !== '_id' && position() >= 0 && allowed();
    const draggable = isPlainFieldName(name);
    const reference = () => {
      const shownValue = value();
      return shownValue && props.references?.display([name], shownValue);
    };
    const preview = () => {
      const shownValue = value();
      return shownValue && props.references?.preview([name], shownValue);
    };
    const wraps = () => display.settings().truncateStrings === false;
    let cellElement!: HTMLTableCellElement;
    /** Starts an inline edit of the value shown now (set while a value is shown). */
    let startEdit: (() => void) | undefined;
    const starter = () => {
      if (!editable() || !startEdit) return false;
      startEdit();
      return true;
    };
    // The tooltip is worked out when the pointer or the focus comes to the
    // cell, not for every cell drawn.
    const showTitle = () => {
      const current = value();
      const title = current === undefined ? MISSING_TYPE : cellTitle(current, display.settings(), display.now());
      if (cellElement.title !== title) cellElement.title = title;
    };
    return (
      <td
        ref={(element) => {
          cellElement = element;
          cellStarters.set(element, starter);
        }}
        class="result-cell"
        classList={{ absent: value() === undefined, wrap: wraps() && value()?.type === 'string' }}
        tabindex={-1}
        onMouseOver={showTitle}
        onFocusIn={showTitle}
        onContextMenu={(event) => {
          const anchor = contextMenuAnchor(event);
          if (anchor) openMenu(anchor, index, name);
        }}
        onKeyDown={(event) => {
          if (event.target !== event.currentTarget) return;
          const anchor = contextMenuAnchor(event);
          if (anchor) openMenu(anchor, index, name);
        }}
        onDblClick={(event) => {
          if (!editable()) return;
          event.stopPropagation();
          // The value's own parts start an edit; the cell's padding and the reference do not.
          const target = event.target as Element;
          if (target === event.currentTarget || target.closest('.bson-reference, .bson-reference-preview')) return;
          event.preventDefault();
          startEdit?.();
        }}
      >
        <Show
          when={value()}
          keyed
          fallback={
            <>
              <span class="bson-type-badge">{MISSING_TYPE}</span> <span class="result-absent">{ABSENT_TEXT}</span>
            </>
          }
        >
          {(shownValue) => {
            // Drawn afresh for each place it goes: the editable and the plain cell never share nodes.
            const body = () => (
              <>
                <TypeBadge value={shownValue} settings={display.settings()} />
                {shownValue.type === 'string' && <HiddenCharactersIndicator text={shownValue.value} />}{' '}
                <ValueText
                  value={shownValue}
                  settings={display.settings()}
                  now={display.now()}
                  draggable={draggable}
                  onDragStart={(event) => {
                    event.stopPropagation();
                    if (event.dataTransfer) queryConditionDrag(event.dataTransfer, [name], formatBsonSource(shownValue));
                  }}
                />
              </>
            );
            return (
              <Show when={editable()} fallback={body()}>
                {(_) => {
                  const edit = createInlineEdit(
                    {
                      value: shownValue,
                      label: name,
                      begin: () => props.editing!.inline(document(), [position()]),
                      popup: () => props.editing!.open(document(), [position()]),
                    },
                    () => cellElement.focus(),
                  );
                  startEdit = edit.start;
                  onCleanup(() => (startEdit = undefined));
                  return (
                    <Show when={edit.handle()} keyed fallback={body()}>
                      {edit.editor}
                    </Show>
                  );
                }}
              </Show>
            );
          }}
        </Show>
        <Show when={reference()}>{(entry) => <ReferenceDisplay entry={entry()} />}</Show>
        <Show when={preview()}>
          {(run) => (
            <button
              type="button"
              class="bson-reference-preview"
              tabindex={-1}
              title={PREVIEW_TITLE}
              aria-label={previewLabel(name)}
              onClick={() => run()()}
            >
              ↗
            </button>
          )}
        </Show>
      </td>
    );
  };

  const Header = (header: { name: string }): JSX.Element => {
    // eslint-disable-next-line solid/reactivity
    const { name } = header;
    return (
      <th
        scope="col"
        data-column={columnId(name)}
        tabindex={0}
        title={columnTitle(name)}
        aria-haspopup="menu"
        draggable={resizing() ? 'false' : 'true'}
        onDragStart={(event) => headerDragStart(event, name)}
        onDragOver={headerDragOver}
        onDrop={(event) => headerDrop(event, name)}
        onContextMenu={(event) => openColumnMenu(event, name)}
        onKeyDown={(event) => openColumnMenu(event, name)}
      >
        <span class="result-column-name">{name}</span>
        <Show when={name !== '_id' && props.onToggleField && props.pinned?.(name)}>
          <button
            type="button"
            class="result-column-unpin"
            title={unpinLabel(name)}
            aria-label={unpinLabel(name)}
            draggable="false"
            onClick={() => props.onToggleField!(name)}
          >
            ×
          </button>
        </Show>
        <span
          class="result-column-resize"
          role="separator"
          aria-orientation="vertical"
          aria-label={resizeLabel(name)}
          aria-valuemin={minimumColumnWidth}
          aria-valuemax={maximumColumnWidth}
          aria-valuenow={widthOf(name)}
          tabindex={0}
          onKeyDown={(event) => resizeKeys(event, name)}
          onPointerDown={(event) => startResize(event, name)}
        />
      </th>
    );
  };

  const columnCount = () => props.columns.length + 2;
  const lastRow = () => (props.firstRow ?? 1) + documents().length - 1;

  return (
    <div
      ref={scroller}
      class="result-grid-scroll"
      classList={{ virtual: virtual() }}
      onScroll={onScroll}
      onKeyDown={treeLineKeys}
      data-rows={documents().length}
    >
      <table
        class="result-grid"
        classList={{ resizing: resizing() !== undefined }}
        role="grid"
        aria-label={RESULTS_LABEL}
        aria-rowcount={documents().length + 1}
      >
        <colgroup>
          <col style={{ width: rowNumberWidth(lastRow()) }} />
          <col style={{ width: `${widthOf('_id')}px` }} />
          <For each={props.columns}>{(name) => <col style={{ width: `${widthOf(name)}px` }} />}</For>
        </colgroup>
        <thead>
          <tr>
            <th scope="col" class="result-row-number">
              #
            </th>
            <Header name="_id" />
            <For each={props.columns}>{(name) => <Header name={name} />}</For>
          </tr>
        </thead>
        <Show when={range().before > 0}>
          <tbody aria-hidden="true">
            <tr class="result-spacer" style={{ height: `${range().before}px` }} />
          </tbody>
        </Show>
        <For each={rows()}>
          {(index) => {
            const document = () => documents()[index];
            const key = () => keys()[index];
            // Looked up once per model change for the whole row; a draft changes in
            // place, so every change reaches the readers of its status.
            const draft = createMemo(() => props.editing?.draft(document()), undefined, { equals: false });
            // The tree redraws only when the shown document itself changes, not on every model change.
            const shownDocument = createMemo(() => draft()?.replacement ?? document());
            const treePath = createMemo(() => `document:${key()}`);
            const treeLabel = createMemo(() => `Document ${(props.firstRow ?? 1) + index}`);
            const treeExpansion = createMemo(() => props.treeExpansion?.(document(), treePath()));
            // Each hook is its own prop: the tree's document must not follow model changes.
            const allowed = createMemo(() => props.editing !== undefined && props.editing.reason(document()) === '');
            // A draft coming into being opens its document, so the edit stays in view.
            createEffect(
              on(
                () => draft() !== undefined,
                (present, before) => {
                  if (present && before === false && !isOpen(key())) toggle(index, true);
                },
              ),
            );
            let body!: HTMLTableSectionElement;
            const observer = new ResizeObserver(() => measure(body, index));
            onMount(() => {
              measure(body, index);
              observer.observe(body);
            });
            onCleanup(() => observer.disconnect());
            return (
              <tbody ref={body} class="result-document">
                <tr
                  class="result-row"
                  data-row-index={index}
                  tabindex={index === firstDrawn() ? 0 : -1}
                  aria-rowindex={index + 2}
                  aria-expanded={isOpen(key()) ? 'true' : 'false'}
                  onKeyDown={(event) => rowKeys(event, index)}
                  onContextMenu={(event) => {
                    const anchor = contextMenuAnchor(event);
                    if (anchor) openMenu(anchor, index);
                  }}
                  onDblClick={() => toggle(index)}
                  onClick={(event) => {
                    const target = event.target as HTMLElement;
                    if (target.closest('button, input, select, textarea, a, .bson-inline-editor')) return;
                    const cell = target.closest<HTMLElement>('td.result-cell');
                    (cell ?? event.currentTarget).focus({ preventScroll: true });
                  }}
                >
                  <td class="result-row-number">
                    <button
                      type="button"
                      class="result-toggle"
                      tabindex={-1}
                      aria-label={isOpen(key()) ? COLLAPSE_LABEL : EXPAND_LABEL}
                      onClick={() => toggle(index)}
                    >
                      {isOpen(key()) ? '▾' : '▸'}
                    </button>
                    {props.firstRow !== undefined ? props.firstRow + index : ''}
                    {/* A draft changes in place: its status is read through the hooks each time. */}
                    <Show when={draft()}>
                      <span class="result-pending" title={PENDING_TITLE}>
                        {draft()?.status === 'saving' ? SAVING_MARK : UNSAVED_MARK_TEXT}
                      </span>
                    </Show>
                  </td>
                  <Cell index={index} name="_id" shown={shownDocument} allowed={allowed} />
                  <For each={props.columns}>
                    {(name) => <Cell index={index} name={name} shown={shownDocument} allowed={allowed} />}
                  </For>
                </tr>
                <Show when={isOpen(key())}>
                  <tr class="result-tree-row">
                    <td colSpan={columnCount()}>
                      <Show when={props.editing}>{(editing) => <EditControls editing={editing()} document={document()} />}</Show>
                      <BsonTree
                        value={shownDocument()}
                        label={treeLabel()}
                        path={treePath()}
                        expansion={treeExpansion()}
                        hideRoot
                        onEditValue={allowed() ? (path: number[]) => props.editing!.open(document(), path) : undefined}
                        onInlineEdit={allowed() ? (path: number[]) => props.editing!.inline(document(), path) : undefined}
                        onRenameProperty={
                          allowed() && props.editing?.rename ? (path: number[]) => props.editing!.rename!(document(), path) : undefined
                        }
                        propertyActions={props.propertyActions}
                        onFilter={props.onFilter}
                        references={props.references}
                        onToggleField={props.onToggleField}
                        isFieldPinned={props.pinned}
                        isChanged={(path: number[]) => {
                          const pending = draft();
                          return pending !== undefined && valueChangedAt(pending.original, pending.replacement, path);
                        }}
                      />
                    </td>
                  </tr>
                </Show>
              </tbody>
            );
          }}
        </For>
        <Show when={range().after > 0}>
          <tbody aria-hidden="true">
            <tr class="result-spacer" style={{ height: `${range().after}px` }} />
          </tbody>
        </Show>
      </table>
      <ClipboardError clipboard={clipboard} class="result-clipboard-error" />
      <Show when={menu()}>
        {(open) => (
          <ContextMenu
            anchor={open().anchor}
            label={open().label}
            actions={open().entries}
            onClose={() => {
              const trigger = open().anchor.trigger;
              setMenu(undefined);
              trigger.focus();
            }}
          />
        )}
      </Show>
    </div>
  );
}
