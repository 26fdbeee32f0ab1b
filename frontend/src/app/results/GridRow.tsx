// One document of the grid: its row (toggle, number, draft mark and cells)
// and, while open, the row below holding its edit controls and its tree. The
// row reports its height to the view as it is drawn and as it changes.
import { For, Show, createEffect, createMemo, on, onCleanup, onMount, type JSX } from 'solid-js';
import { contextMenuAnchor, type MenuAnchor, type MenuEntry } from '../kit/ContextMenu';
import { valueChangedAt } from '../editing/documentEditTexts';
import { BsonTree, type ExpansionMap, type TreeReferences } from '../values/BsonTree';
import type { BsonValue } from '../values/bsonValue';
import type { FilterHook } from '../values/propertyActions';
import type { ValueDisplayContextValue } from '../values/ValueDisplay';
import { GridCell } from './GridCell';
import { EditControls, PENDING_TITLE, SAVING_MARK, UNSAVED_MARK_TEXT, type GridEditing } from './GridEditControls';
import type { GridView } from './gridView';

export const EXPAND_LABEL = 'Expand document';
export const COLLAPSE_LABEL = 'Collapse document';

/** What a row reads of the grid's owner. */
export interface GridRowSource {
  firstRow: number | undefined;
  columns: readonly string[];
  editing?: GridEditing;
  propertyActions?: (path: string[] | undefined, value: BsonValue) => MenuEntry[];
  onToggleField?: (field: string) => void;
  pinned?: (field: string) => boolean;
  references?: TreeReferences;
  onFilter?: FilterHook;
  treeExpansion?: (document: BsonValue, rootKey: string) => ExpansionMap | undefined;
}

export interface GridRowProps {
  index: number;
  grid: GridRowSource;
  view: GridView;
  display: ValueDisplayContextValue;
  onKeyDown: (event: KeyboardEvent, index: number) => void;
  onMenu: (anchor: MenuAnchor, index: number, name?: string) => void;
  registerCell: (element: Element, starter: () => boolean) => void;
}

export function GridRow(row: GridRowProps): JSX.Element {
  // eslint-disable-next-line solid/reactivity -- a row lives for one position of one grid; the view's signals are read where shown
  const { index, grid: props, view } = row;
  const document = () => view.documents()[index];
  const key = () => view.keys()[index];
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
        if (present && before === false && !view.isOpen(key())) view.toggle(index, true);
      },
    ),
  );
  let body!: HTMLTableSectionElement;
  const observer = new ResizeObserver(() => view.measure(body, index));
  onMount(() => {
    view.measure(body, index);
    observer.observe(body);
  });
  onCleanup(() => observer.disconnect());
  return (
    <tbody ref={body} class="result-document">
      <tr
        class="result-row"
        data-row-index={index}
        tabindex={index === view.firstDrawn() ? 0 : -1}
        aria-rowindex={index + 2}
        aria-expanded={view.isOpen(key()) ? 'true' : 'false'}
        onKeyDown={(event) => row.onKeyDown(event, index)}
        onContextMenu={(event) => {
          const anchor = contextMenuAnchor(event);
          if (anchor) row.onMenu(anchor, index);
        }}
        onDblClick={() => view.toggle(index)}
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
            aria-label={view.isOpen(key()) ? COLLAPSE_LABEL : EXPAND_LABEL}
            onClick={() => view.toggle(index)}
          >
            {view.isOpen(key()) ? '▾' : '▸'}
          </button>
          {props.firstRow !== undefined ? props.firstRow + index : ''}
          {/* A draft changes in place: its status is read through the hooks each time. */}
          <Show when={draft()}>
            <span class="result-pending" title={PENDING_TITLE}>
              {draft()?.status === 'saving' ? SAVING_MARK : UNSAVED_MARK_TEXT}
            </span>
          </Show>
        </td>
        <For each={['_id', ...props.columns]}>
          {(name) => (
            <GridCell
              index={index}
              name={name}
              document={document}
              shown={shownDocument}
              allowed={allowed}
              display={row.display}
              editing={props.editing}
              references={props.references}
              onMenu={row.onMenu}
              register={row.registerCell}
            />
          )}
        </For>
      </tr>
      <Show when={view.isOpen(key())}>
        <tr class="result-tree-row">
          <td colSpan={props.columns.length + 2}>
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
}
