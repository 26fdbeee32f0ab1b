// One column's cell of a grid row: the document's first field of that name,
// with its type, value and reference, edited in place where that is allowed.
import { Show, createMemo, onCleanup, type JSX } from 'solid-js';
import { contextMenuAnchor, type MenuAnchor } from '../kit/ContextMenu';
import { PREVIEW_TITLE, ReferenceDisplay, type TreeReferences } from '../values/BsonTree';
import { createInlineEdit } from '../values/BsonValueCell';
import { formatBsonSource } from '../values/bsonSource';
import type { BsonValue } from '../values/bsonValue';
import { HiddenCharactersIndicator } from '../values/HiddenCharacters';
import { isPlainFieldName } from '../values/propertyActions';
import { queryConditionDrag } from '../values/queryConditionDrag';
import type { ValueDisplayContextValue } from '../values/ValueDisplay';
import { TypeBadge, ValueText } from '../values/valueParts';
import type { GridEditing } from './GridEditControls';
import { cellTitle } from './gridRows';

export const ABSENT_TEXT = '(absent)';
export const MISSING_TYPE = 'missing';
export const previewLabel = (field: string) => `Preview reference for ${field}`;

export interface GridCellProps {
  index: number;
  name: string;
  /** The row's document as stored, and as shown (its draft's form while one exists). */
  document: () => BsonValue;
  shown: () => BsonValue;
  /** Whether the row's document may be edited. */
  allowed: () => boolean;
  display: ValueDisplayContextValue;
  editing?: GridEditing;
  references?: TreeReferences;
  onMenu: (anchor: MenuAnchor, index: number, name: string) => void;
  /** Receives the cell's element and its inline-edit starter, which tells whether it started one. */
  register: (element: Element, starter: () => boolean) => void;
}

/**
 * The row looks up the shown document and whether it may be edited once for
 * all its cells. The value is drawn straight into the cell (badge, value,
 * reference), with no box of its own around them: a grid draws hundreds of
 * such cells at a time, and every box in them is laid out again with each.
 */
export function GridCell(cell: GridCellProps): JSX.Element {
  // eslint-disable-next-line solid/reactivity -- a cell lives for one column of one row; the documents and the check are accessors
  const { index, name, document, shown: shownDocument, allowed, display } = cell;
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
    return shownValue && cell.references?.display([name], shownValue);
  };
  const preview = () => {
    const shownValue = value();
    return shownValue && cell.references?.preview([name], shownValue);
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
        cell.register(element, starter);
      }}
      class="result-cell"
      classList={{ absent: value() === undefined, wrap: wraps() && value()?.type === 'string' }}
      tabindex={-1}
      onMouseOver={showTitle}
      onFocusIn={showTitle}
      onContextMenu={(event) => {
        const anchor = contextMenuAnchor(event);
        if (anchor) cell.onMenu(anchor, index, name);
      }}
      onKeyDown={(event) => {
        if (event.target !== event.currentTarget) return;
        const anchor = contextMenuAnchor(event);
        if (anchor) cell.onMenu(anchor, index, name);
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
                    begin: () => cell.editing!.inline(document(), [position()]),
                    popup: () => cell.editing!.open(document(), [position()]),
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
}
