// The grid's column headings: each names its field, is dragged to reorder the
// columns or to add a query condition, opens the column's menu and carries the
// handle that resizes the column (by pointer or keys). A resize in progress
// is the grid's to show: its width is kept here until the handle is released.
import { Show, createSignal, type JSX } from 'solid-js';
import { contextMenuAnchor, menuSections, type MenuAnchor, type MenuEntry } from '../kit/ContextMenu';
import { keyName } from '../kit/focus';
import type { TreeReferences } from '../values/BsonTree';
import { isPlainFieldName } from '../values/propertyActions';
import { queryConditionDrag } from '../values/queryConditionDrag';
import { clampColumnWidth, defaultColumnWidth, maximumColumnWidth, minimumColumnWidth } from '../workspace/queryDefaults';
import { droppedOrder } from './gridRows';

export const COLUMN_ACTIONS_LABEL = 'Column actions';
export const REORDER_COLUMN_LABEL = 'Reorder column';
export const MOVE_LEFT_TEXT = 'Move left';
export const MOVE_RIGHT_TEXT = 'Move right';
export const columnTitle = (field: string) => `${field}: drag to reorder or add a query condition; context menu for keyboard actions`;
export const unpinLabel = (field: string) => `Unpin ${field}`;
export const resizeLabel = (field: string) => `Resize ${field}`;
/** The column id a header drag carries as plain text. */
const COLUMN_DRAG_TYPE = 'text/plain';
const columnId = (field: string) => `field:${field}`;
const COLUMN_KEY_STEP = 10;

/** What the headings read of the grid's owner. */
export interface GridHeadingsSource {
  columns: readonly string[];
  widths: (field: string) => number | undefined;
  onResize: (field: string, width: number) => void;
  columnActions?: (field: string) => MenuEntry[];
  onLayout?: (order: string[]) => void;
  pinned?: (field: string) => boolean;
  onToggleField?: (field: string) => void;
  references?: TreeReferences;
}

export interface GridHeadings {
  /** The column being resized, with its width so far. */
  resizing: () => { name: string; width: number } | undefined;
  /** A column's width as drawn now. */
  widthOf: (name: string) => number;
  Heading: (heading: { name: string }) => JSX.Element;
}

export function createGridHeadings(
  props: GridHeadingsSource,
  openMenu: (menu: { anchor: MenuAnchor; entries: MenuEntry[]; label: string }) => void,
): GridHeadings {
  const [resizing, setResizing] = createSignal<{ name: string; width: number }>();
  const widthOf = (name: string) => (resizing()?.name === name ? resizing()!.width : (props.widths(name) ?? defaultColumnWidth));

  const reorder = (moved: string, target: number) => {
    const order = droppedOrder(props.columns, moved, target);
    if (order && order.some((name, index) => name !== props.columns[index])) props.onLayout?.(order.map(columnId));
  };

  const openColumnMenu = (event: MouseEvent | KeyboardEvent, name: string) => {
    if ('key' in event && event.target !== event.currentTarget) return;
    const anchor = contextMenuAnchor(event);
    if (!anchor) return;
    const at = props.columns.indexOf(name);
    openMenu({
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

  const Heading = (heading: { name: string }): JSX.Element => {
    // eslint-disable-next-line solid/reactivity -- a heading lives for one column name (For over the names)
    const { name } = heading;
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

  return { resizing, widthOf, Heading };
}
