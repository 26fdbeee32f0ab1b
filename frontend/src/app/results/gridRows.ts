// What the grid works out for one row or cell on its own: a row's key, a
// cell's tooltip, a field of a document and a column order after a drop.
import type { BsonField, BsonValue } from '../values/bsonValue';
import { summarizeObject, type TemplateSettings } from '../values/valueSummary';

/**
 * A cell's tooltip: the type, then the string itself or the value's summary.
 * Objects follow the user's summary template; every other value is told in
 * the default settings, so a tooltip reads the same whatever the display options.
 */
export function cellTitle(value: BsonValue, settings: TemplateSettings, now: number): string {
  if (value.type === 'string') return `${value.type}: ${value.value}`;
  return `${value.type}: ${summarizeObject(value, value.type === 'object' ? settings : {}, now)}`;
}

/**
 * The column order after `moved` is dropped on `target`: taken out and put at
 * the target's former index, so it lands after a target on its right and
 * before one on its left. Nothing when either is not a shown column.
 */
export function droppedOrder(columns: readonly string[], moved: string, target: number): string[] | undefined {
  if (!columns.includes(moved) || target < 0 || target >= columns.length) return undefined;
  const order = columns.filter((name) => name !== moved);
  order.splice(target, 0, moved);
  return order;
}

export const field = (document: BsonValue, name: string): BsonField | undefined =>
  document.type === 'object' ? document.fields.find((entry) => entry.name === name) : undefined;

// A page of 10,000 documents arrives a batch at a time and its keys are taken
// again with every batch: a document's key is worked out once.
const idKeys = new WeakMap<BsonValue, string | null>();
/** The key a row is known by in the host's expansion and height maps. */
export const rowKey = (document: BsonValue, index: number) => {
  let key = idKeys.get(document);
  if (key === undefined) {
    const id = field(document, '_id');
    key = id ? JSON.stringify(id.value) : null;
    idKeys.set(document, key);
  }
  return key ?? `#${index}`;
};
