// The menu actions that every view of a document's properties offers the same
// way (the tree's rows and the grid's cells): copying a name or a value, and
// starting a filter condition from a property.
import { createSignal, type Accessor } from 'solid-js';
import { writeClipboard } from '../kit/clipboard';
import type { MenuEntry } from '../kit/ContextMenu';
import { formatBsonSource } from './bsonSource';
import type { BsonValue } from './bsonValue';
import { dateValueText } from './typedValues';
import { numberText } from './valueSummary';

export const COPY_NAME_LABEL = 'Copy property name';
export const COPY_VALUE_LABEL = 'Copy property value';
export const FILTER_LABEL = 'Filter by this value';
export const EXCLUDE_LABEL = 'Exclude this value';
export const ADD_CONDITION_LABEL = 'Add condition for this property…';
export const CLIPBOARD_FAILED_TEXT = 'Could not copy to the clipboard. Please try again.';
export const DISMISS_CLIPBOARD_ERROR_LABEL = 'Dismiss clipboard error';

/** The text a copied value puts on the clipboard. */
export function copiedValueText(value: BsonValue): string {
  switch (value.type) {
    case 'string':
    case 'uuid':
    case 'objectId':
    case 'long':
    case 'decimal128':
      return value.value;
    case 'date':
      return dateValueText(value);
    case 'boolean':
      return value.value ? 'true' : 'false';
    case 'int32':
    case 'double':
      return numberText(value.value);
    default:
      return formatBsonSource(value);
  }
}

/**
 * A segment a query can name a field by: not empty, without "." or a control
 * character, and not an operator.
 */
export function isPlainFieldName(name: string): boolean {
  return name !== '' && !name.includes('.') && !/[\u0000-\u001f]/.test(name) && !name.startsWith('$');
}

/** Clipboard writes of one view: only the latest copy may show its failure. */
export interface ClipboardState {
  error: Accessor<string | undefined>;
  copy(text: string): Promise<void>;
  dismiss(): void;
}

export function createClipboardState(write: (text: string) => Promise<void> = writeClipboard): ClipboardState {
  const [error, setError] = createSignal<string>();
  let latest = 0;
  return {
    error,
    async copy(text) {
      const attempt = ++latest;
      setError(undefined);
      try {
        await write(text);
      } catch {
        if (attempt === latest) setError(CLIPBOARD_FAILED_TEXT);
      }
    },
    dismiss: () => setError(undefined),
  };
}

/** "Copy property name" (for object members) and "Copy property value" (disabled without a value). */
export function copyPropertyActions(clipboard: ClipboardState, name: string | undefined, value: BsonValue | undefined): MenuEntry[] {
  const entries: MenuEntry[] = [];
  if (name !== undefined) entries.push({ label: COPY_NAME_LABEL, icon: 'copy', run: () => void clipboard.copy(name) });
  entries.push({
    label: COPY_VALUE_LABEL,
    icon: 'copy',
    disabled: value === undefined,
    run: () => {
      if (value !== undefined) void clipboard.copy(copiedValueText(value));
    },
  });
  return entries;
}

export type FilterHook = (path: string[], value: BsonValue | undefined, negate: boolean) => void;

/** The filter group, for a property with a query path and a host that takes conditions. */
export function filterValueActions(
  onFilter: FilterHook | undefined,
  path: string[] | undefined,
  value: BsonValue | undefined,
): MenuEntry[] {
  if (!onFilter || !path) return [];
  return [
    { label: FILTER_LABEL, icon: 'filter', disabled: value === undefined, run: () => onFilter(path, value, false) },
    { label: EXCLUDE_LABEL, icon: 'filter', disabled: value === undefined, run: () => onFilter(path, value, true) },
    { label: ADD_CONDITION_LABEL, icon: 'add', run: () => onFilter(path, undefined, false) },
  ];
}
