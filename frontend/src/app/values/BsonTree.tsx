// A document as an expandable tree of properties, for the result grid's detail
// and the referenced-documents dialog. Values come from the host and edits go
// to the host's callbacks; the tree keeps only which nodes are open (in the
// host's expansion map when it gives one) and the open menu.
import { For, Show, createMemo, createSelector, createSignal, on, createEffect, type JSX } from 'solid-js';
import { createStore } from 'solid-js/store';
import { ContextMenu, contextMenuAnchor, menuSections, type MenuAnchor, type MenuEntry } from '../kit/ContextMenu';
import { focusInView, focusableElements } from '../kit/focus';
import { formatBsonSource } from './bsonSource';
import type { BsonValue } from './bsonValue';
import { BsonValueCell, type InlineEditHandle } from './BsonValueCell';
import { HiddenCharactersIndicator } from './HiddenCharacters';
import { copyPropertyActions, createClipboardState, filterValueActions, isPlainFieldName, type FilterHook } from './propertyActions';
import { ClipboardError } from './ClipboardError';
import { queryConditionDrag } from './queryConditionDrag';
import { useValueDisplay } from './ValueDisplay';
import { TypeBadge, ValueText } from './valueParts';
import './tree.css';

export const UNSAVED_MARK = '●';
export const UNSAVED_TITLE = 'Unsaved change';
export const PREVIEW_TITLE = 'Preview referenced documents';
export const EDIT_VALUE_LABEL = 'Edit value';
export const RENAME_PROPERTY_LABEL = 'Rename property';

/** Path of a node for references: member names, null for each array position. */
export type ReferencePath = (string | null)[];

export interface ReferenceEntry {
  key: string;
  load: () => Promise<string> | string;
}

export interface TreeReferences {
  display: (path: ReferencePath, value: BsonValue) => ReferenceEntry | undefined;
  preview: (path: ReferencePath, value: BsonValue) => (() => void) | undefined;
  /** The value is absent for a whole column. */
  actions: (path: ReferencePath, value?: BsonValue) => MenuEntry[];
}

/** Which nodes are open, by node key; the host keeps it so that it outlives a redraw. */
export interface ExpansionMap {
  get(key: string): boolean | undefined;
  set(key: string, open: boolean): void;
}

export function createExpansionMap(): ExpansionMap {
  const [open, setOpen] = createStore<Record<string, boolean>>({});
  return { get: (key) => open[key], set: (key, value) => setOpen(key, value) };
}

export interface BsonTreeProps {
  value: BsonValue;
  label: string;
  /** The root node's key. */
  path: string;
  expansion?: ExpansionMap;
  defaultExpanded?: boolean;
  /** Shows the root's members without a root row. */
  hideRoot?: boolean;
  onEditValue?: (indices: number[]) => void;
  onInlineEdit?: (indices: number[]) => InlineEditHandle | undefined;
  onRenameProperty?: (indices: number[]) => void;
  isChanged?: (indices: number[]) => boolean;
  onToggleField?: (field: string) => void;
  isFieldPinned?: (field: string) => boolean;
  onFilter?: FilterHook;
  propertyActions?: (path: string[] | undefined, value: BsonValue) => MenuEntry[];
  references?: TreeReferences;
}

export interface TreeNode {
  value: BsonValue;
  label: string;
  /** The member name, for object members. */
  name?: string;
  key: string;
  /** The member name, for members of the root object only. */
  field?: string;
  indices: number[];
  root: boolean;
  readOnly: boolean;
  level: number;
  /** Segments a query can name, so far; absent once one cannot be named. */
  querySegments?: string[];
  /** As the query segments, but absent for anything inside an array. */
  propertySegments?: string[];
  referencePath: ReferencePath;
}

const isContainer = (value: BsonValue) => value.type === 'object' || value.type === 'array';

