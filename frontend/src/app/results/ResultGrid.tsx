// A page of documents as a table: the row number, `_id` and up to four field
// columns, each row opening into the document's tree. Pages over a hundred
// documents draw only the rows in view; heights are measured as rows are drawn
// and kept in the run, so switching tabs keeps the place. The parts: the view
// (gridView.ts: which rows are drawn and where), the headings (GridHeadings.tsx),
// the rows and their cells (GridRow.tsx, GridCell.tsx), the keys (gridKeys.ts)
// and the document menu (gridMenus.ts).
import { For, Show, createSignal, type JSX } from 'solid-js';
import { ContextMenu, type MenuAnchor, type MenuEntry } from '../kit/ContextMenu';
import type { ExpansionMap, TreeReferences } from '../values/BsonTree';
import type { BsonValue } from '../values/bsonValue';
import { ClipboardError } from '../values/ClipboardError';
import { createClipboardState, type FilterHook } from '../values/propertyActions';
import { useValueDisplay } from '../values/ValueDisplay';
import type { GridEditing } from './GridEditControls';
import { createGridHeadings } from './GridHeadings';
import { createGridKeys } from './gridKeys';
import { rowNumberWidth } from './gridLayout';
import { DOCUMENT_ACTIONS_LABEL, documentMenu } from './gridMenus';
import { GridRow } from './GridRow';
import { createGridView } from './gridView';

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
export {
  COLUMN_ACTIONS_LABEL,
  MOVE_LEFT_TEXT,
  MOVE_RIGHT_TEXT,
  REORDER_COLUMN_LABEL,
  columnTitle,
  resizeLabel,
  unpinLabel,
} from './GridHeadings';
export { ABSENT_TEXT, MISSING_TYPE, previewLabel } from './GridCell';
export { COLLAPSE_LABEL, EXPAND_LABEL } from './GridRow';
export { DOCUMENT_ACTIONS_LABEL } from './gridMenus';

export const RESULTS_LABEL = 'Query results';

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
  const [menu, setMenu] = createSignal<{ anchor: MenuAnchor; entries: MenuEntry[]; label: string }>();
  const clipboard = createClipboardState();
  /** The inline-edit starters of the drawn cells, by cell: each tells whether it started one. */
  const cellStarters = new WeakMap<Element, () => boolean>();
  const view = createGridView(props);
  const headings = createGridHeadings(props, setMenu);
  const { Heading, widthOf } = headings;
  const documents = view.documents;

  /** The document menu of a row, or of one of its cells when `name` is the cell's field. */
  const openMenu = (anchor: MenuAnchor, index: number, name?: string) => {
    const entries = documentMenu(props, clipboard, documents()[index], index, name);
    if (entries.length > 0) setMenu({ anchor, entries, label: DOCUMENT_ACTIONS_LABEL });
  };
  const keys = createGridKeys(props, view, openMenu, (cell) => cellStarters.get(cell));

  const lastRow = () => (props.firstRow ?? 1) + documents().length - 1;

  return (
    <div
      ref={view.attach}
      class="result-grid-scroll"
      classList={{ virtual: view.virtual() }}
      onScroll={view.onScroll}
      onKeyDown={keys.treeLineKeys}
      data-rows={documents().length}
    >
      <table
        class="result-grid"
        classList={{ resizing: headings.resizing() !== undefined }}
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
            <Heading name="_id" />
            <For each={props.columns}>{(name) => <Heading name={name} />}</For>
          </tr>
        </thead>
        <Show when={view.range().before > 0}>
          <tbody aria-hidden="true">
            <tr class="result-spacer" style={{ height: `${view.range().before}px` }} />
          </tbody>
        </Show>
        <For each={view.rows()}>
          {(index) => (
            <GridRow
              index={index}
              grid={props}
              view={view}
              display={display}
              onKeyDown={keys.rowKeys}
              onMenu={openMenu}
              registerCell={(element, starter) => cellStarters.set(element, starter)}
            />
          )}
        </For>
        <Show when={view.range().after > 0}>
          <tbody aria-hidden="true">
            <tr class="result-spacer" style={{ height: `${view.range().after}px` }} />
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
