// The document menu of a grid row or cell: editing the value and the
// document, the cell's copy, filter and property actions, the owner's entries,
// then deleting. A refused edit shows its reason below it.
import { menuSections, type MenuEntry } from '../kit/ContextMenu';
import { EDIT_VALUE_LABEL, RENAME_PROPERTY_LABEL, type TreeReferences } from '../values/BsonTree';
import type { BsonValue } from '../values/bsonValue';
import {
  copyPropertyActions,
  filterValueActions,
  isPlainFieldName,
  type ClipboardState,
  type FilterHook,
} from '../values/propertyActions';
import { DELETE_TEXT, DUPLICATE_TEXT, EDIT_DOCUMENT_TEXT, type GridEditing } from './GridEditControls';
import { field } from './gridRows';

export const DOCUMENT_ACTIONS_LABEL = 'Document actions';

/** What the document menu reads of the grid's owner. */
export interface DocumentMenuSource {
  actions?: (document: BsonValue, index: number) => MenuEntry[];
  editing?: GridEditing;
  propertyActions?: (path: string[] | undefined, value: BsonValue) => MenuEntry[];
  references?: TreeReferences;
  onFilter?: FilterHook;
}

/** The document as shown: its edited form while a draft exists. */
export const shownDocument = (editing: GridEditing | undefined, document: BsonValue) =>
  editing?.draft(document)?.replacement ?? document;

/** A refused action followed by its reason, shown as a disabled entry. */
function withReason(entry: MenuEntry & { disabled?: boolean }, reason: string): MenuEntry[] {
  return reason
    ? [
        { ...entry, disabled: true },
        { label: reason, disabled: true, run: () => {} },
      ]
    : [entry];
}

function editEntries(editing: GridEditing | undefined, document: BsonValue, name: string | undefined): MenuEntry[][] {
  if (!editing) return [];
  const reason = editing.reason(document);
  const current = shownDocument(editing, document);
  const position =
    name !== undefined && name !== '_id' && current.type === 'object' ? current.fields.findIndex((entry) => entry.name === name) : -1;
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
}

/** The entries of a row's menu, or of one of its cells when `name` is the cell's field. */
export function documentMenu(
  props: DocumentMenuSource,
  clipboard: ClipboardState,
  document: BsonValue,
  index: number,
  name?: string,
): MenuEntry[] {
  const [valueEntries = [], documentEntries = [], removeEntries = []] = editEntries(props.editing, document, name);
  const value = name === undefined ? undefined : field(shownDocument(props.editing, document), name)?.value;
  const cellEntries = (build: () => MenuEntry[]) => (name === undefined ? [] : build());
  return menuSections(
    valueEntries,
    documentEntries,
    cellEntries(() => copyPropertyActions(clipboard, name, value)),
    cellEntries(() => filterValueActions(props.onFilter, isPlainFieldName(name!) ? [name!] : undefined, value)),
    cellEntries(() => (value === undefined ? [] : (props.propertyActions?.([name!], value) ?? []))),
    cellEntries(() => props.references?.actions([name!], value) ?? []),
    props.actions?.(document, index) ?? [],
    removeEntries,
  );
}