/** The root node; its row is level 1, or level 0 when it is not shown. */
export function rootNode(value: BsonValue, label: string, key: string, level = 1): TreeNode {
  const object = value.type === 'object';
  return {
    value,
    label,
    key,
    indices: [],
    root: true,
    readOnly: false,
    level,
    querySegments: object ? [] : undefined,
    propertySegments: object ? [] : undefined,
    referencePath: [],
  };
}

/** The query path of a node: only below an object root, through names a query can use. */
export function queryPath(node: TreeNode): string[] | undefined {
  return node.querySegments && node.querySegments.length > 0 ? node.querySegments : undefined;
}

export function propertyPath(node: TreeNode): string[] | undefined {
  return node.propertySegments && node.propertySegments.length > 0 ? node.propertySegments : undefined;
}

// Empty names, names with outer white space and names holding a control
// character would be misread as shown, so they are shown as JSON strings.
const needsQuotedLabel = /^$|^\s|\s$|[\u0000-\u001f\u007f-\u009f]/;

export function memberLabel(name: string): string {
  return needsQuotedLabel.test(name) ? JSON.stringify(name) : name;
}

const collator = new Intl.Collator(undefined, { sensitivity: 'base' });

/** The rows under a node: members in document or name order, array elements by position. */
export function childNodes(parent: TreeNode, alphabetical: boolean): TreeNode[] {
  const value = parent.value;
  const level = parent.level + 1;
  if (value.type === 'array') {
    return value.values.map((element, position) => ({
      value: element,
      label: `[${position}]`,
      key: `${parent.key}/${position}`,
      indices: [...parent.indices, position],
      root: false,
      readOnly: parent.readOnly,
      level,
      querySegments: parent.querySegments && [...parent.querySegments, String(position)],
      propertySegments: undefined,
      referencePath: [...parent.referencePath, null],
    }));
  }
  if (value.type !== 'object') return [];
  const nodes = value.fields.map((member, index): TreeNode => {
    const plain = isPlainFieldName(member.name);
    return {
      value: member.value,
      label: memberLabel(member.name),
      name: member.name,
      key: `${parent.key}/${index}`,
      field: parent.root ? member.name : undefined,
      indices: [...parent.indices, index],
      root: false,
      readOnly: parent.readOnly || (parent.root && member.name === '_id'),
      level,
      querySegments: parent.querySegments && plain ? [...parent.querySegments, member.name] : undefined,
      propertySegments: parent.propertySegments && plain ? [...parent.propertySegments, member.name] : undefined,
      referencePath: [...parent.referencePath, member.name],
    };
  });
  if (alphabetical) nodes.sort((a, b) => collator.compare(a.name!, b.name!));
  return nodes;
}

export const ROW_SELECTOR = '[data-bson-row]';
// Tables of results move their own focus with the vertical arrows.
const RESULT_TABLE_SELECTOR = 'table, [role="grid"]';
const DETAIL_AREA_SELECTOR = '[data-detail-area]';

interface MenuState {
  anchor: MenuAnchor;
  node: TreeNode;
}

interface TreeState {
  props: BsonTreeProps;
  isOpen(node: TreeNode): boolean;
  setOpen(node: TreeNode, open: boolean): void;
  isCurrent(key: string): boolean;
  setCurrent(key: string): void;
  openMenu(menu: MenuState): void;
  /** Edit starters of the shown rows, for Enter. */
  starters: Map<string, () => void>;
  tree(): HTMLElement;
}

function canEdit(props: BsonTreeProps, node: TreeNode): boolean {
  return !!props.onEditValue && !node.root && !node.readOnly;
}

function canPin(props: BsonTreeProps, node: TreeNode): boolean {
  return !!props.onToggleField && node.field !== undefined && node.field !== '_id';
}

/** The row's menu: edit, pin, copy, filter, the host's property actions, reference actions. */
export function rowMenu(
  props: BsonTreeProps,
  node: TreeNode,
  clipboard: ReturnType<typeof createClipboardState>,
): { label: string; entries: MenuEntry[] } {
  const edit: MenuEntry[] = [];
  if (canEdit(props, node)) {
    edit.push({ label: EDIT_VALUE_LABEL, icon: 'edit', run: () => props.onEditValue?.(node.indices) });
    if (node.name !== undefined && props.onRenameProperty) {
      edit.push({ label: RENAME_PROPERTY_LABEL, run: () => props.onRenameProperty!(node.indices) });
    }
  }
  const pin: MenuEntry[] = [];
  const pinnable = canPin(props, node);
  if (pinnable) {
    const field = node.field!;
    const pinned = props.isFieldPinned?.(field) ?? false;
    pin.push({ label: `${pinned ? 'Unpin' : 'Pin'} ${field}`, icon: 'pin', run: () => props.onToggleField!(field) });
  }
  return {
    label: `Field ${JSON.stringify(pinnable ? node.field : 'value')}`,
    entries: menuSections(
      edit,
      pin,
      copyPropertyActions(clipboard, node.name, node.value),
      filterValueActions(props.onFilter, queryPath(node), node.value),
      props.propertyActions?.(propertyPath(node), node.value) ?? [],
      props.references?.actions(node.referencePath, node.value) ?? [],
    ),
  };
}

export function ReferenceDisplay(props: { entry: ReferenceEntry }): JSX.Element {
  const [text, setText] = createSignal('');
  let attempt = 0;
  // A new entry for the same key is the same reference: it is not loaded again.
  createEffect(
    on(
      () => props.entry.key,
      () => {
        const mine = ++attempt;
        setText('');
        Promise.resolve()
          // eslint-disable-next-line solid/reactivity -- runs later, on an answer or an action, and reads the values of that moment
          .then(() => props.entry.load())
          .then(
            (loaded) => {
              if (mine === attempt) setText(typeof loaded === 'string' ? loaded : '');
            },
            () => undefined,
          );
      },
    ),
  );
  return (
    <Show when={text()}>
      <span class="bson-reference" title={text()}>{`[${text()}]`}</span>
    </Show>
  );
}

function rowsOf(tree: HTMLElement): HTMLElement[] {
  return Array.from(tree.querySelectorAll<HTMLElement>(ROW_SELECTOR));
}

function moveTo(row: HTMLElement | undefined): void {
  if (row) focusInView(row);
}

/** The last element Tab can reach before the detail area that holds the tree. */
function elementBefore(area: Element): HTMLElement | undefined {
  const candidates = focusableElements(area.ownerDocument.body).filter(
    (element) => !area.contains(element) && !!(area.compareDocumentPosition(element) & Node.DOCUMENT_POSITION_PRECEDING),
  );
  return candidates[candidates.length - 1];
}

function TreeRow(props: { node: TreeNode; state: TreeState; open: boolean }): JSX.Element {
  const display = useValueDisplay();
  // eslint-disable-next-line solid/reactivity -- a row lives for one node (For over the nodes); a changed value makes new nodes
  const { node, state } = props;
  const host = state.props;
  const container = isContainer(node.value);
  // Read when used: the host may take its callbacks away while the row is
  // shown (the connection became protected, a save started).
  const editable = () => canEdit(host, node);
  const path = queryPath(node);
  const reference = () => host.references?.display(node.referencePath, node.value);
  const preview = () => host.references?.preview(node.referencePath, node.value);
  let row!: HTMLDivElement;

  const dragStart = (event: DragEvent, withValue: boolean) => {
    event.stopPropagation();
    if (!path || !event.dataTransfer) {
      event.preventDefault();
      return;
    }
    queryConditionDrag(event.dataTransfer, path, withValue ? formatBsonSource(node.value) : undefined);
  };

  const onKeyDown = (event: KeyboardEvent) => {
    if (event.target !== row) return;
    const anchor = contextMenuAnchor(event);
    if (anchor) {
      state.openMenu({ anchor, node });
      return;
    }
    if (event.altKey || event.ctrlKey || event.metaKey || event.shiftKey) return;
    const rows = () => rowsOf(state.tree());
    switch (event.key) {
      case 'ArrowRight': {
        event.preventDefault();
        if (container && !props.open) state.setOpen(node, true);
        else if (container) {
          const all = rows();
          const next = all[all.indexOf(row) + 1];
          if (next && Number(next.dataset.level) > node.level) moveTo(next);
        }
        break;
      }
      case 'ArrowLeft': {
        event.preventDefault();
        if (container && props.open) {
          state.setOpen(node, false);
          break;
        }
        const all = rows();
        const parent = all
          .slice(0, all.indexOf(row))
          .reverse()
          .find((candidate) => Number(candidate.dataset.level) < node.level);
        if (parent) moveTo(parent);
        else {
          const tree = state.tree();
          moveTo(elementBefore(tree.closest(DETAIL_AREA_SELECTOR) ?? tree));
        }
        break;
      }
      case 'ArrowDown':
      case 'ArrowUp': {
        if (row.closest(RESULT_TABLE_SELECTOR)) return;
        event.preventDefault();
        const all = rows();
        moveTo(all[all.indexOf(row) + (event.key === 'ArrowDown' ? 1 : -1)]);
        break;
      }
      case 'Enter':
        event.preventDefault();
        state.starters.get(node.key)?.();
        break;
    }
  };

  return (
    <div
      ref={row}
      class="bson-tree-row"
      role="treeitem"
      aria-level={node.level}
      aria-expanded={container ? (props.open ? 'true' : 'false') : undefined}
      aria-haspopup="menu"
      tabindex={state.isCurrent(node.key) ? 0 : -1}
      data-bson-row=""
      data-key={node.key}
      data-level={node.level}
      style={{ 'padding-left': `${(node.level - 1) * 16 + 4}px` }}
      onKeyDown={onKeyDown}
      onFocus={(event) => {
        if (event.target === row) state.setCurrent(node.key);
      }}
      onClick={(event) => {
        if (!(event.target as Element).closest('button, input, select, textarea')) row.focus();
      }}
      onContextMenu={(event) => {
        const anchor = contextMenuAnchor(event);
        if (anchor) state.openMenu({ anchor: { ...anchor, trigger: row }, node });
      }}
    >
      {container ? (
        <button
          type="button"
          class="bson-tree-toggle"
          tabindex="-1"
          aria-label={`${props.open ? 'Collapse' : 'Expand'} ${node.label}`}
          onClick={() => {
            state.setOpen(node, !props.open);
            row.focus();
          }}
        >
          {props.open ? '-' : '+'}
        </button>
      ) : (
        <span class="bson-tree-spacer" />
      )}
      <span class="bson-tree-name" draggable={path ? 'true' : undefined} onDragStart={(event) => dragStart(event, false)}>
        {node.label}
      </span>
      <Show when={!node.root && host.isChanged?.(node.indices)}>
        <span class="bson-tree-changed" role="img" title={UNSAVED_TITLE} aria-label={`${UNSAVED_TITLE} to ${node.label}`}>
          {UNSAVED_MARK}
        </span>
      </Show>
      <BsonValueCell
        value={node.value}
        label={node.label}
        begin={editable() && host.onInlineEdit ? () => host.onInlineEdit?.(node.indices) : undefined}
        popup={editable() ? () => host.onEditValue?.(node.indices) : undefined}
        control={(start) => state.starters.set(node.key, start)}
        focusTarget={() => row}
      >
        <TypeBadge value={node.value} settings={display.settings()} />
        <Show when={node.value.type === 'string'}>
          <HiddenCharactersIndicator text={(node.value as { value: string }).value} />
        </Show>{' '}
        <ValueText
          value={node.value}
          settings={display.settings()}
          now={display.now()}
          draggable={!!path}
          onDragStart={(event) => dragStart(event, true)}
        />
      </BsonValueCell>
      <Show when={host.references && reference()}>{(entry) => <ReferenceDisplay entry={entry()} />}</Show>
      <Show when={host.references && preview()}>
        {(run) => (
          <button
            type="button"
            class="bson-reference-preview"
            title={PREVIEW_TITLE}
            aria-label={`Preview reference for ${node.label}`}
            onClick={() => run()()}
          >
            ↗
          </button>
        )}
      </Show>
    </div>
  );
}

function TreeBranch(props: { node: TreeNode; state: TreeState; showRow: boolean }): JSX.Element {
  const display = useValueDisplay();
  // eslint-disable-next-line solid/reactivity -- a branch lives for one node (For over the nodes); a changed value makes new nodes
  const { node, state } = props;
  const container = isContainer(node.value);
  const open = () => !props.showRow || (container && state.isOpen(node));
  return (
    <>
      <Show when={props.showRow}>
        <TreeRow node={node} state={state} open={open()} />
      </Show>
      <Show when={container && open()}>
        {(() => {
          const children = createMemo(() => childNodes(node, display.settings().propertyOrder === 'alphabetical'));
          return <For each={children()}>{(child) => <TreeBranch node={child} state={state} showRow />}</For>;
        })()}
      </Show>
    </>
  );
}

export function BsonTree(props: BsonTreeProps): JSX.Element {
  const localExpansion = createExpansionMap();
  const expansion = () => props.expansion ?? localExpansion;
  const [current, setCurrent] = createSignal<string>();
  const isCurrent = createSelector(current);
  const [menu, setMenu] = createSignal<MenuState>();
  const clipboard = createClipboardState();
  let element!: HTMLDivElement;

  const rowHidden = () => !!props.hideRoot && isContainer(props.value);
  const root = createMemo(() => rootNode(props.value, props.label, props.path, rowHidden() ? 0 : 1));

  const state: TreeState = {
    props,
    isOpen: (node) => expansion().get(node.key) ?? (node.root && !!props.defaultExpanded),
    setOpen: (node, open) => expansion().set(node.key, open),
    isCurrent: (key) => isCurrent(key),
    setCurrent,
    openMenu: setMenu,
    starters: new Map(),
    tree: () => element,
  };

  // Until a row has had the focus, the first row is the one Tab reaches.
  createEffect(
    on(root, (node) => {
      const first = rowHidden() ? childNodes(node, false)[0] : node;
      if (!current() || !element.querySelector(`[data-bson-row][tabindex="0"]`)) setCurrent(first?.key);
    }),
  );

  // A new value from the host redraws the rows; the focus, when it was on a
  // row or in its editor, goes to the row that now stands at the same place.
  let focusInside = false;
  const onFocusOut = (event: FocusEvent) => {
    const left = event.target as Element;
    queueMicrotask(() => {
      if (left.isConnected && !element.contains(document.activeElement)) focusInside = false;
    });
  };
  createEffect(
    on(
      root,
      () => {
        if (!focusInside || element.contains(document.activeElement)) return;
        const key = current();
        const row = rowsOf(element).find((candidate) => candidate.dataset.key === key);
        row?.focus();
      },
      { defer: true },
    ),
  );

  return (
    <div
      ref={element}
      class="bson-tree"
      role="tree"
      aria-label={props.label}
      onFocusIn={() => (focusInside = true)}
      onFocusOut={onFocusOut}
    >
      <Show when={root()} keyed>
        {(node) => <TreeBranch node={node} state={state} showRow={!rowHidden()} />}
      </Show>
      <ClipboardError clipboard={clipboard} class="bson-tree-clipboard-error" />
      <Show when={menu()} keyed>
        {(open) => {
          const { label, entries } = rowMenu(props, open.node, clipboard);
          return <ContextMenu anchor={open.anchor} label={label} actions={entries} onClose={() => setMenu(undefined)} />;
        }}
      </Show>
    </div>
  );
}
